// End-to-end: what a running listener prints. Messages while idle and while busy (with the spool
// time-out), alarms set while it runs, the start-up drain, exit-after-delivery, and the refusal
// of a second listener for the same id.
#include <gtest/gtest.h>

#include <regex>

#include "common/listener.h"
#include "common/local_clock.h"
#include "common/spool.h"
#include "common/warren.h"
#include "listener_harness.h"
#include "platform/fs.h"
#include "wisp/new_alarm.h"

namespace tarn {
namespace {

using testing::pending_rows;
using testing::wait_until;
using testing::e2e::kProgressMark;
using testing::e2e::status_line;

class PollDeliveryTest : public testing::e2e::ListenerHarness {
 protected:
  // Spools a row that is deferred from the moment it exists. Enqueueing and then marking it
  // would let a loop that saw the idle marker just before it was removed take the row in between.
  void enqueue_deferred(const std::string& id, const std::string& from, const std::string& body) {
    auto spool = open_spool(id, warren_dir());
    ASSERT_TRUE(spool.ok()) << spool.error().text();
    auto insert = spool->prepare(
        "INSERT INTO messages (from_id, body, created_at, deferred) VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert.ok()) << insert.error().text();
    ASSERT_TRUE(insert->bind(1, from).bind(2, body).bind(3, now_secs()).run().ok());
  }
};

TEST_F(PollDeliveryTest, PrintsWhileIdleSpoolsWhileBusyAndDeliversAtTheSpoolTimeOut) {
  const std::string id = "deliver";
  testing::e2e::WispRun run = spawn_listener(id, {}, {{"TARN_TEST_SPOOL_TIMEOUT_SECS", "3"}});
  ASSERT_TRUE(wait_listening(id, run));

  // Idle-ready: printed at once; without a sender the from value is empty, and the body's
  // trailing line feed (the envelope's) is gone while the inner one becomes <br>.
  ASSERT_EQ(deliver_message(id, "bob", "hi"), Delivery::kSent);
  std::string expected = "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n";
  expect_out(run, expected);
  ASSERT_EQ(deliver_message(id, "", "a & b\nc\n"), Delivery::kSent);
  expected += "<EVENT type=\"msg\" from=\"\">a &amp; b<br>c</EVENT>\n";
  expect_out(run, expected);

  // Busy: the marker is rewritten right after each printing, so wait for it before removing it.
  ASSERT_TRUE(wait_until([&] { return in_perch(id, kIdleReadyMarker); }));
  ASSERT_TRUE(os::remove_file(idle_ready_path(id)).ok());
  ASSERT_EQ(deliver_message(id, "carol", "later"), Delivery::kSent);
  ASSERT_TRUE(wait_until([&] { return !pending_rows(id).empty(); }, std::chrono::seconds(2)))
      << "the busy listener did not spool the message";
  std::vector<PendingMessage> spooled = pending_rows(id);
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].from_id, "carol");
  EXPECT_EQ(spooled[0].body, "later");
  EXPECT_EQ(run.out(), expected) << "printed while busy";

