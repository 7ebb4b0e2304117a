// Prints timing figures for the paths whose speed users feel: a message over loopback TCP, the
// spool's insert and drain, and how late an alarm is printed after its second begins.
//
// Usage: wisp_bench [--messages N] [--alarms N]   (uses a throw-away product home)
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/listener.h"
#include "common/local_clock.h"
#include "common/spool.h"
#include "common/warren.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "wisp/new_alarm.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Takes the samples by value, so sorting leaves the caller's vector as it was. Without samples it
// prints nothing, which also keeps the mean from dividing by zero and size() - 1 from wrapping
// round.
void print_figures(const char* what, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size();
  // Picks the sample at position q * n, cut to a whole index. With 5 samples p50 reads index 2
  // (2.5 cut) and p99 reads index 4 (4.95 cut), which is also the maximum. The min keeps a q of 1
  // inside the vector.
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, size_t(q * micros.size()))];
  };
  std::printf("%-28s n=%-5zu mean %9.1f us  p50 %9.1f us  p99 %9.1f us  max %9.1f us\n", what,
              micros.size(), mean, at(0.5), at(0.99), micros.back());
}

// Each sample covers the whole trip: starting the sender thread, its registry lookup, the
// connection, the frame and the join. A message that does not arrive in time adds no sample, so n
// can be lower than the requested count.
void bench_transport(int messages) {
  auto listener = start_listener("bench-rx", std::chrono::milliseconds(500));
  if (!listener) {
    std::printf("transport: %s\n", listener.error().message.c_str());
    return;
  }
  std::vector<double> latencies;
  for (int i = 0; i < messages; ++i) {
    auto start = Clock::now();
    // The sender needs its own thread because this one has to be accepting while deliver_message
    // connects and writes.
    std::thread sender([] { deliver_message("bench-rx", "bench-tx", "ping"); });
    // The listener's 500 ms cap is shorter than these two seconds, so the single wait ends after
    // at most 500 ms.
    auto received = receive_message(*listener, Clock::now() + std::chrono::seconds(2));
    sender.join();
    if (received) latencies.push_back(Micros(Clock::now() - start).count());
  }
  print_figures("message over loopback TCP", latencies);
}

// Every enqueue opens its own database connection, so the insert figures include opening the file
// and ensuring the schema. The drain is timed once, as a whole.
void bench_spool(int messages) {
  Path warren = warren_dir();
  std::vector<double> inserts;
  for (int i = 0; i < messages; ++i) {
    auto start = Clock::now();
    enqueue("bench-spool", "bench", "message " + std::to_string(i), warren);
    inserts.push_back(Micros(Clock::now() - start).count());
  }
  print_figures("spool enqueue", inserts);
  auto start = Clock::now();
  auto drained = drain_all("bench-spool", warren);
  double total = Micros(Clock::now() - start).count();
  std::printf("%-28s %zu messages in %.1f ms\n", "spool drain_all",
              drained ? drained->size() : size_t(0), total / 1000);
}

// Runs a real listener, plants each alarm for the start of a coming second and watches its
// standard output for the alarm line.
void bench_alarm_lateness(const Path& home, int alarms) {
  auto exe = os::current_executable_path();
  if (!exe) return;
  Path wisp = exe->parent_path() / (std::string("wisp") + os::executable_suffix());
  Path out = home / "listener.out";
  os::ChildOptions options;
  options.stdout_file = out;
  auto child = os::start_child(wisp, {"poll", "bench-alarm", "listen", "--fresh"}, options);
  if (!child) {
    std::printf("alarm lateness: %s\n", child.error().text().c_str());
    return;
  }
  while (!os::path_exists(idle_ready_path("bench-alarm"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> lateness;
  size_t seen_lines = 0;
  for (int i = 0; i < alarms; ++i) {
    // Two seconds past the current whole second leaves between one and two seconds to plant the
    // alarm: at 100.7 it is due at 102, 1.3 s away.
    int64_t due = now_secs() + 2;
    add_alarm("bench-alarm", due, "bench " + std::to_string(i));
    // Lateness is measured on the system clock, because the due time is an epoch second and the
    // steady clock has no fixed relation to the epoch.
    auto due_instant = std::chrono::system_clock::time_point(std::chrono::seconds(due));
    for (;;) {
      auto read = os::read_file(out);
      std::string text = read ? *read : "";
      size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      if (lines > seen_lines) {
        seen_lines = lines;
        lateness.push_back(Micros(std::chrono::system_clock::now() - due_instant).count());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  child->kill();
  print_figures("alarm printed after its second", lateness);
}

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  using namespace tarn;
  CLI::App app{"wisp timing figures", "wisp_bench"};
  int messages = 500;
  int alarms = 5;
  app.add_option("--messages", messages, "Messages per transport and spool run");
  app.add_option("--alarms", alarms, "Alarms to time");
  CLI11_PARSE(app, argc, argv);

  // The nanosecond count in the name keeps runs from sharing a home.
  Path home = os::temp_directory() / ("wisp-bench-" + now_nanos_text());
  os::create_directories(home);
  os::set_env("TARN_HOME", os::path_text(home));
  os::set_env("USERPROFILE", os::path_text(home));
  bench_transport(messages);
  bench_spool(messages);
  bench_alarm_lateness(home, alarms);
  os::remove_all(home);
  return 0;
}
