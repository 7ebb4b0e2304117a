// Locating the installed listener executable through the host's plug-in list, and running a
// successor as a child that shares this process's standard streams. Runs on the loop's thread;
// every call reads the plug-in list anew.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/error.h"

namespace tarn {

using Path = std::filesystem::path;

// Both set to "1" in a successor's environment. A listener that finds the first set bubbles up to
// its trampoline instead of becoming one itself.
inline constexpr char kHandoffChildVariable[] = "WISP_HANDOFF_CHILD";
inline constexpr char kTrampolineGuardVariable[] = "TARN_TRAMPOLINE_GUARD";

// The installed listener executable when it exists and is not the running executable.
std::optional<Path> handoff_available();
// <profile>/.claude/plugins/installed_plugins.json -> plugins."tarn@marrow"[0].installPath, joined
// with the listener executable's name ("wisp", "wisp.exe" on Windows), when that file exists.
std::optional<Path> installed_listener_path();
std::optional<std::string> plugin_install_path(const nlohmann::ordered_json& document);
// Equal as paths, or equal once both are canonicalised.
bool same_executable(const Path& a, const Path& b);
// Runs exe with args and exactly env, inheriting the standard streams, and waits. The error's
// message is the text to report ("CreateProcessW failed (err=2)", "spawn failed: ...").
Result<int> spawn_and_wait(const Path& exe, const std::vector<std::string>& args,
                           const std::vector<os::EnvPair>& env);
// False for WISP_HANDOFF_CHILD and TARN_TRAMPOLINE_GUARD in any ASCII letter case.
bool keep_inherited_variable(const std::string& name, const std::string& value);

}  // namespace tarn
