// Where every persistent artefact lives: the product home, the warren with one perch per
// listener, the pulses directory; plus session identifiers, path normalisation and the project
// names a listener records. Every call resolves the home anew (nothing is cached), so a change of
// TARN_HOME takes effect on the next call. Directory-creating calls are fatal on failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

using Path = std::filesystem::path;

// Fixed names inside a perch.
inline constexpr char kReadyFile[] = "ready";
inline constexpr char kInfoJsonFile[] = "info.json";
inline constexpr char kStatusFile[] = "status";
inline constexpr char kSpoolFile[] = "spool.db";
inline constexpr char kInboxDir[] = "inbox";
inline constexpr char kHasMessagesMarker[] = ".has-messages";
inline constexpr char kIdleReadyMarker[] = ".idle-ready";
inline constexpr char kPoisonFile[] = "poison";
inline constexpr char kStopFile[] = ".stop";
// Fixed names in the home and the warren.
inline constexpr char kWarrenDir[] = "warren";
inline constexpr char kPulsesDir[] = "pulses";
inline constexpr char kRegistryFile[] = ".registry";

// TARN_HOME when set and not empty, else default_home_dir; created when missing.
Path home_dir();
// <LOCALAPPDATA>/tarn, else <USERPROFILE>/AppData/Local/tarn; on POSIX, when neither is usable,
// the platform's per-user data directory. Fatal when none is usable.
Path default_home_dir();
Path warren_dir();
Path pulses_dir();
// <warren>/<wisp_id>; creates the home and warren, never the perch. The id is used verbatim.
Path perch_dir(const std::string& wisp_id);
Path ready_path(const std::string& wisp_id);
Path info_json_path(const std::string& wisp_id);

// Nanoseconds since 1970, "-", the process id.
std::string new_session_id();

// The path as text with "/" separators and without a leading "//?/".
std::string normalize_path(const Path& path);

// Project identity, from the working directory and its git repository. Never fails loudly.
std::vector<std::string> project_names();
std::optional<std::string> find_git_root_name(const Path& start);
std::optional<std::string> git_remote_repo_name(const Path& dir);
std::optional<std::string> repo_name_from_url(const std::string& url);
// Appends the names not yet in info.json's "project_history"; silent on every failure.
void record_project_history(const std::string& wisp_id, const std::vector<std::string>& names);

}  // namespace tarn
