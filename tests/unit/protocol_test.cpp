/*
 * Checks the message framing over pairs of connected sockets: four big-endian length bytes, then
 * that many bytes of envelope text. The first test fixes the bytes that encode_frame and
 * compose_envelope build. The socket tests write through write_message or push hand-made bytes
 * into the client end, then read on the server end under an absolute deadline. Each failure is
 * told apart by its error kind: invalid data, unexpected end or timeout.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/socket.h"
#include "platform/utf8.h"
#include "test_support.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Connection = testing::ConnectedPair;
using testing::connect_pair;

// Builds the length header by hand, so a test can announce a length that doesn't match the bytes
// it sends.
std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(Frame, BytesOfLengthAndEnvelope) {
  // 0x12 is 18: 13 for the marker with its colon, 1 for the sender, 1 for the line feed, 2 for the
  // body, 1 for the final line feed. The explicit size 4 keeps the literal's zero bytes, which
  // would otherwise end the string at once.
  EXPECT_EQ(encode_frame("a", "hi"), std::string("\x00\x00\x00\x12", 4) + "__REPLY_TO__:a\nhi\n");
  EXPECT_EQ(encode_frame("", "hi"), std::string("\x00\x00\x00\x03", 4) + "hi\n");
  EXPECT_EQ(encode_frame("", ""), std::string("\x00\x00\x00\x01\n", 5));
  // 300 bytes plus the line feed make 301, or 0x012d, which fills two length bytes and so shows
  // their order.
  std::string body(300, 'x');
  EXPECT_EQ(encode_frame("", body), std::string("\x00\x00\x01\x2d", 4) + body + "\n");
  // Neither part is escaped: line feeds in the sender or body travel as they are.
  EXPECT_EQ(compose_envelope("a\nb", "c\n"), "__REPLY_TO__:a\nb\nc\n\n");
}

Result<std::string> read_within(const os::Socket& socket, std::chrono::milliseconds limit = 5s) {
  return read_message(socket, Clock::now() + limit);
}

TEST(WireProtocol, WrittenFrameIsTheEncodedBytesAndReadsBackAsTheEnvelope) {
  Connection c = connect_pair();
  ASSERT_TRUE(write_message(c.client, "a", "hi"));
  // 22 is the 4-byte header plus the 18 bytes of envelope.
  std::string raw(22, '\0');
  ASSERT_TRUE(os::read_exact(c.server, raw.data(), raw.size(), Clock::now() + 5s));
  EXPECT_EQ(raw, encode_frame("a", "hi"));

  Connection d = connect_pair();
  ASSERT_TRUE(write_message(d.client, "sender", "two\nlines \xC3\xA9"));
  auto text = read_within(d.server);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "__REPLY_TO__:sender\ntwo\nlines \xC3\xA9\n");
}

TEST(WireProtocol, EmptyPayloadReadsAsEmptyText) {
  Connection c = connect_pair();
  ASSERT_TRUE(os::write_all(c.client, be32(0)));
  auto text = read_within(c.server);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "");
}

TEST(WireProtocol, LargestAcceptedFrameIs16MiB) {
  Connection c = connect_pair();
  std::string payload(kMaxFrameBytes, 'a');
  // A distinct last byte makes a payload that is cut short or misplaced at its end compare
  // unequal.
  payload.back() = 'z';
  // The writer needs its own thread: a blocking write of 16 MiB can outgrow the socket buffers and
  // would then wait for a reader that never starts.
  std::thread writer([&] { EXPECT_TRUE(os::write_all(c.client, be32(kMaxFrameBytes) + payload)); });
  auto text = read_within(c.server, 30s);
  // Join before any ASSERT, since an early return would destroy a joinable thread and terminate
  // the program.
  writer.join();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->size(), 16777216u);
  EXPECT_EQ(*text, payload);
}

TEST(WireProtocol, LargerLengthIsRefusedBeforeAnyPayloadByteIsRead) {
  Connection c = connect_pair();
  ASSERT_TRUE(os::write_all(c.client, be32(kMaxFrameBytes + 1) + "xyz"));
  auto text = read_within(c.server);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(text.error().text(), "Message too large: 16777217 bytes");
  // The three bytes are still in the socket, so the refusal came after the header alone.
  std::string rest(3, '\0');
  ASSERT_TRUE(os::read_exact(c.server, rest.data(), rest.size(), Clock::now() + 5s));
  EXPECT_EQ(rest, "xyz");

  Connection d = connect_pair();
  // The largest 32-bit value shows that the length is read as unsigned.
  ASSERT_TRUE(os::write_all(d.client, be32(0xFFFFFFFF)));
  EXPECT_EQ(read_within(d.server).error().text(), "Message too large: 4294967295 bytes");
}

TEST(WireProtocol, PeerClosingEarlyIsUnexpectedEnd) {
  struct Case {
    const char* name;
    std::string sent;
  };
  // The stream ends before the header, inside it, inside the payload (3 of 10 bytes) and right
  // after a header that promises one byte. All four must give the same error.
  std::vector<Case> cases = {
      {"nothing", ""},
      {"two header bytes", std::string("\x00\x00", 2)},
      {"header, part of the payload", be32(10) + "abc"},
      {"header only", be32(1)},
  };
  for (const Case& k : cases) {
    Connection c = connect_pair();
    if (!k.sent.empty()) {
      ASSERT_TRUE(os::write_all(c.client, k.sent));
    }
    c.client.close();
    auto text = read_within(c.server);
    ASSERT_FALSE(text) << k.name;
    EXPECT_EQ(text.error().kind, ErrorKind::kUnexpectedEof) << k.name;
    EXPECT_EQ(text.error().message, "failed to fill whole buffer") << k.name;
  }
}

TEST(WireProtocol, InvalidUtf8IsInvalidDataWithTheDecodersDescription) {
  // In turn: a byte that UTF-8 never uses, a three-byte sequence missing its last byte, and an
  // encoded surrogate.
  for (std::string payload :
       {std::string("ab\xFF"), std::string("ok\xE2\x82"), std::string("\xED\xA0\x80 surrogate")}) {
    Connection c = connect_pair();
    ASSERT_TRUE(os::write_all(c.client, be32(static_cast<uint32_t>(payload.size())) + payload));
    auto text = read_within(c.server);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::kInvalidData);
    EXPECT_EQ(text.error().text(), utf8_error(payload).value());
  }
}

TEST(WireProtocol, SilentPeerTimesOutAtTheDeadline) {
  // With 2 of 5 payload bytes sent, the read must still time out and not hand back the part it
  // has.
  for (std::string sent : {std::string(), be32(5) + "ab"}) {
    Connection c = connect_pair();
    if (!sent.empty()) {
      ASSERT_TRUE(os::write_all(c.client, sent));
    }
    auto text = read_within(c.server, 200ms);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::kTimedOut) << text.error().text();
  }
  // A deadline already in the past gives a timeout too, not an endless wait.
  Connection passed = connect_pair();
  auto text = read_message(passed.server, Clock::now() - 1s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::kTimedOut);
}

}  // namespace
}  // namespace tarn
