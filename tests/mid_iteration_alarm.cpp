// Regression tests for the poll loop's alarm firing: an alarm already due at start-up, and one
// planted while the loop is waiting, must both fire within five seconds.
//
// Usage: mid_iteration_alarm [FILTER] [--exact] [--list]
// Each test runs on a thread of its own, all at once. Exit status 0 when every selected test
// passed, 101 when any failed.
#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/local_clock.h"
#include "common/spool.h"
#include "common/warren.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "wisp/new_alarm.h"
#include "wisp/poll.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::optional<std::string>;  // nullopt: passed

// Starts real poll loops on detached threads inside this process and checks that planted alarms
// fire in time. main selects tests by name, and run_tests gives each one a thread and collects its
// Failure. A test sets up the shared temporary home once, starts a loop under a name of its own,
// plants an alarm and watches the loop's files through wait_for_fire. Cleaning up the listener
// afterwards lets its loop end, and a counter under g_loops_mutex tells main when the loops are
// done.
constexpr int kExitAllPassed = 0;
constexpr int kExitSomeFailed = 101;
constexpr std::chrono::seconds kFireTimeout{5};
constexpr std::chrono::milliseconds kProbeInterval{200};
constexpr std::chrono::seconds kPlantPause{2};
constexpr int64_t kStartupAlarmOverdueSecs = 5;
// Counted from planting, so the five-second wait leaves the loop about three seconds after the due
// time.
constexpr int64_t kMidIterationAlarmLeadSecs = 2;
// Loops end by themselves once their perch is gone; the harness waits this long for them before
// ending the process, so that none is cut off half-way through a write.
constexpr std::chrono::seconds kLoopWindDown{5};

constexpr uint64_t kPollMs = 500;
// Longer than the two-second pause and five-second wait of the longer test together.
constexpr uint64_t kPulseSecs = 30;

// --- Loops the tests let go of --------------------------------------------------------------

std::mutex g_loops_mutex;
std::condition_variable g_loops_done;
// Guarded by g_loops_mutex; counts loops from just before their thread is created until loop_done
// runs.
int g_running_loops = 0;

// False when the thread could not be started.
bool start_loop_thread(const std::string& name) {
  {
    // Counted before the thread exists, so that wait_for_loops cannot see zero while a loop is
    // still about to start.
    std::lock_guard lock(g_loops_mutex);
    ++g_running_loops;
  }
  auto loop_done = [] {
    std::lock_guard lock(g_loops_mutex);
    --g_running_loops;
    g_loops_done.notify_all();
  };
  try {
    // The thread is detached and may outlive the caller's string, so it holds its own copy of the
    // name.
    std::thread([name, loop_done] {
      // An exception that left the thread function would end the whole process, so it is reported
      // here and the loop still counts as done.
      try {
        run_poll_loop(name, "msg", /*fresh=*/true, /*live=*/true, /*psyche=*/false, kPollMs,
                      std::nullopt, kPulseSecs, /*exit_after_delivery=*/false);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "loop %s ended: %s\n", name.c_str(), error.what());
      }
      loop_done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was created to run loop_done, so the count is taken back here.
    loop_done();
    return false;
  }
  return true;
}

bool wait_for_loops(std::chrono::seconds limit) {
  std::unique_lock lock(g_loops_mutex);
  // The predicate covers loops that ended before the wait began as well as spurious wake-ups. The
  // result is false only when loops still run at the limit.
  return g_loops_done.wait_for(lock, limit, [] { return g_running_loops == 0; });
}

// --- The isolated environment -----------------------------------------------------------------

Failure setup_test_environment() {
  static std::once_flag once;
  static Failure setup_failure;
  // The tests run at the same time and environment variables belong to the whole process. The
  // second caller blocks here until the first has finished, then reads the same stored result.
  std::call_once(once, [] {
    os::Path base =
        os::temp_directory() / ("tarn-18.7.1-test-" + std::to_string(os::current_process_id()) +
                                "-" + now_nanos_text_or_zero());
    os::create_directories(base);
    os::Path home = base / "tarn";
    os::create_directories(home);
    for (auto [name, value] : {std::pair{"HOME", os::path_text(base)},
                               {"USERPROFILE", os::path_text(base)},
                               {"TARN_HOME", os::path_text(home)},
                               {"TARN_TRAMPOLINE_GUARD", std::string("1")}}) {
      if (Status set = os::set_env(name, value); !set) {
        // The first failure ends the setup and is returned to later callers too, as the setup is
        // not tried again.
        setup_failure = "setting " + std::string(name) + " failed: " + set.error().text();
        return;
      }
    }
  });
  return setup_failure;
}

std::string unique_listener_name(const std::string& prefix) {
  return prefix + "-" + std::to_string(os::current_process_id()) + "-" + now_nanos_text_or_zero();
}

// Used before a test for a clean start and after it to take the perch away, which is what lets the
// detached loop end.
void clean_listener(const std::string& wisp_id) {
  os::remove_file(pulse_file_path(wisp_id));
  os::remove_all(perch_dir(wisp_id));
}

std::string trimmed(const std::string& text) {
  constexpr const char* kWhitespace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kWhitespace);
  if (begin == std::string::npos) return "";
  // A character other than white space exists at this point, so the second search always finds
  // one: " [] " has begin 1 and last 2, giving length 2.
  return text.substr(begin, text.find_last_not_of(kWhitespace) - begin + 1);
}

