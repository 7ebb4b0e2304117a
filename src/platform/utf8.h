// UTF-8 validation and repair (portable, no system calls).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// nullopt when text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF); otherwise a description of the first invalid sequence, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index
// 3".
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return !utf8_error(text).has_value();
}

// text with every invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// UTF-16 form of UTF-8 text; invalid sequences become U+FFFD, as replace_invalid_utf8 would.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-8 form of UTF-16 text, or nullopt when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-8 form of UTF-16 text with every unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace tarn
