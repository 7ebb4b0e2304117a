/*
 * Keeps the alarms of each wisp id in a JSON file and turns those that are due into spool
 * messages. add_alarm appends to the file, startup_scan loads it and fires what is already due,
 * and drain_due_into_cache later does the same from the caller's list in memory. Both fire first
 * and rewrite the file afterwards, so a process that ends in between leaves the alarm in the file
 * to fire again. add_alarm and the rewrite take a lock file beside the target, while load_pulses
 * reads without it. The markers at the end are empty files in the perch directory.
 */
#include "wisp/new_alarm.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/fatal.h"
#include "common/spool.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "wisp/output.h"

namespace tarn {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kPrettyIndent = 2;
constexpr char kTempSuffix[] = ".tmp";
constexpr char kLockSuffix[] = ".lock";
constexpr char kFallbackTempName[] = "new_alarm.json.tmp";
constexpr char kEmptyList[] = "[]";

// Keeps the lock and temporary files in the target's own directory, so that the final rename stays
// on one volume: alice.json gives alice.json.lock and alice.json.tmp. A path without a usable file
// name gets a fixed name instead.
Path sibling_with_suffix(const Path& path, const char* suffix) {
  Path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::string name = os::path_text(path.filename());
  if (name.empty() || name == "." || name == "..") return directory / kFallbackTempName;
  return directory / os::utf8_path(name + suffix);
}

// The writers' lock; writing goes ahead unlocked when the lock file cannot be opened, since the
// write itself would then most likely fail as well.
std::optional<os::FileLock> lock_pulse_file(const Path& path) {
  auto lock = os::FileLock::acquire(sibling_with_suffix(path, kLockSuffix));
  if (!lock) return std::nullopt;
  return std::move(lock.value());
}

void replace_file(const Path& path, const std::string& text) {
  // The new text is completed under another name and then renamed over the target, so a reader
  // does not meet a half-written list. If the write fails, the old file stays as it was.
  Path temporary = sibling_with_suffix(path, kTempSuffix);
  if (!os::write_file(temporary, text)) return;
  if (!os::rename_replace(temporary, path)) return;
  os::flush_to_disk(path);
}

// Yields nullopt for an element of the wrong shape, so valid_entries can skip it and keep the
// rest. Other keys, such as the purpose that add_alarm writes, are not carried over.
std::optional<PulseEntry> entry_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto epoch = element.find("epoch");
  auto message = element.find("message");
  if (epoch == element.end() || message == element.end()) return std::nullopt;
  if (!epoch->is_number_integer() || !message->is_string()) return std::nullopt;
  // The JSON library stores non-negative numbers as unsigned, and one above the int64_t maximum,
  // such as 9223372036854775808, would turn negative in the conversion below.
  if (epoch->is_number_unsigned() &&
      epoch->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return PulseEntry{epoch->get<int64_t>(), message->get<std::string>()};
}

std::string pulses_text(const std::vector<PulseEntry>& entries) {
  if (entries.empty()) return kEmptyList;
  Json list = Json::array();
  for (const PulseEntry& entry : entries) {
    list.push_back(Json{{"epoch", entry.epoch}, {"message", entry.message}});
  }
  try {
    return list.dump(kPrettyIndent);
  } catch (const Json::exception&) {
    return kEmptyList;
  }
}

std::vector<PulseEntry> valid_entries(const Json& list) {
  std::vector<PulseEntry> entries;
  for (const Json& element : list) {
    if (auto entry = entry_from_json(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// Removes one matching entry from remaining per fired entry.
void remove_fired(std::vector<PulseEntry>& remaining, const std::vector<PulseEntry>& fired) {
  for (const PulseEntry& done : fired) {
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if (*it == done) {
        // Erasing invalidates the iterator, so the inner loop has to stop here. It also keeps
        // duplicates apart: with A, A, B remaining and one A fired, A and B are left.
        remaining.erase(it);
        break;
      }
    }
  }
}

struct FireOutcome {
  std::vector<PulseEntry> pending;
  std::vector<PulseEntry> fired;
};

FireOutcome fire_due_entries(const std::vector<PulseEntry>& entries, const std::string& wisp_id) {
  // Read once, so the whole list is judged against the same moment. With now at 100, an entry for
  // 100 fires and one for 101 stays pending; both lists keep the original order.
  int64_t now = now_secs();
  FireOutcome outcome;
  outcome.pending.reserve(entries.size());
  for (const PulseEntry& entry : entries) {
    if (entry.epoch > now) {
      outcome.pending.push_back(entry);
    } else {
      fire_pulse(entry, wisp_id);
      outcome.fired.push_back(entry);
    }
  }
  return outcome;
}

// Rewrites the file without the fired entries, under the writers' lock. Starts from the current
// content so that alarms added since the caller's load survive; when the content cannot be read
// or parsed, falls back to the caller's pending list.
PulseRewrite rewrite_without_fired(const Path& path, const FireOutcome& outcome,
                                   std::vector<PulseEntry>* remaining) {
  auto lock = lock_pulse_file(path);
  PulseRewrite rewrite{outcome.fired.size(), true, std::nullopt};
  if (!os::path_exists(path)) {
    // A deleted file cancels the alarms still held in memory, and the file is not created again.
    remaining->clear();
    return rewrite;
  }
  *remaining = outcome.pending;
  if (auto text = os::read_file(path)) {
    Json list = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (list.is_array()) {
      *remaining = valid_entries(list);
      remove_fired(*remaining, outcome.fired);
    }
  }
  save_pulses(path, *remaining);
  // Read after the write and with the lock still held, so the caller gets the time of this rewrite
  // and need not take it for someone else's change.
  rewrite.modified = os::modified_time(path);
  return rewrite;
}

std::string quoted_for_trace(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are and do not count as control
  // characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u{%x}", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string cache_for_trace(const std::vector<PulseEntry>& cache) {
  std::string out = "[";
  for (size_t i = 0; i < cache.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::to_string(cache[i].epoch) + ", " + quoted_for_trace(cache[i].message) + ")";
  }
  return out + "]";
}

void write_marker(const std::string& wisp_id, const char* name) {
  os::write_file(perch_dir(wisp_id) / name, "");
}

}  // namespace

Path pulse_file_path(const std::string& wisp_id) {
  // The id becomes a file name as it stands, so it must already have passed wisp_id_problem.
  return pulses_dir() / os::utf8_path(wisp_id + ".json");
}

void add_alarm(const std::string& wisp_id, int64_t epoch, const std::string& message) {
  Path target = pulse_file_path(wisp_id);
  // Held across both the read and the replacement. Without it, two writers could start from the
  // same list and the later one would drop the other's alarm.
  auto lock = lock_pulse_file(target);
  Json list = Json::array();
  if (os::path_exists(target)) {
    auto text = os::read_file(target);
    if (!text) return;  // an unreadable file is not replaced: its alarms would be lost
    Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Existing elements are carried over whole, including keys and shapes that load_pulses would
    // skip. A missing file starts from an empty list.
    if (parsed.is_array()) list = std::move(parsed);
  }
  list.push_back(Json{{"epoch", epoch}, {"message", message}, {"purpose", message}});
  std::string text;
  try {
    text = list.dump(kPrettyIndent);
  } catch (const Json::exception&) {
    return;
  }
  replace_file(target, text);
}

PulseSnapshot load_pulses(const Path& path) {
  PulseSnapshot snapshot;
  if (!os::path_exists(path)) return snapshot;
  // Taken before the content. The other way round, a write between the two reads could pair old
  // entries with the new time and hide the change.
  snapshot.modified = os::modified_time(path);
  auto text = os::read_file(path);
  if (!text) return snapshot;
  Json list = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (list.is_array()) snapshot.entries = valid_entries(list);
  return snapshot;
}

// Takes no lock itself; a caller that merges with the file's content must hold it, as
// rewrite_without_fired does.
void save_pulses(const Path& path, const std::vector<PulseEntry>& entries) {
  replace_file(path, pulses_text(entries));
}

void fire_pulse(const PulseEntry& entry, const std::string& wisp_id) {
  std::string fired = local_datetime_text(now_secs());
  std::string target = local_datetime_text(entry.epoch);
  trace("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target +
        " message=" + entry.message + "\n");
  // Carries both the due time and the actual time, so a late alarm, for instance one found by
  // startup_scan, can be recognised as late.
  std::string body = "TIMED PULSE (target=" + target + "; fired=" + fired + "): " + entry.message;
  Path warren = warren_dir();
  try {
    Status spooled = enqueue(wisp_id, wisp_id, body, warren);
    if (!spooled) {
      write_stderr("[FIRE-ERROR] spool write failed for " + wisp_id + ": " +
                   spooled.error().text() + "\n");
      return;
    }
  } catch (...) {
    // Whatever ends the insertion abnormally, fatal errors included, must not end the loop.
    write_stderr("[FIRE-PANIC] " + wisp_id + ": Any { .. }\n");
    return;
  }
  trace("[FIRE] spooled to " + wisp_id + "\n");
}

// Only fires and sorts; the alarm file is not touched, so removing the fired entries is left to
// the caller.
std::pair<std::vector<PulseEntry>, size_t> fire_due(const std::vector<PulseEntry>& entries,
                                                    const std::string& wisp_id) {
  FireOutcome outcome = fire_due_entries(entries, wisp_id);
  return {std::move(outcome.pending), outcome.fired.size()};
}

PulseRewrite drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& wisp_id,
                                  const Path& pulse_path) {
  trace("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries\n");
  if (cache.empty()) {
    trace("[DRAIN-DEBUG] cache empty, returning early\n");
    return {};
  }
  // Checked first so that the text for the whole cache is built only when it will be written.
  if (tracing_enabled()) {
    trace("[DRAIN-DEBUG] now_secs()=" + std::to_string(now_secs()) +
          ", entries: " + cache_for_trace(cache) + "\n");
  }
  FireOutcome outcome = fire_due_entries(cache, wisp_id);
  trace("[DRAIN-DEBUG] fired=" + std::to_string(outcome.fired.size()) +
        ", remaining=" + std::to_string(outcome.pending.size()) + "\n");
  // With nothing fired, both the cache and the file stay as they are. Otherwise the cache is
  // refilled from the file, which also brings in alarms added by other processes.
  if (outcome.fired.empty()) return {};
  return rewrite_without_fired(pulse_path, outcome, &cache);
}

std::pair<std::vector<PulseEntry>, std::optional<int64_t>> startup_scan(
    const std::string& wisp_id) {
  Path path = pulse_file_path(wisp_id);
  PulseSnapshot snapshot = load_pulses(path);
  FireOutcome outcome = fire_due_entries(snapshot.entries, wisp_id);
  std::vector<PulseEntry> cache = outcome.pending;
  if (outcome.fired.empty()) {
    // The time read before the content: a change made since the load shows as a difference.
    return {std::move(cache), snapshot.modified};
  }
  PulseRewrite rewrite = rewrite_without_fired(path, outcome, &cache);
  return {std::move(cache), rewrite.modified};
}

std::optional<int64_t> next_due_epoch(const std::vector<PulseEntry>& entries) {
  int64_t now = now_secs();
  std::optional<int64_t> next;
  for (const PulseEntry& entry : entries) {
    // Entries already due are passed over, so the result lies in the future: with now at 100, the
    // epochs 90, 130 and 110 give 110. It is nullopt when nothing lies ahead.
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

Path idle_ready_path(const std::string& wisp_id) {
  return perch_dir(wisp_id) / kIdleReadyMarker;
}

bool is_idle_ready(const std::string& wisp_id) {
  // Only the marker's existence counts; its content is empty and is not read.
  return os::path_exists(idle_ready_path(wisp_id));
}

void mark_idle_ready(const std::string& wisp_id) {
  write_marker(wisp_id, kIdleReadyMarker);
}

void clear_idle_ready(const std::string& wisp_id) {
  os::remove_file(idle_ready_path(wisp_id));
}

void mark_has_messages(const std::string& wisp_id) {
  write_marker(wisp_id, kHasMessagesMarker);
}

}  // namespace tarn
