// Processes: the process table, liveness, and starting children.
// Thread safety: every function may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"

namespace tarn::os {

// "" on POSIX, ".exe" on Windows: the suffix of an executable file's name.
const char* executable_suffix();

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;  // 0 when the system reports none
  std::string exe_name;     // executable file name (no directory), UTF-8
};

// A snapshot of every process on the machine, or nullopt when it cannot be taken.
std::optional<std::vector<ProcessEntry>> process_snapshot();

// Whether the process exists and may be queried by this user. A process that exists but may not
// be queried counts as not alive.
bool process_alive(uint32_t pid);

// Starts exe with args (not including argv[0]) and exactly env as its whole environment,
// inheriting this process's three standard streams and nothing else, then waits for it to end.
// Returns its exit status (128+N for a POSIX child ended by signal N). The error's message is the
// text to report when the child could not be started.
Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::vector<EnvPair>& env);

// A started child process that the caller waits for, interrupts or kills. Destroying a Child that
// has not been waited for kills it and reaps it. Move-only; one thread at a time.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  uint32_t pid() const { return pid_; }
  // The exit status (128+N after signal N on POSIX) once the child has ended within timeout;
  // nullopt while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // A console interrupt (SIGINT on POSIX).
  Status interrupt();
  // A termination request the child may handle (SIGTERM on POSIX).
  Status terminate();
  void kill();

  // Backend use only.
  static Child from_native(uint32_t pid, intptr_t handle) { return Child(pid, handle); }

 private:
  Child(uint32_t pid, intptr_t handle) : pid_(pid), handle_(handle) {}
  void release();
  uint32_t pid_ = 0;
  intptr_t handle_ = -1;
  std::optional<int> status_;
};

struct ChildOptions {
  // Standard streams from or to files; the null device when unset (standard error is inherited
  // when inherit_stderr is set).
  std::optional<std::filesystem::path> stdin_file;
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  bool inherit_stderr = false;
  // The child's whole environment; this process's environment when unset.
  std::optional<std::vector<EnvPair>> environment;
  std::optional<std::filesystem::path> working_directory;
};

// Starts exe with args (not including argv[0]) without waiting for it.
Result<Child> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const ChildOptions& options);

struct CapturedRun {
  int exit_code = 0;
  std::string standard_output;
};

// Runs program (looked up on the search path) with args, no standard input, standard error to the
// null device and no console window; collects its standard output and waits for it.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarn::os
