// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include "platform/win32_util.h"
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/socket.h"

namespace tarn::os {
namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
// Winsock's send takes its length as an int, so a longer buffer has to go out in pieces.
constexpr int kMaxSendChunk = INT_MAX;

// Winsock must be started once per process before any other call. It is never cleaned up: the
// process's sockets live until it ends.
Status ensure_winsock() {
  // call_once makes concurrent first callers wait until startup has finished. The code is kept in
  // a static, so a failed start is reported to each later caller without another attempt.
  static std::once_flag started;
  static int startup_code = 0;
  std::call_once(started, [] {
    WSADATA data;
    startup_code = ::WSAStartup(kWinsockVersion, &data);
  });
  // WSAStartup returns its error code directly, so this does not go through WSAGetLastError as the
  // other failures do.
  if (startup_code != 0) return windows_error(static_cast<DWORD>(startup_code), "WSAStartup");
  return {};
}

SOCKET socket_of(const Socket& socket) {
  return static_cast<SOCKET>(socket.native());
}

// Reads the calling thread's last Winsock error, so call it right after the failing call, before
// another Winsock call can replace the code.
Error last_socket_error(std::string context) {
  return windows_error(static_cast<DWORD>(::WSAGetLastError()), std::move(context));
}

// Rounds down and clamps, so a past deadline gives 0 and WSAPoll only checks the present state. A
// negative value would make it wait without limit. With 1.7 ms left the result is 1.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

// One WSAPoll on one socket; returns the count and stores the returned events.
int poll_one(SOCKET socket, SHORT events, int timeout_ms, SHORT* returned) {
  WSAPOLLFD entry = {};
  entry.fd = socket;
  entry.events = events;
  int n = ::WSAPoll(&entry, 1, timeout_ms);
  *returned = n > 0 ? entry.revents : 0;
  return n;
}

// A TCP socket that child processes do not inherit.
Result<Socket> new_stream_socket(int family) {
  // Socket creation is where listen_loopback gets Winsock started, so that function needs no
  // startup call of its own.
  if (Status started = ensure_winsock(); !started) return started.error();
  SOCKET created =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (created == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems that predate the flag reject it; clear the inherit bit by hand there.
    created = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (created != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (created == INVALID_SOCKET) return last_socket_error("socket");
  // The cast is reversed by socket_of. INVALID_SOCKET has all bits set and would become -1, which
  // is kInvalid, but it has already been turned into an error above.
  return Socket::from_native(static_cast<intptr_t>(created));
}

bool to_sockaddr(const SocketAddress& address, sockaddr_storage* storage, int* length) {
  // Fields that are not filled in below, such as the IPv6 scope id, must be zero for connect.
  std::memset(storage, 0, sizeof *storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (::inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = ::htons(address.port);
    *length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = ::htons(address.port);
    *length = sizeof *v6;
    return true;
  }
  return false;
}

bool set_non_blocking(SOCKET socket, bool on) {
  // FIONBIO reads its setting through a pointer: nonzero selects non-blocking mode and zero
  // selects blocking mode.
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(socket, FIONBIO, &mode) == 0;
}

}  // namespace

bool is_numeric_ip(const std::string& text, bool ipv6) {
  // parse_socket_address may be the first socket function a process calls, so Winsock is started
  // here too. If that fails, no text counts as numeric.
  if (!ensure_winsock()) return false;
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), buffer) == 1;
}

void Socket::close() {
  // A Winsock socket must be released with closesocket, not CloseHandle, so it cannot be kept in a
  // UniqueHandle.
  if (handle_ != kInvalid) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
}

Result<Socket> listen_loopback(int backlog) {
  auto socket = new_stream_socket(AF_INET);
  if (!socket) return socket.error();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // The system replaces 0 with a free port during bind, and local_address reports which one.
  address.sin_port = 0;
  if (::bind(socket_of(*socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return last_socket_error("bind 127.0.0.1:0");
  }
  if (::listen(socket_of(*socket), backlog) != 0) return last_socket_error("listen");
  // The Socket sits inside a Result and cannot be copied, so it is moved out. The one left behind
  // holds kInvalid and closes nothing.
  return std::move(*socket);
}

Result<SocketAddress> local_address(const Socket& socket) {
  sockaddr_storage storage = {};
  int length = sizeof storage;
  if (::getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return last_socket_error("getsockname");
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return SocketAddress{text, ::ntohs(v4->sin_port)};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return SocketAddress{text, ::ntohs(v6->sin6_port)};
}

bool wait_readable(const Socket& socket, int timeout_ms) {
  SHORT returned = 0;
  // WSAPoll can also report an error or hang-up that was not asked for. The test below requires
  // the read bit itself, because with no connection waiting accept would block.
  int n = poll_one(socket_of(socket), POLLRDNORM, std::max(timeout_ms, 0), &returned);
  return n > 0 && (returned & POLLRDNORM) != 0;
}

Result<Socket> accept_connection(const Socket& listener) {
  SOCKET accepted = ::accept(socket_of(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return last_socket_error("accept");
  // Whether an accepted socket takes over the listener's no-inherit flag is not documented.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  return Socket::from_native(static_cast<intptr_t>(accepted));
}

Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  int length = 0;
  // Startup comes first because to_sockaddr already calls into Winsock, before new_stream_socket
  // would start it.
  if (!ensure_winsock() || !to_sockaddr(address, &storage, &length)) {
    return make_error("invalid socket address", address.text(), ErrorKind::kInvalidData);
  }
  auto socket = new_stream_socket(storage.ss_family);
  if (!socket) return socket.error();
  // This is a borrowed copy of the handle; the Socket in the Result still owns it and closes it on
  // each error return below.
  SOCKET handle = socket_of(*socket);
  const std::string context = "connect " + address.text();
  // Connect without blocking so that the attempt can be bounded, then restore blocking mode.
  if (!set_non_blocking(handle, true)) return last_socket_error(context);
  if (::connect(handle, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // WSAEWOULDBLOCK is how Winsock says that a non-blocking connect has begun but not finished.
    // Other codes are final failures.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_socket_error(context);
    // A negative timeout becomes 0, a single check without waiting.
    int timeout_ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX));
    SHORT returned = 0;
    int ready = poll_one(handle, POLLWRNORM, timeout_ms, &returned);
    if (ready < 0) return last_socket_error(context);
    if (ready == 0) return windows_error(WSAETIMEDOUT, context);
    // A ready result can mean success or failure, so the socket's own error is read first, as it
    // names the exact cause.
    int error = 0;
    int error_length = sizeof error;
    ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length);
    if (error != 0) return windows_error(static_cast<DWORD>(error), context);
    // Reached when the poll returned without the writable bit and SO_ERROR gave no cause; the
    // attempt is then reported as refused.
    if ((returned & POLLWRNORM) == 0) return windows_error(WSAECONNREFUSED, context);
  }
  // The socket is handed out only once it blocks again. write_all depends on that: on a
  // non-blocking socket a full send buffer would be an error instead of a wait.
  if (!set_non_blocking(handle, false)) return last_socket_error(context);
  return std::move(*socket);
}

Status write_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // For 3221225472 bytes the first pass offers 2147483647. If all of them are accepted,
    // 1073741825 remain for the next.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size(), kMaxSendChunk));
    int n = ::send(socket_of(socket), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return last_socket_error("send");
    if (n == 0) return make_error("failed to write whole buffer", "send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status read_exact(const Socket& socket, char* buffer, size_t size,
                  std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    SHORT returned = 0;
    // Recomputing the time left on each pass makes the deadline cover the whole read, not each
    // piece. After it has passed, bytes that have already arrived can still be read.
    int ready = poll_one(socket_of(socket), POLLRDNORM, milliseconds_until(deadline), &returned);
    if (ready < 0) return last_socket_error("poll");
    if (ready == 0) return make_error("timed out reading", "recv", ErrorKind::kTimedOut);
    // Data, an orderly close (POLLHUP) and a reset all show through recv.
    int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    int n = ::recv(socket_of(socket), buffer, chunk, 0);
    if (n == SOCKET_ERROR) return last_socket_error("recv");
    // The requested length is at least 1, so 0 can only mean an orderly close by the peer. Earlier
    // pieces stay in the buffer.
    if (n == 0) return make_error("failed to fill whole buffer", "", ErrorKind::kUnexpectedEof);
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tarn::os
