// The listener's loopback TCP socket and the sending side that reaches another listener.
// A LoopbackListener is owned and used by the one thread that runs its poll loop.
// deliver_message may run on any thread of any process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/socket.h"

namespace tarn {

using Path = std::filesystem::path;

// Pending connections the socket queues.
inline constexpr int kListenBacklog = 128;
// How long a sender waits for its connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How long one accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadTimeout{2000};

struct LoopbackListener {
  std::string wisp_id;
  Path warren;
  Path info_path;
  uint32_t wait_cap_ms = 0;
  os::Socket socket;
  bool released = false;

  LoopbackListener() = default;
  LoopbackListener(LoopbackListener&&) = default;
  LoopbackListener& operator=(LoopbackListener&&) = default;
  // A listener never released deregisters and marks info.json busy on the way out.
  ~LoopbackListener();
};

// Binds 127.0.0.1 on a system-chosen port and registers the address. The error's message is one
// of "Failed to bind TCP listener: ...", "Failed to get local address: ...",
// "Failed to register address: ...".
Result<LoopbackListener> start_listener(const std::string& wisp_id, std::chrono::milliseconds cap);

// Waits once, no longer than the cap and no later than deadline, and reads one message from a
// connection that arrived; nothing on time-out or any failure.
std::optional<std::string> receive_message(LoopbackListener& listener,
                                           std::chrono::steady_clock::time_point deadline);
// Accepts one connection, reads its frame within kFrameReadTimeout and closes it.
std::optional<std::string> accept_one(LoopbackListener& listener);

// Removes the registry row (outcome ignored) and marks the listener released; the socket stays
// bound until destruction.
void release_listener(LoopbackListener& listener);
// As release_listener, and sets "pid" in info.json to "BUSY".
void release_listener_busy(LoopbackListener& listener);

// Whether anything exists at <warren>/<wisp_id>/.stop.
bool stop_requested(const std::string& wisp_id, const Path& warren);
// Creates <warren>/<wisp_id>/.stop, which ends the listener of that id in its next iteration.
Status request_stop(const std::string& wisp_id, const Path& warren);
void clear_stop_request(const std::string& wisp_id, const Path& warren);

enum class Delivery { kSent, kSpooled, kLost };

// Sends one frame to the target's registered address, else writes the message into the target's
// spool (removing a registry row whose process has died). Says which happened; kLost when the
// spool write failed too.
Delivery deliver_message(const std::string& target, const std::string& from,
                         const std::string& body);

}  // namespace tarn
