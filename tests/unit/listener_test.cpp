/*
 * Tests the receiving and the sending side of loopback messaging against real sockets and a
 * registry in a temporary home. A started listener puts its address and process id in the
 * registry; delivery looks the address up there, connects and sends one frame, or falls back to
 * the target's spool. Sender and receiver run on the same thread, so a sent message waits in the
 * socket until the test calls receive. A listener's lifetime matters throughout, because its
 * destruction withdraws the registration.
 */
#include "common/listener.h"

#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::pending_rows;
using testing::read_text;
using testing::recorded_pid_text;

class ListenerTest : public testing::TempHomeTest {
 protected:
  // A failed start is reported but not fatal: the test goes on with a default-constructed
  // listener. On success the listener is moved out, so the registration lasts as long as the
  // caller's variable.
  LoopbackListener start(const std::string& id, std::chrono::milliseconds cap = 500ms) {
    auto listener = start_listener(id, cap);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().text());
    return listener ? std::move(listener.value()) : LoopbackListener();
  }
  // Reads the address back from the registry, so tests connect the way a sender would find the
  // listener. A missing or unparsable row fails the test and yields a default address.
  os::SocketAddress address_of(const std::string& id) {
    auto text = lookup_address(id, warren_dir());
    EXPECT_TRUE(text) << id << " is not registered";
    auto address = text ? os::parse_socket_address(*text) : std::nullopt;
    EXPECT_TRUE(address);
    return address.value_or(os::SocketAddress{});
  }
  // Connects to the listener and writes one frame (or the given raw bytes).
  os::Socket send(const std::string& id, const std::string& bytes) {
    auto socket = os::connect_to(address_of(id), 2s);
    EXPECT_TRUE(socket) << socket.error().text();
    if (!socket) return {};
    // Empty bytes mean connect only. The caller then holds an open, silent connection for as long
    // as it keeps the returned socket.
    if (!bytes.empty()) {
      EXPECT_TRUE(os::write_all(*socket, bytes));
    }
    return std::move(*socket);
  }
  // Records process id 4242, which no release writes, so a test can tell an untouched info.json
  // from one rewritten to BUSY.
  void write_info(const std::string& id) {
    ASSERT_TRUE(os::create_directories(perch_dir(id)));
    InfoJson record =
        new_info_record(id, "msg", 4242, "s", PerchState::kListener, std::nullopt, std::nullopt);
    ASSERT_TRUE(os::write_file(info_json_path(id), serialize_info(record).value()));
  }
};

TEST_F(ListenerTest, StartRegistersTheBoundLoopbackAddress) {
  LoopbackListener listener = start("w", 750ms);
  EXPECT_EQ(listener.wait_cap_ms, 750u);
  EXPECT_EQ(listener.warren, warren_dir());
  EXPECT_EQ(listener.info_path, info_json_path("w"));
  EXPECT_FALSE(listener.released);
  auto bound = os::local_address(listener.socket);
  ASSERT_TRUE(bound);
  // The port is compared with the one the socket is really bound to, since a sender has nothing
  // but this row to go by.
  EXPECT_EQ(lookup_address("w", warren_dir()), "127.0.0.1:" + std::to_string(bound->port));
  EXPECT_EQ(lookup_pid("w", warren_dir()), os::current_process_id());
}

TEST_F(ListenerTest, StartFailsWhenTheAddressCannotBeRegistered) {
  // A directory occupying the registry's path makes registration fail while the socket itself
  // could still be bound.
  ASSERT_TRUE(os::create_directories(warren_dir() / ".registry"));
  auto listener = start_listener("w", 500ms);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().text().starts_with("Failed to register address: "))
      << listener.error().text();
}

TEST_F(ListenerTest, PassedDeadlineStillTakesAPendingMessageOtherwiseNothing) {
  LoopbackListener listener = start("w");
  EXPECT_EQ(receive_message(listener, Clock::now() - 1s), std::nullopt);
  os::Socket client = send("w", encode_frame("a", "hi"));
  // With a deadline already passed, receive does not wait, so the connection must have arrived
  // before the call or the result would depend on timing.
  ASSERT_TRUE(os::wait_readable(listener.socket, 2000)) << "the connection did not arrive";
  EXPECT_EQ(receive_message(listener, Clock::now() - 1s), "__REPLY_TO__:a\nhi\n");
  EXPECT_EQ(receive_message(listener, Clock::now() - 1s), std::nullopt);
}

