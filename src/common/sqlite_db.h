// A thin owner of one SQLite connection and its prepared statements. Errors carry the engine's
// message. A Database and its Statements are used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarn {

// The engine waits this long for another connection's lock before a statement fails.
inline constexpr int kBusyTimeoutMs = 5000;

class Statement;

class Database {
 public:
  // Opens (creating if needed) the file, sets journal_mode WAL and the busy time-out.
  static Result<Database> open_wal(const std::filesystem::path& file);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements.
  Status exec(const std::string& sql);
  Result<Statement> prepare(const std::string& sql);

  // BEGIN IMMEDIATE ... COMMIT, or ROLLBACK when the body fails.
  template <class Body>
  Status transaction(Body&& body) {
    if (Status begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
    Status outcome = body();
    if (outcome) outcome = exec("COMMIT");
    if (!outcome) exec("ROLLBACK");
    return outcome;
  }

  Error last_error(const std::string& context) const;

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  Status switch_to_wal();
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as ?1 ... ?N in the SQL text.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, const std::string& value);

  // One step: a row (true), done (false), or an error.
  Result<bool> step();
  // Steps to completion, for statements without rows.
  Status run();
  // Rewinds the statement so that it can be bound and run again.
  Statement& reset();

  // Column values of the current row; an error when the value does not convert.
  Result<int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* handle) : db_(db), handle_(handle) {}
  sqlite3* db_;
  sqlite3_stmt* handle_;
  Status bind_status_;
};

}  // namespace tarn
