// End-to-end: a running listener that finds another installed wisp executable in the host's
// plug-in list defers, bubbles, or becomes the trampoline that runs its successors; plus the
// successor's arguments and environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/listener.h"
#include "common/types.h"
#include "common/warren.h"
#include "listener_harness.h"
#include "platform/fs.h"
#include "wisp/poll.h"

namespace tarn {
namespace {

using testing::same_variable_name;
using testing::ScopedEnv;
using testing::wait_until;
using testing::e2e::kProgressMark;
using testing::e2e::status_line;
using testing::e2e::warning_line;

class PollHandoffTest : public testing::e2e::ListenerHarness {
 protected:
  std::string handoff_line(const std::string& id, const Path& target) {
    return status_line(kProgressMark, "HANDOFF:" + id + " target=" + os::path_text(target));
  }

  // A copy of the wisp under test in <temp>/<name>, as an installed plug-in would hold it.
  Path install_copy(const std::string& name) {
    Path dir = temp_.path() / name;
    EXPECT_TRUE(os::create_directories(dir).ok());
    Path exe = dir / (std::string("wisp") + os::executable_suffix());
    std::error_code error;
    std::filesystem::copy_file(wisp_, exe, error);
    EXPECT_FALSE(error) << error.message();
    return exe;
  }

  // Points the host's plug-in list at dir, replacing the file whole.
  void install_plugin_at(const Path& dir) {
    Path plugins = profile() / ".claude" / "plugins";
    ASSERT_TRUE(os::create_directories(plugins).ok());
    nlohmann::json list = {
        {"plugins",
         {{"tarn@marrow", nlohmann::json::array({{{"installPath", os::path_text(dir)}}})}}}};
    ASSERT_TRUE(os::write_file(plugins / "installed_plugins.json.tmp", list.dump()).ok());
    ASSERT_TRUE(os::rename_replace(plugins / "installed_plugins.json.tmp",
                                   plugins / "installed_plugins.json")
                    .ok());
  }

  // Waits until a listener other than the given processes is registered for id and idle-ready;
  // returns its pid.
  std::optional<uint32_t> wait_for_successor(const std::string& id,
                                             const std::vector<uint32_t>& not_these,
                                             testing::e2e::WispRun& trampoline) {
    std::optional<uint32_t> found;
    bool up = wait_until([&] {
      auto pid = registered_pid(id);
      if (!pid || !in_perch(id, kIdleReadyMarker)) return false;
      for (uint32_t other : not_these) {
        if (*pid == other) return false;
      }
      found = pid;
      return true;
    });
    if (!up) ADD_FAILURE() << "no successor registered; stderr:\n" << trampoline.err();
    return found;
  }
};

TEST_F(PollHandoffTest, TrampolineRunsTheInstalledExecutableAndPassesItsStatusThrough) {
  const std::string id = "tramp";
  Path installed = install_copy("install");
  install_plugin_at(installed.parent_path());

  testing::e2e::WispRun run = spawn_listener(id, {"--live"});
  uint32_t trampoline = run.child.pid();
  auto child = wait_for_successor(id, {trampoline}, run);
  ASSERT_TRUE(child);
  EXPECT_TRUE(run.running());

  // The successor got "--live" and records itself.
  auto record = parse_info(testing::read_text(info_json_path(id)));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->state, PerchState::kLive);
  EXPECT_EQ(recorded_pid(id), std::to_string(*child));

  // It is the installed executable, so it does not hand off again, and it prints on the
  // trampoline's standard output.
  ASSERT_EQ(deliver_message(id, "bob", "hi"), Delivery::kSent);
  expect_out(run, "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n");

