/*
 * Finds out whether an installed listener other than the running one can take over, and starts a
 * given executable as a child. handoff_available gets its candidate from installed_listener_path,
 * which reads the plug-in list and leaves the checks of its shape to plugin_install_path, and then
 * compares it with the running executable. Every failure along that path gives nullopt, so a
 * caller sees "no hand-off" and not the cause.
 */
#include "common/win_spawn.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tarn {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kPluginKey[] = "tarn@marrow";

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  // Passing both end iterators makes std::equal compare lengths as well, so a mere prefix does not
  // match. The folding covers A to Z only and does not depend on the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<Path> handoff_available() {
  auto target = installed_listener_path();
  if (!target) return std::nullopt;
  auto running = os::current_executable_path();
  if (!running) return std::nullopt;
  if (same_executable(*running, *target)) return std::nullopt;
  return target;
}

std::optional<Path> installed_listener_path() {
  auto profile = os::user_profile_directory();
  if (!profile) return std::nullopt;
  Path file = os::utf8_path(*profile) / ".claude" / "plugins" / "installed_plugins.json";
  auto text = os::read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  if (document.is_discarded()) return std::nullopt;
  auto dir = plugin_install_path(document);
  if (!dir) return std::nullopt;
  Path exe = os::utf8_path(*dir) / (std::string("wisp") + os::executable_suffix());
  if (!os::path_exists(exe)) return std::nullopt;
  return exe;
}

std::optional<std::string> plugin_install_path(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto plugins = document.find("plugins");
  if (plugins == document.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find(kPluginKey);
  // The emptiness test has to precede front(), which is undefined on an empty array. Only the
  // first entry is used, even if more follow.
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const Json& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

bool same_executable(const Path& a, const Path& b) {
  if (a == b) return true;
  auto canonical_a = os::canonicalize(a);
  auto canonical_b = os::canonicalize(b);
  // Both paths must resolve. If either cannot, the two count as different, and handoff_available
  // then offers the installed one.
  return canonical_a && canonical_b && *canonical_a == *canonical_b;
}

Result<int> spawn_and_wait(const Path& exe, const std::vector<std::string>& args,
                           const std::vector<os::EnvPair>& env) {
  return os::spawn_and_wait(exe, args, env);
}

bool keep_inherited_variable(const std::string& name, const std::string& /*value*/) {
  // The value plays no part. "Wisp_Handoff_Child" is dropped too, while "WISP_HANDOFF_CHILD_2"
  // differs in length and is kept.
  return !equal_ignoring_ascii_case(name, kHandoffChildVariable) &&
         !equal_ignoring_ascii_case(name, kTrampolineGuardVariable);
}

}  // namespace tarn
