// UTF-8 validation and repair (portable, no system calls).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// nullopt when text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF); otherwise a description of the first invalid sequence, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 3".
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

// text with every invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace tarn
