// Loopback TCP sockets. Sockets are blocking, close-on-exec / not inheritable, and owned by a
// move-only Socket. A Socket is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarn::os {

struct SocketAddress {
  std::string ip;  // numeric text form, e.g. "127.0.0.1" or "::1"
  uint16_t port = 0;

  // "127.0.0.1:50123", or "[::1]:50123" for IPv6.
  std::string text() const;
};

// Parses "IPv4:port" or "[IPv6]:port"; nullopt for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return handle_ != kInvalid; }
  void close();

  // Backend use only.
  static Socket from_native(intptr_t handle) { return Socket(handle); }
  intptr_t native() const { return handle_; }

 private:
  static constexpr intptr_t kInvalid = -1;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kInvalid;
};

// A listening socket bound to 127.0.0.1 on a port the system picks.
Result<Socket> listen_loopback(int backlog);
Result<SocketAddress> local_address(const Socket& socket);

// One bounded poll: true only when a connection (or data) is waiting. timeout_ms 0 returns at
// once. Errors answer false.
bool wait_readable(const Socket& socket, int timeout_ms);

Result<Socket> accept_connection(const Socket& listener);

// One connection attempt bounded by timeout.
Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout);

// Writes every byte, retrying partial and interrupted writes. Never raises SIGPIPE.
Status write_all(const Socket& socket, std::string_view bytes);

// Reads exactly size bytes, waiting no later than deadline. A peer that closes first gives
// kUnexpectedEof "failed to fill whole buffer"; the deadline gives kTimedOut.
Status read_exact(const Socket& socket, char* buffer, size_t size,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace tarn::os
