// Parts of the socket service that need no system call.
#include <charconv>

#include "platform/socket.h"

namespace tarn::os {

// Each platform backend defines this; it is declared here because socket.h does not offer it.
bool is_numeric_ip(const std::string& text, bool ipv6);

std::string SocketAddress::text() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // Splitting at the last colon turns "[::1]:80" into "[::1]" and "80". Without brackets, "::1:80"
  // leaves host "::1", which is then tested as IPv4 and refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool ipv6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    ipv6 = true;
  }
  // For an unsigned type from_chars takes no sign or leading space, and the end check below
  // refuses trailing text such as "80x".
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  std::string ip(host);
  if (!is_numeric_ip(ip, ipv6)) return std::nullopt;
  return SocketAddress{ip, static_cast<uint16_t>(port)};
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) {
  // Leaves a single owner, so the handle is closed only once.
  other.handle_ = kInvalid;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() {
  close();
}

}  // namespace tarn::os
