// Process environment: variables, working directory, identity of the running process.
// All text is UTF-8; the Windows backend converts to and from UTF-16 at the seam.
// Thread safety: reads may run on any thread; set_env must not race with other threads' reads
// (callers set variables only during single-threaded set-up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tarn::os {

using EnvPair = std::pair<std::string, std::string>;

// The value of a variable when it is present and valid text (UTF-8 on POSIX, well-formed UTF-16
// on Windows); nullopt otherwise. An empty value is returned as an empty string.
std::optional<std::string> get_env(const std::string& name);

// True when the variable is present at all, valid text or not.
bool env_present(const std::string& name);

// True when the variable is present with a value that is valid text, whatever the value.
inline bool env_is_set(const std::string& name) {
  return get_env(name).has_value();
}

Status set_env(const std::string& name, const std::string& value);
Status unset_env(const std::string& name);

// Every variable of the environment in the environment's own order. Entries that are not valid
// text are carried over with invalid sequences replaced by U+FFFD.
std::vector<EnvPair> environment();

// The working directory, or nullopt when it cannot be read.
std::optional<std::filesystem::path> current_directory();

// The system's directory for temporary files.
std::filesystem::path temp_directory();

uint32_t current_process_id();

// The Wine version when this Windows program runs under Wine; nullopt on Windows itself and on
// POSIX. Tests use it to say why they skip what Wine does not provide.
std::optional<std::string> wine_version();

// The path of the running executable as the system reports it.
std::optional<std::filesystem::path> current_executable_path();

// The command line as UTF-8 texts, argv[0] first (on Windows read from the wide command line, not
// from the ANSI argv).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Puts the standard streams in the state the system's line formats need: bytes written exactly as
// given (no newline translation on Windows), and a write to a closed pipe reported as a failed
// write (SIGPIPE ignored on POSIX; children get the default back).
void prepare_standard_streams();

// Where the product home goes when neither LOCALAPPDATA nor USERPROFILE is usable: on POSIX
// $XDG_DATA_HOME/tarn, else $HOME/.local/share/tarn; nullopt where there is no such fallback
// (Windows, where that situation is fatal) or when HOME is unusable too.
std::optional<std::filesystem::path> fallback_home_directory();

// The user's profile directory, under which the host keeps its plug-in list: USERPROFILE (an
// empty value is used unchanged); on POSIX, HOME when USERPROFILE is absent.
std::optional<std::string> user_profile_directory();

}  // namespace tarn::os
