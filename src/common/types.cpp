/*
 * Converts the session record between InfoJson and JSON text, and walks the process table to find
 * the host process. parse_info first rejects repeated keys, then checks the fields one after
 * another and returns at the first failure; serialize_info writes the record back under the same
 * keys. read_recorded_pid and mark_info_busy build on these two and give up quietly when the file
 * cannot be read or parsed. A key that InfoJson does not hold is ignored by the parser, so
 * rewriting a record through this pair drops it.
 */
#include "common/types.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/local_clock.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarn {
namespace {

using Json = nlohmann::ordered_json;

// The position of a name is the numeric value of its PerchState: kLive is 2, and index 2 holds
// "live". Both conversions rely on this, so the array and the enum must change together, or stored
// records would be read as another state.
constexpr std::array<const char*, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                    "spine",    "touch",   "working"};
constexpr int kHostSearchDepth = 10;
constexpr std::string_view kHostNamePrefix = "claude";

Error record_error(std::string message) {
  return make_error(std::move(message), "info.json", ErrorKind::kInvalidData);
}

// Parses while refusing any object that names a key twice.
Result<Json> parse_without_duplicate_keys(const std::string& text) {
  // One set of seen keys per object still open, so a key counts as repeated only within its own
  // object: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == Json::parse_event_t::object_end) open_objects.pop_back();
    // The insert has to run for every key, so it stands before the duplicate.empty() test; that
    // last test keeps the first repeated key for the message.
    if (event == Json::parse_event_t::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    // Returning true keeps every value. The parse runs to its end, and a repeated key is reported
    // only if the text is otherwise valid JSON.
    return true;
  };
  Json parsed = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return record_error("invalid JSON");
  if (!duplicate.empty()) return record_error("duplicate field `" + duplicate + "`");
  return parsed;
}

Result<std::string> required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return record_error(std::string("missing field `") + key + "`");
  // A null lands here as a wrong type; only optional_text treats null as absent.
  if (!it->is_string()) return record_error(std::string("invalid type for `") + key + "`");
  return it->get<std::string>();
}

// Absent when missing or null.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return record_error(std::string("invalid type for `") + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

std::optional<uint32_t> as_u32(const Json& value) {
  // The parser stores non-negative integers as unsigned, so -1, 12.0 and "12" all stop here. Of
  // the rest, 4294967295 is the largest that fits and 4294967296 yields nullopt.
  if (!value.is_number_unsigned()) return std::nullopt;
  uint64_t number = value.get<uint64_t>();
  if (number > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(number);
}

Result<PidValue> parse_pid(const Json& object) {
  auto it = object.find("pid");
  if (it == object.end()) return record_error("missing field `pid`");
  // A number outside the 32-bit range is not a string either, so 5000000000 falls through both
  // tests to the final error.
  if (auto number = as_u32(*it)) return PidValue(*number);
  if (it->is_string()) return PidValue(it->get<std::string>());
  return record_error("data did not match any variant of untagged enum PidValue");
}

Result<std::vector<std::string>> parse_history(const Json& object) {
  std::vector<std::string> history;
  auto it = object.find("project_history");
  // A missing history is an empty one, but an explicit null is refused by the array test below.
  if (it == object.end()) return history;
  if (!it->is_array()) return record_error("invalid type for `project_history`");
  for (const Json& item : *it) {
    if (!item.is_string()) return record_error("invalid type in `project_history`");
    history.push_back(item.get<std::string>());
  }
  return history;
}

}  // namespace

