// End-to-end: a running listener obeys each stop signal with its line, exit status 0 and the perch
// it leaves behind; the pulse deadline ends it with PULSE_TRIGGER on standard output.
#include <gtest/gtest.h>

#include <regex>

#include "common/spool.h"
#include "common/warren.h"
#include "listener_harness.h"
#include "platform/fs.h"

namespace tarn {
namespace {

using testing::e2e::kEndingMark;
using testing::e2e::status_line;

class PollStopTest : public testing::e2e::ListenerHarness {};

TEST_F(PollStopTest, RemovedReadyFileTerminatesAndLeavesTheRestOfThePerch) {
  const std::string id = "ready-gone";
  testing::e2e::WispRun run = spawn_listener(id, {"--fresh"});
  ASSERT_TRUE(wait_listening(id, run));
  std::string pid = std::to_string(run.child.pid());

  ASSERT_TRUE(os::remove_file(ready_path(id)).ok());
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.err(), ready_line(id) + terminated_line(id));
  EXPECT_EQ(run.out(), "");
  EXPECT_FALSE(registered_pid(id)) << "registry row left behind";
  // Only ready is gone: the idle marker stays and info.json still names the listener's pid.
  EXPECT_TRUE(in_perch(id, kIdleReadyMarker));
  EXPECT_EQ(recorded_pid(id), pid);
}

TEST_F(PollStopTest, StopMarkerTerminatesAndIsRemovedOnTheWayOut) {
  const std::string id = "stop-marker";
  testing::e2e::WispRun run = spawn_listener(id);
  ASSERT_TRUE(wait_listening(id, run));

  ASSERT_TRUE(os::write_file(perch(id) / kStopFile, "").ok());
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.err(), ready_line(id) + terminated_line(id));
  EXPECT_FALSE(in_perch(id, kStopFile));
  EXPECT_FALSE(in_perch(id, kReadyFile));
  EXPECT_FALSE(registered_pid(id));
}

TEST_F(PollStopTest, StopMarkerLeftFromAnEarlierRunEndsTheNextListenerInItsFirstIteration) {
  const std::string id = "stale-stop";
  ASSERT_TRUE(os::create_directories(perch(id)).ok());
  ASSERT_TRUE(os::write_file(perch(id) / kStopFile, "").ok());

  testing::e2e::WispRun run = spawn_listener(id);
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.err(), ready_line(id) + terminated_line(id));
  EXPECT_FALSE(in_perch(id, kStopFile));
  EXPECT_FALSE(in_perch(id, kReadyFile));
  EXPECT_FALSE(registered_pid(id));
}

TEST_F(PollStopTest, InterruptAndTerminationRequestEachTerminate) {
  struct Case {
    const char* name;
    Status (os::Child::*signal)();
  };
  for (const Case& c :
       {Case{"interrupt", &os::Child::interrupt}, Case{"terminate", &os::Child::terminate}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("signal-") + c.name;
    testing::e2e::WispRun run = spawn_listener(id);
    ASSERT_TRUE(wait_listening(id, run));

    Status sent = (run.child.*c.signal)();
    if (!sent && testing::on_windows()) {
      // Windows delivers the interrupt through the console the two processes share; a test run
      // without a console (as under Wine with redirected streams) has none to send it through.
      GTEST_SKIP() << "no console to deliver a control event through: " << sent.error().text();
    }
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
    EXPECT_EQ(run.err(), ready_line(id) + terminated_line(id));
    EXPECT_FALSE(in_perch(id, kReadyFile));
    EXPECT_FALSE(registered_pid(id));
  }
}

// Both drops appear at once (the .claude directory is renamed into place), so the first
// iteration that sees them forwards the commune drop, then the signoff drop, then stops.
TEST_F(PollStopTest, SignoffDropForwardsTheDropsToThePsycheAndCleansThePerch) {
  const std::string id = "signoff";
  testing::e2e::WispRun run = spawn_listener(id);
  ASSERT_TRUE(wait_listening(id, run));

  // What the perch holds by the time the drop arrives.
  ASSERT_TRUE(os::write_file(perch(id) / kPoisonFile, "").ok());
  ASSERT_TRUE(os::write_file(perch(id) / kHasMessagesMarker, "").ok());
  ASSERT_TRUE(os::write_file(perch(id) / kInboxDir / "late.msg", "x").ok());
  ASSERT_TRUE(os::write_file(perch(id) / kInboxDir / "keep.txt", "x").ok());

  Path staging = work_dir() / ".claude-staging";
  ASSERT_TRUE(os::create_directories(staging).ok());
  ASSERT_TRUE(os::write_file(staging / (id + "-commune.md"), "notes").ok());
  ASSERT_TRUE(os::write_file(staging / (id + "-signoff.md"), "bye").ok());
  ASSERT_TRUE(os::rename_replace(staging, work_dir() / ".claude").ok());

  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.err(),
            ready_line(id) + status_line(kEndingMark, "STOP:" + id + " (signoff dropped)"));
  EXPECT_EQ(run.out(), "");

  auto drop_path = [&](const char* kind) {
    auto canonical = os::canonicalize(work_dir() / ".claude" / (id + "-" + kind + ".md"));
    EXPECT_TRUE(canonical.ok());
    return canonical ? normalize_path(*canonical) : std::string();
  };
  auto forwarded = peek_pending(id + "-psyche", warren_dir());
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().text();
  ASSERT_EQ(forwarded->size(), 2u);
  EXPECT_EQ((*forwarded)[0].from_id, id);
  EXPECT_EQ((*forwarded)[0].body, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" +
                                      drop_path("commune") + "\" from=\"" + id + "\"></EVENT>");
  EXPECT_EQ((*forwarded)[1].from_id, id);
  EXPECT_EQ((*forwarded)[1].body, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" +
                                      drop_path("signoff") + "\" from=\"" + id + "\"></EVENT>");

  for (const char* gone : {kReadyFile, kPoisonFile, kIdleReadyMarker, kHasMessagesMarker}) {
    EXPECT_FALSE(in_perch(id, gone)) << gone;
  }
  EXPECT_FALSE(os::path_exists(perch(id) / kInboxDir / "late.msg"));
  EXPECT_TRUE(os::path_exists(perch(id) / kInboxDir / "keep.txt"));
  EXPECT_FALSE(registered_pid(id));
  // The loop never removes drop files.
  EXPECT_TRUE(os::path_exists(work_dir() / ".claude" / (id + "-signoff.md")));
}

TEST_F(PollStopTest, PulseDeadlinePrintsTriggerAndLeavesThePerchBusy) {
  const std::string id = "pulse";
  testing::e2e::WispRun run = spawn_listener(id, {"--pulse-secs", "1"});
  ASSERT_TRUE(wait_listening(id, run));

  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  std::string out = run.out();
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex("PULSE_TRIGGER \\(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} (PST|PDT|PT)\\)\n")))
      << out;
  EXPECT_EQ(run.err(), ready_line(id));
  EXPECT_EQ(recorded_pid(id), "BUSY");
  EXPECT_FALSE(in_perch(id, kIdleReadyMarker));
  EXPECT_TRUE(in_perch(id, kReadyFile));
  EXPECT_FALSE(registered_pid(id));
}

}  // namespace
}  // namespace tarn
