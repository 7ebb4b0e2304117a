/*
 * Builds the paths under the product home, creating the shared directories on the way. The calls
 * nest: a file path asks for its perch, the perch for the warren, and the warren for the home, so
 * even a plain path query touches the disk and can end in a fatal error. Session identifiers and
 * the slash form of paths are made here too.
 */
#include "common/warren.h"

#include "common/fatal.h"
#include "common/local_clock.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tarn {
namespace {

// Creates the directory when nothing exists at the path; fatal with message on failure.
Path ensure_directory(const Path& path, const char* message) {
  if (!os::path_exists(path)) {
    if (Status created = os::create_directories(path); !created) {
      fatal(message, created.error().text());
    }
  }
  return path;
}

const char* unusable_reason(const std::string& name) {
  // An absent variable and one that is not valid text read the same through get_env.
  return os::env_present(name) ? "environment variable was not valid unicode"
                               : "environment variable not found";
}

}  // namespace

Path home_dir() {
  if (auto home = os::get_env("TARN_HOME"); home && !home->empty()) {
    return ensure_directory(os::utf8_path(*home), "Failed to create TARN_HOME directory");
  }
  return ensure_directory(default_home_dir(), "Failed to create tarn home directory");
}

Path default_home_dir() {
  // An empty LOCALAPPDATA counts as unset and falls through to the profile.
  if (auto local = os::get_env("LOCALAPPDATA"); local && !local->empty()) {
    return os::utf8_path(*local) / "tarn";
  }
  if (auto profile = os::get_env("USERPROFILE")) {
    return os::utf8_path(*profile) / "AppData" / "Local" / "tarn";
  }
  if (auto fallback = os::fallback_home_directory()) return *fallback;
  // The function has no return after this call, so it relies on fatal not coming back.
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows", unusable_reason("USERPROFILE"));
}

Path warren_dir() {
  return ensure_directory(home_dir() / kWarrenDir, "Failed to create warren directory");
}

Path pulses_dir() {
  return ensure_directory(home_dir() / kPulsesDir, "Failed to create pulse directory");
}

Path perch_dir(const std::string& wisp_id) {
  return warren_dir() / os::utf8_path(wisp_id);
}

Path ready_path(const std::string& wisp_id) {
  return perch_dir(wisp_id) / kReadyFile;
}

Path info_json_path(const std::string& wisp_id) {
  return perch_dir(wisp_id) / kInfoJsonFile;
}

std::string new_session_id() {
  // The process id keeps identifiers apart when two processes read the same clock value.
  return now_nanos_text() + "-" + std::to_string(os::current_process_id());
}

std::string normalize_path(const Path& path) {
  std::string text = os::path_text(path);
  // Separators are changed before the prefix is tested, so one test covers both spellings:
  // \\?\C:\work becomes //?/C:/work and then C:/work.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  constexpr std::string_view kExtendedPrefix = "//?/";
  if (text.starts_with(kExtendedPrefix)) text.erase(0, kExtendedPrefix.size());
  return text;
}

}  // namespace tarn
