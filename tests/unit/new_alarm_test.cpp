/*
 * Exercises the life of an alarm: it is appended to a JSON pulse file, loaded into a cache, fired
 * as a spooled message once due, and dropped from file and cache. The drain tests pass the cache
 * and the file path together, because the file may have changed since the cache was loaded. Clock
 * readings bracket the calls under test, so expectations hold whichever second the code runs in.
 * The marker tests cover the empty flag files in a perch, and the last test runs child processes
 * that add alarms while a polling loop drains the same file.
 */
#include "wisp/new_alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "child_process.h"
#include "common/spool.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "test_support.h"

namespace tarn {
namespace {

using testing::pending_rows;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHomeTest;

// Serves as recipient, pulse file name and perch name; expect_pulse also expects it as the sender,
// since a fired alarm is a message from the id to itself.
constexpr char kId[] = "w";

class PulseFileTest : public TempHomeTest {
 protected:
  Path pulse_path() const { return pulse_file_path(kId); }
  // Plants raw text without going through add_alarm, so malformed content can be tested. The
  // ASSERT leaves only this helper on failure; the calling test runs on.
  void write_pulses(const std::string& text) { ASSERT_TRUE(os::write_file(pulse_path(), text)); }
  // The pulses directory holds no "*.tmp" file.
  void expect_no_temporary() {
    // A failed listing must fail the check, otherwise the loop below would pass without having
    // looked at anything.
    auto names = os::list_directory(pulses_dir());
    ASSERT_TRUE(names);
    for (const std::string& name : *names) {
      EXPECT_FALSE(name.ends_with(".tmp")) << name << " left behind";
    }
  }