TEST_F(ListenerTest, PendingConnectionsAreServedOnePerCallInOrder) {
  LoopbackListener listener = start("w");
  // Both clients connect before the first receive, so the second has to stay queued while the
  // first is served.
  os::Socket first = send("w", encode_frame("", "first"));
  os::Socket second = send("w", encode_frame("", "second"));
  EXPECT_EQ(receive_message(listener, Clock::now() + 2s), "first\n");
  EXPECT_EQ(receive_message(listener, Clock::now() + 2s), "second\n");
}

TEST_F(ListenerTest, WaitIsCappedWhenNobodyConnects) {
  LoopbackListener listener = start("w", 100ms);
  auto began = Clock::now();
  // The deadline is 60 s away but the cap is 100 ms, so the cap must end the wait. The 30 s bound
  // leaves room for a slow machine and still lies well below the deadline.
  EXPECT_EQ(receive_message(listener, began + 60s), std::nullopt);
  EXPECT_LT(Clock::now() - began, 30s) << "the wait ignored its cap";
}

TEST_F(ListenerTest, BrokenOrSilentPeersYieldNothingAndTheNextMessageStillArrives) {
  // The cap is as long as the longest deadline used here, so it cannot be what ends the silent
  // peer's read.
  LoopbackListener listener = start("w", 60000ms);
  {
    os::Socket closed = send("w", "");
    closed.close();
    EXPECT_EQ(receive_message(listener, Clock::now() + 5s), std::nullopt);
  }
  // The explicit length 4 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  os::Socket oversize = send("w", std::string("\x01\x00\x00\x01", 4));
  EXPECT_EQ(receive_message(listener, Clock::now() + 5s), std::nullopt);

  // A silent peer holds the read only until the frame read's own time-out.
  os::Socket silent = send("w", "");
  auto began = Clock::now();
  EXPECT_EQ(receive_message(listener, began + 60s), std::nullopt);
  EXPECT_LT(Clock::now() - began, kFrameReadTimeout + 20s) << "a silent peer stalled the read";

  os::Socket good = send("w", encode_frame("b", "after"));
  EXPECT_EQ(receive_message(listener, Clock::now() + 5s), "__REPLY_TO__:b\nafter\n");
}

TEST_F(ListenerTest, StopRequestIsAnythingAtTheStopPath) {
  Path warren = warren_dir();
  EXPECT_FALSE(stop_requested("w", warren));
  // Clearing must tolerate a perch directory that does not exist yet.
  clear_stop_request("w", warren);  // no perch: ignored
  ASSERT_TRUE(os::create_directories(warren / "w"));
  ASSERT_TRUE(os::write_file(warren / "w" / ".stop", "ignored content"));
  EXPECT_TRUE(stop_requested("w", warren));
  clear_stop_request("w", warren);
  EXPECT_FALSE(stop_requested("w", warren));

  ASSERT_TRUE(os::create_directories(warren / "w" / ".stop"));
  EXPECT_TRUE(stop_requested("w", warren));
  clear_stop_request("w", warren);
  EXPECT_TRUE(stop_requested("w", warren)) << "a directory is not removed as a file";
}

TEST_F(ListenerTest, DeliveryToALiveListenerSendsOneFrameAndSpoolsNothing) {
  LoopbackListener listener = start("target");
  EXPECT_EQ(deliver_message("target", "me", "hi"), Delivery::kSent);
  EXPECT_EQ(receive_message(listener, Clock::now() + 2s), "__REPLY_TO__:me\nhi\n");
  // A second receive that comes back empty shows that delivery sent exactly one frame.
  EXPECT_EQ(receive_message(listener, Clock::now() + 200ms), std::nullopt);
  EXPECT_TRUE(pending_rows("target").empty());
}

