// End-to-end: a listener stays well-behaved when an alarm lies centuries ahead and when its
// reader goes away.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "common/listener.h"
#include "common/warren.h"
#include "listener_harness.h"
#include "platform/fs.h"
#include "wisp/new_alarm.h"

namespace tarn {
namespace {

class PollRobustnessTest : public testing::e2e::ListenerHarness {};

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

TEST_F(PollRobustnessTest, FarFutureAlarmNeitherShortensTheWaitNorFires) {
  const std::string id = "far-future";
  constexpr int64_t kYear9999 = 253402300799;
  add_alarm(id, kYear9999, "not yet");
  add_alarm(id, std::numeric_limits<int64_t>::max(), "never");
  testing::e2e::WispRun run =
      run_wisp({"poll", id, "listen", "--fresh", "--poll-ms", "100"}, {{"TARN_TRACE", "1"}});
  ASSERT_TRUE(wait_listening(id, run));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(os::write_file(perch(id) / kStopFile, "").ok());
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();

  // A 100 ms poll interval allows about ten waits in that time; a wait cut to nothing by an
  // overflowing deadline makes thousands.
  size_t waits = count_of(run.err(), "[POLL-DEBUG] deadline:");
  EXPECT_GE(waits, 3u);
  EXPECT_LT(waits, 40u) << "the loop spun instead of waiting";
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(load_pulses(pulse_file_path(id)).entries.size(), 2u);
}

TEST_F(PollRobustnessTest, FailedWriteToStandardOutputEndsTheListenerAndWithdrawsIt) {
  const os::Path full_device = "/dev/full";
  if (!os::path_exists(full_device)) GTEST_SKIP() << "needs /dev/full, a device whose writes fail";
  const std::string id = "reader-gone";
  testing::e2e::WispRun run = spawn_listener(id, {"--fresh"}, {}, full_device);
  ASSERT_NE(run.child.pid(), 0u) << "not started";
  ASSERT_TRUE(wait_listening(id, run));

  EXPECT_EQ(deliver_message(id, "bob", "hi"), Delivery::kSent);
  EXPECT_EQ(run.wait(), std::optional<int>(1));
  std::string err = run.err();
  EXPECT_NE(err.find("Failed to write to standard output: "), std::string::npos) << err;
  // Withdrawn, so that later messages wait in the spool for the next listener.
  EXPECT_EQ(registered_pid(id), std::nullopt);
  EXPECT_EQ(recorded_pid(id), "BUSY");
  EXPECT_EQ(deliver_message(id, "bob", "later"), Delivery::kSpooled);
}

}  // namespace
}  // namespace tarn
