// Shared test fixtures: a temporary directory that removes itself, scoped environment variables,
// and a temporary product home.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/local_clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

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

}  // namespace tarn::testing