const char* perch_state_name(PerchState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::optional<PerchState> parse_perch_state(const std::string& name) {
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    // The comparison is exact and case-sensitive, so "Live" is unknown.
    if (name == kStateNames[i]) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

// Fills a record for a session that starts now: the start stamp is taken here and the pid is
// numeric. parent_id, agent_id and the project history stay empty for the caller to set.
InfoJson new_info_record(const std::string& wisp_id, const std::string& mode, uint32_t pid,
                         const std::string& session_id, PerchState state,
                         std::optional<uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson record;
  record.wisp_id = wisp_id;
  record.started = started_stamp();
  record.mode = mode;
  record.pid = pid;
  record.session_id = session_id;
  record.state = state;
  record.parent_pid = parent_pid;
  record.cwd = std::move(cwd);
  return record;
}

Result<std::string> serialize_info(const InfoJson& record) {
  // The ordered JSON type keeps insertion order, so the order of the assignments below is the
  // order of the keys in the file.
  Json object = Json::object();
  object["wisp_id"] = record.wisp_id;
  object["started"] = record.started;
  object["mode"] = record.mode;
  if (const auto* number = std::get_if<uint32_t>(&record.pid)) {
    object["pid"] = *number;
  } else {
    object["pid"] = std::get<std::string>(record.pid);
  }
  object["session_id"] = record.session_id;
  object["state"] = perch_state_name(record.state);
  if (record.parent_pid) object["parent_pid"] = *record.parent_pid;
  if (record.parent_id) object["parent_id"] = *record.parent_id;
  if (record.agent_id) object["agent_id"] = *record.agent_id;
  if (record.cwd) object["cwd"] = *record.cwd;
  if (!record.project_history.empty()) object["project_history"] = record.project_history;
  // dump throws on text that is not valid UTF-8; the catch turns that into an error result, so
  // callers need no handler of their own.
  try {
    return object.dump();
  } catch (const Json::exception& e) {
    return record_error(e.what());
  }
}

Result<InfoJson> parse_info(const std::string& text) {
  auto parsed = parse_without_duplicate_keys(text);
  if (!parsed) return parsed.error();
  const Json& object = *parsed;
  if (!object.is_object()) return record_error("invalid type: expected a map");

  InfoJson record;
  // Each pair ties a member of the record to its key. The order decides which problem is reported:
  // with both wisp_id and mode missing, the message names wisp_id.
  for (auto [field, key] : {std::pair{&record.wisp_id, "wisp_id"},
                            {&record.started, "started"},
                            {&record.mode, "mode"},
                            {&record.session_id, "session_id"}}) {
    auto value = required_text(object, key);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  auto pid = parse_pid(object);
  if (!pid) return pid.error();
  record.pid = std::move(*pid);
  auto state_name = required_text(object, "state");
  if (!state_name) return state_name.error();
  auto state = parse_perch_state(*state_name);
  if (!state) return record_error("unknown variant `" + *state_name + "`");
  record.state = *state;

  // Missing and null both leave the parent unset, but a present value of the wrong shape fails the
  // whole record instead of being skipped.
  if (auto it = object.find("parent_pid"); it != object.end() && !it->is_null()) {
    auto parent = as_u32(*it);
    if (!parent) return record_error("invalid value for `parent_pid`");
    record.parent_pid = parent;
  }
  for (auto [field, key] : {std::pair{&record.parent_id, "parent_id"},
                            {&record.agent_id, "agent_id"},
                            {&record.cwd, "cwd"}}) {
    auto value = optional_text(object, key);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  auto history = parse_history(object);
  if (!history) return history.error();
  record.project_history = std::move(*history);
  return record;
}

std::optional<uint32_t> read_recorded_pid(const Path& perch) {
  auto text = os::read_file(perch / kInfoJsonFile);
  if (!text) return std::nullopt;
  auto record = parse_info(*text);
  if (!record) return std::nullopt;
  // A record marked busy holds text here, so it gives nullopt just as an unreadable file does;
  // callers cannot tell the two apart.
  if (const auto* number = std::get_if<uint32_t>(&record->pid)) return *number;
  return std::nullopt;
}

void mark_info_busy(const Path& info_path) {
  auto text = os::read_file(info_path);
  if (!text) return;
  auto record = parse_info(*text);
  if (!record) return;
  // The variant switches from number to text, so from the moment the file is written
  // read_recorded_pid no longer returns a process id for this perch.
  record->pid = std::string(kBusyPid);
  auto serialized = serialize_info(*record);
  if (serialized) os::write_file(info_path, *serialized);
}

std::optional<uint32_t> find_host_pid() {
  auto snapshot = os::process_snapshot();
  if (!snapshot) return std::nullopt;
  std::map<uint32_t, const os::ProcessEntry*> by_pid;
  // The map points into the snapshot, which therefore has to stay alive and unchanged for the
  // whole walk.
  for (const os::ProcessEntry& entry : *snapshot) by_pid[entry.pid] = &entry;

  uint32_t current = os::current_process_id();
  std::optional<uint32_t> first_parent;
  std::set<uint32_t> visited;
  for (int generation = 0; generation < kHostSearchDepth; ++generation) {
    // A parent id can be stale once the system has reused it, so the links may form a loop;
    // meeting a process twice ends the walk.
    if (!visited.insert(current).second) break;
    auto it = by_pid.find(current);
    if (it == by_pid.end()) break;
    uint32_t parent = it->second->parent_pid;
    if (parent == 0) break;
    // Remembered before the name is looked up, so the fallback works even when the parent is no
    // longer in the snapshot. With process 300 under shell 200 under claude.exe 100, this holds
    // 200, and the second pass returns 100.
    if (!first_parent) first_parent = parent;
    if (auto found = by_pid.find(parent); found != by_pid.end()) {
      std::string name = found->second->exe_name;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name.starts_with(kHostNamePrefix)) return parent;
    }
    current = parent;
  }
  return first_parent;
}

bool process_alive(uint32_t pid) {
  return os::process_alive(pid);
}

}  // namespace tarn