  // The time-out delivers the spooled message and the listener is idle-ready again.
  std::string timeout_line =
      status_line(kProgressMark, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
  EXPECT_TRUE(wait_until([&] { return run.err().find(timeout_line) != std::string::npos; }))
      << run.err();
  expected += "<EVENT type=\"msg\" from=\"carol\">later</EVENT>\n";
  expect_out(run, expected);
  EXPECT_TRUE(wait_until([&] { return in_perch(id, kIdleReadyMarker); }));
  EXPECT_TRUE(pending_rows(id).empty());

  stop_and_expect_clean_exit(id, run);
}

// A deferred row is left alone by the idle delivery and the spool time-out, but a message that
// arrives while idle-ready prints everything queued first, itself last.
TEST_F(PollDeliveryTest, MessageReceivedWhileIdlePrintsAfterTheQueuedOnes) {
  const std::string id = "queued-first";
  testing::e2e::WispRun run = spawn_listener(id, {}, {{"TARN_TEST_SPOOL_TIMEOUT_SECS", "0"}});
  ASSERT_TRUE(wait_listening(id, run));

  ASSERT_TRUE(os::remove_file(idle_ready_path(id)).ok());
  enqueue_deferred(id, "old", "held back");
  // Busy with only a deferred row: a busy message starts the (zero-second) time-out, which
  // delivers it together with the deferred row.
  ASSERT_EQ(deliver_message(id, "carol", "busy"), Delivery::kSent);
  expect_out(run,
             "<EVENT type=\"msg\" from=\"old\">held back</EVENT>\n"
             "<EVENT type=\"msg\" from=\"carol\">busy</EVENT>\n");

  // Idle again, another deferred row waits; the idle delivery leaves it, a live message does not.
  ASSERT_TRUE(wait_until([&] { return in_perch(id, kIdleReadyMarker); }));
  ASSERT_TRUE(os::remove_file(idle_ready_path(id)).ok());
  enqueue_deferred(id, "old", "again");
  ASSERT_TRUE(os::write_file(idle_ready_path(id), "").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kFastPollMs));
  EXPECT_EQ(pending_rows(id).size(), 1u) << "the idle delivery took a deferred row";
  ASSERT_EQ(deliver_message(id, "bob", "new"), Delivery::kSent);
  expect_out(run,
             "<EVENT type=\"msg\" from=\"old\">held back</EVENT>\n"
             "<EVENT type=\"msg\" from=\"carol\">busy</EVENT>\n"
             "<EVENT type=\"msg\" from=\"old\">again</EVENT>\n"
             "<EVENT type=\"msg\" from=\"bob\">new</EVENT>\n");
  EXPECT_TRUE(pending_rows(id).empty());

  stop_and_expect_clean_exit(id, run);
}

// An alarm already due at start-up fires before the first iteration; one set while the loop runs
// is picked up through the pulse file. Both print as alarm lines with their target and fired
// times.
TEST_F(PollDeliveryTest, AlarmsDueAtStartUpAndSetWhileRunningPrintAsAlarmLines) {
  const std::string id = "alarm";
  int64_t overdue = now_secs() - 5;
  add_alarm(id, overdue, "overdue");
  testing::e2e::WispRun run = spawn_listener(id);
  ASSERT_TRUE(wait_listening(id, run));

  int64_t epoch = now_secs() + 1;
  add_alarm(id, epoch, "stretch (1) & go");
  ASSERT_TRUE(wait_until([&] { return run.out().find("stretch") != std::string::npos; }))
      << run.out() << run.err();
  std::string out = run.out();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      out, match,
      std::regex("<EVENT type=\"alarm\" target-time=\"([^\"]*)\" current-time=\"([^\"]*)\">"
                 "overdue</EVENT>\n"
                 "<EVENT type=\"alarm\" target-time=\"([^\"]*)\" current-time=\"([^\"]*)\">"
                 "stretch \\(1\\) &amp; go</EVENT>\n")))
      << out;
  EXPECT_EQ(match[1].str(), local_datetime_text(overdue));
  EXPECT_GE(match[2].str(), local_datetime_text(overdue + 5)) << "fired before start-up";
  EXPECT_EQ(match[3].str(), local_datetime_text(epoch));
  EXPECT_GE(match[4].str(), match[3].str()) << "fired before its target";
  EXPECT_TRUE(load_pulses(pulse_file_path(id)).entries.empty());
  EXPECT_TRUE(pending_rows(id).empty());

  stop_and_expect_clean_exit(id, run);
}

