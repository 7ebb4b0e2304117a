/*
 * Turns UTF-8 text into the UTF-16 buffers needed to start a process. build_command_line passes
 * each argument through quote_argument, while build_environment_block joins its pairs without any
 * quoting.
 */
#include "platform/win_command_line.h"

#include "platform/utf8.h"

namespace tarn::os {

std::u16string quote_argument(std::string_view argument) {
  std::u16string text = utf8_to_utf16(argument);
  std::u16string quoted = u"\"";
  size_t pending_backslashes = 0;
  for (char16_t unit : text) {
    if (unit == u'\\') {
      ++pending_backslashes;
      continue;
    }
    if (unit == u'"') {
      // The backslashes before a quote are doubled, and one more escapes the quote itself.
      quoted.append(pending_backslashes * 2 + 1, u'\\');
    } else {
      quoted.append(pending_backslashes, u'\\');
    }
    pending_backslashes = 0;
    quoted.push_back(unit);
  }
  // Backslashes at the end precede the closing quote.
  quoted.append(pending_backslashes * 2, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

std::u16string build_command_line(std::string_view executable,
                                  const std::vector<std::string>& args) {
  std::u16string line = u"\"" + utf8_to_utf16(executable) + u"\"";
  for (const std::string& arg : args) {
    line.push_back(u' ');
    line += quote_argument(arg);
  }
  line.push_back(u'\0');
  return line;
}

std::optional<std::u16string> build_environment_block(const std::vector<EnvPair>& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : pairs) {
    block += utf8_to_utf16(name);
    block.push_back(u'=');
    block += utf8_to_utf16(value);
    block.push_back(u'\0');
  }
  // After the last pair's own NUL this gives two in a row, which marks the end of the block.
  block.push_back(u'\0');
  return block;
}

}  // namespace tarn::os
