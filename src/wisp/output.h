// The lines a listener writes. Standard output carries only what the host assistant reads (EVENT
// lines, PULSE_TRIGGER); everything else goes to standard error. Each function writes one whole
// line with a single locked write and flushes it, so lines from several threads never interleave
// and a reader on a pipe sees each line at once. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

inline constexpr char kProgressSymbol[] = "\xE2\x9C\x93";  // ✓
inline constexpr char kEndingSymbol[] = "\xE2\x9C\x96";    // ✖

// Writes text (which carries its own line feed) to standard output. Throws FatalError when the
// write fails (the reader has gone).
void write_stdout(std::string_view text);
// Writes text (which carries its own line feed) to standard error.
void write_stderr(std::string_view text);

// ESC "[36m", symbol, " ", message, ESC "[0m", line feed; on standard error.
void print_status(std::string_view symbol, std::string_view message);
// ESC "[31m", "⚠ ", message, ESC "[0m", line feed; on standard error.
void print_warning(std::string_view message);

// Whether TARN_TRACE is present, valid text, not empty and not "0"; read anew on every call.
bool tracing_enabled();
// Writes text to standard error when tracing is enabled.
void trace(std::string_view text);

}  // namespace tarn
