// End-to-end fixtures for the listener: runs the built wisp executable in a temporary product home
// with its standard output and error captured to files, waits for its perch to come up, and reads
// back what it printed and left behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/registry.h"
#include "common/types.h"
#include "common/warren.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

// In a namespace of its own: other test headers define helpers with the same names in
// tarn::testing, and one program must not hold two different inline definitions of one name.
namespace tarn::testing::e2e {

// Status-line symbols as the listener prints them.
inline constexpr char kProgressMark[] = "\u2713";
inline constexpr char kEndingMark[] = "\u2716";

// A status line on standard error: cyan, symbol, space, message, reset, line feed.
inline std::string status_line(const std::string& symbol, const std::string& message) {
  return "\x1b[36m" + symbol + " " + message + "\x1b[0m\n";
}

// A warning line on standard error: red, the warning sign, space, message, reset, line feed.
inline std::string warning_line(const std::string& message) {
  return "\x1b[31m\u26a0 " + message + "\x1b[0m\n";
}

// One started wisp process and the files its standard output and error go to.
struct WispRun {
  os::Child child;
  os::Path stdout_path;
  os::Path stderr_path;

  std::string out() const { return read_text(stdout_path); }
  std::string err() const { return read_text(stderr_path); }
  // The exit status once the process has ended within timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child.wait_for(timeout);
  }
  bool running() { return !child.wait_for(std::chrono::milliseconds(0)); }
};

// A temporary product home (TARN_HOME, for this process and its children) whose profile
// directory (USERPROFILE and HOME of the children) is the temporary directory itself, so no
// plug-in list is found unless a test writes one.
class ListenerHarness : public TempHomeTest {
 protected:
  // The poll interval of listeners started by spawn_listener.
  static constexpr int kFastPollMs = 50;

  os::Path profile() const { return temp_.path(); }
  // The default working directory of the children: an empty directory inside the temp dir, so
  // that no drop files of the surrounding build are seen.
  os::Path work_dir() const { return temp_.path() / "work"; }

  void SetUp() override {
    wisp_ = wisp_executable();
    ASSERT_TRUE(os::path_exists(wisp_)) << "wisp executable not found";
    ASSERT_TRUE(os::create_directories(work_dir()).ok());
  }

  // The children's environment (see wisp_child_environment), then extra.
  std::vector<os::EnvPair> child_environment(const std::vector<os::EnvPair>& extra) const {
    return wisp_child_environment(home(), profile(), extra);
  }

  // Starts the wisp under test with args; its output goes to fresh files, standard output to
  // stdout_file instead when given.
  WispRun run_wisp(const std::vector<std::string>& args, const std::vector<os::EnvPair>& extra = {},
                   std::optional<os::Path> stdout_file = std::nullopt) {
    int n = runs_++;
    WispRun run;
    run.stdout_path =
        stdout_file ? *stdout_file : temp_.path() / ("stdout-" + std::to_string(n) + ".txt");
    run.stderr_path = temp_.path() / ("stderr-" + std::to_string(n) + ".txt");
    os::ChildOptions options;
    options.stdout_file = run.stdout_path;
    options.stderr_file = run.stderr_path;
    options.environment = child_environment(extra);
    options.working_directory = work_dir();
    auto child = os::start_child(wisp_, args, options);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error().text());
    if (child) run.child = std::move(*child);
    return run;
  }

  // `wisp poll <id> listen --poll-ms 50` followed by extra_args.
  WispRun spawn_listener(const std::string& id, const std::vector<std::string>& extra_args = {},
                         const std::vector<os::EnvPair>& extra_env = {},
                         std::optional<os::Path> stdout_file = std::nullopt) {
    std::vector<std::string> args{"poll", id, "listen", "--poll-ms", std::to_string(kFastPollMs)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return run_wisp(args, extra_env, std::move(stdout_file));
  }

  // The status lines of a listener's start and of its termination.
  static std::string ready_line(const std::string& id) {
    return status_line(kProgressMark, "READY:" + id + " (tarn v1.10.13)");
  }
  static std::string terminated_line(const std::string& id) {
    return status_line(kEndingMark, "TERMINATED:" + id);
  }

  os::Path perch(const std::string& id) const { return perch_dir(id); }
  bool in_perch(const std::string& id, const char* name) const {
    return os::path_exists(perch(id) / name);
  }
  std::optional<uint32_t> registered_pid(const std::string& id) const {
    return lookup_pid(id, warren_dir());
  }

  // Waits until the process with pid is registered for id and the perch is idle-ready: start-up
  // is over and the loop iterates.
  bool wait_listening(const std::string& id, uint32_t pid) const {
    return wait_until([&] {
      return in_perch(id, kIdleReadyMarker) && registered_pid(id) == std::optional<uint32_t>(pid);
    });
  }
  bool wait_listening(const std::string& id, WispRun& run) const {
    bool up = wait_listening(id, run.child.pid());
    if (!up) ADD_FAILURE() << "listener " << id << " did not come up; stderr:\n" << run.err();
    return up;
  }

  std::string recorded_pid(const std::string& id) const { return recorded_pid_text(id); }

  // Creates the stop marker and expects a TERMINATED ending with status 0.
  void stop_and_expect_clean_exit(const std::string& id, WispRun& run) {
    ASSERT_TRUE(os::write_file(perch(id) / kStopFile, "").ok());
    EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
    EXPECT_NE(run.err().find(terminated_line(id)), std::string::npos) << run.err();
  }

  // Waits until the listener's standard output is exactly expected.
  void expect_out(WispRun& run, const std::string& expected) {
    EXPECT_TRUE(wait_until([&] { return run.out() == expected; })) << "stdout:\n"
                                                                   << run.out() << "\nstderr:\n"
                                                                   << run.err();
  }

  os::Path wisp_;

 private:
  std::atomic<int> runs_{0};
};

}  // namespace tarn::testing::e2e