// Accepts either of two signs of firing: the pulse file holds an empty list, or a timed pulse
// waits among the pending messages. A missing pulse file proves nothing by itself. The steady
// clock keeps the limit independent of changes to the wall clock.
bool wait_for_fire(const std::string& wisp_id, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  os::Path warren = warren_dir();
  while (Clock::now() < deadline) {
    os::Path path = pulse_file_path(wisp_id);
    if (os::path_exists(path)) {
      if (auto text = os::read_file(path); text && trimmed(*text) == "[]") return true;
    }
    if (auto pending = peek_pending(wisp_id, warren)) {
      for (const PendingMessage& message : *pending) {
        if (message.body.starts_with("TIMED PULSE ")) return true;
      }
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
  return false;
}

// --- The tests
// ------------------------------------------------------------------------------------

Failure startup_scan_still_fires_within_5s() {
  if (Failure failed = setup_test_environment()) return failed;
  std::string name = unique_listener_name("startup-scan");
  clean_listener(name);
  // Planted before the loop starts and already five seconds overdue, so the loop meets it at
  // start-up.
  add_alarm(name, now_secs() - kStartupAlarmOverdueSecs, "startup-scan-fire-me");
  if (!start_loop_thread(name)) return "the loop thread could not be started";
  bool fired = wait_for_fire(name, kFireTimeout);
  // Comes after the wait, because it deletes the files that wait_for_fire reads.
  clean_listener(name);
  if (!fired) return "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
  return std::nullopt;
}

Failure mid_iteration_alarm_fires_within_5s() {
  if (Failure failed = setup_test_environment()) return failed;
  std::string name = unique_listener_name("mid-iter");
  clean_listener(name);
  if (!start_loop_thread(name)) return "the loop thread could not be started";
  // Two seconds are four poll intervals of 500 ms, which gives the loop time to start and settle
  // into waiting before the alarm appears.
  std::this_thread::sleep_for(kPlantPause);
  add_alarm(name, now_secs() + kMidIterationAlarmLeadSecs, "mid-iter-fire-me");
  clear_idle_ready(name);
  bool fired = wait_for_fire(name, kFireTimeout);
  clean_listener(name);
  if (!fired) return "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
  return std::nullopt;
}

// --- The harness ------------------------------------------------------------------------------

struct TestCase {
  const char* name;
  std::function<Failure()> body;
};

const std::vector<TestCase>& all_tests() {
  // Static, because main keeps pointers to these elements while the tests run.
  static const std::vector<TestCase> tests = {
      {"mid_iteration_alarm_fires_within_5s", mid_iteration_alarm_fires_within_5s},
      {"startup_scan_still_fires_within_5s", startup_scan_still_fires_within_5s},
  };
  return tests;
}

Failure run_guarded(const TestCase& test) {
  // Test bodies run on plain threads, where an escaping exception would end the process; here it
  // becomes an ordinary failure.
  try {
    return test.body();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

int run_tests(const std::vector<const TestCase*>& selected) {
  std::printf("\nrunning %zu tests\n", selected.size());
  std::fflush(stdout);
  // Sized up front so that each thread writes only its own element without a lock; the elements
  // are read after the joins.
  std::vector<Failure> results(selected.size());
  std::vector<std::thread> threads;
  std::mutex report_mutex;
  for (size_t i = 0; i < selected.size(); ++i) {
    // The index is copied because the loop goes on changing it. The references stay valid, since
    // the threads are joined before this function returns.
    threads.emplace_back([&, i] {
      results[i] = run_guarded(*selected[i]);
      std::lock_guard lock(report_mutex);
      std::printf("test %s ... %s\n", selected[i]->name, results[i] ? "FAILED" : "ok");
      std::fflush(stdout);
    });
  }
  for (std::thread& thread : threads) thread.join();

  size_t failed = 0;
  for (size_t i = 0; i < selected.size(); ++i) {
    if (!results[i]) continue;
    // The old count is compared, so the heading appears once, before the first failure.
    if (failed++ == 0) std::printf("\nfailures:\n");
    std::printf("    %s: %s\n", selected[i]->name, results[i]->c_str());
  }
  size_t passed = selected.size() - failed;
  std::printf("\ntest result: %s. %zu passed; %zu failed\n", failed ? "FAILED" : "ok", passed,
              failed);
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed ? kExitSomeFailed : kExitAllPassed;
}

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  using namespace tarn;
  os::prepare_standard_streams();
  CLI::App app{"Regression tests for the wisp poll loop's alarm firing", "mid_iteration_alarm"};
  std::string filter;
  bool exact = false;
  bool list = false;
  app.add_option("filter", filter, "Run only tests whose name contains this text");
  app.add_flag("--exact", exact, "Match the filter against whole test names");
  app.add_flag("--list", list, "List the tests and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 also reports a help request by throwing; exit prints the fitting text and returns the
    // matching status.
    return app.exit(error);
  }

  std::vector<const TestCase*> selected;
  for (const TestCase& test : all_tests()) {
    std::string name = test.name;
    // An empty filter selects every test, even with --exact. A filter that matches nothing leaves
    // zero tests, which counts as a pass.
    if (filter.empty() || (exact ? name == filter : name.find(filter) != std::string::npos)) {
      selected.push_back(&test);
    }
  }
  if (list) {
    for (const TestCase* test : selected) std::printf("%s: test\n", test->name);
    return kExitAllPassed;
  }
  int status = run_tests(selected);
  std::fflush(stdout);
  std::fflush(stderr);
  // A loop that is still running could use static objects while a normal return destroys them.
  // _Exit skips that destruction but also skips flushing, hence the two flushes above.
  if (!wait_for_loops(kLoopWindDown)) std::_Exit(status);
  return status;
}