  // Keeps TARN_TRACE unset for the tests of this fixture, so that captured standard error holds no
  // trace lines unless a test sets the variable itself.
  ScopedEnv trace_off_{"TARN_TRACE", std::nullopt};
};

TEST_F(PulseFileTest, PathIsIdDotJsonInThePulsesDirectory) {
  EXPECT_EQ(pulse_file_path("a b.c"), home() / "pulses" / "a b.c.json");
  // The test body never creates the directory; it must exist once the path has been asked for.
  EXPECT_TRUE(os::is_dir(home() / "pulses"));
}

TEST_F(PulseFileTest, AddAlarmOnMissingFileWritesOneElementByteForByte) {
  // The message is stored twice, as "message" and as "purpose". The text is indented by two spaces
  // and has no newline at the end.
  add_alarm(kId, 5, "m");
  EXPECT_EQ(read_text(pulse_path()),
            "[\n  {\n    \"epoch\": 5,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]");
  // Quote, backslash and newline must come out escaped, while the two UTF-8 bytes of the accented
  // letter go through unchanged. The negative epoch is stored as given.
  add_alarm(kId, -7, "q\"\\\n\xC3\xA9");
  EXPECT_EQ(read_text(pulse_path()),
            "[\n  {\n    \"epoch\": 5,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  },\n"
            "  {\n    \"epoch\": -7,\n    \"message\": \"q\\\"\\\\\\n\xC3\xA9\",\n"
            "    \"purpose\": \"q\\\"\\\\\\n\xC3\xA9\"\n  }\n]");
  expect_no_temporary();
}

TEST_F(PulseFileTest, AddAlarmKeepsExistingElementsWithForeignMembersInOrder) {
  // The second element has a string epoch, which load_pulses would skip. It must survive all the
  // same, so add_alarm has to append to the parsed JSON and not to a list of valid entries. "zeta"
  // ahead of "epoch" shows that member order is kept as well.
  write_pulses(R"([{"zeta":1,"epoch":1,"message":"a","extra":[1,2]},{"message":"b","epoch":"x"}])");
  add_alarm(kId, 3, "c");
  EXPECT_EQ(read_text(pulse_path()),
            "[\n"
            "  {\n    \"zeta\": 1,\n    \"epoch\": 1,\n    \"message\": \"a\",\n"
            "    \"extra\": [\n      1,\n      2\n    ]\n  },\n"
            "  {\n    \"message\": \"b\",\n    \"epoch\": \"x\"\n  },\n"
            "  {\n    \"epoch\": 3,\n    \"message\": \"c\",\n    \"purpose\": \"c\"\n  }\n"
            "]");
}

TEST_F(PulseFileTest, AddAlarmReplacesContentThatIsNotAJsonArray) {
  // Covers text that does not parse, an object, an empty file, a truncated array and a bare
  // number. In these cases the new alarm starts a fresh array and the old content is lost.
  for (const char* before : {"not json", "{\"epoch\":1,\"message\":\"a\"}", "", "[1,", "7"}) {
    write_pulses(before);
    add_alarm(kId, 9, "n");
    EXPECT_EQ(read_text(pulse_path()),
              "[\n  {\n    \"epoch\": 9,\n    \"message\": \"n\",\n    \"purpose\": \"n\"\n  }\n]")
        << "before: " << before;
  }
}

TEST_F(PulseFileTest, AddAlarmLeavesAnUnreadableFileAsItWas) {
  // A directory stands in for an unreadable file: permissions do not stop reads by root.
  ASSERT_TRUE(os::create_directories(pulse_path() / "inside"));
  // Unlike unparsable text, which is replaced, content that cannot be read stops the add: it may
  // still hold alarms.
  add_alarm(kId, 9, "n");
  EXPECT_TRUE(os::is_dir(pulse_path() / "inside"));
  expect_no_temporary();
  // Loading has no such distinction; a failed read gives an empty list.
  PulseSnapshot snapshot = load_pulses(pulse_path());
  EXPECT_TRUE(snapshot.entries.empty());
}

TEST_F(PulseFileTest, LoadSkipsElementsThatAreNotValidEntries) {
  // An epoch must be written as an integer that fits in 64 signed bits. 1e3 equals 1000 but is
  // skipped for its notation, and 9223372036854775808 is one more than INT64_MAX. A bad element
  // costs only itself, and the last object shows that member order and extra members do not
  // matter.
  write_pulses(R"([
    {"epoch": 1.5, "message": "fraction"},
    {"epoch": "123", "message": "string epoch"},
    {"epoch": 18446744073709551615, "message": "above i64"},
    {"epoch": 9223372036854775808, "message": "just above i64"},
    {"epoch": 1e3, "message": "exponent"},
    {"epoch": -9223372036854775809, "message": "below i64"},
    {"epoch": 1},
    {"epoch": 2, "message": 3},
    {"epoch": 2, "message": null},
    {"message": "no epoch"},
    7, "text", null, [1, "a"],
    {"epoch": -5, "message": "negative"},
    {"epoch": 9223372036854775807, "message": "max"},
    {"epoch": -9223372036854775808, "message": "min"},
    {"purpose": "p", "message": "ok", "epoch": 3, "other": {}}
  ])");
  // Entries stay in file order; they are not sorted by epoch.
  std::vector<PulseEntry> expected = {
      {-5, "negative"}, {INT64_MAX, "max"}, {INT64_MIN, "min"}, {3, "ok"}};
  PulseSnapshot snapshot = load_pulses(pulse_path());
  EXPECT_EQ(snapshot.entries, expected);
  // The time travels with the entries so that a caller can later tell whether the file has changed
  // since this load.
  EXPECT_EQ(snapshot.modified, os::modified_time(pulse_path()));
}

TEST_F(PulseFileTest, LoadOfEmptyOrNonArrayFileGivesTheTimeButNoEntries) {
  // The last text is a JSON string that contains brackets, not an array.
  for (const char* text : {"", "{}", "[", "\"[]\""}) {
    write_pulses(text);
    PulseSnapshot snapshot = load_pulses(pulse_path());
    EXPECT_TRUE(snapshot.entries.empty()) << text;
    EXPECT_TRUE(snapshot.modified.has_value()) << text;
  }
  // Both cases yield no entries; the absent time is what tells a missing file from an empty one.
  ASSERT_TRUE(os::remove_file(pulse_path()));
  PulseSnapshot missing = load_pulses(pulse_path());
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.modified.has_value());
}

