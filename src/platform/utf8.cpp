#include "platform/utf8.h"

#include <cstdint>

namespace tarn {
namespace {

// Length of the valid sequence starting at pos, or 0 when invalid. *incomplete is set when the
// input ends inside an otherwise valid prefix. *bad_length is the length of the maximal invalid
// prefix (at least 1).
size_t valid_sequence_length(std::string_view text, size_t pos, bool* incomplete,
                             size_t* bad_length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(pos);
  *incomplete = false;
  *bad_length = 1;
  if (lead < 0x80) return 1;
  size_t need;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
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
    if (b < lo || b > hi) {
      *bad_length = i;
      return 0;
    }
  }
  return need;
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
      pos += incomplete ? text.size() - pos : bad_length;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace tarn
