/*
 * Pins the exact wording and byte offset reported for malformed UTF-8, and the replacement text.
 */
#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace tarn {
namespace {

TEST(Utf8, DescribesFirstInvalidSequence) {
  EXPECT_FALSE(utf8_error("h\xC3\xA9llo"));
  EXPECT_EQ(utf8_error("abc\xFFz").value(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(utf8_error("ab\xE2\x82").value(), "incomplete utf-8 byte sequence from index 2");
  // ED A0 80 would encode surrogate D800, which UTF-8 forbids, so the first byte is already
  // invalid.
  EXPECT_EQ(utf8_error("\xED\xA0\x80").value(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(replace_invalid_utf8("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace tarn