TEST_F(PulseFileTest, SaveWritesEpochAndMessageOnlyAndEmptyAsBrackets) {
  // Seeds a file with a "purpose" member, to show that saving replaces the whole content and does
  // not merge with it.
  add_alarm(kId, 1, "old");
  save_pulses(pulse_path(), {{1, "a"}, {-2, "b"}});
  EXPECT_EQ(read_text(pulse_path()),
            "[\n  {\n    \"epoch\": 1,\n    \"message\": \"a\"\n  },\n"
            "  {\n    \"epoch\": -2,\n    \"message\": \"b\"\n  }\n]");
  save_pulses(pulse_path(), {});
  EXPECT_EQ(read_text(pulse_path()), "[]");
  expect_no_temporary();
}

TEST_F(PulseFileTest, TextThatCannotBeWrittenAsJson) {
  add_alarm(kId, 1, "kept");
  std::string before = read_text(pulse_path());
  // The byte FF cannot occur in UTF-8, so the text cannot become JSON. The file must then keep its
  // earlier bytes, not a partial array.
  add_alarm(kId, 2, "bad \xFF text");
  EXPECT_EQ(read_text(pulse_path()), before) << "a failed serialisation stops add_alarm";
  // One bad message costs the whole list: the valid entry "fine" is not saved either.
  save_pulses(pulse_path(), {{1, "fine"}, {2, "bad \xFF text"}});
  EXPECT_EQ(read_text(pulse_path()), "[]") << "save_pulses falls back to the empty list";
  expect_no_temporary();
}

// ---- Firing ----

// The local date-times of every second in [from, to].
std::set<std::string> datetimes_between(int64_t from, int64_t to) {
  // The firing code reads the clock itself, somewhere between two readings of the test, so several
  // texts may be right. From 100 to 102 gives the texts of three seconds.
  std::set<std::string> texts;
  for (int64_t t = from; t <= to; ++t) texts.insert(local_datetime_text(t));
  return texts;
}

// Checks one spooled pulse: sender, header with target and a fired time in [from, to], message.
void expect_pulse(const PendingMessage& row, const PulseEntry& entry, int64_t from, int64_t to) {
  EXPECT_EQ(row.from_id, kId);
  std::smatch match;
  // The fired time stops at the first closing parenthesis, so a message that itself contains "): "
  // is still split at the header's end. The message uses [\s\S] because a dot does not match line
  // breaks in this regex grammar.
  static const std::regex kShape(R"(TIMED PULSE \(target=([^;]*); fired=([^)]*)\): ([\s\S]*))");
  ASSERT_TRUE(std::regex_match(row.body, match, kShape)) << row.body;
  EXPECT_EQ(match[1].str(), local_datetime_text(entry.epoch));
  EXPECT_TRUE(datetimes_between(from, to).contains(match[2].str())) << match[2].str();
  EXPECT_EQ(match[3].str(), entry.message);
}

TEST_F(PulseFileTest, FireDueFiresDueEntriesInOrderAndKeepsThePending) {
  int64_t now = now_secs();
  // The entry that is not due sits between two that are, so firing cannot stop at the first future
  // epoch. The third message holds the header's own delimiters and a line break.
  std::vector<PulseEntry> entries = {
      {now - 10, "first"}, {now + 60, "second"}, {now - 1, "third): with\nbreaks; and (parens)"}};
  auto [pending, fired] = fire_due(entries, kId);
  int64_t after = now_secs();
  EXPECT_EQ(fired, 2u);
  EXPECT_EQ(pending, (std::vector<PulseEntry>{{now + 60, "second"}}));
  auto rows = pending_rows(kId);
  ASSERT_EQ(rows.size(), 2u);
  expect_pulse(rows[0], entries[0], now, after);
  // The second row belongs to entries[2], because entries[1] stayed pending.
  expect_pulse(rows[1], entries[2], now, after);
  EXPECT_TRUE(os::path_exists(perch_dir(kId) / ".has-messages"));
}

