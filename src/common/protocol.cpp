/*
 * Builds and reads the length-prefixed frames that listeners exchange. Writing composes the
 * envelope, puts its length in front and sends both in one call. Reading reverses this, checking
 * the length before the payload and the encoding after it.
 */
#include "common/protocol.h"

#include "platform/utf8.h"

namespace tarn {
namespace {

// Most significant byte first: 300 becomes 00 00 01 2C.
std::string big_endian_length(uint32_t length) {
  std::string bytes(kFrameHeaderBytes, '\0');
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    bytes[i] = static_cast<char>((length >> (8 * (kFrameHeaderBytes - 1 - i))) & 0xFF);
  }
  return bytes;
}

}  // namespace

std::string compose_envelope(const std::string& sender, const std::string& body) {
  if (sender.empty()) return body + "\n";
  return kReplyToMarker + sender + "\n" + body + "\n";
}

std::string encode_frame(const std::string& sender, const std::string& body) {
  std::string payload = compose_envelope(sender, body);
  return big_endian_length(static_cast<uint32_t>(payload.size())) + payload;
}

Status write_message(const os::Socket& stream, const std::string& sender, const std::string& body) {
  return os::write_all(stream, encode_frame(sender, body));
}

Result<std::string> read_message(const os::Socket& stream,
                                 std::chrono::steady_clock::time_point deadline) {
  char header[kFrameHeaderBytes];
  if (Status read = os::read_exact(stream, header, sizeof header, deadline); !read) {
    return read.error();
  }
  uint32_t length = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to -1
  // and set every higher bit.
  for (char byte : header) length = (length << 8) | static_cast<uint8_t>(byte);
  // Checked before the allocation below, so a header cannot demand more than 16 MiB.
  if (length > kMaxFrameBytes) {
    return make_error("Message too large: " + std::to_string(length) + " bytes", "",
                      ErrorKind::kInvalidData);
  }
  std::string payload(length, '\0');
  if (length > 0) {
    if (Status read = os::read_exact(stream, payload.data(), length, deadline); !read) {
      return read.error();
    }
  }
  if (auto invalid = utf8_error(payload)) return make_error(*invalid, "", ErrorKind::kInvalidData);
  return payload;
}

}  // namespace tarn
