// Alarms ("pulses"): the per-listener pulse file, the loop's in-memory pulse cache, firing due
// alarms into the listener's own spool, and the perch's delivery markers.
//
// Writers of one pulse file (add_alarm in any process, the loop's rewrite after firing) are
// serialised by an exclusive lock on the sibling "<id>.json.lock"; the rewrite after firing starts
// from the file's current content, so an alarm added since the loop last loaded the file is kept.
// Readers need no lock: the file is always replaced whole by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/local_clock.h"

namespace tarn {

using Path = std::filesystem::path;

struct PulseEntry {
  int64_t epoch = 0;  // due time in whole seconds since 1970
  std::string message;

  friend bool operator==(const PulseEntry&, const PulseEntry&) = default;
};

struct PulseSnapshot {
  std::vector<PulseEntry> entries;  // valid elements in file order
  std::optional<int64_t> modified;  // modification time at load (ns since 1970)
};

// <pulses_dir>/<wisp_id>.json; creates the home and pulses directory when missing.
Path pulse_file_path(const std::string& wisp_id);

// Appends {"epoch","message","purpose"} to the pulse file by atomic replacement. A file that holds
// invalid JSON or a non-array is replaced; one that cannot be read for another reason than its
// absence is left as it was. Silent on every failure.
void add_alarm(const std::string& wisp_id, int64_t epoch, const std::string& message);

// Never fails: an absent, unreadable, malformed or non-array file gives no entries.
PulseSnapshot load_pulses(const Path& path);

// Replaces the file with exactly these entries ("[]" when empty) via "<name>.tmp" and a rename,
// then flushes it. Silent on failure. Callers that may race with other writers hold the lock.
void save_pulses(const Path& path, const std::vector<PulseEntry>& entries);

// Fires one entry: spools "TIMED PULSE (target=..; fired=..): message" with the wisp id as
// sender. Reports spool failures on standard error; never throws.
void fire_pulse(const PulseEntry& entry, const std::string& wisp_id);

// Fires every due entry (epoch <= now_secs) in list order; returns (pending entries, fired count).
std::pair<std::vector<PulseEntry>, size_t> fire_due(const std::vector<PulseEntry>& entries,
                                                    const std::string& wisp_id);

// What firing did to the pulse file.
struct PulseRewrite {
  size_t fired = 0;
  bool rewritten = false;           // the file was replaced (or found deleted)
  std::optional<int64_t> modified;  // its modification time right after, read under the lock
};

// Fires the due entries of cache. When any fired, the pulse file is rewritten without them
// (starting from its current content) and cache becomes the file's remaining entries, which
// include alarms added since the cache was loaded. A file deleted meanwhile stays deleted and
// leaves the cache empty. An empty cache returns at once without reading the clock.
PulseRewrite drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& wisp_id,
                                  const Path& pulse_path);

// The loop's start-up scan: loads the file, fires what is due and rewrites it as above. Returns
// the pending entries and the modification time to remember.
std::pair<std::vector<PulseEntry>, std::optional<int64_t>> startup_scan(const std::string& wisp_id);

// The smallest epoch strictly after now_secs, or nullopt.
std::optional<int64_t> next_due_epoch(const std::vector<PulseEntry>& entries);

// Perch markers. Each recomputes the perch path; write and remove failures are ignored.
Path idle_ready_path(const std::string& wisp_id);
bool is_idle_ready(const std::string& wisp_id);
void mark_idle_ready(const std::string& wisp_id);
void clear_idle_ready(const std::string& wisp_id);
void mark_has_messages(const std::string& wisp_id);

}  // namespace tarn
