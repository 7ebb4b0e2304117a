// Child processes for tests: the unit-test executable runs itself again with a filter that
// selects one helper test. A helper test does its work only when its variable is set (the parent
// sets it for the child) and skips itself otherwise, so a normal run only lists it as skipped.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarn::testing {

// This process's environment with the given variables set (replacing earlier values).
inline std::vector<os::EnvPair> environment_with(const std::vector<os::EnvPair>& overrides) {
  std::vector<os::EnvPair> env;
  for (const os::EnvPair& pair : os::environment()) {
    bool replaced = false;
    for (const os::EnvPair& item : overrides) replaced = replaced || item.first == pair.first;
    if (!replaced) env.push_back(pair);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Whether two variable names are equal ignoring ASCII letter case (Windows compares them so).
inline bool same_variable_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The environment of a wisp started by a test: this process's, without the variables that steer
// a listener, with TARN_HOME at home and USERPROFILE and HOME at profile, then extra (an empty
// value is still set).
inline std::vector<os::EnvPair> wisp_child_environment(const os::Path& home,
                                                       const os::Path& profile,
                                                       const std::vector<os::EnvPair>& extra) {
  static const char* const kDropped[] = {"TARN_HOME",
                                         "USERPROFILE",
                                         "HOME",
                                         "TARN_TRAMPOLINE_GUARD",
                                         "WISP_HANDOFF_CHILD",
                                         "WISP_UNDER_WRAPPER",
                                         "WISP_SESSION_ID",
                                         "TARN_TRACE",
                                         "TARN_TEST_SPOOL_TIMEOUT_SECS"};
  std::vector<os::EnvPair> env;
  for (const os::EnvPair& pair : os::environment()) {
    bool dropped = false;
    for (const char* name : kDropped) dropped = dropped || same_variable_name(pair.first, name);
    for (const os::EnvPair& item : extra) {
      dropped = dropped || same_variable_name(pair.first, item.first);
    }
    if (!dropped) env.push_back(pair);
  }
  env.emplace_back("TARN_HOME", os::path_text(home));
  env.emplace_back("USERPROFILE", os::path_text(profile));
  env.emplace_back("HOME", os::path_text(profile));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs exe (by default this test executable) with only the helper test named test_name and waits
// for it; the result is the child's exit status.
inline Result<int> run_helper_test(const std::string& test_name,
                                   const std::vector<os::EnvPair>& overrides,
                                   std::optional<std::filesystem::path> exe = std::nullopt) {
  if (!exe) exe = os::current_executable_path();
  if (!exe) return make_error("the test executable's path is unknown");
  return os::spawn_and_wait(*exe, {"--gtest_filter=" + test_name, "--gtest_brief=1"},
                            environment_with(overrides));
}

// The variable of the helper test ChildHelper.WritePid (types_test.cpp), which writes its own
// process id into the named file and exits.
inline constexpr char kWritePidVariable[] = "TARN_TEST_WRITE_PID";

// The id of a process that has ended and been reaped, or nullopt when none could be made.
inline std::optional<uint32_t> ended_process_id(const std::filesystem::path& scratch_file) {
  auto status =
      run_helper_test("ChildHelper.WritePid", {{kWritePidVariable, os::path_text(scratch_file)}});
  if (!status || *status != 0) return std::nullopt;
  auto text = os::read_file(scratch_file);
  if (!text || text->empty()) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(*text));
}

// The value of a helper test's variable; skips the calling test when it is not set.
#define TARN_HELPER_ARGUMENT(variable, name)                                 \
  auto variable = ::tarn::os::get_env(name);                                 \
  if (!variable) GTEST_SKIP() << "helper for a parent test; needs " << name; \
  static_assert(true)

}  // namespace tarn::testing
