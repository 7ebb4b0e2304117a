/*
 * Opens a SQLite connection in WAL mode and runs SQL through it, turning the engine's result codes
 * into Status and Result values. A Database owns the connection, and prepare hands out Statements;
 * a Statement owns its compiled SQL but only borrows the connection pointer, to read error text.
 * Bind calls chain and keep their first failure, which step returns before it touches the engine.
 * To use a Statement again, call reset, then bind, then step or run.
 */
#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"

namespace tarn {
namespace {

constexpr std::chrono::milliseconds kWalRetryInterval{2};

// sqlite3_open_v2 leaves a null handle when it cannot allocate the connection, hence the fixed
// text for that case.
Error engine_error(sqlite3* db, const std::string& context) {
  return make_error(db ? sqlite3_errmsg(db) : "out of memory", context);
}

}  // namespace

Result<Database> Database::open_wal(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int code = sqlite3_open_v2(os::path_text(file).c_str(), &handle, flags, nullptr);
  // Ownership is taken before the code is checked: a failed open usually still yields a handle,
  // which carries the error text and has to be closed.
  Database db(handle);
  if (code != SQLITE_OK) return db.last_error(os::path_text(file));
  // The time-out goes first: switching a new file to WAL takes a lock too, and without a busy
  // handler two processes opening the same new database at once would fail at once.
  if (sqlite3_busy_timeout(handle, kBusyTimeoutMs) != SQLITE_OK) {
    return db.last_error("busy_timeout");
  }
  if (Status wal = db.switch_to_wal(); !wal) return wal.error();
  return db;
}

Status Database::switch_to_wal() {
  // Several connections switching one new file to WAL at once can get SQLITE_BUSY at once, without
  // the busy handler being consulted; retry within the same time-out instead of failing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Status wal = exec("PRAGMA journal_mode=WAL");
    // The low byte is the primary result code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF gives
    // 5, SQLITE_BUSY.
    int code = sqlite3_errcode(handle_) & 0xFF;
    if (wal || (code != SQLITE_BUSY && code != SQLITE_LOCKED)) return wal;
    if (std::chrono::steady_clock::now() >= deadline) return wal;
    std::this_thread::sleep_for(kWalRetryInterval);
  }
}

Database::Database(Database&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  // A moved-from Database holds null, for which this is a no-op. The v2 form postpones the real
  // close until the last statement is finalized, so a Statement may outlive its Database.
  sqlite3_close_v2(handle_);
}

Error Database::last_error(const std::string& context) const {
  return engine_error(handle_, context);
}

Status Database::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // sqlite3_exec allocates the message, so it is released with sqlite3_free, and only after the
  // error has been built from it.
  Error error = make_error(message ? message : sqlite3_errmsg(handle_));
  sqlite3_free(message);
  return error;
}

Result<Statement> Database::prepare(const std::string& sql) {
  sqlite3_stmt* handle = nullptr;
  // Only the first statement in the text is compiled; the null tail argument discards where it
  // ended.
  if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &handle, nullptr) != SQLITE_OK) {
    return last_error("");
  }
  return Statement(handle_, handle);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), handle_(other.handle_), bind_status_(other.bind_status_) {
  other.handle_ = nullptr;
}

Statement::~Statement() {
  sqlite3_finalize(handle_);
}

Statement& Statement::bind(int index, int64_t value) {
  if (bind_status_ && sqlite3_bind_int64(handle_, index, value) != SQLITE_OK) {
    bind_status_ = engine_error(db_, "bind");
  }
  return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the caller may pass a temporary string.
  // The explicit length keeps embedded zero bytes.
  if (bind_status_ &&
      sqlite3_bind_text(handle_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    bind_status_ = engine_error(db_, "bind");
  }
  return *this;
}

Result<bool> Statement::step() {
  if (!bind_status_) return bind_status_.error();
  int code = sqlite3_step(handle_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return engine_error(db_, "");
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    // Rows are stepped over and dropped until the engine reports done.
    if (!*row) return {};
  }
}

Statement& Statement::reset() {
  // The return value only repeats the error of the previous step, so it is ignored. Bound values
  // survive a reset until they are bound again.
  sqlite3_reset(handle_);
  bind_status_ = Status();
  return *this;
}

Result<int64_t> Statement::column_int64(int index) const {
  // The stored type is checked first because the engine would otherwise convert silently, reading
  // NULL or the text "abc" as 0.
  if (sqlite3_column_type(handle_, index) != SQLITE_INTEGER) {
    return make_error("Invalid column type at index " + std::to_string(index) +
                      ", expected integer");
  }
  return static_cast<int64_t>(sqlite3_column_int64(handle_, index));
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(handle_, index) != SQLITE_TEXT) {
    return make_error("Invalid column type at index " + std::to_string(index) + ", expected text");
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, index));
  // The byte count is asked for after the text pointer, the order SQLite recommends, so that it
  // describes the UTF-8 form just fetched.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(handle_, index)));
}

}  // namespace tarn
