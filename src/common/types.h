// The session info record kept in each perch as info.json, and the process-tree utilities that
// fill it. Reading is typed and strict: a key twice, a missing required key, an unknown state
// name or a pid of the wrong shape make the whole record unreadable, and every reader treats an
// unreadable record as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tarn {

using Path = std::filesystem::path;

enum class PerchState { kListener, kCapsule, kLive, kPsyche, kSpine, kTouch, kWorking };

const char* perch_state_name(PerchState state);
std::optional<PerchState> parse_perch_state(const std::string& name);

// Untagged: a process id written as a JSON number, or any text written as a string ("BUSY").
using PidValue = std::variant<uint32_t, std::string>;

inline constexpr char kBusyPid[] = "BUSY";

struct InfoJson {
  std::string wisp_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::kListener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
};

InfoJson new_info_record(const std::string& wisp_id, const std::string& mode, uint32_t pid,
                         const std::string& session_id, PerchState state,
                         std::optional<uint32_t> parent_pid, std::optional<std::string> cwd);

// Compact JSON, keys in declaration order, absent optional keys and an empty history left out.
// Fails only for text that is not valid UTF-8.
Result<std::string> serialize_info(const InfoJson& record);
Result<InfoJson> parse_info(const std::string& text);

// The numeric "pid" of <perch>/info.json, or nullopt.
std::optional<uint32_t> read_recorded_pid(const Path& perch);

// Rewrites the record with "pid" set to "BUSY"; silent on every failure.
void mark_info_busy(const Path& info_path);

// The nearest ancestor within 10 generations whose executable name, lower-cased, begins with
// "claude"; else the direct parent; nullopt when not even that is known.
std::optional<uint32_t> find_host_pid();

// Whether the process exists and may be queried.
bool process_alive(uint32_t pid);

}  // namespace tarn