  ASSERT_TRUE(os::write_file(perch(id) / kStopFile, "").ok());
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(run.err(),
            ready_line(id) + handoff_line(id, installed) + ready_line(id) + terminated_line(id));
  EXPECT_FALSE(registered_pid(id));
}

TEST_F(PollHandoffTest, RoleFollowsTheWrapperAndHandoffChildVariables) {
  Path installed = install_copy("install");
  install_plugin_at(installed.parent_path());
  struct Case {
    const char* name;
    std::vector<os::EnvPair> env;
    int status;
    const char* line;
    bool keeps_registration;  // ready file and registry row
  };
  const Case cases[] = {
      {"wrapper", {{"WISP_UNDER_WRAPPER", "0"}}, 2, "HANDOFF_DEFER:", true},
      {"child", {{"WISP_HANDOFF_CHILD", "0"}}, 42, "HANDOFF_BUBBLE:", false},
      {"both",
       {{"WISP_UNDER_WRAPPER", "1"}, {"WISP_HANDOFF_CHILD", "1"}},
       2,
       "HANDOFF_DEFER:",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("role-") + c.name;
    testing::e2e::WispRun run = spawn_listener(id, {}, c.env);
    std::string pid = std::to_string(run.child.pid());
    EXPECT_EQ(run.wait(), std::optional<int>(c.status)) << run.err();
    EXPECT_EQ(run.err(), ready_line(id) + c.line + id + "\n");
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(in_perch(id, kReadyFile), c.keeps_registration);
    EXPECT_EQ(registered_pid(id).has_value(), c.keeps_registration);
    // Neither role marks the record busy: a deferring listener leaves the perch alone, a
    // bubbling one only deregisters.
    EXPECT_EQ(recorded_pid(id), pid);
  }
}

TEST_F(PollHandoffTest, TrampolineStartsTheNextTargetWhenItsChildBubbles) {
  const std::string id = "respawn";
  Path first = install_copy("install-1");
  Path second = install_copy("install-2");
  install_plugin_at(first.parent_path());

  testing::e2e::WispRun run = spawn_listener(id);
  uint32_t trampoline = run.child.pid();
  auto first_child = wait_for_successor(id, {trampoline}, run);
  ASSERT_TRUE(first_child);

  // An update arrives while the first successor runs: it bubbles, the trampoline starts the new
  // one.
  install_plugin_at(second.parent_path());
  auto second_child = wait_for_successor(id, {trampoline, *first_child}, run);
  ASSERT_TRUE(second_child);
  ASSERT_EQ(deliver_message(id, "bob", "hi"), Delivery::kSent);
  expect_out(run, "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n");

  ASSERT_TRUE(os::write_file(perch(id) / kStopFile, "").ok());
  EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
  EXPECT_EQ(
      run.err(),
      ready_line(id) + handoff_line(id, first) + ready_line(id) + "HANDOFF_BUBBLE:" + id + "\n" +
          status_line(kProgressMark, "HANDOFF_RESPAWN:" + id + " next=" + os::path_text(second)) +
          handoff_line(id, second) + ready_line(id) + terminated_line(id));
}

TEST_F(PollHandoffTest, BubbleWithNoTargetLeftEndsTheTrampolineWithTheRaceWarning) {
  const std::string id = "race";
  Path installed = install_copy("install");
  install_plugin_at(installed.parent_path());

  testing::e2e::WispRun run = spawn_listener(id);
  auto child = wait_for_successor(id, {run.child.pid()}, run);
  ASSERT_TRUE(child);

  // The plug-in list now names the trampoline's own executable: the child sees another
  // executable and bubbles, the trampoline sees none.
  install_plugin_at(wisp_.parent_path());
  EXPECT_EQ(run.wait(), std::optional<int>(42)) << run.err();
  EXPECT_EQ(run.err(), ready_line(id) + handoff_line(id, installed) + ready_line(id) +
                           "HANDOFF_BUBBLE:" + id + "\n" +
                           warning_line("HANDOFF_RESPAWN_RACE:" + id +
                                        " handoff_available=None after bubble"));
  EXPECT_FALSE(in_perch(id, kReadyFile));
  EXPECT_FALSE(registered_pid(id));
}

TEST_F(PollHandoffTest, SuccessorThatCannotBeStartedEndsWithHandoffFailed) {
  const std::string id = "failed";
  Path installed = install_copy("install");
  // Executable by its permissions, but no program: the system refuses to start it.
  ASSERT_TRUE(os::write_file(installed, "this is not a program\n").ok());
  install_plugin_at(installed.parent_path());
  const bool windows = testing::on_windows();
  const std::string reason = windows ? "CreateProcessW failed (err=" : "spawn failed: ";

  testing::e2e::WispRun run = spawn_listener(id);
  EXPECT_EQ(run.wait(), std::optional<int>(1)) << run.err();
  std::string err = run.err();
  std::string head = ready_line(id) + handoff_line(id, installed) +
                     "\x1b[31m\u26a0 HANDOFF_FAILED:" + id + " " + reason;
  EXPECT_TRUE(err.starts_with(head) && err.ends_with("\x1b[0m\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  // The listener had already let go of the perch.
  EXPECT_FALSE(in_perch(id, kReadyFile));
  EXPECT_FALSE(registered_pid(id));
}

TEST(SuccessorTest, ArgumentsCarryLiveOrPsycheButNeverBoth) {
  struct Case {
    bool live, psyche;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, false, {"poll", "w", "listen"}},
      {true, false, {"poll", "w", "listen", "--live"}},
      {false, true, {"poll", "w", "listen", "--psyche"}},
      {true, true, {"poll", "w", "listen", "--psyche"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(successor_arguments("w", c.live, c.psyche), c.expected)
        << "live=" << c.live << " psyche=" << c.psyche;
  }
}

TEST(SuccessorTest, EnvironmentReplacesTheHandoffVariablesInAnyLetterCase) {
  ScopedEnv lower("wisp_handoff_child", "x");
  ScopedEnv mixed("Tarn_Trampoline_Guard", "y");
  ScopedEnv upper("WISP_HANDOFF_CHILD", "z");
  ScopedEnv longer("WISP_HANDOFF_CHILDREN", "kept");

  std::vector<os::EnvPair> env = successor_environment();
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], os::EnvPair("WISP_HANDOFF_CHILD", "1"));
  EXPECT_EQ(env.back(), os::EnvPair("TARN_TRAMPOLINE_GUARD", "1"));
  int child = 0, guard = 0;
  for (const os::EnvPair& pair : env) {
    child += same_variable_name(pair.first, "WISP_HANDOFF_CHILD");
    guard += same_variable_name(pair.first, "TARN_TRAMPOLINE_GUARD");
  }
  EXPECT_EQ(child, 1);
  EXPECT_EQ(guard, 1);

  // Everything else is carried in the environment's own order.
  std::vector<os::EnvPair> others;
  for (const os::EnvPair& pair : os::environment()) {
    if (!same_variable_name(pair.first, "WISP_HANDOFF_CHILD") &&
        !same_variable_name(pair.first, "TARN_TRAMPOLINE_GUARD")) {
      others.push_back(pair);
    }
  }
  EXPECT_EQ(std::vector<os::EnvPair>(env.begin(), env.end() - 2), others);
  EXPECT_NE(std::find(others.begin(), others.end(), os::EnvPair("WISP_HANDOFF_CHILDREN", "kept")),
            others.end());
}

}  // namespace
}  // namespace tarn
