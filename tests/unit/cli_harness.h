// Runs the built wisp executable as a child process in a temporary product home: one-shot
// commands with their standard streams captured, and listeners that keep running while a test
// talks to them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/warren.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarn::testing {

using namespace std::chrono_literals;

struct WispRun {
  int status = -1;  // -1 when the child could not be started or did not end in time
  std::string out;
  std::string err;
};

// A listener started with `wisp poll <id> listen ...`, its standard output and error in files.
// Killed on destruction when it still runs.
class ListenerProcess {
 public:
  ListenerProcess(os::Child child, os::Path out, os::Path err, os::Path perch)
      : child_(std::move(child)),
        out_(std::move(out)),
        err_(std::move(err)),
        perch_(std::move(perch)) {}

  uint32_t pid() const { return child_.pid(); }
  std::string out() const { return read_or_empty(out_); }
  std::string err() const { return read_or_empty(err_); }

  // Bound, registered and idle: the loop sets .idle-ready after registering its address.
  bool wait_ready(std::chrono::milliseconds timeout = 15s) {
    return wait_until([&] { return os::path_exists(perch_ / kIdleReadyMarker) || ended(); },
                      timeout) &&
           !ended();
  }
  bool wait_out_contains(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    if (!status_) status_ = child_.wait_for(timeout);
    return status_;
  }
  void kill() {
    child_.kill();
    wait_exit();
  }

 private:
  bool ended() {
    if (!status_) status_ = child_.wait_for(0ms);
    return status_.has_value();
  }
  static std::string read_or_empty(const os::Path& path) {
    auto text = os::read_file(path);
    return text ? *text : std::string();
  }

  os::Child child_;
  os::Path out_, err_, perch_;
  std::optional<int> status_;
};

// A temporary product home (TARN_HOME, set in this process too) with HOME and USERPROFILE at its
// parent, so that no host plug-in list is found and a listener never hands itself over.
class WispCliTest : public TempHomeTest {
 protected:
  WispCliTest()
      : profile_env_("USERPROFILE", os::path_text(temp_.path())),
        child_env_(wisp_child_environment(home(), temp_.path(), {})) {}

  os::Path perch(const std::string& id) const { return home() / "warren" / os::utf8_path(id); }

  // Runs wisp with args and stdin_text on standard input (the null device when nullopt).
  WispRun run_wisp(const std::vector<std::string>& args,
                   const std::optional<std::string>& stdin_text = std::nullopt) {
    std::string stem = "run-" + std::to_string(runs_++);
    os::ChildOptions options = child_options(stem);
    if (stdin_text) {
      options.stdin_file = temp_.path() / (stem + ".in");
      EXPECT_TRUE(os::write_file(*options.stdin_file, *stdin_text).ok());
    }
    WispRun run;
    auto child = os::start_child(wisp_executable(), args, options);
    if (!child) {
      ADD_FAILURE() << "could not start " << os::path_text(wisp_executable()) << ": "
                    << child.error().text();
      return run;
    }
    auto status = child->wait_for(30s);
    if (!status) {
      ADD_FAILURE() << "wisp did not end within 30 s";
      child->kill();
    }
    run.status = status.value_or(-1);
    run.out = read_text(*options.stdout_file);
    run.err = read_text(*options.stderr_file);
    return run;
  }

  // Starts `wisp poll <id> listen --poll-ms 50` plus extra; the test waits for it as it needs.
  std::optional<ListenerProcess> start_listener(const std::string& id,
                                                const std::vector<std::string>& extra = {}) {
    std::string stem = "listener-" + std::to_string(runs_++);
    os::ChildOptions options = child_options(stem);
    std::vector<std::string> args{"poll", id, "listen", "--poll-ms", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = os::start_child(wisp_executable(), args, options);
    if (!child) {
      ADD_FAILURE() << "could not start a listener: " << child.error().text();
      return std::nullopt;
    }
    return ListenerProcess(std::move(*child), *options.stdout_file, *options.stderr_file,
                           perch(id));
  }

  // The working directory of every child: a directory of its own outside any git repository.
  os::Path work_dir() const { return temp_.path() / "work"; }

  // Whether the home holds nothing at all (it may be absent).
  bool home_is_empty() const {
    if (!os::path_exists(home())) return true;
    auto entries = os::list_directory(home());
    return entries && entries->empty();
  }

 private:
  os::ChildOptions child_options(const std::string& stem) {
    EXPECT_TRUE(os::create_directories(work_dir()).ok());
    os::ChildOptions options;
    options.stdout_file = temp_.path() / (stem + ".out");
    options.stderr_file = temp_.path() / (stem + ".err");
    options.environment = child_env_;
    options.working_directory = work_dir();
    return options;
  }

  ScopedEnv profile_env_;
  std::vector<os::EnvPair> child_env_;
  int runs_ = 0;
};

}  // namespace tarn::testing
