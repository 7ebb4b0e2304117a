// End-to-end: what a listener's start-up writes into its perch. Each run ends at once through a
// pulse deadline of 0 s, which keeps the ready file, so consecutive runs share one perch.
#include <gtest/gtest.h>

#include <regex>

#include "common/types.h"
#include "common/warren.h"
#include "listener_harness.h"
#include "platform/fs.h"

namespace tarn {
namespace {

using testing::read_text;

class PollStartupTest : public testing::e2e::ListenerHarness {
 protected:
  // Runs `wisp poll <id> listen --pulse-secs 0` with extra arguments and expects it to end at its
  // first iteration with status 0.
  testing::e2e::WispRun run_once(const std::string& id, std::vector<std::string> extra_args,
                                 const std::vector<os::EnvPair>& env = {}) {
    extra_args.insert(extra_args.end(), {"--pulse-secs", "0"});
    testing::e2e::WispRun run = spawn_listener(id, extra_args, env);
    EXPECT_EQ(run.wait(), std::optional<int>(0)) << run.err();
    EXPECT_TRUE(run.out().starts_with("PULSE_TRIGGER (")) << run.out();
    return run;
  }
  InfoJson info(const std::string& id) {
    auto record = parse_info(read_text(info_json_path(id)));
    EXPECT_TRUE(record.ok()) << read_text(info_json_path(id));
    return record ? *record : InfoJson{};
  }
  void plant_inbox(const std::string& id) {
    for (const char* name : {"a.msg", "b.msg", "x.txt", ".msg", "d.MSG"}) {
      ASSERT_TRUE(os::write_file(perch(id) / kInboxDir / name, "x").ok()) << name;
    }
  }
  std::vector<std::string> inbox(const std::string& id) {
    auto names = os::list_directory(perch(id) / kInboxDir);
    EXPECT_TRUE(names.ok());
    std::vector<std::string> sorted = names ? *names : std::vector<std::string>();
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

TEST_F(PollStartupTest, PerchIsRebuiltOnlyWhenFreshOrWithoutReadyFile) {
  const std::string id = "rebuild";
  EXPECT_EQ(run_once(id, {}).err(), ready_line(id));
  const std::vector<std::string> all = {".msg", "a.msg", "b.msg", "d.MSG", "x.txt"};
  const std::vector<std::string> kept = {".msg", "d.MSG", "x.txt"};

  // Ready present, not fresh: the inbox and the ready file are left as they are.
  plant_inbox(id);
  ASSERT_TRUE(os::write_file(ready_path(id), "mine").ok());
  EXPECT_EQ(run_once(id, {}).err(), "");
  EXPECT_EQ(inbox(id), all);
  EXPECT_EQ(read_text(ready_path(id)), "mine");

  // Ready present, fresh: rebuilt.
  EXPECT_EQ(run_once(id, {"--fresh"}).err(), ready_line(id));
  EXPECT_EQ(inbox(id), kept);
  EXPECT_EQ(read_text(ready_path(id)), "");

  // Ready missing, not fresh: rebuilt.
  plant_inbox(id);
  ASSERT_TRUE(os::remove_file(ready_path(id)).ok());
  EXPECT_EQ(run_once(id, {}).err(), ready_line(id));
  EXPECT_EQ(inbox(id), kept);
  EXPECT_TRUE(os::path_exists(ready_path(id)));
}

TEST_F(PollStartupTest, RecordCarriesStateSessionAndModeAndTheStatusFileMatches) {
  const std::string id = "record";
  auto cwd = os::canonicalize(work_dir());
  ASSERT_TRUE(cwd.ok());
  const std::string cwd_text = normalize_path(*cwd);

  testing::e2e::WispRun live = run_once(id, {"--live", "--mode", "custom", "--session-id", "s1"});
  InfoJson record = info(id);
  EXPECT_EQ(record.wisp_id, id);
  EXPECT_EQ(record.mode, "custom");
  EXPECT_EQ(record.session_id, "s1");
  EXPECT_EQ(record.state, PerchState::kLive);
  EXPECT_EQ(record.cwd, std::optional<std::string>(cwd_text));
  EXPECT_EQ(read_text(perch(id) / kStatusFile),
            "STATUS:" + id + " pid=" + std::to_string(live.child.pid()) + " mode=custom");

  // Neither flag: a previous live record stays live; an empty session variable is used as it is.
  run_once(id, {}, {{"WISP_SESSION_ID", ""}});
  record = info(id);
  EXPECT_EQ(record.state, PerchState::kLive);
  EXPECT_EQ(record.cwd, std::optional<std::string>(cwd_text));
  EXPECT_EQ(record.session_id, "");
  EXPECT_EQ(record.mode, "msg");

  // psyche wins over live, and records no working directory.
  run_once(id, {"--psyche", "--live"}, {{"WISP_SESSION_ID", "from-env"}});
  record = info(id);
  EXPECT_EQ(record.state, PerchState::kPsyche);
  EXPECT_EQ(record.cwd, std::nullopt);
  EXPECT_EQ(record.session_id, "from-env");

  // A previous psyche record does not carry over; the session id is made fresh.
  testing::e2e::WispRun plain = run_once(id, {});
  record = info(id);
  EXPECT_EQ(record.state, PerchState::kListener);
  EXPECT_EQ(record.cwd, std::nullopt);
  EXPECT_TRUE(std::regex_match(record.session_id,
                               std::regex("[0-9]+-" + std::to_string(plain.child.pid()))))
      << record.session_id;
}

}  // namespace
}  // namespace tarn
