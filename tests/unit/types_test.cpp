/*
 * Checks the info.json record in both directions, together with the helpers that read its pid or
 * mark it busy, the start stamp and the process queries. The record tests vary one member of a
 * valid JSON text and look at whether it parses or what is written back. The process tests use
 * real processes: ChildHelper tests run in child processes, take their input from environment
 * variables and leave their answers in files. For the host search each process of a chain starts
 * the next and waits for it, and the bottom one looks up through its ancestors.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "child_process.h"
#include "common/local_clock.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarn {
namespace {

using testing::read_text;
using testing::ScopedTempDir;

TEST(InfoRecord, WrittenCompactInKeyOrderWithoutAbsentKeys) {
  InfoJson record =
      new_info_record("mid-iter", "msg", 4242, "s", PerchState::kListener, 1999, std::nullopt);
  // The start time is taken from the record because new_info_record reads the clock. The other
  // values are fixed, so the whole text can be compared.
  EXPECT_EQ(
      serialize_info(record).value(),
      R"({"wisp_id":"mid-iter","started":")" + record.started +
          R"(","mode":"msg","pid":4242,"session_id":"s","state":"listener","parent_pid":1999})");

  // An absent optional member loses its key and is not written as null. A pid held as text is
  // written in quotes, a numeric one without.
  record.parent_pid.reset();
  record.pid = std::string(kBusyPid);
  EXPECT_EQ(serialize_info(record).value(),
            R"({"wisp_id":"mid-iter","started":")" + record.started +
                R"(","mode":"msg","pid":"BUSY","session_id":"s","state":"listener"})");

  // The values follow the member order of InfoJson, so a member added in the middle of the type
  // would shift them. The parent pid of 0 shows that a present zero is still written, and the
  // quote and the line feed show the escaping.
  InfoJson full{
      "w\"1", "2025-07-01 14:03:22 PDT", "m\n", uint32_t{7}, "s", PerchState::kWorking, 0, "p", "a",
      "C:/x", {"tool", "engine"}};
  EXPECT_EQ(serialize_info(full).value(),
            R"({"wisp_id":"w\"1","started":"2025-07-01 14:03:22 PDT","mode":"m\n","pid":7,)"
            R"("session_id":"s","state":"working","parent_pid":0,"parent_id":"p","agent_id":"a",)"
            R"("cwd":"C:/x","project_history":["tool","engine"]})");

  // The byte 0xFF occurs in no valid UTF-8 text, so one bad member makes the whole serialization
  // an error.
  full.cwd = "bad \xFF text";
  EXPECT_FALSE(serialize_info(full)) << "text that is not UTF-8 cannot be written";
}

TEST(InfoRecord, NewRecordHasAFreshStampAndNoExtras) {
  InfoJson record =
      new_info_record("w", "msg", 1, "s", PerchState::kLive, std::nullopt, std::string("/p"));
  EXPECT_TRUE(std::holds_alternative<uint32_t>(record.pid));
  EXPECT_FALSE(record.parent_id || record.agent_id || record.parent_pid);
  EXPECT_EQ(record.cwd, "/p");
  EXPECT_TRUE(record.project_history.empty());
  // Only the presence of a stamp is checked here; its form is covered by the StartedStamp test.
  EXPECT_FALSE(record.started.empty());
}

// A valid record with one member's text replaced (or removed, with an empty replacement).
std::string record_with(const std::string& key, const std::string& member) {
  // These are the six keys a record cannot do without, in the order in which they are written.
  std::vector<std::pair<std::string, std::string>> members = {
      {"wisp_id", R"("wisp_id":"w")"},       {"started", R"("started":"x")"},
      {"mode", R"("mode":"msg")"},           {"pid", R"("pid":12)"},
      {"session_id", R"("session_id":"s")"}, {"state", R"("state":"listener")"},
  };
  std::string text = "{";
  bool replaced = false;
  for (auto& [name, value] : members) {
    std::string item = name == key ? member : value;
    replaced = replaced || name == key;
    if (item.empty()) continue;
    // The text is longer than its opening brace once a member has been added, so no comma comes
    // first even when wisp_id is the member left out.
    if (text.size() > 1) text += ",";
    text += item;
  }
  // A key outside the six is added at the end, and member is pasted as it stands, so it may hold
  // several pairs, as in the "extra" case. With both arguments empty nothing matches and the valid
  // record comes back unchanged.
  if (!replaced && !member.empty()) text += "," + member;
  return text + "}";
}

TEST(InfoRecord, ReadingRules) {
  struct Case {
    std::string text;
    bool parses;
  };
  // A pid is text or an unsigned 32-bit number: 4294967295 parses, one more does not, and neither
  // does a sign or a fraction. Null is refused for pid but means absent for the optional members.
  // Unknown keys are ignored, a repeated known key is an error, and state names are matched with
  // their case. The last case lacks its opening brace.
  std::vector<Case> cases = {
      {record_with("", ""), true},
      {record_with("pid", R"("pid":"BUSY")"), true},
      {record_with("pid", R"("pid":"123")"), true},
      {record_with("pid", R"("pid":0)"), true},
      {record_with("pid", R"("pid":4294967295)"), true},
      {record_with("pid", R"("pid":-1)"), false},
      {record_with("pid", R"("pid":1.5)"), false},
      {record_with("pid", R"("pid":4294967296)"), false},
      {record_with("pid", R"("pid":null)"), false},
      {record_with("pid", R"("pid":true)"), false},
      {record_with("pid", R"("pid":[1])"), false},
      {record_with("extra", R"("extra":{"nested":[1,2]},"more":null)"), true},
      {record_with("mode", ""), false},
      {record_with("wisp_id", ""), false},
      {record_with("started", ""), false},
      {record_with("pid", ""), false},
      {record_with("session_id", ""), false},
      {record_with("state", ""), false},
      {record_with("mode", R"("mode":5)"), false},
      {record_with("project_history", R"("project_history":["a","b"])"), true},
      {record_with("project_history", R"("project_history":["a",7])"), false},
      {record_with("project_history", R"("project_history":"a")"), false},
      {record_with("state", R"("state":"Live")"), false},
      {record_with("state", R"("state":"nope")"), false},
      {record_with("mode", R"("mode":"msg","mode":"msg")"), false},
      {record_with("parent_pid",
                   R"("parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)"),
       true},
      {record_with("parent_pid", R"("parent_pid":-1)"), false},
      {record_with("cwd", R"("cwd":5)"), false},
      {"[]", false},
      {"", false},
      {record_with("", "").substr(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_info(c.text).ok(), c.parses) << c.text;
  }
  // The message is compared word for word, so a change to the parser's wording shows up here.
  EXPECT_EQ(parse_info(record_with("pid", R"("pid":-1)")).error().message,
            "data did not match any variant of untagged enum PidValue");
}

TEST(InfoRecord, ParsesEveryStateNameAndRoundTrips) {
  for (const char* name : {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
    auto record = parse_info(record_with("state", std::string(R"("state":")") + name + "\""));
    ASSERT_TRUE(record) << name;
    // Turning the parsed state back into its name shows that the reading and the writing side use
    // the same spelling.
    EXPECT_STREQ(perch_state_name(record->state), name);
  }
  InfoJson full{"w", "x",  "msg",   std::string("123"), "s", PerchState::kPsyche, 5, "p",
                "a", "/c", {"tool"}};
  auto back = parse_info(serialize_info(full).value());
  ASSERT_TRUE(back);
  // Comparing the two JSON texts covers each written member at once. In the pid, a text "123"
  // would differ from the number 123 by its quotes.
  EXPECT_EQ(serialize_info(*back).value(), serialize_info(full).value());
  EXPECT_EQ(std::get<std::string>(back->pid), "123") << "a digit string stays text";
}

TEST(InfoRecord, RecordedPidIsReadOnlyWhenNumeric) {
  ScopedTempDir perch;
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::optional<uint32_t> expected;
  };
  // The pid is read through the whole record: in the "Live" case the pid member itself is a good
  // number, but the bad state makes the record unreadable and so no pid is returned. Text made of
  // digits is not converted.
  std::vector<Case> cases = {
      {record_with("pid", R"("pid":4242)"), 4242},
      {record_with("pid", R"("pid":"BUSY")"), std::nullopt},
      {record_with("pid", R"("pid":"123")"), std::nullopt},
      {record_with("state", R"("state":"Live")"), std::nullopt},
      {"{", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Without this the case that has no file would find the one written for the case before it.
    os::remove_all(perch.path() / "info.json");
    if (c.text) {
      ASSERT_TRUE(os::write_file(perch.path() / "info.json", *c.text));
    }
    EXPECT_EQ(read_recorded_pid(perch.path()), c.expected) << c.text.value_or("<no file>");
  }
}

TEST(InfoRecord, MarkBusyRewritesTypedKeysOnlyAndSkipsBadRecords) {
  ScopedTempDir perch;
  Path info = perch.path() / "info.json";
  // The record is parsed into InfoJson and written anew, so the unknown "extra" is dropped, while
  // parent_pid, which has a member, is kept.
  ASSERT_TRUE(os::write_file(info, record_with("extra", R"("extra":1,"parent_pid":9)")));
  mark_info_busy(info);
  EXPECT_EQ(read_text(info),
            R"({"wisp_id":"w","started":"x","mode":"msg","pid":"BUSY","session_id":"s",)"
            R"("state":"listener","parent_pid":9})");

  // A record that cannot be parsed stays byte for byte as it was, because rewriting it would lose
  // what it holds.
  std::string unreadable = record_with("state", R"("state":"Live")");
  ASSERT_TRUE(os::write_file(info, unreadable));
  mark_info_busy(info);
  EXPECT_EQ(read_text(info), unreadable);

  mark_info_busy(perch.path() / "missing.json");
  EXPECT_FALSE(os::path_exists(perch.path() / "missing.json"));
}

TEST(StartedStamp, LocalTimeAndPacificLabelByOffset) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The stamp and the values it is compared with must belong to one second. If the clock moves
    // on while the stamp is made, the attempt is dropped and repeated.
    int64_t now = now_secs();
    std::string stamp = started_stamp();
    if (now_secs() != now) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        stamp, match, std::regex(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) (PST|PDT|PT))")))
        << stamp;
    auto local = os::to_local_time(now);
    ASSERT_TRUE(local);
    // The offsets are eight and seven hours behind UTC in seconds. The offset alone decides, so a
    // machine in another zone gets PT.
    std::string label = local->utc_offset_seconds == -28800   ? "PST"
                        : local->utc_offset_seconds == -25200 ? "PDT"
                                                              : "PT";
    EXPECT_EQ(match[2].str(), label);
    // The date-time text agrees with the alarm header's form of the same second.
    std::string iso = local_datetime_text(now);
    // The date is the first ten characters, index 10 is a separator, and the time takes the eight
    // characters from index 11. What follows, such as an offset, is left out.
    EXPECT_EQ(match[1].str(), iso.substr(0, 10) + " " + iso.substr(11, 8));
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

// ---- Processes ----

// Runs in a child process: writes the child's process id into the named file.
TEST(ChildHelper, WritePid) {
  TARN_HELPER_ARGUMENT(path, testing::kWritePidVariable);
  ASSERT_TRUE(os::write_file(os::utf8_path(*path), std::to_string(os::current_process_id())));
}

TEST(ProcessAlive, OwnProcessIsAliveAndAReapedChildIsNot) {
  EXPECT_TRUE(process_alive(os::current_process_id()));
  ScopedTempDir temp;
  // The test needs a process id that was in use and no longer is, so it comes from a real child
  // and not from a made-up number.
  auto ended = testing::ended_process_id(temp.path() / "pid");
  ASSERT_TRUE(ended) << "could not run a child process";
  EXPECT_FALSE(process_alive(*ended));
  // On POSIX a signal sent to process id 0 goes to the caller's own process group, so a plain
  // probe with it would succeed. The answer for 0 still has to be false.
  EXPECT_FALSE(process_alive(0));
}

constexpr char kChainVariable[] = "TARN_TEST_HOST_CHAIN";  // "<level>:<output directory>"
// Holds the path of the original test executable, from which the levels below the top are started,
// so that the top process alone carries the host name.
constexpr char kChainExeVariable[] = "TARN_TEST_CHAIN_EXE";

// Runs in a child process at <level> of a chain: writes pid-<level> into the output directory
// and starts level - 1 (with the original test executable); level 0 writes "host", the answer of
// find_host_pid.
TEST(ChildHelper, HostChain) {
  TARN_HELPER_ARGUMENT(argument, kChainVariable);
  // Only the first colon separates the parts, so a drive letter stays in the path: "1:C:/x" gives
  // level 1 and the directory C:/x.
  size_t colon = argument->find(':');
  int level = std::stoi(argument->substr(0, colon));
  Path out = os::utf8_path(argument->substr(colon + 1));
  ASSERT_TRUE(os::write_file(out / ("pid-" + std::to_string(level)),
                             std::to_string(os::current_process_id())));
  if (level == 0) {
    auto host = find_host_pid();
    // The word "none" equals no process id, so a search without an answer cannot pass for a match.
    ASSERT_TRUE(os::write_file(out / "host", host ? std::to_string(*host) : "none"));
    return;
  }
  auto exe = os::get_env(kChainExeVariable);
  ASSERT_TRUE(exe);
  // The call returns only after the lower level has ended, which keeps the ancestors running while
  // level 0 searches. The executable variable is not passed again; the child inherits it.
  auto status = testing::run_helper_test(
      "ChildHelper.HostChain",
      {{kChainVariable, std::to_string(level - 1) + ":" + os::path_text(out)}},
      os::utf8_path(*exe));
  // A failure at a lower level ends each process above it with a failed test, and so reaches
  // run_chain as a non-zero status.
  ASSERT_TRUE(status && *status == 0);
}

class HostChainTest : public ::testing::Test {
 protected:
  struct Chain {
    std::string host;    // what find_host_pid answered at the bottom
    std::string top;     // pid of the top process, the one named host_name
    std::string direct;  // pid of the bottom process's parent
  };
  // Runs a chain whose top process's executable is named host_name and which has depth
  // processes below it.
  Chain run_chain(const std::string& host_name, int depth) {
    auto exe = os::current_executable_path();
    EXPECT_TRUE(exe);
    if (!exe) return {};
    // Each host name gets its own directory, so two chains in one test do not mix their pid files.
    Path dir = temp_.path() / host_name;
    EXPECT_TRUE(os::create_directories(dir / "out"));
    // A host is recognised by the name of its executable, so the test program is copied under the
    // wanted name.
    Path copy = dir / (host_name + os::executable_suffix());
    std::filesystem::copy_file(*exe, copy);
    // The top process runs the copy at level depth. With depth 2 the files are pid-2 for the top,
    // pid-1 for the parent of the bottom process and pid-0 for the bottom itself.
    auto status = testing::run_helper_test(
        "ChildHelper.HostChain",
        {{kChainVariable, std::to_string(depth) + ":" + os::path_text(dir / "out")},
         {kChainExeVariable, os::path_text(*exe)}},
        copy);
    EXPECT_TRUE(status && *status == 0) << host_name;
    return {read_text(dir / "out" / "host"),
            read_text(dir / "out" / ("pid-" + std::to_string(depth))),
            read_text(dir / "out" / "pid-1")};
  }

  ScopedTempDir temp_;
};

TEST_F(HostChainTest, AncestorNamedClaudeIsTheHost) {
  // Depth 2 puts a process between the top and the bottom. With depth 1 the named ancestor and the
  // direct parent would be the same, and the two checks could not tell them apart.
  Chain near = run_chain("claude-host", 2);
  EXPECT_EQ(near.host, near.top);
  EXPECT_NE(near.host, near.direct);
  Chain upper = run_chain("Claude-Upper", 2);
  EXPECT_EQ(upper.host, upper.top) << "the name is compared in lower case";
}

TEST_F(HostChainTest, OtherNamesAndHostsBeyondTenGenerationsAreNotFound) {
  Chain other = run_chain("myclaude-host", 2);
  // The search may go on above the chain, into whatever started the tests, so what it finds there
  // is not fixed. Only a match with the top process can be ruled out.
  EXPECT_NE(other.host, other.top) << "the name must begin with claude";
  // At depth n the top process is the nth ancestor of the bottom one, so 10 is the last depth at
  // which it is found.
  Chain tenth = run_chain("claude-ten", 10);
  EXPECT_EQ(tenth.host, tenth.top) << "ten generations up is still searched";
  Chain eleventh = run_chain("claude-eleven", 11);
  // The ten ancestors that are searched all run the ordinary test executable, so none matches and
  // the answer falls back to pid-1.
  EXPECT_EQ(eleventh.host, eleventh.direct) << "beyond ten generations: the direct parent";
}

}  // namespace
}  // namespace tarn
