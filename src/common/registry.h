// The per-home registry of reachable listeners: <dir>/.registry, table agents (id, address, pid,
// started). Each operation opens and closes its own connection; the engine's WAL journal and busy
// time-out coordinate processes. Lookups answer nothing on any failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace tarn {

using Path = std::filesystem::path;

// Opens <dir>/.registry (the directory is not created) and ensures the table.
Result<Database> open_registry(const Path& dir);
// Records (or replaces) the row of wisp_id with this process's id and a fresh start stamp.
Status register_agent(const std::string& wisp_id, const os::SocketAddress& address,
                      const Path& dir);
std::optional<std::string> lookup_address(const std::string& wisp_id, const Path& dir);
std::optional<uint32_t> lookup_pid(const std::string& wisp_id, const Path& dir);
// Deleting an id without a row succeeds.
Status deregister_agent(const std::string& wisp_id, const Path& dir);

struct AgentRow {
  std::string id;
  std::string address;
  int64_t pid = 0;
  std::string started;
};

// Every row, ordered by id.
Result<std::vector<AgentRow>> list_agents(const Path& dir);

}  // namespace tarn
