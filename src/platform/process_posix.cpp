/*
 * Lists processes from /proc and starts, signals and reaps children through posix_spawn and
 * waitpid. Each start builds its argument and environment texts first, then arrays of pointers
 * into them, and hands both to the spawn call with attributes that reset SIGPIPE. A Child keeps
 * the pid as its handle and, once reaped, its exit status. A set status blocks further signals and
 * waits, because the system may give a reaped pid to another process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/fs.h"
#include "platform/posix_error.h"
#include "platform/process.h"

extern char** environ;

namespace tarn::os {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int kSignalStatusBase = 128;
constexpr size_t kReadChunk = 4096;

// Reads "pid (comm) state ppid ..." from /proc/<pid>/stat. comm may itself hold ") ", so the
// name ends at the last ')'.
std::optional<ProcessEntry> read_proc_stat(uint32_t pid) {
  auto text = read_file(Path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  size_t open = text->find('(');
  size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  // For "42 (a) b) S 7", open is 3 and close is 8, so four characters from index 4 give "a) b",
  // and the parent is read as 7.
  entry.exe_name = text->substr(open + 1, close - open - 1);
  // After ") " come the state character and the parent pid.
  const char* rest = text->c_str() + close + 1;
  char state = 0;
  unsigned long parent = 0;
  if (std::sscanf(rest, " %c %lu", &state, &parent) != 2) return std::nullopt;
  entry.parent_pid = static_cast<uint32_t>(parent);
  return entry;
}

// The array points into storage, which must outlive it and stay unmodified until the spawn call
// returns. The closing null pointer marks the end for exec; an empty storage gives an array with
// just that pointer.
std::vector<char*> to_argv(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (std::string& item : storage) argv.push_back(item.data());
  argv.push_back(nullptr);
  return argv;
}

// The texts behind an argv: first (the program), then args.
std::vector<std::string> argv_texts(const std::string& first,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> texts{first};
  texts.insert(texts.end(), args.begin(), args.end());
  return texts;
}

// The texts behind an envp: "name=value" per variable.
std::vector<std::string> envp_texts(const std::vector<EnvPair>& env) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
  return texts;
}

// A wait status as one number: the exit code, or 128+N for a child ended by signal N.
int exit_status_of(int wait_status) {
  // WEXITSTATUS has a meaning only for a child that exited by itself, so the signal case goes
  // first. SIGTERM (15) gives 143.
  if (WIFSIGNALED(wait_status)) return kSignalStatusBase + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

// Blocks until the child ends and reaps it, so the pid must not be used afterwards. A signal
// handler running in this process can interrupt waitpid with EINTR; that is no failure of the
// child, so the wait starts again.
Result<int> wait_for_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return last_posix_error("waitpid");
  }
  return exit_status_of(status);
}

// Spawn attributes that give the child the default disposition of SIGPIPE, which this process
// may ignore.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // An ignored signal stays ignored across exec, so the child would inherit that. The set takes
    // effect only with the POSIX_SPAWN_SETSIGDEF flag set below.
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Owns a list of file actions, which the child carries out in the order they were added, before
// the program starts. Copying is barred because two owners would destroy the same list.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

const char* executable_suffix() {
  return "";
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) return std::nullopt;
  std::vector<ProcessEntry> entries;
  while (struct dirent* item = ::readdir(dir.get())) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(item->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self" or ".", and numbers that are 0 or
    // do not fit the 32-bit pid.
    if (end == item->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    // A process may end between the listing and the read; it is then simply not in the snapshot.
    if (auto entry = read_proc_stat(static_cast<uint32_t>(pid))) entries.push_back(*entry);
  }
  return entries;
}

bool process_alive(uint32_t pid) {
  // kill(0, ...) and negative values address process groups, never one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only runs the existence and permission checks. A process of
  // another user fails with EPERM and so counts as not alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::vector<EnvPair>& env) {
  std::vector<std::string> argv_storage = argv_texts(exe.string(), args);
  std::vector<std::string> env_storage = envp_texts(env);
  std::vector<char*> argv = to_argv(argv_storage);
  std::vector<char*> envp = to_argv(env_storage);

  // The three standard streams are inherited as they are; every other descriptor of this process
  // is close-on-exec.
  pid_t child = 0;
  // The temporary SpawnAttributes lives until the end of this full statement, so its pointer is
  // valid throughout the call. The error comes back as the return value, not in errno.
  int code = ::posix_spawn(&child, exe.c_str(), nullptr, SpawnAttributes().get(), argv.data(),
                           envp.data());
  if (code != 0) return make_error("spawn failed: " + std::string(std::strerror(code)));
  return wait_for_child(child);
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the started program. The duplicate that adddup2 puts
  // on standard output does not carry the flag, so that one stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return last_posix_error("pipe");
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_storage = argv_texts(program, args);
  std::vector<char*> argv = to_argv(argv_storage);
  pid_t child = 0;
  int code = ::posix_spawnp(&child, program.c_str(), actions.get(), SpawnAttributes().get(),
                            argv.data(), environ);
  ::close(pipe_fds[1]);
  if (code != 0) {
    ::close(pipe_fds[0]);
    return posix_error(code, "spawn " + program);
  }

  CapturedRun run;
  char chunk[kReadChunk];
  // Reads to the end before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both. The end shows only when no write end is open, which is why this
  // process has closed its own.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.standard_output.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  auto status = wait_for_child(child);
  if (!status) return status.error();
  run.exit_code = *status;
  return run;
}

// There is no descriptor to close, as the handle is just the pid. A child not yet reaped is killed
// and reaped here so that it does not linger as a zombie.
void Child::release() {
  if (handle_ < 0) return;
  if (!status_) {
    kill();
  }
  handle_ = -1;
}

// Polls before looking at the deadline, so a timeout of zero still checks once. With 12 ms the
// polls fall at about 0, 5, 10 and 15 ms, and the last one ends the wait. An empty or moved-from
// Child gives nullopt at once.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_ || handle_ < 0) return status_;
  constexpr auto kPollInterval = std::chrono::milliseconds(5);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (done == static_cast<pid_t>(handle_)) {
      status_ = exit_status_of(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Status Child::interrupt() {
  if (status_ || handle_ < 0 || ::kill(static_cast<pid_t>(handle_), SIGINT) != 0) {
    return make_error("cannot interrupt", std::to_string(pid_));
  }
  return {};
}

Status Child::terminate() {
  if (status_ || handle_ < 0 || ::kill(static_cast<pid_t>(handle_), SIGTERM) != 0) {
    return make_error("cannot terminate", std::to_string(pid_));
  }
  return {};
}

void Child::kill() {
  if (status_ || handle_ < 0) return;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait has no timeout.
  while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
  }
  // Records 128+9 = 137, which later wait_for calls return.
  status_ = kSignalStatusBase + SIGKILL;
}

Result<Child> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const ChildOptions& options) {
  SpawnActions actions;
  // An unset file means the null device. The mode 0600 matters only when O_CREAT makes a new file,
  // which its owner alone may then read and write.
  auto redirect = [&](int fd, const std::optional<std::filesystem::path>& file, int flags) {
    const char* path = file ? file->c_str() : "/dev/null";
    posix_spawn_file_actions_addopen(actions.get(), fd, path, flags, 0600);
  };
  redirect(STDIN_FILENO, options.stdin_file, O_RDONLY);
  redirect(STDOUT_FILENO, options.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!options.inherit_stderr) {
    redirect(STDERR_FILENO, options.stderr_file, O_WRONLY | O_CREAT | O_TRUNC);
  }
  // Added after the redirections, so relative stream paths resolve against this process's
  // directory and not the child's new one.
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());
  }
  std::vector<std::string> argv_storage = argv_texts(exe.string(), args);
  std::vector<char*> argv = to_argv(argv_storage);
  std::vector<std::string> env_storage =
      options.environment ? envp_texts(*options.environment) : std::vector<std::string>();
  std::vector<char*> envp = to_argv(env_storage);
  pid_t child = 0;
  // An unset environment passes environ on. One that is set but empty passes an array holding only
  // the null pointer, so the child starts with no variables.
  int code = ::posix_spawn(&child, exe.c_str(), actions.get(), SpawnAttributes().get(), argv.data(),
                           options.environment ? envp.data() : environ);
  if (code != 0) return posix_error(code, "spawn " + exe.string());
  return Child::from_native(static_cast<uint32_t>(child), child);
}

}  // namespace tarn::os
