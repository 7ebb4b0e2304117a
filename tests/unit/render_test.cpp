// EVENT lines: which form a delivered message takes, how pulse texts are read back, the escapes,
// the file_drop text, and splitting the reply-to envelope.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "wisp/poll.h"

namespace tarn {
namespace {

// The line field holds the whole expected output, with its final line feed.
struct EventCase {
  const char* name;
  std::string sender;
  std::string body;
  std::string line;
};

// Inserts its arguments unescaped, so a case has to pass text that is already escaped. Otherwise
// the expectation would hide a missing escape.
std::string alarm_line(const std::string& target, const std::string& fired,
                       const std::string& content) {
  return "<EVENT type=\"alarm\" target-time=\"" + target + "\" current-time=\"" + fired + "\">" +
         content + "</EVENT>\n";
}

// Takes escaped text as well, which is why the pulse used below contains no character that needs
// escaping.
std::string msg_line(const std::string& from, const std::string& content) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + content + "</EVENT>\n";
}

TEST(EventRenderTest, FormFollowsSenderAndBody) {
  const std::string own = "me";
  const std::string pulse = "TIMED PULSE (target=A; fired=B): hi";
  // A body becomes an alarm only if the sender equals the own id exactly and the text parses as a
  // pulse. A prerendered event passes unchanged from either kind of sender, with just a line feed
  // added, and the rest become msg lines. After the parenthesis a colon and space are dropped only
  // as a pair: "): hi" gives "hi", but "):hi" gives ":hi". One trailing space is enough to stop a
  // prerendered event from passing, and it is then escaped like ordinary text.
  const EventCase cases[] = {
      {"own pulse", own, pulse, alarm_line("A", "B", "hi")},
      {"pulse from another sender", "bob", pulse, msg_line("bob", pulse)},
      {"own id compared with letter case", "ME", pulse, msg_line("ME", pulse)},
      {"nothing after the parenthesis", own, "TIMED PULSE (target=A; fired=B)hi",
       alarm_line("A", "B", "hi")},
      {"colon without space", own, "TIMED PULSE (target=A; fired=B):hi",
       alarm_line("A", "B", ":hi")},
      {"no space after the semicolon", own, "TIMED PULSE (target=A;fired=B): hi",
       alarm_line("A", "B", "hi")},
      {"space before the target", own, "TIMED PULSE (target= A; fired=B): hi",
       alarm_line(" A", "B", "hi")},
      {"fired before target", own, "TIMED PULSE (fired=B; target=A): hi",
       msg_line(own, "TIMED PULSE (fired=B; target=A): hi")},
      {"no closing parenthesis", own, "TIMED PULSE (target=A; fired=B: hi",
       msg_line(own, "TIMED PULSE (target=A; fired=B: hi")},
      {"other letter case", own, "Timed Pulse (target=A; fired=B): hi",
       msg_line(own, "Timed Pulse (target=A; fired=B): hi")},
      {"parentheses in the message", own, "TIMED PULSE (target=A; fired=B): see (1) and (2)",
       alarm_line("A", "B", "see (1) and (2)")},
      {"escaped alarm parts", own, "TIMED PULSE (target=a\"b; fired=c&d): x<y\nz",
       alarm_line("a&quot;b", "c&amp;d", "x&lt;y<br>z")},
      {"prerendered from another sender", "bob", "<EVENT type=\"msg\" from=\"eve\">x</EVENT>",
       "<EVENT type=\"msg\" from=\"eve\">x</EVENT>\n"},
      {"prerendered file_drop", own,
       "<EVENT type=\"file_drop\" kind=\"commune\" path=\"p\" from=\"x\"></EVENT>",
       "<EVENT type=\"file_drop\" kind=\"commune\" path=\"p\" from=\"x\"></EVENT>\n"},
      {"prerendered with a trailing space", "bob", "<EVENT a>x</EVENT> ",
       msg_line("bob", "&lt;EVENT a&gt;x&lt;/EVENT&gt; ")},
      {"no space after EVENT", "bob", "<EVENTx>x</EVENT>",
       msg_line("bob", "&lt;EVENTx&gt;x&lt;/EVENT&gt;")},
      {"empty sender", "", "hi", msg_line("", "hi")},
      {"sender escaped as an attribute", "a\"<b>&\nc", "hi",
       msg_line("a&quot;&lt;b&gt;&amp;\nc", "hi")},
      {"body escapes", "bob", "a & b &amp; 'q'\r\nz",
       msg_line("bob", "a &amp; b &amp;amp; 'q'\r<br>z")},
  };
  for (const EventCase& c : cases) {
    EXPECT_EQ(format_event(own, c.sender, c.body), c.line) << c.name;
  }
}

TEST(EventRenderTest, PulseTextsParseIntoTargetFiredAndMessage) {
  using Triple = std::tuple<std::string, std::string, std::string>;
  // In order: target, fired, message.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Triple> parsed;
  };
  // Target ends at the first semicolon and fired at the next closing parenthesis, so later ones
  // stay in the text: "fired=B; C): m" gives "B; C" and "m". White space before fired is skipped
  // by the Unicode definition, which includes U+0085 and U+3000 but not U+200B or U+001F. Spaces
  // at the end of fired are kept. The unit separator's literal is split because the f of "fired"
  // would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"as fired",
       "TIMED PULSE (target=2025-03-01T09:30:00+01:00; fired=2025-03-01T09:30:01+01:00): "
       "a; b) c\nd",
       Triple{"2025-03-01T09:30:00+01:00", "2025-03-01T09:30:01+01:00", "a; b) c\nd"}},
      {"empty parts", "TIMED PULSE (target=;fired=)", Triple{"", "", ""}},
      {"trailing space of fired kept", "TIMED PULSE (target=A; fired=B  ): m",
       Triple{"A", "B  ", "m"}},
      {"tab and line feed before fired", "TIMED PULSE (target=A;\t\n fired=B): m",
       Triple{"A", "B", "m"}},
      {"no-break space before fired", "TIMED PULSE (target=A;\u00a0fired=B): m",
       Triple{"A", "B", "m"}},
      {"ideographic space before fired", "TIMED PULSE (target=A;\u3000fired=B): m",
       Triple{"A", "B", "m"}},
      {"line separator before fired", "TIMED PULSE (target=A;\u2028fired=B): m",
       Triple{"A", "B", "m"}},
      {"next line before fired", "TIMED PULSE (target=A;\u0085fired=B): m", Triple{"A", "B", "m"}},
      {"zero-width space is not white space", "TIMED PULSE (target=A;\u200bfired=B): m",
       std::nullopt},
      {"unit separator is not white space",
       "TIMED PULSE (target=A;\x1f"
       "fired=B): m",
       std::nullopt},
      {"second semicolon stays in fired", "TIMED PULSE (target=A; fired=B; C): m",
       Triple{"A", "B; C", "m"}},
      {"no semicolon", "TIMED PULSE (target=A fired=B): m", std::nullopt},
      {"no fired key", "TIMED PULSE (target=A; when=B): m", std::nullopt},
      {"leading space before the prefix", " TIMED PULSE (target=A; fired=B): m", std::nullopt},
      {"no space before the parenthesis", "TIMED PULSE(target=A; fired=B): m", std::nullopt},
      {"semicolon only after the parenthesis", "TIMED PULSE (target=A): m; fired=B", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares whole optionals, so a text that parses when it should be rejected fails as well as
    // one with wrong parts.
    EXPECT_EQ(parse_timed_pulse(c.text), c.parsed) << c.name;
  }
}

