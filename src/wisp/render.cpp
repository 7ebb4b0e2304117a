// EVENT lines: how one delivered message reaches the host assistant.
#include <cstdint>

#include "common/protocol.h"
#include "wisp/output.h"
#include "wisp/poll.h"

namespace tarn {
namespace {

// Turns one message into one EVENT line for standard output. render_event hands the body to
// format_event, which keeps a ready-made event as it stands, shows a timed pulse sent by the wisp
// itself as an alarm and wraps other bodies as plain messages. Values placed in new markup pass
// through escape_attr or escape_body first. split_reply_to works on raw text and separates a
// leading reply-to line from the body.
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kTargetKey = "target=";
constexpr std::string_view kFiredKey = "fired=";
constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, because "&amp;" itself contains "&". In "a&b" the
  // replacement fills positions 1 to 5 and the next search starts at 6; starting again at 1 would
  // never end.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Length in bytes of the Unicode White_Space character at the start of text, or 0.
size_t leading_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  unsigned char first = static_cast<unsigned char>(text[0]);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  auto code_point_at_start = [&](size_t length) -> uint32_t {
    if (text.size() < length) return 0;
    // The shift strips the UTF-8 length bits from the lead byte, and each later byte adds six
    // bits: C2 A0 gives 0xA0, E3 80 80 gives 0x3000.
    uint32_t value = first & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) value = (value << 6) | (text[i] & 0x3F);
    return value;
  };
  size_t length = first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
  if (length == 0) return 0;
  uint32_t c = code_point_at_start(length);
  bool white = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
               c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  return white ? length : 0;
}

std::string_view trim_leading_whitespace(std::string_view text) {
  while (size_t length = leading_whitespace_length(text)) text.remove_prefix(length);
  return text;
}

void trim_trailing_line_feeds(std::string& text) {
  size_t end = text.find_last_not_of('\n');
  // Text made only of line feeds has no last other character and becomes empty.
  text.resize(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

std::string escape_attr(const std::string& text) {
  std::string out = text;
  // The ampersand goes first; later it would also hit the entities made below, turning "&lt;" into
  // "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string escape_body(const std::string& text) {
  std::string out = escape_attr(text);
  // Runs after the escaping, so that the angle brackets of the inserted break tag stay markup.
  replace_all(out, "\n", "<br>");
  return out;
}

bool is_prerendered_event(const std::string& text) {
  return text.starts_with(kEventOpen) && text.ends_with(kEventClose);
}

// Reads "TIMED PULSE (target=T1; fired=T2): text" into T1, T2 and "text". The first closing
// parenthesis ends the header, so parentheses in the message survive. A missing part gives
// nullopt, and format_event then shows the body as a plain message.
std::optional<std::tuple<std::string, std::string, std::string>> parse_timed_pulse(
    const std::string& text) {
  std::string_view rest = text;
  if (!rest.starts_with(kPulsePrefix)) return std::nullopt;
  rest.remove_prefix(kPulsePrefix.size());
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, close);
  std::string_view message = rest.substr(close + 1);
  if (message.starts_with(": ")) message.remove_prefix(2);
  if (!header.starts_with(kTargetKey)) return std::nullopt;
  std::string_view after_key = header.substr(kTargetKey.size());
  size_t semi = after_key.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view target = after_key.substr(0, semi);
  std::string_view fired = trim_leading_whitespace(after_key.substr(semi + 1));
  if (!fired.starts_with(kFiredKey)) return std::nullopt;
  fired.remove_prefix(kFiredKey.size());
  return std::make_tuple(std::string(target), std::string(fired), std::string(message));
}

std::string format_event(const std::string& own_wisp_id, const std::string& sender,
                         const std::string& body) {
  if (is_prerendered_event(body)) return body + "\n";
  // Only a pulse the wisp sent to itself counts as an alarm; the same text from another sender
  // stays a message.
  if (sender == own_wisp_id) {
    if (auto pulse = parse_timed_pulse(body)) {
      const auto& [target, fired, message] = *pulse;
      return "<EVENT type=\"alarm\" target-time=\"" + escape_attr(target) + "\" current-time=\"" +
             escape_attr(fired) + "\">" + escape_body(message) + "</EVENT>\n";
    }
  }
  return "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">" + escape_body(body) +
         "</EVENT>\n";
}

void render_event(const std::string& own_wisp_id, const std::string& sender,
                  const std::string& body) {
  write_stdout(format_event(own_wisp_id, sender, body));
}

std::string render_file_drop(const std::string& kind, const std::string& path,
                             const std::string& from) {
  // Has the shape is_prerendered_event accepts and no line feed at its end, since format_event
  // adds one.
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" +
         escape_attr(path) + "\" from=\"" + escape_attr(from) + "\"></EVENT>";
}

std::pair<std::string, std::string> split_reply_to(const std::string& text) {
  constexpr std::string_view kMarker = kReplyToMarker;
  if (text.starts_with(kMarker)) {
    size_t line_end = text.find('\n', kMarker.size());
    // A marker without a line feed after it is not split off: the whole text becomes the body and
    // the sender stays empty.
    if (line_end != std::string::npos) {
      std::string sender = text.substr(kMarker.size(), line_end - kMarker.size());
      std::string body = text.substr(line_end + 1);
      trim_trailing_line_feeds(body);
      return {std::move(sender), std::move(body)};
    }
  }
  std::string body = text;
  trim_trailing_line_feeds(body);
  return {"", std::move(body)};
}

}  // namespace tarn