TEST_F(PulseFileTest, EntryAtNowFiresAndOneSecondLaterStaysPending) {
  // Started as a new second begins, and retried when the clock crosses a second boundary during
  // the call all the same.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int64_t now = testing::wait_for_next_second();
    auto [pending, fired] = fire_due({{now, "now"}, {now + 1, "later"}}, kId);
    // Evaluated before the clock check, because next_due_epoch also depends on the current second:
    // at now + 1 the later entry would no longer be in the future.
    std::optional<int64_t> next = next_due_epoch(pending);
    // If the second has changed, "later" may rightly have fired, so the results prove nothing and
    // the attempt is repeated. The rows spooled by earlier attempts are not looked at.
    if (now_secs() != now) continue;
    EXPECT_EQ(fired, 1u);
    EXPECT_EQ(pending, (std::vector<PulseEntry>{{now + 1, "later"}}));
    EXPECT_EQ(next, now + 1);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

TEST_F(PulseFileTest, DrainFiresDueEntriesAndRewritesTheFileWithTheRest) {
  int64_t now = now_secs();
  add_alarm(kId, now - 10, "first");
  add_alarm(kId, now + 60, "second");
  add_alarm(kId, now - 1, "third");
  std::vector<PulseEntry> cache = load_pulses(pulse_path()).entries;
  PulseRewrite rewrite = drain_due_into_cache(cache, kId, pulse_path());
  EXPECT_EQ(rewrite.fired, 2u);
  EXPECT_TRUE(rewrite.rewritten);
  // The caller needs the time of this rewrite, so that it does not take its own write for a change
  // made by someone else.
  EXPECT_EQ(rewrite.modified, os::modified_time(pulse_path()));
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 60, "second"}}));
  // The entry that stays loses its "purpose", since the rewrite holds just epoch and message.
  EXPECT_EQ(read_text(pulse_path()), "[\n  {\n    \"epoch\": " + std::to_string(now + 60) +
                                         ",\n    \"message\": \"second\"\n  }\n]");
  auto rows = pending_rows(kId);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].body.ends_with("): first"));
  EXPECT_TRUE(rows[1].body.ends_with("): third"));
  expect_no_temporary();
}

TEST_F(PulseFileTest, DrainWithNothingDueLeavesTheFileUntouched) {
  int64_t now = now_secs();
  add_alarm(kId, now + 60, "later");
  std::string before = read_text(pulse_path());
  auto mtime = os::modified_time(pulse_path());
  std::vector<PulseEntry> cache = load_pulses(pulse_path()).entries;
  PulseRewrite rewrite = drain_due_into_cache(cache, kId, pulse_path());
  EXPECT_EQ(rewrite.fired, 0u);
  EXPECT_FALSE(rewrite.rewritten);
  EXPECT_EQ(read_text(pulse_path()), before) << "a rewrite would have dropped \"purpose\"";
  EXPECT_EQ(os::modified_time(pulse_path()), mtime);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 60, "later"}}));
  EXPECT_TRUE(pending_rows(kId).empty());

  // An empty cache must not be read as an empty file: nothing fires, and the alarm stored on disk
  // stays.
  std::vector<PulseEntry> empty;
  EXPECT_EQ(drain_due_into_cache(empty, kId, pulse_path()).fired, 0u);
  EXPECT_EQ(read_text(pulse_path()), before);
}

TEST_F(PulseFileTest, DrainFiringEverythingLeavesEmptyBrackets) {
  int64_t now = now_secs();
  add_alarm(kId, now - 3, "a");
  // An epoch equal to the current second is already due, so both entries fire. The file is then
  // emptied, not removed.
  add_alarm(kId, now, "b");
  std::vector<PulseEntry> cache = load_pulses(pulse_path()).entries;
  EXPECT_EQ(drain_due_into_cache(cache, kId, pulse_path()).fired, 2u);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_text(pulse_path()), "[]");
  EXPECT_EQ(pending_rows(kId).size(), 2u);
}

TEST_F(PulseFileTest, DrainKeepsAlarmsAddedAfterTheCacheWasLoaded) {
  int64_t now = now_secs();
  add_alarm(kId, now - 1, "loaded");
  std::vector<PulseEntry> cache = load_pulses(pulse_path()).entries;
  // The cache now lacks an alarm that the file has. Writing back what remains of the cache would
  // erase it, so the drain has to take the rest from the current file and hand it back through the
  // cache.
  add_alarm(kId, now + 100, "added later");
  PulseRewrite rewrite = drain_due_into_cache(cache, kId, pulse_path());
  EXPECT_EQ(rewrite.fired, 1u);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 100, "added later"}}));
  EXPECT_EQ(load_pulses(pulse_path()).entries, cache);
  ASSERT_EQ(pending_rows(kId).size(), 1u);
}

