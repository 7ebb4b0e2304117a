// The per-listener message spool: <base>/<wisp_id>/spool.db, a first-in-first-out SQLite queue.
// Every operation opens its own connection (WAL journal, 5000 ms busy time-out) and closes it
// before returning, so any number of threads and processes may use one spool at once. Errors
// carry the engine's message. A drain selects and marks its rows in one transaction: on any
// failure every row stays waiting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "platform/error.h"

namespace tarn {

using Path = std::filesystem::path;

struct TimedMessage {
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

struct PendingMessage {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// <base>/<wisp_id>/spool.db.
Path spool_path(const std::string& wisp_id, const Path& base);
// Creates <base>/<wisp_id> when missing and ensures the schema.
Result<Database> open_spool(const std::string& wisp_id, const Path& base);
Status purge_expired(Database& db);

// Inserts one waiting message; on success writes the perch's ".has-messages" marker.
Status enqueue(const std::string& wisp_id, const std::string& from_id, const std::string& body,
               const Path& base);

// Waiting, non-deferred messages as texts (reply-to envelope when the sender is not empty),
// marked delivered.
Result<std::vector<std::string>> drain_deliverable(const std::string& wisp_id, const Path& base);
// Every waiting message, deferred ones included, as texts; marked delivered.
Result<std::vector<std::string>> drain_all(const std::string& wisp_id, const Path& base);
// Every waiting message with sender and creation time, no envelope; marked delivered.
Result<std::vector<TimedMessage>> drain_with_times(const std::string& wisp_id, const Path& base);
// Waiting messages, changing nothing but the purge.
Result<std::vector<PendingMessage>> peek_pending(const std::string& wisp_id, const Path& base);
Result<int64_t> count_deliverable(const std::string& wisp_id, const Path& base);

// "__REPLY_TO__:<from>\n<body>", or the body alone when from is empty.
std::string drained_text(const std::string& from_id, const std::string& body);

}  // namespace tarn