TEST(EventRenderTest, EscapesReplaceEachCharacterOnce) {
  struct Case {
    std::string text, attr, body;
  };
  // Existing entities get no special treatment: "&lt;" becomes "&amp;lt;". Each input character is
  // replaced once, so "&<" gives "&amp;&lt;"; replacing < first and & afterwards would give
  // "&amp;&amp;lt;". The two escapes differ only in the line feed, which stays in an attribute and
  // becomes <br> in a body. A carriage return is kept by both, so "\r\n" turns into "\r<br>" in a
  // body.
  const Case cases[] = {
      {"&<", "&amp;&lt;", "&amp;&lt;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"&lt;&gt;&quot;", "&amp;lt;&amp;gt;&amp;quot;", "&amp;lt;&amp;gt;&amp;quot;"},
      {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;", "&lt;a href=&quot;x&quot;&gt;"},
      {"a\nb\n\n", "a\nb\n\n", "a<br>b<br><br>"},
      {"\r\n", "\r\n", "\r<br>"},
      {"it's \t caf\u00e9", "it's \t caf\u00e9", "it's \t caf\u00e9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_attr(c.text), c.attr) << c.text;
    EXPECT_EQ(escape_body(c.text), c.body) << c.text;
  }
}

TEST(EventRenderTest, PrerenderedEventNeedsTheExactOpeningAndClosing) {
  // Only the two ends are tested, the opening with its space and the closing tag as the very last
  // characters. What lies between is not checked, so even this malformed tag counts.
  EXPECT_TRUE(is_prerendered_event("<EVENT </EVENT>"));
  EXPECT_TRUE(is_prerendered_event("<EVENT type=\"x\">\nmany\nlines</EVENT>"));
  // Fails because a > follows EVENT where the space is required.
  EXPECT_FALSE(is_prerendered_event("<EVENT>x</EVENT>"));
  EXPECT_FALSE(is_prerendered_event("<EVENT x</EVENT>\n"));
  EXPECT_FALSE(is_prerendered_event(" <EVENT x</EVENT>"));
  EXPECT_FALSE(is_prerendered_event("<event x</event>"));
  EXPECT_FALSE(is_prerendered_event("<EVENT "));
}

TEST(EventRenderTest, FileDropTextEscapesItsAttributesAndHasNoLineFeed) {
  // The text ends right at the closing tag, so it counts as prerendered and format_event can pass
  // it on, adding the line feed itself.
  EXPECT_EQ(render_file_drop("signoff", "C:/work/a\"b.md", "x"),
            "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"C:/work/a&quot;b.md\" "
            "from=\"x\"></EVENT>");
  // A line feed inside the path survives, as attribute escaping leaves it alone.
  EXPECT_EQ(render_file_drop("commune", "/t/<&>\n.md", "a&b"),
            "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/t/&lt;&amp;&gt;\n.md\" "
            "from=\"a&amp;b\"></EVENT>");
}

TEST(EventRenderTest, SplitReplyToSeparatesSenderAndTrimsTrailingLineFeeds) {
  using Split = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    // Sender first, then body. An empty sender can mean either no envelope or an envelope with an
    // empty name: "hi\n" and "__REPLY_TO__:\nhi" both give an empty sender and "hi".
    Split split;
  };
  // The sender runs to the first line feed; without one, the marker is ordinary body text. All
  // line feeds at the end of the body go, not just the one that the envelope adds, but other white
  // space there stays: "\nhi \r\n" gives "\nhi \r". Only the outer marker is taken off, so a
  // second one remains in the body.
  const Case cases[] = {
      {"__REPLY_TO__:a\nhi", {"a", "hi"}},
      {"__REPLY_TO__:a\nhi\n\n", {"a", "hi"}},
      {"__REPLY_TO__:a", {"", "__REPLY_TO__:a"}},
      {"__REPLY_TO__:\nhi", {"", "hi"}},
      {"__REPLY_TO__:a\r\nhi", {"a\r", "hi"}},
      {"__REPLY_TO__:a\nb\nc\n", {"a", "b\nc"}},
      {"__REPLY_TO__:a\n\nhi \r\n", {"a", "\nhi \r"}},
      {"__reply_to__:a\nhi", {"", "__reply_to__:a\nhi"}},
      {"hi\n", {"", "hi"}},
      {"\n\n", {"", ""}},
      {"", {"", ""}},
      {"__REPLY_TO__:a\n__REPLY_TO__:b\nhi", {"a", "__REPLY_TO__:b\nhi"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_reply_to(c.text), c.split) << c.text;
  }
}

}  // namespace
}  // namespace tarn