TEST_F(PulseFileTest, DrainAfterTheFileWasDeletedLeavesItDeleted) {
  int64_t now = now_secs();
  add_alarm(kId, now - 1, "a");
  add_alarm(kId, now + 100, "b");
  std::vector<PulseEntry> cache = load_pulses(pulse_path()).entries;
  // Deleting the file cancels what was not yet due: "a" fires from the cache, while "b" is dropped
  // and the file is not created anew.
  ASSERT_TRUE(os::remove_file(pulse_path()));
  EXPECT_EQ(drain_due_into_cache(cache, kId, pulse_path()).fired, 1u);
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(os::path_exists(pulse_path()));
}

TEST_F(PulseFileTest, SpoolFailureIsReportedAndTheEntryIsGoneAnyway) {
  int64_t now = now_secs();
  add_alarm(kId, now - 1, "lost");
  std::vector<PulseEntry> cache = load_pulses(pulse_path()).entries;
  // A plain file where the perch directory belongs makes the spool write fail.
  ASSERT_TRUE(os::write_file(warren_dir() / kId, "a file where the perch should be"));
  ::testing::internal::CaptureStderr();
  PulseRewrite rewrite = drain_due_into_cache(cache, kId, pulse_path());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The count covers entries taken out for firing, whether or not their message reached the spool.
  // A failed entry is not kept for another try.
  EXPECT_EQ(rewrite.fired, 1u);
  EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for w: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_text(pulse_path()), "[]");
}

TEST_F(PulseFileTest, TracingDecidesTheFireLines) {
  int64_t now = now_secs();
  ::testing::internal::CaptureStderr();
  fire_pulse({now, "quiet"}, kId);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ScopedEnv trace("TARN_TRACE", "1");
  ::testing::internal::CaptureStderr();
  // The message is printed raw, and the second line follows once the message has been spooled.
  fire_pulse({now, "loud"}, kId);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[FIRE] epoch=" + std::to_string(now) + " target=" + local_datetime_text(now) +
                     " message=loud\n[FIRE] spooled to w\n");
  // Tracing changes the output alone; both pulses were spooled.
  EXPECT_EQ(pending_rows(kId).size(), 2u);
}

TEST_F(PulseFileTest, DrainTraceLines) {
  ScopedEnv trace("TARN_TRACE", "yes");
  std::vector<PulseEntry> empty;
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(empty, kId, pulse_path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");

  int64_t now = now_secs();
  // The entries are handed in without a pulse file behind them. Epoch 5 is long past and fires,
  // and remaining=1 counts the one that is not due.
  std::vector<PulseEntry> cache = {{5, "a\"b\\c\nd"}, {now + 100, "later"}};
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, kId, pulse_path());
  std::string err = ::testing::internal::GetCapturedStderr();
  // A pattern is needed because the clock reading and the target text vary. The entry list shows
  // the message quoted and escaped, while the [FIRE] line prints it raw and so runs over two
  // lines.
  std::string expected =
      "\\[DRAIN-DEBUG\\] called with 2 entries\n"
      "\\[DRAIN-DEBUG\\] now_secs\\(\\)=[0-9]+, entries: \\[\\(5, \"a\\\\\"b\\\\\\\\c\\\\nd\"\\), "
      "\\(" +
      std::to_string(now + 100) +
      ", \"later\"\\)\\]\n"
      "\\[FIRE\\] epoch=5 target=[^ ]+ message=a\"b\\\\c\nd\n"
      "\\[FIRE\\] spooled to w\n"
      "\\[DRAIN-DEBUG\\] fired=1, remaining=1\n";
  EXPECT_TRUE(std::regex_match(err, std::regex(expected))) << err;

  // The value "0" counts as off, just like an unset variable.
  ScopedEnv off("TARN_TRACE", "0");
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, kId, pulse_path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PulseFileTest, StartupScanFiresWhatIsDueAndReportsTheTimeToRemember) {
  auto [none, none_time] = startup_scan(kId);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none_time.has_value());
  EXPECT_FALSE(os::path_exists(pulse_path())) << "a missing file is not created";

  int64_t now = now_secs();
  add_alarm(kId, now + 100, "later");
  std::string before = read_text(pulse_path());
  auto [pending, time] = startup_scan(kId);
  EXPECT_EQ(pending, (std::vector<PulseEntry>{{now + 100, "later"}}));
  EXPECT_EQ(time, os::modified_time(pulse_path()));
  EXPECT_EQ(read_text(pulse_path()), before) << "nothing due: not rewritten";

  add_alarm(kId, now - 1, "due");
  auto [rest, rest_time] = startup_scan(kId);
  EXPECT_EQ(rest, (std::vector<PulseEntry>{{now + 100, "later"}}));
  // This has to be the time after the scan's own rewrite; an earlier one would make the file look
  // changed at the next comparison.
  EXPECT_EQ(rest_time, os::modified_time(pulse_path()));
  EXPECT_EQ(load_pulses(pulse_path()).entries, rest);
  auto rows = pending_rows(kId);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].body.ends_with("): due"));
}

