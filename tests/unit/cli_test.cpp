// The wisp command line, end to end: each command runs as a real process in a temporary home,
// listeners included; plus tables for the id check and the duration parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "common/local_clock.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "wisp/cli.h"
#include "wisp/new_alarm.h"

namespace tarn::testing {
namespace {

using Json = nlohmann::json;

// Drives the built wisp program through its commands and checks exit status, both output streams
// and the files left in the temporary home. Most tests follow one path: start a listener if one is
// needed, wait until it is ready, run one-shot commands with run_wisp, then compare what the
// listener printed or what peek and list report. Assertions stop a test where later lines index
// into a result; expectations let it continue. The last tests call the id check and the duration
// parser directly with tables of accepted and refused input.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Exactly one line: text, then a single line feed at its end.
bool is_one_line(const std::string& text) {
  // The empty check is needed: for empty text size() - 1 wraps round to npos, which is also what
  // find returns, so the comparison alone would hold. For "sent\n" both sides are 4.
  return !text.empty() && text.find('\n') == text.size() - 1;
}

Json parse_json(const std::string& text) {
  // Without exceptions, malformed text gives a discarded value, which is recorded as a test
  // failure instead of ending the test by a throw. ASSERT macros cannot be used in a function that
  // returns a value.
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(document.is_discarded()) << "not one JSON document: " << text;
  return document;
}

// Gives the names as a set, so a comparison ignores their order but fails on a missing key as well
// as on an additional one.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// The column at which a table line's cell starting with text begins, or npos.
size_t column_of(const std::string& line, const std::string& text) {
  return line.find(text);
}

// --- send ----------------------------------------------------------------------------------

TEST_F(WispCliTest, SendToLiveListenerPrintsItsEventWhileItRuns) {
  auto listener = start_listener("alice");
  ASSERT_TRUE(listener);
  // Without this wait the send could run before the listener has registered its address, and the
  // message would go to the spool.
  ASSERT_TRUE(listener->wait_ready()) << listener->err();

  // The body holds each character that the event escaping replaces: both angle brackets, the
  // ampersand and the double quote.
  WispRun sent = run_wisp({"send", "alice", "hi <there> & \"you\"", "--from", "bob"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(is_one_line(sent.err)) << sent.err;
  EXPECT_TRUE(contains(sent.err, "sent")) << sent.err;
  // Status 0 covers direct delivery and spooling alike, so the word on standard error is what
  // tells them apart.
  EXPECT_FALSE(contains(sent.err, "spooled")) << sent.err;
  EXPECT_EQ(sent.out, "");
  // Seen while the listener still runs: the line was flushed when written.
  EXPECT_TRUE(listener->wait_out_contains(
      "<EVENT type=\"msg\" from=\"bob\">hi &lt;there&gt; &amp; &quot;you&quot;</EVENT>\n"))
      << listener->out();

  // Covers two more things at once: a body read from standard input, whose line feed must become a
  // break tag, and a missing --from, which shows as an empty sender.
  WispRun piped = run_wisp({"send", "alice", "-"}, "line one\nline two");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(contains(piped.err, "sent")) << piped.err;
  EXPECT_TRUE(
      listener->wait_out_contains("<EVENT type=\"msg\" from=\"\">line one<br>line two</EVENT>\n"))
      << listener->out();

  // Nothing was spooled on the way.
  WispRun peeked = run_wisp({"peek", "alice", "--json"});
  EXPECT_EQ(parse_json(peeked.out), Json::array()) << peeked.out;
  // The host reads this stream line by line as events, so no other text may be mixed in.
  for (const std::string& line : text_lines(listener->out())) {
    EXPECT_TRUE(line.starts_with("<EVENT ")) << "not an EVENT line on stdout: " << line;
  }
}

TEST_F(WispCliTest, SendToAbsentListenerSpoolsAndPeekShowsTheMessages) {
  // The clock is read before the first send and after the second. The creation times are set in
  // other processes, so they can only be checked to lie between the two readings.
  int64_t before = now_secs();
  WispRun first = run_wisp({"send", "bob", "first", "--from", "al"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(is_one_line(first.err)) << first.err;
  EXPECT_TRUE(contains(first.err, "spooled")) << first.err;
  // "-" reads standard input whole, line feeds and all.
  WispRun piped = run_wisp({"send", "bob", "-"}, "two\nlines\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(contains(piped.err, "spooled")) << piped.err;
  int64_t after = now_secs();

  WispRun json = run_wisp({"peek", "bob", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json messages = parse_json(json.out);
  // Both indexes below rely on this shape, so a wrong one has to stop the test here.
  ASSERT_TRUE(messages.is_array() && messages.size() == 2) << json.out;
  const std::set<std::string> keys{"id", "from_id", "body", "created_at", "created"};
  for (const Json& message : messages) {
    EXPECT_EQ(keys_of(message), keys) << message.dump();
    ASSERT_TRUE(message["created_at"].is_number_integer()) << message.dump();
    int64_t created = message["created_at"].get<int64_t>();
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    // The readable time must be the same instant as created_at, formatted as local time.
    EXPECT_EQ(message["created"], local_datetime_text(created));
  }
  // Messages come back in the order they were sent.
  EXPECT_EQ(messages[0]["from_id"], "al");
  EXPECT_EQ(messages[0]["body"], "first");
  EXPECT_EQ(messages[1]["from_id"], "");
  // The spool keeps the body as it was sent, with its last line feed; no event escaping or
  // trimming shows in peek.
  EXPECT_EQ(messages[1]["body"], "two\nlines\n");
  // Ids must differ even for messages created within the same second.
  EXPECT_NE(messages[0]["id"], messages[1]["id"]);

  // The table: a header and one line per message, every column aligned with its heading.
  WispRun table = run_wisp({"peek", "bob"});
  ASSERT_EQ(table.status, 0) << table.err;
  auto lines = text_lines(table.out);
  // The second body contains line feeds, so three lines in total also show that a message takes a
  // single row.
  ASSERT_EQ(lines.size(), 3u) << table.out;
  size_t from = column_of(lines[0], "FROM");
  size_t body = column_of(lines[0], "BODY");
  ASSERT_NE(from, std::string::npos) << lines[0];
  ASSERT_NE(body, std::string::npos) << lines[0];
  EXPECT_EQ(column_of(lines[1], "al"), from) << table.out;
  EXPECT_EQ(column_of(lines[1], "first"), body) << table.out;
  EXPECT_EQ(column_of(lines[2], "two"), body) << table.out;
  EXPECT_TRUE(contains(lines[0], "CREATED")) << lines[0];
}

TEST_F(WispCliTest, SendThatCanNeitherReachNorSpoolIsLost) {
  // A file where the recipient's perch directory would go: its spool cannot be made.
  ASSERT_TRUE(os::create_directories(home() / "warren").ok());
  ASSERT_TRUE(os::write_file(perch("zed"), "").ok());
  WispRun run = run_wisp({"send", "zed", "hello"});
  // Neither delivery nor spooling worked, so unlike a spooled message this is a failure for the
  // caller.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(is_one_line(run.err)) << run.err;
  EXPECT_TRUE(contains(run.err, "lost")) << run.err;
}

TEST_F(WispCliTest, PeekOfAnIdWithoutSpoolIsEmptyAndCreatesNoPerch) {
  WispRun json = run_wisp({"peek", "nobody", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(parse_json(json.out), Json::array());
  WispRun table = run_wisp({"peek", "nobody"});
  EXPECT_EQ(table.status, 0) << table.err;
  // The table still prints its header when there are no messages.
  EXPECT_EQ(text_lines(table.out).size(), 1u) << table.out;
  // Looking at an id must not leave a directory that makes it appear to have listened.
  EXPECT_FALSE(os::path_exists(perch("nobody")));
}

// --- alarm ---------------------------------------------------------------------------------

TEST_F(WispCliTest, AlarmInOneSecondFiresOnRunningListener) {
  auto listener = start_listener("alice");
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->wait_ready()) << listener->err();

  int64_t before = now_secs();
  WispRun set = run_wisp({"alarm", "alice", "stand up", "--in", "1"});
  int64_t after = now_secs();
  EXPECT_EQ(set.status, 0) << set.err;
  bool names_due_time = false;
  // The command reads the clock at an unknown moment between the two readings, so each possible
  // second is tried. With readings of 100 and 101, --in 1 may name 101 or 102.
  for (int64_t due = before + 1; due <= after + 1; ++due) {
    names_due_time = names_due_time || contains(set.out, local_datetime_text(due));
  }
  EXPECT_TRUE(names_due_time) << "due time in local time expected in: " << set.out;

  EXPECT_TRUE(listener->wait_out_contains("<EVENT type=\"alarm\" target-time=\"", 10s))
      << listener->out() << listener->err();
  // Waited for separately, because the attribute values between the opening and the message depend
  // on the time of firing.
  EXPECT_TRUE(listener->wait_out_contains(">stand up</EVENT>\n")) << listener->out();
  // The fired alarm must also leave the pulse file, or it would remain due. This is polled, since
  // the removal need not be finished when the event appears.
  EXPECT_TRUE(wait_until([&] { return load_pulses(pulse_file_path("alice")).entries.empty(); }));
}

TEST_F(WispCliTest, AlarmStoresTheDueTimeItPrints) {
  struct Case {
    std::vector<std::string> when;
    int64_t offset;  // seconds from now; or, with absolute, the epoch itself
    bool absolute;
  };
  const std::vector<Case> cases{
      {{"--in", "90"}, 90, false},
      {{"--in", "90s"}, 90, false},
      {{"--in", "5m"}, 300, false},
      {{"--in", "2h"}, 7200, false},
      {{"--at", "2000000000"}, 2000000000, true},
  };
  const os::Path pulses = home() / "pulses" / "carol.json";
  // All cases add to the same file, so after case i it must hold i + 1 entries with the newest
  // last. This also shows that a new alarm keeps the earlier ones.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.when[0] + " " + c.when[1]);
    std::string message = "alarm " + std::to_string(i);
    std::vector<std::string> args{"alarm", "carol", message};
    args.insert(args.end(), c.when.begin(), c.when.end());
    int64_t before = now_secs();
    WispRun run = run_wisp(args);
    int64_t after = now_secs();
    ASSERT_EQ(run.status, 0) << run.err;

    auto entries = load_pulses(pulses).entries;
    // Has to hold before back() is used, which is undefined on an empty list.
    ASSERT_EQ(entries.size(), i + 1);
    EXPECT_EQ(entries.back().message, message);
    int64_t epoch = entries.back().epoch;
    if (c.absolute) {
      EXPECT_EQ(epoch, c.offset);
    } else {
      // A relative time is added to a clock reading made by the command, so the stored epoch lies
      // between the two outer readings plus the offset: 300 for "5m", 7200 for "2h".
      EXPECT_GE(epoch, before + c.offset);
      EXPECT_LE(epoch, after + c.offset);
    }
    // Compared with the epoch read back from the file, so the printed and the stored time cannot
    // drift apart by a second unnoticed.
    EXPECT_TRUE(contains(run.out, local_datetime_text(epoch))) << run.out;
  }
}

// --- stop ----------------------------------------------------------------------------------

TEST_F(WispCliTest, StopEndsRunningListener) {
  auto listener = start_listener("alice");
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->wait_ready()) << listener->err();

  WispRun stop = run_wisp({"stop", "alice"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(listener->wait_exit(10s), std::optional<int>(0)) << listener->err();
  EXPECT_TRUE(contains(listener->err(), "TERMINATED:alice")) << listener->err();
  // The notice of termination belongs on standard error; standard output carries events, and none
  // was sent.
  EXPECT_EQ(listener->out(), "");
  // The request is used up: a later listener of the same id is not stopped by it.
  EXPECT_FALSE(os::path_exists(perch("alice") / kStopFile));
  // A listener that is asked to stop takes its own row out of the list, unlike one that is killed.
  WispRun listed = run_wisp({"list", "--json"});
  EXPECT_EQ(parse_json(listed.out), Json::array()) << listed.out;
}

TEST_F(WispCliTest, StopOfAnIdThatNeverListenedFailsAndCreatesNothing) {
  WispRun stop = run_wisp({"stop", "ghost"});
  // There is nothing to stop, and the failure must not leave a perch or a stop request that a
  // later listener of this id would find.
  EXPECT_EQ(stop.status, 1) << stop.err;
  EXPECT_TRUE(is_one_line(stop.err)) << stop.err;
  EXPECT_FALSE(os::path_exists(perch("ghost")));
}

// --- list ----------------------------------------------------------------------------------

TEST_F(WispCliTest, ListShowsRunningListenerAndThenThatItDied) {
  auto listener = start_listener("alice");
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->wait_ready()) << listener->err();

  WispRun json = run_wisp({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json rows = parse_json(json.out);
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << json.out;
  const Json& row = rows[0];
  EXPECT_EQ(keys_of(row), (std::set<std::string>{"id", "address", "pid", "alive", "started"}));
  EXPECT_EQ(row["id"], "alice");
  // Compared with the id of the child process the test started, so the row must describe that
  // listener and not an older one.
  EXPECT_EQ(row["pid"], listener->pid());
  EXPECT_EQ(row["alive"], true);
  ASSERT_TRUE(row["address"].is_string());
  std::string address = row["address"].get<std::string>();
  // Requires the loopback address and a port that does not begin with 0, which rules out an
  // unbound port 0.
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << address;
  EXPECT_TRUE(row["started"].is_string() && !row["started"].get<std::string>().empty());

  WispRun table = run_wisp({"list"});
  ASSERT_EQ(table.status, 0) << table.err;
  auto lines = text_lines(table.out);
  ASSERT_EQ(lines.size(), 2u) << table.out;
  // The address is known from the JSON output, which makes it a marker for where its column begins
  // in the row.
  EXPECT_EQ(column_of(lines[1], address), column_of(lines[0], "ADDRESS")) << table.out;
  EXPECT_EQ(column_of(lines[1], "yes"), column_of(lines[0], "ALIVE")) << table.out;

  // Killed outright, the listener leaves its row behind: list reports it as not alive, and a
  // send falls back to the spool.
  listener->kill();
  WispRun dead = run_wisp({"list", "--json"});
  Json dead_rows = parse_json(dead.out);
  ASSERT_TRUE(dead_rows.is_array() && dead_rows.size() == 1) << dead.out;
  // Killing gives the listener no chance to unregister, so list has to find out by itself that the
  // process is gone.
  EXPECT_EQ(dead_rows[0]["alive"], false);
  WispRun dead_table = run_wisp({"list"});
  auto dead_lines = text_lines(dead_table.out);
  ASSERT_EQ(dead_lines.size(), 2u) << dead_table.out;
  EXPECT_EQ(column_of(dead_lines[1], "no"), column_of(dead_lines[0], "ALIVE")) << dead_table.out;

  // The old address is still registered, but nothing answers there. The sender must notice this
  // and keep the message.
  WispRun sent = run_wisp({"send", "alice", "are you there"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(contains(sent.err, "spooled")) << sent.err;
  Json waiting = parse_json(run_wisp({"peek", "alice", "--json"}).out);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["body"], "are you there");
}

// --- poll ----------------------------------------------------------------------------------

TEST_F(WispCliTest, PollOptionsReachTheListener) {
  // Sets values that can be told apart in the files and output checked below: a mode, a session
  // id, the live state and the end after one delivery.
  auto listener = start_listener(
      "alice", {"--mode", "review", "--session-id", "s-42", "--live", "--exit-after-delivery"});
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->wait_ready()) << listener->err();

  // Compared as a whole, so the order and spacing of the fields count too.
  EXPECT_EQ(read_text(perch("alice") / kStatusFile),
            "STATUS:alice pid=" + std::to_string(listener->pid()) + " mode=review");
  Json info = parse_json(read_text(perch("alice") / kInfoJsonFile));
  EXPECT_EQ(info["mode"], "review");
  EXPECT_EQ(info["session_id"], "s-42");
  EXPECT_EQ(info["state"], "live");
  // The listener's working directory, in either spelling the system may report it.
  std::set<std::string> cwd_spellings{normalize_path(work_dir())};
  // If the path cannot be resolved, only the first spelling is accepted.
  if (auto canonical = os::canonicalize(work_dir()))
    cwd_spellings.insert(normalize_path(*canonical));
  ASSERT_TRUE(info["cwd"].is_string()) << info.dump();
  EXPECT_TRUE(cwd_spellings.contains(info["cwd"].get<std::string>())) << info.dump();

  WispRun sent = run_wisp({"send", "alice", "one and done"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // No stop is sent: the delivery itself must end the listener, with status 0.
  EXPECT_EQ(listener->wait_exit(10s), std::optional<int>(0)) << listener->err();
  // The process has ended, so its output is complete and can be compared exactly instead of being
  // waited for.
  EXPECT_EQ(listener->out(), "<EVENT type=\"msg\" from=\"\">one and done</EVENT>\n");
}

TEST_F(WispCliTest, PollWithPulseSecsPrintsOnlyThePulseTrigger) {
  auto listener = start_listener("alice", {"--pulse-secs", "1"});
  ASSERT_TRUE(listener);
  // There is no wait for readiness, because a listener with a one-second pulse may end before the
  // test sees its marker. The exit alone is the signal here.
  EXPECT_EQ(listener->wait_exit(15s), std::optional<int>(0)) << listener->err();
  std::string out = listener->out();
  EXPECT_TRUE(is_one_line(out)) << out;
  EXPECT_TRUE(out.starts_with("PULSE_TRIGGER (")) << out;
  EXPECT_TRUE(out.ends_with(")\n")) << out;
}

// --- help and version ----------------------------------------------------------------------

TEST_F(WispCliTest, HelpAndVersion) {
  WispRun version = run_wisp({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  // Checks the three-number form and not a certain version, so a new release does not break the
  // test.
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")))
      << version.out;

  // Serves two checks: the general help must mention each command, and each command must have a
  // help text of its own with an example that calls it.
  const std::vector<std::string> commands{"poll", "send", "alarm", "stop", "list", "peek"};
  WispRun help = run_wisp({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  for (const std::string& command : commands) {
    EXPECT_TRUE(contains(help.out, command)) << command << " missing from:\n" << help.out;
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    WispRun run = run_wisp({command, "--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Example")) << run.out;
    EXPECT_TRUE(contains(run.out, "wisp " + command + " ")) << run.out;
  }
  // Asking for help or the version must not create the product home or anything in it.
  EXPECT_TRUE(home_is_empty());
}

// --- usage errors --------------------------------------------------------------------------

struct UsageCase {
  // The arguments without the program name; an empty list stands for running wisp alone.
  std::vector<std::string> args;
  std::string named;  // the stderr line must mention this
};

std::vector<UsageCase> usage_cases() {
  // Each entry pairs a refused command line with the text its error must mention: the option at
  // fault, the offending word or the missing argument. The ids cover separators, dot names, the
  // empty string and control characters, tried through several commands because each takes its id
  // separately.
  std::vector<UsageCase> cases{
      // Refused wisp ids, wherever an id is taken.
      {{"send", "a/b", "x"}, "id"},
      {{"send", "a\\b", "x"}, "id"},
      {{"send", "..", "x"}, "id"},
      {{"stop", "."}, "id"},
      {{"peek", ""}, "id"},
      {{"peek", "a\x01"}, "id"},
      {{"alarm", "tab\there", "m", "--in", "5"}, "id"},
      {{"poll", "del\x7f", "listen"}, "id"},
      {{"poll", "../up", "listen"}, "id"},
      {{"send", "fine", "x", "--from", "a/b"}, "--from"},
      // Values out of range or malformed.
      {{"poll", "x", "listen", "--poll-ms", "0"}, "--poll-ms"},
      {{"poll", "x", "listen", "--poll-ms", "abc"}, "--poll-ms"},
      {{"poll", "x", "listen", "--poll-ms", "99999999999999999999"}, "--poll-ms"},
      {{"poll", "x", "listen", "--pulse-secs", "-1"}, "--pulse-secs"},
      {{"poll", "x", "talk"}, "talk"},
      {{"alarm", "x", "m"}, "--in"},
      {{"alarm", "x", "m", "--at", "1", "--in", "2"}, "--in"},
      {{"alarm", "x", "m", "--in", "5q"}, "5q"},
      {{"alarm", "x", "m", "--in", "9999999999999999999h"}, "--in"},
      {{"alarm", "x", "m", "--at", "soon"}, "--at"},
      // Unknown commands and options, missing arguments.
      {{}, "command"},
      {{"frob"}, "frob"},
      {{"list", "--bogus"}, "--bogus"},
      {{"list", "extra"}, "extra"},
      {{"send", "x"}, "body"},
      {{"send"}, "target"},
      {{"poll", "x"}, "action"},
      {{"alarm", "x", "m", "--in"}, "--in"},
  };
  // The reserved characters come from the platform layer, so these cases are added at run time.
  // Each one stands between two ordinary letters to show that it is refused inside an id as well.
  for (char reserved : os::reserved_file_name_characters()) {
    cases.push_back({{"send", std::string("a") + reserved + "b", "x"}, "id"});
  }
  return cases;
}

// Checks one refused command line, then clears the home for the next.
class WispUsageTest : public WispCliTest {
 protected:
  void expect_usage_error(const UsageCase& c) {
    std::string shown = "wisp";
    // The brackets make empty and blank arguments visible in a failure: peek with an empty id
    // shows as "wisp [peek] []".
    for (const std::string& arg : c.args) shown += " [" + arg + "]";
    SCOPED_TRACE(shown);
    WispRun run = run_wisp(c.args);
    EXPECT_EQ(run.status, kExitUsage) << run.err;
    EXPECT_TRUE(is_one_line(run.err)) << run.err;
    EXPECT_TRUE(contains(run.err, c.named)) << run.err;
    EXPECT_EQ(run.out, "");
    // The refusal must come before any file is touched, since a half-run command could leave a
    // perch for an id that is not allowed.
    EXPECT_TRUE(home_is_empty()) << "a refused command line created files in the home";
    // Removes what a failing case may have left, so that it does not make the following cases fail
    // too.
    os::remove_all(home());
  }
};

TEST_F(WispUsageTest, ErrorsExitTwoWithOneLineAndCreateNothing) {
  // The checks inside are expectations, so one wrong case does not hide the rest of the table.
  for (const UsageCase& c : usage_cases()) expect_usage_error(c);
}

// An epoch that does not fit in 64 bits is out of range, not the latest possible second.
TEST_F(WispUsageTest, AlarmAtBeyondSixtyFourBitsIsRefused) {
  // The value has twenty digits, while the largest signed 64-bit number has nineteen.
  expect_usage_error({{"alarm", "x", "m", "--at", "99999999999999999999"}, "--at"});
}

// Without a command, an unknown option is still the problem to name.
TEST_F(WispUsageTest, UnknownOptionWithoutCommandIsNamed) {
  expect_usage_error({{"--bogus"}, "--bogus"});
}

TEST_F(WispCliTest, OrdinaryIdsAreAccepted) {
  // Looks for refusals that go too far: a lone "-" is a valid id although it means standard input
  // as a body, "x..y" only contains the refused "..", and one id has a space and letters outside
  // ASCII in UTF-8.
  for (const std::string id : {"a-b", "-", "Q_7.x", "h\xC3\xA9llo w\xC3\xB6rld", "x..y"}) {
    SCOPED_TRACE(id);
    WispRun sent = run_wisp({"send", id, "hi"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    Json waiting = parse_json(run_wisp({"peek", id, "--json"}).out);
    // Each id starts with an empty spool, so exactly one message also shows that no two ids share
    // one.
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["body"], "hi");
    // The directory must carry the id unchanged, including its letters outside ASCII.
    EXPECT_TRUE(os::is_dir(perch(id)));
  }
}

// --- tables of the exposed checks ----------------------------------------------------------

TEST(WispIdProblem, RefusesWhatCannotNameAPerch) {
  // The last entry states its length because a plain C string would end at the zero byte and leave
  // "a", which is a valid id.
  std::vector<std::string> refused{"",     ".",    "..",   "/",    "a/b",   "\\",
                                   "a\\b", "a\tb", "a\nb", "\x1f", "a\x7f", std::string("a\0b", 3)};
  for (char reserved : os::reserved_file_name_characters())
    refused.push_back(std::string(1, reserved));
  for (const std::string& id : refused) {
    auto problem = wisp_id_problem(id);
    EXPECT_TRUE(problem.has_value() && !problem->empty()) << "accepted: [" << id << "]";
  }
  // Dots are refused only as the whole names "." and "..", so "...a" and "x.y" pass, as do spaces
  // and a leading tilde.
  for (const std::string id :
       {"a", "A1", "-", "a-b", "x.y", "...a", "a b", "\xC3\xA9t\xC3\xA9", "0", "a_b+c=d", "~tmp"}) {
    EXPECT_EQ(wisp_id_problem(id), std::nullopt) << "refused: [" << id << "]";
  }
}

TEST(ParseDurationSecs, WholeSecondsWithOptionalUnit) {
  // Accepts digits with at most one lower-case unit: s, m or h. Signs, fractions, spaces and other
  // units give nullopt. The large values test the limit after multiplication: 2562047788015215h is
  // 9223372036854774000 seconds and fits in 64 bits, while one hour more does not. In minutes
  // 153722867280912930 is the last that fits, so the table refuses the number ending in 931.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases{
      {"90", 90},
      {"90s", 90},
      {"5m", 300},
      {"2h", 7200},
      {"0", 0},
      {"0s", 0},
      {"2562047788015215h", int64_t{2562047788015215} * 3600},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"m", std::nullopt},
      {"-5", std::nullopt},
      {"-5m", std::nullopt},
      {"+5", std::nullopt},
      {"1.5m", std::nullopt},
      {"5q", std::nullopt},
      {"5 m", std::nullopt},
      {" 5", std::nullopt},
      {"5ms", std::nullopt},
      {"5M", std::nullopt},
      {"5d", std::nullopt},
      {"0x10", std::nullopt},
      {"2562047788015216h", std::nullopt},
      {"9999999999999999999h", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"153722867280912931m", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // The brackets in the failure text make the empty string and a leading space visible.
    EXPECT_EQ(parse_duration_secs(text), expected) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace tarn::testing
