// The command line and environment block that CreateProcessW takes, built from UTF-8 text.
// Pure functions with no system calls, so they build and are tested on every OS.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace tarn::os {

// One argument as Windows programs split their command line back into arguments (the CRT and
// CommandLineToArgvW): between double quotes, an inner double quote preceded by a backslash, and
// every backslash that directly precedes an inner or the closing double quote doubled. UTF-8 in,
// UTF-16 out; invalid UTF-8 becomes U+FFFD.
std::u16string quote_argument(std::string_view argument);

// The executable in plain double quotes, then for each argument a space and quote_argument of
// it. The result ends with one NUL character that is part of the string, as CreateProcessW needs
// a writable, terminated buffer.
std::u16string build_command_line(std::string_view executable,
                                  const std::vector<std::string>& args);

// "name=value" followed by a NUL for each pair in the given order (not sorted, merged or
// checked), then one more NUL; nullopt for an empty list, which means "inherit" to
// CreateProcessW.
std::optional<std::u16string> build_environment_block(const std::vector<EnvPair>& pairs);

}  // namespace tarn::os
