/*
 * Checks and repairs UTF-8 and converts between it and UTF-16. One scanner judges the sequence at
 * a given position, and both utf8_error and replace_invalid_utf8 step through text with it, so
 * they agree on what is invalid. utf8_to_utf16 repairs its input first and can then decode without
 * further checks. The opposite direction runs through decode_utf16, whose lossy switch decides
 * whether an unpaired surrogate ends the conversion or is replaced.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace tarn {
namespace {

// Length of the valid sequence starting at pos, or 0 when invalid. *incomplete is set when the
// input ends inside an otherwise valid prefix. *bad_length is the length of the maximal invalid
// prefix (at least 1).
size_t valid_sequence_length(std::string_view text, size_t pos, bool* incomplete,
                             size_t* bad_length) {
  // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative and
  // fail the range tests.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(pos);
  *incomplete = false;
  *bad_length = 1;
  if (lead < 0x80) return 1;
  size_t need;
  // Range allowed for the second byte. Some lead bytes narrow it; later bytes may use all of 0x80
  // to 0xBF.
  uint8_t low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which would be
  // overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // E0 9F BF would be an overlong form of U+07FF, and ED A0 80 would be the surrogate U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    // F0 8F BF BF would be an overlong form of U+FFFF, and F4 90 80 80 would be 0x110000, beyond
    // the last code point.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (pos + i >= text.size()) {
      *incomplete = true;
      return 0;
    }
    uint8_t b = byte(pos + i);
    uint8_t lo = i == 1 ? low : 0x80;
    uint8_t hi = i == 1 ? high : 0xBF;
    // The offending byte is not counted: E2 82 28 gives a bad length of 2, so scanning can resume
    // at 28, which is a valid character itself.
    if (b < lo || b > hi) {
      *bad_length = i;
      return 0;
    }
  }
  return need;
}

constexpr char16_t kHighSurrogateFirst = 0xD800;
constexpr char16_t kLowSurrogateFirst = 0xDC00;
constexpr char16_t kSurrogateEnd = 0xE000;  // one past the last low surrogate
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kReplacementCharacter = 0xFFFD;

bool is_high_surrogate(char16_t unit) {
  return unit >= kHighSurrogateFirst && unit < kLowSurrogateFirst;
}
bool is_low_surrogate(char16_t unit) {
  return unit >= kLowSurrogateFirst && unit < kSurrogateEnd;
}

// Splits the value into 6-bit groups behind a length-marking lead byte. U+20AC gives E2 82 AC.
// Surrogates are not checked for, so the caller must not pass one.
void append_utf8(char32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < kFirstSupplementary) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Decodes UTF-16; an unpaired surrogate is replaced when lossy, otherwise ends the conversion
// with nullopt.
std::optional<std::string> decode_utf16(std::u16string_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    char32_t code_point = unit;
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // Each half carries 10 bits. D83D DE00 gives 0x3D << 10 = 0xF400, joined with 0x200 to
      // 0xF600; adding 0x10000 makes U+1F600.
      code_point =
          kFirstSupplementary + ((static_cast<char32_t>(unit - kHighSurrogateFirst) << 10) |
                                 static_cast<char32_t>(text[i + 1] - kLowSurrogateFirst));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!lossy) return std::nullopt;
      code_point = kReplacementCharacter;
    }
    append_utf8(code_point, &out);
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    bool incomplete;
    size_t bad_length;
    size_t length = valid_sequence_length(text, pos, &incomplete, &bad_length);
    if (length == 0) {
      if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
      return "invalid utf-8 sequence of " + std::to_string(bad_length) + " bytes from index " +
             std::to_string(pos);
    }
    pos += length;
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    bool incomplete;
    size_t bad_length;
    size_t length = valid_sequence_length(text, pos, &incomplete, &bad_length);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // An incomplete sequence always runs to the end of the text, so one replacement covers the
      // whole tail. An invalid one skips only its bad prefix: E2 28 becomes U+FFFD followed by
      // "(".
      pos += incomplete ? text.size() - pos : bad_length;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  // The decoding below relies on this: lead bytes are known to be good and pos + i cannot run past
  // the end.
  const std::string valid = replace_invalid_utf8(text);
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(valid[i])); };
  std::u16string out;
  out.reserve(valid.size());
  for (size_t pos = 0; pos < valid.size();) {
    char32_t lead = byte(pos);
    char32_t code_point;
    size_t length;
    if (lead < 0x80) {
      code_point = lead;
      length = 1;
    } else if (lead < 0xE0) {
      code_point = lead & 0x1F;
      length = 2;
    } else if (lead < 0xF0) {
      code_point = lead & 0x0F;
      length = 3;
    } else {
      code_point = lead & 0x07;
      length = 4;
    }
    // Each continuation byte adds 6 bits. F0 9F 98 80 builds up 0, 0x1F, 0x7D8 and then 0x1F600.
    for (size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(pos + i) & 0x3F);
    pos += length;
    if (code_point < kFirstSupplementary) {
      out.push_back(static_cast<char16_t>(code_point));
    } else {
      // With 0x10000 taken off, 20 bits remain, 10 for each surrogate. 0x1F600 leaves 0xF600,
      // giving D83D and DE00.
      code_point -= kFirstSupplementary;
      out.push_back(static_cast<char16_t>(kHighSurrogateFirst + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(kLowSurrogateFirst + (code_point & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  return decode_utf16(text, /*lossy=*/false);
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  // Dereferencing is valid because decode_utf16 returns nullopt only when lossy is false.
  return *decode_utf16(text, /*lossy=*/true);
}

}  // namespace tarn