TEST(NextDueEpoch, SmallestEpochStrictlyInTheFuture) {
  int64_t now = now_secs();
  EXPECT_EQ(next_due_epoch({}), std::nullopt);
  EXPECT_EQ(next_due_epoch({{now - 5, "a"}, {now - 1, "b"}}), std::nullopt);
  // The list is unsorted and its smallest epoch lies in the past, so neither the first entry nor
  // the plain minimum is the answer.
  EXPECT_EQ(next_due_epoch({{now - 5, "a"}, {now + 30, "b"}, {now + 10, "c"}, {now + 20, "d"}}),
            now + 10);
  // Comparing the epochs directly handles both extremes; subtracting a positive clock value from
  // INT64_MIN would overflow.
  EXPECT_EQ(next_due_epoch({{INT64_MAX, "far"}, {INT64_MIN, "past"}}), INT64_MAX);
}

// ---- Markers ----

class MarkerTest : public TempHomeTest {};

TEST_F(MarkerTest, IdleReadySetTestAndClear) {
  EXPECT_EQ(idle_ready_path(kId), home() / "warren" / "w" / ".idle-ready");
  mark_idle_ready(kId);
  EXPECT_FALSE(is_idle_ready(kId)) << "the perch does not exist yet; the write fails silently";
  ASSERT_TRUE(os::create_directories(perch_dir(kId)));
  // Old content at the path lets the test tell truncation from merely leaving an existing file
  // alone.
  ASSERT_TRUE(os::write_file(idle_ready_path(kId), "stale"));
  mark_idle_ready(kId);
  EXPECT_TRUE(is_idle_ready(kId));
  EXPECT_EQ(read_text(idle_ready_path(kId)), "") << "marking truncates";
  clear_idle_ready(kId);
  EXPECT_FALSE(is_idle_ready(kId));
  clear_idle_ready(kId);  // absent: ignored
  ASSERT_TRUE(os::create_directories(idle_ready_path(kId)));
  EXPECT_TRUE(is_idle_ready(kId)) << "anything at the path counts";
}

TEST_F(MarkerTest, EnqueueMarksHasMessagesInTheHomesPerch) {
  ASSERT_TRUE(enqueue(kId, "a", "hi", warren_dir()));
  EXPECT_EQ(read_text(perch_dir(kId) / ".has-messages"), "");
  // The marker's place comes from the home, not from the spool's base directory.
  testing::ScopedTempDir other;
  // The perch for "x" is made by hand because the spool itself goes to the other directory.
  ASSERT_TRUE(os::create_directories(perch_dir("x")));
  ASSERT_TRUE(enqueue("x", "a", "hi", other.path()));
  EXPECT_TRUE(os::path_exists(perch_dir("x") / ".has-messages"));
  EXPECT_FALSE(os::path_exists(other.path() / "x" / ".has-messages"));
}

// ---- Concurrent writers of one pulse file ----

constexpr char kAddAlarmsVariable[] = "TARN_TEST_ADD_ALARMS";  // "<wisp id>:<count>:<tag>"

