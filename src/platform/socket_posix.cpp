/*
 * Implements the socket operations with POSIX calls. Each new file descriptor goes straight into a
 * Socket, so an early error return closes it. Waiting goes through one poll helper, which lets
 * otherwise blocking sockets honour a timeout or deadline. A server calls listen_loopback, asks
 * local_address for the chosen port and can use wait_readable before accept_connection; a client
 * goes through connect_to. Both ends then exchange bytes with write_all, which has no time limit,
 * and read_exact, which has one.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/posix_error.h"
#include "platform/socket.h"

namespace tarn::os {
namespace {

int fd_of(const Socket& socket) {
  return static_cast<int>(socket.native());
}

// Rounds down to whole milliseconds, so 250.9 ms left gives 250. A deadline already past gives 0,
// which makes poll return at once; a negative value would make it wait without limit.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

// poll() retried on EINTR; returns the poll result and stores the returned events.
int poll_one(int fd, short events, int timeout_ms, short* returned = nullptr) {
  struct pollfd entry = {fd, events, 0};
  for (;;) {
    int n = ::poll(&entry, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (returned != nullptr) *returned = n > 0 ? entry.revents : 0;
    // poll reports POLLHUP and POLLERR even when they were not asked for. They count as ready
    // here, so that the caller's next call on the socket shows the cause.
    if (n > 0 && (entry.revents & (events | POLLHUP | POLLERR)) == 0) return 0;
    return n;
  }
}

bool to_sockaddr(const SocketAddress& address, sockaddr_storage* storage, socklen_t* length) {
  // Clears the fields not set below, such as the IPv6 scope id and flow information.
  std::memset(storage, 0, sizeof *storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (::inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    *length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    *length = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

bool is_numeric_ip(const std::string& text, bool ipv6) {
  // Sized for the larger IPv6 form, so it also holds the 4 bytes of an IPv4 address. The parsed
  // bytes are discarded.
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), buffer) == 1;
}

void Socket::close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  // Makes a second close, or the destructor after an explicit close, do nothing. Otherwise it
  // could close an unrelated descriptor that has since been given the same number.
  handle_ = kInvalid;
}

Result<Socket> listen_loopback(int backlog) {
  // A failed socket() returns -1, the same value as kInvalid, so valid() detects it.
  Socket socket = Socket::from_native(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return last_posix_error("socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to pick a free port; local_address reads back the choice.
  address.sin_port = 0;
  if (::bind(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return last_posix_error("bind 127.0.0.1:0");
  }
  if (::listen(fd_of(socket), backlog) != 0) return last_posix_error("listen");
  return socket;
}

Result<SocketAddress> local_address(const Socket& socket) {
  sockaddr_storage storage = {};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return last_posix_error("getsockname");
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v4->sin_port)};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return SocketAddress{text, ntohs(v6->sin6_port)};
}

bool wait_readable(const Socket& socket, int timeout_ms) {
  // Only a waiting connection counts: an error or hang-up alone would make accept() block.
  short returned = 0;
  // The lower bound of 0 keeps a negative timeout from turning into an endless wait.
  return poll_one(fd_of(socket), POLLIN, std::max(timeout_ms, 0), &returned) > 0 &&
         (returned & POLLIN) != 0;
}

Result<Socket> accept_connection(const Socket& listener) {
  for (;;) {
    // accept4 sets close-on-exec as the descriptor is created, leaving no gap in which another
    // thread's fork and exec could pass it on.
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket::from_native(fd);
    if (errno != EINTR) return last_posix_error("accept");
  }
}

Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!to_sockaddr(address, &storage, &length)) {
    return make_error("invalid socket address", address.text(), ErrorKind::kInvalidData);
  }
  Socket socket = Socket::from_native(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return last_posix_error("socket");
  int fd = fd_of(socket);
  // Connect without blocking so that the attempt can be bounded, then restore blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // An immediate success skips the wait. EINPROGRESS means that the attempt goes on in the
  // background, and poll reports its end as writability.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return last_posix_error("connect " + address.text());
    int timeout_ms = static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
    int ready = poll_one(fd, POLLOUT, timeout_ms);
    if (ready == 0) return posix_error(ETIMEDOUT, "connect " + address.text());
    // Writability says only that the attempt is over. SO_ERROR tells how it ended: 0 for success,
    // or a code such as ECONNREFUSED.
    int error = 0;
    socklen_t error_length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (ready < 0 || error != 0)
      return posix_error(error ? error : errno, "connect " + address.text());
  }
  ::fcntl(fd, F_SETFL, flags);
  return socket;
}

Status write_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_posix_error("send");
    if (n == 0) return make_error("failed to write whole buffer", "send");
    // send may take only part: if it accepts 4 of 10 bytes, the next pass offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status read_exact(const Socket& socket, char* buffer, size_t size,
                  std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    // The remaining time is worked out afresh on each pass, so a peer that sends slowly cannot
    // stretch the total wait.
    int ready = poll_one(fd_of(socket), POLLIN, milliseconds_until(deadline));
    if (ready < 0) return last_posix_error("poll");
    if (ready == 0) return make_error("timed out reading", "recv", ErrorKind::kTimedOut);
    ssize_t n = ::recv(fd_of(socket), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_posix_error("recv");
    // Since size is above 0 here, a result of 0 means that the peer has closed. Bytes from earlier
    // passes are already in the buffer, although the call fails.
    if (n == 0) return make_error("failed to fill whole buffer", "", ErrorKind::kUnexpectedEof);
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tarn::os
