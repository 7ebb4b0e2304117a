// The loopback wire format: one frame per connection, a 4-byte big-endian payload length and the
// UTF-8 payload, which carries the reply-to envelope "__REPLY_TO__:<sender>\n<body>\n" (or
// "<body>\n" without a sender). Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/socket.h"

namespace tarn {

// The largest payload a reader accepts.
inline constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr size_t kFrameHeaderBytes = 4;
inline constexpr char kReplyToMarker[] = "__REPLY_TO__:";

std::string compose_envelope(const std::string& sender, const std::string& body);

// The whole frame as bytes: length then payload (the length cut to its low 32 bits).
std::string encode_frame(const std::string& sender, const std::string& body);

// Writes the length and the payload completely; the first I/O error ends it.
Status write_message(const os::Socket& stream, const std::string& sender, const std::string& body);

// Reads one frame no later than deadline. Errors: kUnexpectedEof "failed to fill whole buffer";
// kInvalidData "Message too large: N bytes" (before any payload byte is read) or the UTF-8
// decoder's description; kTimedOut when the peer stalls.
Result<std::string> read_message(const os::Socket& stream,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace tarn
