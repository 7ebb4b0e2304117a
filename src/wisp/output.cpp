#include "wisp/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"

#include "platform/env.h"

namespace tarn {
namespace {

constexpr char kCyan[] = "\x1b[36m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kReset[] = "\x1b[0m";
constexpr char kWarningSymbol[] = "\xE2\x9A\xA0";  // ⚠

// One fwrite holds the stream's lock for the whole line. False when the line did not get out.
bool write_line(std::FILE* stream, std::string_view text) {
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

}  // namespace

void write_stdout(std::string_view text) {
  // Without its reader the listener must not go on marking messages delivered: end the thread,
  // which also withdraws the listener's registration so that senders spool instead.
  if (!write_line(stdout, text)) fatal("Failed to write to standard output", std::strerror(errno));
}

void write_stderr(std::string_view text) {
  write_line(stderr, text);
}

void print_status(std::string_view symbol, std::string_view message) {
  write_stderr(std::string(kCyan) + std::string(symbol) + " " + std::string(message) + kReset +
               "\n");
}

void print_warning(std::string_view message) {
  write_stderr(std::string(kRed) + kWarningSymbol + " " + std::string(message) + kReset + "\n");
}

bool tracing_enabled() {
  auto value = os::get_env("TARN_TRACE");
  return value && !value->empty() && *value != "0";
}

void trace(std::string_view text) {
  if (tracing_enabled()) write_stderr(text);
}

}  // namespace tarn
