/*
 * Answers questions about the process from the C environment, getcwd, getpid and /proc/self/exe.
 * Single-variable reads that promise text go through get_env, which filters out values that are
 * not UTF-8, and the home and profile lookups build their fallback order on its nullopt. Failed
 * lookups of paths come back as nullopt, while failed changes to the environment come back as an
 * error Status.
 */
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/posix_error.h"
#include "platform/utf8.h"

extern char** environ;

namespace tarn::os {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A value that is not UTF-8 reads as absent here, although env_present still reports true for
  // it.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_present(const std::string& name) {
  return std::getenv(name.c_str()) != nullptr;
}

Status set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return last_posix_error("setenv " + name);
  return {};
}

Status unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return last_posix_error("unsetenv " + name);
  return {};
}

std::vector<EnvPair> environment() {
  std::vector<EnvPair> pairs;
  // environ itself can be null, for instance after clearenv, so it is tested as well as each
  // entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    // A leading '=' belongs to the name (Windows keeps such entries for drive directories).
    size_t equals = text.find('=', 1);
    // The first '=' found ends the name, so "A=b=c" gives "A" and "b=c"; an entry without one is
    // dropped.
    if (equals == std::string::npos) continue;
    pairs.emplace_back(replace_invalid_utf8(text.substr(0, equals)),
                       replace_invalid_utf8(text.substr(equals + 1)));
  }
  return pairs;
}

std::optional<std::filesystem::path> current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  // getcwd writes a terminated string into the larger buffer; without the cut the path would carry
  // the trailing NULs.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::filesystem::path(buffer);
}

std::filesystem::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, since it would give an empty path.
  return std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

uint32_t current_process_id() {
  return static_cast<uint32_t>(::getpid());
}

std::optional<std::string> wine_version() {
  return std::nullopt;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long target silently, so a result that fills the buffer
  // is rejected as possibly incomplete.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(length));
  return std::filesystem::path(buffer);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_standard_streams() {
  // A reader that has gone shows as a failed write, which the caller reports, rather than as a
  // signal that ends the process on the spot.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::filesystem::path> fallback_home_directory() {
  // Unset, invalid and empty values all fall through: with XDG_DATA_HOME empty and HOME=/home/u
  // the result is /home/u/.local/share/tarn.
  auto usable = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (auto xdg = get_env("XDG_DATA_HOME"); usable(xdg)) return std::filesystem::path(*xdg) / "tarn";
  if (auto home = get_env("HOME"); usable(home)) {
    return std::filesystem::path(*home) / ".local" / "share" / "tarn";
  }
  return std::nullopt;
}

std::optional<std::string> user_profile_directory() {
  if (auto profile = get_env("USERPROFILE")) return profile;
  return get_env("HOME");
}

}  // namespace tarn::os