TEST_F(ListenerTest, DeliveryWithoutARegistryRowGoesToTheSpool) {
  EXPECT_EQ(deliver_message("target", "me", "hi"), Delivery::kSpooled);
  EXPECT_TRUE(os::is_dir(perch_dir("target")));
  EXPECT_TRUE(os::path_exists(perch_dir("target") / "spool.db"));
  auto rows = pending_rows("target");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "hi");
}

// The text address of a loopback port that nobody listens on any more.
std::string closed_address() {
  // The system picks the port, and the socket ends with this function, so connecting to the
  // returned address is refused afterwards.
  auto socket = os::listen_loopback(1);
  EXPECT_TRUE(socket);
  auto address = os::local_address(*socket);
  EXPECT_TRUE(address);
  return address ? address->text() : std::string("127.0.0.1:1");
}

TEST_F(ListenerTest, UnreachableAddressLosesItsRowOnlyWhenItsProcessIsGone) {
  auto dead = testing::ended_process_id(temp_.path() / "pid");
  ASSERT_TRUE(dead) << "could not run a child process";
  struct Case {
    const char* id;
    std::string address;
    uint32_t pid;
    bool row_stays;
  };
  // Only "dead" loses its row: its address refuses connections and its process has ended. "alive"
  // has an equally closed address but carries this test's own process id, so the row stays.
  // "garbage" names an ended process, yet its address cannot be parsed and no connection is tried,
  // so it stays too.
  std::vector<Case> cases = {
      {"dead", closed_address(), *dead, false},
      {"alive", closed_address(), os::current_process_id(), true},
      {"garbage", "not an address", *dead, true},
  };
  for (const Case& c : cases) {
    auto db = open_registry(warren_dir());
    ASSERT_TRUE(db);
    // Rows are inserted directly because start_listener would register a working address with the
    // current process id, and these cases need other pairs.
    auto insert =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 's')");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(
        insert->bind(1, std::string(c.id)).bind(2, c.address).bind(3, int64_t{c.pid}).run());

    EXPECT_EQ(deliver_message(c.id, "me", "hi"), Delivery::kSpooled) << c.id;
    EXPECT_EQ(lookup_address(c.id, warren_dir()).has_value(), c.row_stays) << c.id;
    EXPECT_EQ(pending_rows(c.id).size(), 1u) << c.id;
  }
}

TEST_F(ListenerTest, DeliveryIsLostWhenTheSpoolCannotBeWrittenEither) {
  // A plain file at the perch path keeps the directory, and so the spool inside it, from being
  // created.
  ASSERT_TRUE(os::write_file(warren_dir() / "target", "a file where the perch should be"));
  EXPECT_EQ(deliver_message("target", "me", "hi"), Delivery::kLost);
}

TEST_F(ListenerTest, ReleaseAndDestructionWithdrawTheRegistration) {
  write_info("plain");
  {
    LoopbackListener listener = start("plain");
    release_listener(listener);
    EXPECT_TRUE(listener.released);
    EXPECT_EQ(lookup_address("plain", warren_dir()), std::nullopt);
    EXPECT_TRUE(listener.socket.valid()) << "release keeps the socket bound";
  }
  // Checked after the scope ends, so it also covers the destructor, which must not mark an already
  // released listener BUSY.
  EXPECT_EQ(recorded_pid_text("plain"), "4242") << "a released listener leaves info.json alone";

  write_info("busy");
  {
    LoopbackListener listener = start("busy");
    release_listener_busy(listener);
    EXPECT_EQ(lookup_address("busy", warren_dir()), std::nullopt);
    // Checked while the listener still exists, so BUSY comes from the call and not from the
    // destructor.
    EXPECT_EQ(recorded_pid_text("busy"), "BUSY");
  }

  write_info("dropped");
  {
    LoopbackListener listener = start("dropped");
    EXPECT_TRUE(lookup_address("dropped", warren_dir()));
  }
  // Destruction without a prior release has the same effect as release_listener_busy: the row goes
  // and the recorded id becomes BUSY.
  EXPECT_EQ(lookup_address("dropped", warren_dir()), std::nullopt);
  EXPECT_EQ(recorded_pid_text("dropped"), "BUSY");
}

}  // namespace
}  // namespace tarn
