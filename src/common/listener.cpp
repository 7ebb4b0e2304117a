/*
 * Receives messages on a loopback socket and sends them to other listeners, with the registry as
 * meeting point and the spool as fallback. On the receiving side start_listener binds and
 * registers, receive_message waits, and accept_one reads the frame; release or destruction takes
 * the registry row away. On the sending side deliver_message looks up the address and connects,
 * and enqueues when either that or the write fails.
 */
#include "common/listener.h"

#include <algorithm>
#include <climits>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/warren.h"
#include "platform/fs.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

Path stop_file(const std::string& wisp_id, const Path& warren) {
  return warren / os::utf8_path(wisp_id) / kStopFile;
}

}  // namespace

LoopbackListener::~LoopbackListener() {
  // Also covers the error returns in start_listener, which leave before the socket is stored.
  // Without this check, moving a listener would remove the row it has just registered.
  if (!socket.valid()) return;  // moved from
  if (!released) release_listener_busy(*this);
}

Result<LoopbackListener> start_listener(const std::string& wisp_id, std::chrono::milliseconds cap) {
  LoopbackListener listener;
  listener.warren = warren_dir();
  listener.info_path = info_json_path(wisp_id);
  listener.wisp_id = wisp_id;
  auto socket = os::listen_loopback(kListenBacklog);
  if (!socket) return make_error("Failed to bind TCP listener: " + socket.error().text());
  auto address = os::local_address(*socket);
  if (!address) return make_error("Failed to get local address: " + address.error().text());
  if (Status registered = register_agent(wisp_id, *address, listener.warren); !registered) {
    return make_error("Failed to register address: " + registered.error().text());
  }
  // Stored only after registration succeeded, so that the destructor of a half-started listener
  // touches neither the registry nor info.json.
  listener.socket = std::move(*socket);
  listener.wait_cap_ms = static_cast<uint32_t>(cap.count());
  return listener;
}

std::optional<std::string> receive_message(LoopbackListener& listener, Clock::time_point deadline) {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past becomes 0 and the upper bound keeps the cast to int in range. With
  // 2000 ms left and a cap of 500 the wait is 500 ms.
  int64_t remaining_ms = std::clamp<int64_t>(remaining.count(), 0, INT_MAX);
  int timeout = static_cast<int>(std::min<int64_t>(remaining_ms, listener.wait_cap_ms));
  if (!os::wait_readable(listener.socket, timeout)) return std::nullopt;
  return accept_one(listener);
}

std::optional<std::string> accept_one(LoopbackListener& listener) {
  auto connection = os::accept_connection(listener.socket);
  if (!connection) return std::nullopt;
  // Bounded so that a peer that connects and stalls cannot hold up the loop.
  auto payload = read_message(*connection, Clock::now() + kFrameReadTimeout);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

void release_listener(LoopbackListener& listener) {
  deregister_agent(listener.wisp_id, listener.warren);
  // Set whatever the outcome above, so the destructor does not deregister again or mark info.json
  // busy.
  listener.released = true;
}

void release_listener_busy(LoopbackListener& listener) {
  release_listener(listener);
  mark_info_busy(listener.info_path);
}

bool stop_requested(const std::string& wisp_id, const Path& warren) {
  return os::path_exists(stop_file(wisp_id, warren));
}

Status request_stop(const std::string& wisp_id, const Path& warren) {
  return os::write_file(stop_file(wisp_id, warren), "");
}

void clear_stop_request(const std::string& wisp_id, const Path& warren) {
  os::remove_file(stop_file(wisp_id, warren));
}

Delivery deliver_message(const std::string& target, const std::string& from,
                         const std::string& body) {
  Path warren = warren_dir();
  auto address_text = lookup_address(target, warren);
  auto address = address_text ? os::parse_socket_address(*address_text) : std::nullopt;
  if (address) {
    if (auto connection = os::connect_to(*address, kConnectTimeout)) {
      // A failed write leaves the row alone and falls through to the spool. The row goes only when
      // connecting failed and its recorded process is dead; a live process may merely be slow.
      if (write_message(*connection, from, body)) return Delivery::kSent;
    } else if (auto pid = lookup_pid(target, warren); pid && !process_alive(*pid)) {
      // The listener behind a dead process will never answer again.
      deregister_agent(target, warren);
    }
  }
  return enqueue(target, from, body, warren) ? Delivery::kSpooled : Delivery::kLost;
}

}  // namespace tarn
