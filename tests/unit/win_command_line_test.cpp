// The command line and environment block builders are pure, so they are checked on every OS.
#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "platform/win_command_line.h"

namespace tarn::os {
namespace {

// The input is UTF-8 and the expected result UTF-16. Both are NUL-terminated literals, so a case
// cannot contain an embedded NUL.
struct QuoteCase {
  const char* argument;
  const char16_t* quoted;
};

TEST(QuoteArgument, FollowsTheWindowsSplittingConvention) {
  // Quotes are expected even where no space requires them, and an empty argument becomes a bare
  // pair of quotes so that it still counts as an argument. The invalid byte 0xFF turns into U+FFFD
  // instead of failing the call.
  const QuoteCase cases[] = {
      {"", u"\"\""},
      {"plain", u"\"plain\""},
      {"two words", u"\"two words\""},
      {"say \"hi\"", u"\"say \\\"hi\\\"\""},
      // A backslash stays single unless a double quote follows it.
      {"C:\\dir\\file", u"\"C:\\dir\\file\""},
      // Trailing backslashes precede the closing quote and are doubled.
      {"C:\\dir\\", u"\"C:\\dir\\\\\""},
      // Two backslashes before an inner quote: four, then the escaped quote.
      {"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {"\xC3\xA9t\xC3\xA9", u"\"\u00E9t\u00E9\""},
      {"\xF0\x9F\x98\x80", u"\"\U0001F600\""},
      {"bad\xFF", u"\"bad\uFFFD\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quote_argument(c.argument), std::u16string(c.quoted)) << "argument: " << c.argument;
  }
}

TEST(BuildCommandLine, QuotesTheExecutableAndEveryArgumentAndEndsWithNul) {
  std::u16string line =
      build_command_line("C:\\Program Files\\tarn\\wisp.exe", {"poll", "id 1", "listen"});
  // The terminator is appended as a character because building a std::u16string from a literal
  // stops at the first NUL; the comparison therefore covers the terminator too.
  EXPECT_EQ(line, std::u16string(u"\"C:\\Program Files\\tarn\\wisp.exe\" \"poll\" \"id 1\" "
                                 u"\"listen\"") +
                      u'\0');
  // With no arguments, no separator space follows the executable.
  EXPECT_EQ(build_command_line("x.exe", {}), std::u16string(u"\"x.exe\"") + u'\0');
}

TEST(BuildEnvironmentBlock, KeepsOrderAndDuplicatesWithNulTerminators) {
  EXPECT_FALSE(build_environment_block({}).has_value()) << "empty means: inherit";

  // The input is deliberately unsorted, repeats A, has a name differing only in case and one
  // starting with an equals sign; all five entries must come out unchanged.
  auto block = build_environment_block(
      {{"Z", "last?"}, {"=C:", "C:\\x"}, {"A", ""}, {"a", "\xC3\xA9\xF0\x9F\x98\x80"}, {"A", "2"}});
  ASSERT_TRUE(block.has_value());
  std::u16string expected = u"Z=last?";
  expected += u'\0';
  expected += u"=C:=C:\\x";
  expected += u'\0';
  expected += u"A=";
  expected += u'\0';
  expected += u"a=\u00E9\U0001F600";
  expected += u'\0';
  expected += u"A=2";
  expected += u'\0';
  // This second NUL ends the block; the one before it ends the last entry.
  expected += u'\0';
  EXPECT_EQ(*block, expected);
}

TEST(Utf16Conversion, PairsSurrogatesAndReportsOrReplacesUnpairedOnes) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
  std::u16string wide = utf8_to_utf16(mixed);
  EXPECT_EQ(wide, std::u16string(u"a\u00E9\u20AC\U0001F600"));
  // Three single units plus one pair make 5.
  EXPECT_EQ(wide.size(), 5u) << "U+1F600 takes a surrogate pair";
  EXPECT_EQ(utf16_to_utf8(wide), mixed);

  const std::u16string lone_high = {u'x', char16_t(0xD83D), u'y'};
  const std::u16string lone_low = {char16_t(0xDE00)};
  // A low surrogate before a high one forms no pair, so each is replaced separately below.
  const std::u16string reversed = {char16_t(0xDE00), char16_t(0xD83D)};
  for (const std::u16string& bad : {lone_high, lone_low, reversed}) {
    EXPECT_FALSE(utf16_to_utf8(bad).has_value());
  }
  EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf16_to_utf8_lossy(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // These three bytes would decode to U+D800, a high surrogate.
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), std::u16string(u"\uFFFD\uFFFD\uFFFD"))
      << "UTF-8-encoded surrogates are invalid, each byte replaced as replace_invalid_utf8 does";
}

}  // namespace
}  // namespace tarn::os
