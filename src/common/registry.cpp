/*
 * Keeps one database row per listener id, so that a sender can find the address and process behind
 * an id. Every operation goes through open_registry, which also ensures the table, and then
 * prepares and runs a single statement. The two lookups share a template that turns each failure
 * into an empty answer, while the other operations pass the error on.
 */
#include "common/registry.h"

#include <limits>

#include "common/local_clock.h"
#include "common/warren.h"
#include "platform/process.h"

namespace tarn {
namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
// The id is the primary key, so a listener that starts again under the same id takes over its old
// row instead of failing on a duplicate.
constexpr char kRegister[] =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr char kLookupAddress[] = "SELECT address FROM agents WHERE id = ?1";
constexpr char kLookupPid[] = "SELECT pid FROM agents WHERE id = ?1";
constexpr char kDeregister[] = "DELETE FROM agents WHERE id = ?1";
constexpr char kListAll[] = "SELECT id, address, pid, started FROM agents ORDER BY id ASC";

// Runs a one-parameter query and returns its first row's first column through read.
template <class Read>
auto lookup(const std::string& wisp_id, const Path& dir, const char* sql, Read read)
    -> decltype(read(std::declval<Statement&>())) {
  // A database that cannot be opened, a failed statement and an absent row all give nullopt, so
  // callers cannot tell "not registered" from "not readable".
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto statement = db->prepare(sql);
  if (!statement) return std::nullopt;
  auto row = statement->bind(1, wisp_id).step();
  // The first test catches an error from the engine, the second a query that ended without a row.
  if (!row || !*row) return std::nullopt;
  return read(*statement);
}

}  // namespace

Result<Database> open_registry(const Path& dir) {
  auto db = Database::open_wal(dir / kRegistryFile);
  if (!db) return db.error();
  if (Status schema = db->exec(kCreateTable); !schema) return schema.error();
  return db;
}

Status register_agent(const std::string& wisp_id, const os::SocketAddress& address,
                      const Path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto statement = db->prepare(kRegister);
  if (!statement) return statement.error();
  // The pid is that of the calling process, so a listener has to register itself; deliver_message
  // later uses this pid to judge whether the row is stale.
  return statement->bind(1, wisp_id)
      .bind(2, address.text())
      .bind(3, static_cast<int64_t>(os::current_process_id()))
      .bind(4, started_stamp())
      .run();
}

std::optional<std::string> lookup_address(const std::string& wisp_id, const Path& dir) {
  return lookup(wisp_id, dir, kLookupAddress, [](Statement& row) -> std::optional<std::string> {
    auto address = row.column_text(0);
    if (!address) return std::nullopt;
    return *address;
  });
}

std::optional<uint32_t> lookup_pid(const std::string& wisp_id, const Path& dir) {
  return lookup(wisp_id, dir, kLookupPid, [](Statement& row) -> std::optional<uint32_t> {
    auto pid = row.column_int64(0);
    // Checked before narrowing, since 4294967296 would otherwise turn into 0 and name a different
    // process.
    if (!pid || *pid < 0 || *pid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*pid);
  });
}

Status deregister_agent(const std::string& wisp_id, const Path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto statement = db->prepare(kDeregister);
  if (!statement) return statement.error();
  return statement->bind(1, wisp_id).run();
}

Result<std::vector<AgentRow>> list_agents(const Path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto statement = db->prepare(kListAll);
  if (!statement) return statement.error();
  std::vector<AgentRow> rows;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return has_row.error();
    if (!*has_row) return rows;
    auto id = statement->column_text(0);
    auto address = statement->column_text(1);
    auto pid = statement->column_int64(2);
    auto started = statement->column_text(3);
    // One unreadable column fails the whole listing; rows gathered so far are dropped.
    if (!id || !address || !pid || !started) return make_error("malformed registry row");
    rows.push_back({*id, *address, *pid, *started});
  }
}

}  // namespace tarn