TEST_F(PollDeliveryTest, StartUpDrainPrintsQueuedMessagesInOrderAndMarksBusy) {
  const std::string id = "drain";
  ASSERT_TRUE(enqueue(id, "b", "one", warren_dir()).ok());
  ASSERT_TRUE(enqueue(id, "a", "two", warren_dir()).ok());
  ASSERT_TRUE(enqueue(id, "", "three", warren_dir()).ok());

  testing::e2e::WispRun run = spawn_listener(id);
  ASSERT_TRUE(wait_listening(id, run));
  EXPECT_EQ(run.out(),
            "<EVENT type=\"msg\" from=\"b\">one</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">two</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">three</EVENT>\n");
  EXPECT_EQ(run.err(),
            ready_line(id) + status_line(kProgressMark, "DRAIN:3 queued messages (senders: a, b)"));
  EXPECT_EQ(recorded_pid(id), "BUSY");
  EXPECT_TRUE(pending_rows(id).empty());

  stop_and_expect_clean_exit(id, run);
}

TEST_F(PollDeliveryTest, ExitAfterDeliveryWithQueuedMessagesEndsBeforeListening) {
  const std::string id = "drain-exit";
  ASSERT_TRUE(enqueue(id, "b", "one", warren_dir()).ok());
  ASSERT_TRUE(enqueue(id, "a", "two", warren_dir()).ok());

  testing::e2e::WispRun run = spawn_listener(id, {"--exit-after-delivery"});
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.out(),
            "<EVENT type=\"msg\" from=\"b\">one</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">two</EVENT>\n");
  EXPECT_EQ(run.err(),
            ready_line(id) + status_line(kProgressMark, "DRAIN:2 queued messages (senders: a, b)"));
  // The listener never started: no row, no idle marker; ready stays.
  EXPECT_FALSE(registered_pid(id));
  EXPECT_FALSE(in_perch(id, kIdleReadyMarker));
  EXPECT_TRUE(in_perch(id, kReadyFile));
  EXPECT_EQ(recorded_pid(id), "BUSY");
}

TEST_F(PollDeliveryTest, ExitAfterDeliveryEndsAfterTheFirstLiveMessage) {
  const std::string id = "live-exit";
  testing::e2e::WispRun run = spawn_listener(id, {"--exit-after-delivery"});
  ASSERT_TRUE(wait_listening(id, run));

  ASSERT_EQ(deliver_message(id, "bob", "hi"), Delivery::kSent);
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.out(), "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n");
  EXPECT_EQ(run.err(), ready_line(id));
  EXPECT_FALSE(in_perch(id, kIdleReadyMarker));
  EXPECT_EQ(recorded_pid(id), "BUSY");
  EXPECT_FALSE(registered_pid(id));
}

TEST_F(PollDeliveryTest, SecondListenerForTheSameIdIsRefusedAndTheFirstKeepsRunning) {
  const std::string id = "dup";
  testing::e2e::WispRun first = spawn_listener(id);
  ASSERT_TRUE(wait_listening(id, first));
  std::string first_pid = std::to_string(first.child.pid());
  std::string status_text = testing::read_text(perch(id) / kStatusFile);

  testing::e2e::WispRun second = spawn_listener(id);
  EXPECT_EQ(second.wait(), std::optional<int>(1)) << second.err();
  EXPECT_EQ(second.err(),
            testing::e2e::warning_line("DUPLICATE:" + id + " already has an active listener (pid " +
                                       first_pid + ")"));
  EXPECT_EQ(second.out(), "");

  // The first listener and its perch are untouched, and it still delivers.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(registered_pid(id), std::optional<uint32_t>(first.child.pid()));
  EXPECT_EQ(recorded_pid(id), first_pid);
  EXPECT_EQ(testing::read_text(perch(id) / kStatusFile), status_text);
  EXPECT_TRUE(in_perch(id, kReadyFile));
  ASSERT_EQ(deliver_message(id, "bob", "hi"), Delivery::kSent);
  expect_out(first, "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n");

  stop_and_expect_clean_exit(id, first);
}

}  // namespace
}  // namespace tarn