// Runs in a child process: adds <count> alarms that are due at once, messages "<tag>-<i>".
TEST(ChildHelper, AddAlarms) {
  TARN_HELPER_ARGUMENT(argument, kAddAlarmsVariable);
  std::smatch match;
  // The id may not contain a colon, but the tag may, as it takes the rest of the argument.
  ASSERT_TRUE(std::regex_match(*argument, match, std::regex("([^:]+):([0-9]+):(.+)")));
  int count = std::stoi(match[2].str());
  for (int i = 0; i < count; ++i) {
    // One second in the past makes the alarm due as soon as the draining parent sees it.
    add_alarm(match[1].str(), now_secs() - 1, match[3].str() + "-" + std::to_string(i));
  }
}

// Several processes add alarms while a loop-style drain fires and rewrites the file: each alarm
// fires exactly once and none is left behind.
TEST_F(PulseFileTest, ConcurrentAddersAndDrainFireEveryAlarmExactlyOnce) {
  constexpr int kChildren = 4;
  constexpr int kPerChild = 40;
  std::atomic<int> finished{0};
  // The value -1 stays if no status was stored, and -2 means the child could not be run. Each
  // thread writes its own slot, and the slots are read after the joins, so they need no lock.
  std::vector<int> statuses(kChildren, -1);
  std::vector<std::thread> children;
  for (int c = 0; c < kChildren; ++c) {
    // The index is captured by value, because the loop changes it while the threads run.
    children.emplace_back([&, c] {
      std::string argument =
          std::string(kId) + ":" + std::to_string(kPerChild) + ":child" + std::to_string(c);
      auto status =
          testing::run_helper_test("ChildHelper.AddAlarms", {{kAddAlarmsVariable, argument}});
      statuses[c] = status ? *status : -2;
      ++finished;
    });
  }

  // What the poll loop does: reload when the modification time changed, drain, and remember the
  // time of its own rewrite.
  Path path = pulse_path();
  std::vector<PulseEntry> cache;
  std::optional<int64_t> last_mtime;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool settled = false;
  while (std::chrono::steady_clock::now() < give_up) {
    bool all_done = finished == kChildren;  // read before the pass, so the pass sees all writes
    // Both sides are empty until the first child has written, so no load is tried while the file
    // is missing.
    if (auto mtime = os::modified_time(path); mtime != last_mtime) {
      PulseSnapshot snapshot = load_pulses(path);
      cache = snapshot.entries;
      // Takes the time that came with the snapshot, not the one just compared: the file may have
      // been replaced between the two calls.
      last_mtime = snapshot.modified;
    }
    PulseRewrite rewrite = drain_due_into_cache(cache, kId, path);
    if (rewrite.rewritten) last_mtime = rewrite.modified;
    // An empty cache alone proves nothing while children still run, since more alarms may be on
    // the way.
    if (all_done && cache.empty()) {
      settled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Joined after a timeout too; destroying a joinable std::thread would end the whole test
  // program.
  for (std::thread& child : children) child.join();
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(statuses[c], 0) << "child " << c;
  EXPECT_TRUE(settled) << "the drain did not empty its cache; cache holds " << cache.size();
  EXPECT_TRUE(load_pulses(path).entries.empty())
      << "alarms left in the file, never seen by the loop:\n"
      << read_text(path);

  std::map<std::string, int> fired;
  for (const PendingMessage& row : pending_rows(kId)) {
    EXPECT_EQ(row.from_id, kId);
    size_t header_end = row.body.find("): ");
    ASSERT_NE(header_end, std::string::npos) << row.body;
    // Skips the three characters of "): " so that the message alone is the key.
    ++fired[row.body.substr(header_end + 3)];
  }
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kPerChild; ++i) {
      std::string message = "child" + std::to_string(c) + "-" + std::to_string(i);
      // Looking up an absent message inserts a zero, so a lost alarm fails here with its own name.
      EXPECT_EQ(fired[message], 1) << message;
    }
  }
  // With all 4 * 40 = 160 expected messages present, a larger map means that something else was
  // fired too.
  EXPECT_EQ(fired.size(), static_cast<size_t>(kChildren * kPerChild));
}

}  // namespace
}  // namespace tarn
