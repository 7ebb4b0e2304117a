/*
 * Stores messages for a listener in its own SQLite file until they are drained. enqueue inserts a
 * row and then sets the marker. The drains share drain_rows, which purges expired rows, selects
 * the waiting ones in id order and flags them delivered, and differ in the select they pass and
 * the shape they return. Delivered rows are flagged rather than deleted, so each select has to
 * filter on that flag. peek_pending and count_deliverable read without flagging anything.
 */
#include "common/spool.h"

#include "common/local_clock.h"
#include "common/protocol.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "wisp/new_alarm.h"

namespace tarn {
namespace {

// AUTOINCREMENT never hands out an id again, even after a purge, so ordering by id is ordering by
// insertion.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr char kAddDelivered[] =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr char kAddDeferred[] =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// A ttl of 0 means the row never expires. A row created at 100 with a ttl of 60 is kept through
// 160 and deleted from 161 on, whether delivered or not.
constexpr char kPurge[] =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr char kInsert[] =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr char kSelectDeliverable[] =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr char kSelectAll[] =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr char kSelectWithTimes[] =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr char kMarkDelivered[] = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// The time test is the exact opposite of the one in the purge, so expired rows are left out of the
// count without being deleted.
constexpr char kCount[] =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";

// Reads every row of a select whose first columns are id, from_id, body[, created_at].
Result<std::vector<PendingMessage>> select_rows(Database& db, const char* sql, bool with_times) {
  auto statement = db.prepare(sql);
  if (!statement) return statement.error();
  std::vector<PendingMessage> rows;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return has_row.error();
    if (!*has_row) return rows;
    auto id = statement->column_int64(0);
    auto from = statement->column_text(1);
    auto body = statement->column_text(2);
    if (!id) return id.error();
    if (!from) return from.error();
    if (!body) return body.error();
    // created_at stays 0 unless with_times is set, because the shorter selects have no fourth
    // column to read.
    PendingMessage row{*id, std::move(*from), std::move(*body), 0};
    if (with_times) {
      auto created = statement->column_int64(3);
      if (!created) return created.error();
      row.created_at = *created;
    }
    rows.push_back(std::move(row));
  }
}

// Purge, select and mark in one transaction, so that a failure leaves every row waiting.
Result<std::vector<PendingMessage>> drain_rows(const std::string& wisp_id, const Path& base,
                                               const char* sql, bool with_times) {
  auto db = open_spool(wisp_id, base);
  if (!db) return db.error();
  std::vector<PendingMessage> rows;
  // An error returned from this function makes the transaction fail, and the rows already copied
  // out are then discarded with it. Callers therefore never receive messages that are still
  // waiting in the spool.
  Status drained = db->transaction([&]() -> Status {
    // Purging first keeps expired messages out of the select that follows.
    if (Status purged = purge_expired(*db); !purged) return purged;
    auto selected = select_rows(*db, sql, with_times);
    if (!selected) return selected.error();
    rows = std::move(*selected);
    auto mark = db->prepare(kMarkDelivered);
    if (!mark) return mark.error();
    // Marks exactly the ids that were selected, reusing one prepared statement; reset makes it
    // ready for the next id.
    for (const PendingMessage& row : rows) {
      if (Status marked = mark->reset().bind(1, row.id).run(); !marked) return marked;
    }
    return {};
  });
  if (!drained) return drained.error();
  return rows;
}

Result<std::vector<std::string>> drain_texts(const std::string& wisp_id, const Path& base,
                                             const char* sql) {
  auto rows = drain_rows(wisp_id, base, sql, false);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  for (const PendingMessage& row : *rows) texts.push_back(drained_text(row.from_id, row.body));
  return texts;
}

}  // namespace

Path spool_path(const std::string& wisp_id, const Path& base) {
  return base / os::utf8_path(wisp_id) / kSpoolFile;
}

Result<Database> open_spool(const std::string& wisp_id, const Path& base) {
  Path file = spool_path(wisp_id, base);
  // The directory has to exist before the open, since SQLite creates a missing file but not its
  // parent.
  if (!os::path_exists(file.parent_path())) {
    if (Status created = os::create_directories(file.parent_path()); !created) {
      return created.error();
    }
  }
  auto db = Database::open_wal(file);
  if (!db) return db.error();
  if (Status schema = db->exec(kCreateTable); !schema) return schema.error();
  // Files made by an older schema lack these columns; on current files both fail harmlessly.
  db->exec(kAddDelivered);
  db->exec(kAddDeferred);
  return db;
}

// Compares against the current second, so a clock set back only delays expiry. A clock before 1970
// is fatal through now_secs.
Status purge_expired(Database& db) {
  auto statement = db.prepare(kPurge);
  if (!statement) return statement.error();
  return statement->bind(1, now_secs()).run();
}

Status enqueue(const std::string& wisp_id, const std::string& from_id, const std::string& body,
               const Path& base) {
  auto db = open_spool(wisp_id, base);
  if (!db) return db.error();
  auto statement = db->prepare(kInsert);
  if (!statement) return statement.error();
  // The fourth value is the ttl: messages stored here carry 0, so the purge never removes them.
  Status inserted = statement->bind(1, from_id).bind(2, body).bind(3, now_secs()).bind(4, 0).run();
  if (!inserted) return inserted;
  // Written only after the insert succeeded, so a failed enqueue leaves no new marker behind.
  mark_has_messages(wisp_id);
  return {};
}

Result<std::vector<std::string>> drain_deliverable(const std::string& wisp_id, const Path& base) {
  return drain_texts(wisp_id, base, kSelectDeliverable);
}

Result<std::vector<std::string>> drain_all(const std::string& wisp_id, const Path& base) {
  return drain_texts(wisp_id, base, kSelectAll);
}

Result<std::vector<TimedMessage>> drain_with_times(const std::string& wisp_id, const Path& base) {
  auto rows = drain_rows(wisp_id, base, kSelectWithTimes, true);
  if (!rows) return rows.error();
  std::vector<TimedMessage> messages;
  // The strings are moved out of rows that are not used again; the id is dropped, as the rows are
  // already marked.
  for (PendingMessage& row : *rows) {
    messages.push_back({std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return messages;
}

// Lists deferred messages along with the others, so it can return more rows than count_deliverable
// counts.
Result<std::vector<PendingMessage>> peek_pending(const std::string& wisp_id, const Path& base) {
  auto db = open_spool(wisp_id, base);
  if (!db) return db.error();
  if (Status purged = purge_expired(*db); !purged) return purged.error();
  return select_rows(*db, kSelectWithTimes, true);
}

Result<int64_t> count_deliverable(const std::string& wisp_id, const Path& base) {
  auto db = open_spool(wisp_id, base);
  if (!db) return db.error();
  auto statement = db->prepare(kCount);
  if (!statement) return statement.error();
  statement->bind(1, now_secs());
  auto row = statement->step();
  if (!row) return row.error();
  if (!*row) return make_error("count returned no row");
  return statement->column_int64(0);
}

// Unlike compose_envelope it adds no newline after the body: sender "a" and body "hi" give
// "__REPLY_TO__:a", a newline and "hi".
std::string drained_text(const std::string& from_id, const std::string& body) {
  if (from_id.empty()) return body;
  return kReplyToMarker + from_id + "\n" + body;
}

}  // namespace tarn
