// Shared test fixtures: a temporary directory that removes itself, scoped environment variables,
// a temporary product home, and readers of what a listener leaves in it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/local_clock.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/warren.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace tarn::testing {

// A unique directory under the system's temporary directory, removed with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    static std::atomic<int> counter{0};
    path_ = os::temp_directory() / ("tarn-test-" + std::to_string(os::current_process_id()) + "-" +
                                    now_nanos_text() + "-" + std::to_string(counter++));
    EXPECT_TRUE(os::create_directories(path_).ok());
  }
  ~ScopedTempDir() { os::remove_all(path_); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const os::Path& path() const { return path_; }

 private:
  os::Path path_;
};

// Sets (or, with nullopt, removes) a variable and restores the previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), previous_(os::get_env(name_)) {
    if (value) {
      os::set_env(name_, *value);
    } else {
      os::unset_env(name_);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      os::set_env(name_, *previous_);
    } else {
      os::unset_env(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh product home: TARN_HOME points at <temp>/tarn for the fixture's lifetime.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest() : home_env_("TARN_HOME", os::path_text(temp_.path() / "tarn")) {}
  os::Path home() const { return temp_.path() / "tarn"; }

  ScopedTempDir temp_;

 private:
  ScopedEnv home_env_;
};

// The wisp executable under test: TARN_TEST_WISP_EXE (ctest sets it), else "wisp" beside this
// test executable.
inline os::Path wisp_executable() {
  if (auto configured = os::get_env("TARN_TEST_WISP_EXE"); configured && !configured->empty()) {
    return os::utf8_path(*configured);
  }
  auto self = os::current_executable_path();
  std::string name = std::string("wisp") + os::executable_suffix();
  return self ? self->parent_path() / name : os::utf8_path(name);
}

// Asks condition every 10 ms until it holds or timeout has passed; returns its last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::string read_text(const os::Path& path) {
  auto text = os::read_file(path);
  return text ? *text : std::string("<unreadable>");
}

// Sleeps until the wall clock's second changes and returns the new now_secs, so that a test whose
// outcome depends on the current second has almost all of it for its work.
inline int64_t wait_for_next_second() {
  for (int64_t started = now_secs();;) {
    int64_t now = now_secs();
    if (now != started) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The lines of text, each without its line feed; a last line without one counts too.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
inline int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  std::chrono::sys_days date =
      std::chrono::year(static_cast<int>(year)) / static_cast<int>(month) / static_cast<int>(day);
  return date.time_since_epoch().count();
}

// A loopback listener and one accepted connection to it.
struct ConnectedPair {
  os::Socket listener;
  os::Socket client;
  os::Socket server;
};

inline ConnectedPair connect_pair() {
  ConnectedPair pair;
  auto listener = os::listen_loopback(4);
  EXPECT_TRUE(listener) << listener.error().text();
  if (!listener) return pair;
  pair.listener = std::move(*listener);
  auto address = os::local_address(pair.listener);
  EXPECT_TRUE(address);
  if (!address) return pair;
  auto client = os::connect_to(*address, std::chrono::milliseconds(2000));
  EXPECT_TRUE(client) << client.error().text();
  EXPECT_TRUE(os::wait_readable(pair.listener, 2000));
  auto server = os::accept_connection(pair.listener);
  EXPECT_TRUE(server) << server.error().text();
  if (client) pair.client = std::move(*client);
  if (server) pair.server = std::move(*server);
  return pair;
}

// Whether these tests run as a Windows program (on Windows or under Wine).
inline bool on_windows() {
  return std::string(os::executable_suffix()) == ".exe";
}

// The waiting messages of id's spool in the current home; a failure to read it fails the test.
inline std::vector<PendingMessage> pending_rows(const std::string& id) {
  auto rows = peek_pending(id, warren_dir());
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  return rows ? *rows : std::vector<PendingMessage>();
}

// The "pid" of id's info.json as text: the number, "BUSY", or "<unreadable>".
inline std::string recorded_pid_text(const std::string& id) {
  auto record = parse_info(read_text(info_json_path(id)));
  if (!record) return "<unreadable>";
  if (auto* number = std::get_if<uint32_t>(&record->pid)) return std::to_string(*number);
  return std::get<std::string>(record->pid);
}

}  // namespace tarn::testing
