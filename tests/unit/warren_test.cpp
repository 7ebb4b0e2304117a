/*
 * Checks where the program keeps its files and which names it gives the current project. The first
 * tests set environment variables and compare the home, warren, pulse and perch paths that follow
 * from them, along with the directories made on the way and the fatal errors when that fails. The
 * later ones take project names from the enclosing git repository and its origin remote, and merge
 * such names into a perch's info.json. Environment and working directory belong to the whole
 * process, so scoped objects change them and put them back, and these tests must not share a
 * process in parallel.
 */
#include "common/warren.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "common/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarn {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::TempHomeTest;

// The variables that decide the default home, all cleared for the test's lifetime.
class HomeResolutionTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, so the temporary directory is chosen while the user's
  // variables are still set. They are restored in reverse order before it is removed.
  ScopedTempDir temp_;
  ScopedEnv tarn_home_{"TARN_HOME", std::nullopt};
  ScopedEnv local_app_data_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv user_profile_{"USERPROFILE", std::nullopt};
  ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv home_{"HOME", std::nullopt};
};

// Turns a value from a test table into the text of a path below temp; a null pointer gives an
// empty text.
std::string text_of(const char* value, const Path& temp) {
  return value ? os::path_text(temp / value) : std::string();
}

TEST_F(HomeResolutionTest, DefaultHomeFollowsLocalAppDataThenUserProfile) {
  struct Case {
    std::optional<std::string> local_app_data, user_profile;
    Path expected;
  };
  Path t = temp_.path();
  // An empty LOCALAPPDATA counts as unset and hands over to USERPROFILE. An empty USERPROFILE is
  // still used, which gives the relative path of the last case.
  std::vector<Case> cases = {
      {os::path_text(t / "lad"), os::path_text(t / "up"), t / "lad" / "tarn"},
      {"", os::path_text(t / "up"), t / "up" / "AppData" / "Local" / "tarn"},
      {std::nullopt, os::path_text(t / "up"), t / "up" / "AppData" / "Local" / "tarn"},
      {std::nullopt, "", Path("AppData") / "Local" / "tarn"},
  };
  for (const Case& c : cases) {
    // These two objects end with each pass and put the variables back to unset, so no case sees
    // the values of another.
    ScopedEnv lad("LOCALAPPDATA", c.local_app_data);
    ScopedEnv up("USERPROFILE", c.user_profile);
    EXPECT_EQ(default_home_dir(), c.expected)
        << "LOCALAPPDATA=" << c.local_app_data.value_or("<unset>")
        << " USERPROFILE=" << c.user_profile.value_or("<unset>");
  }
}

TEST_F(HomeResolutionTest, EmptyTarnHomeFallsThroughToTheDefaultAndCreatesIt) {
  ScopedEnv tarn_home("TARN_HOME", "");
  ScopedEnv lad("LOCALAPPDATA", os::path_text(temp_.path() / "lad"));
  // This call has to come before the directory check, because home_dir makes the directory that it
  // returns.
  EXPECT_EQ(home_dir(), temp_.path() / "lad" / "tarn");
  EXPECT_TRUE(os::is_dir(temp_.path() / "lad" / "tarn"));
}

TEST_F(HomeResolutionTest, NestedTarnHomeIsCreatedWholeAndPrivate) {
  Path nested = temp_.path() / "a" / "b" / "c";
  ScopedEnv tarn_home("TARN_HOME", os::path_text(nested));
  // None of the three levels exists yet, so home_dir has to make a, b and c. The calls for warren
  // and pulses then make the two directories whose modes are checked further down.
  EXPECT_EQ(home_dir(), nested);
  EXPECT_EQ(warren_dir(), nested / "warren");
  EXPECT_EQ(pulses_dir(), nested / "pulses");
  EXPECT_EQ(perch_dir("w"), nested / "warren" / "w");
  EXPECT_EQ(ready_path("w"), nested / "warren" / "w" / "ready");
  EXPECT_EQ(info_json_path("w"), nested / "warren" / "w" / "info.json");
  EXPECT_FALSE(os::path_exists(nested / "warren" / "w")) << "perch_dir never creates the perch";

  // The path checks above hold on each platform, so the skip comes after them and leaves out the
  // mode checks only.
  if (testing::on_windows()) {
    GTEST_SKIP() << "directory modes are a POSIX notion; Windows directories carry ACLs instead";
  }
  // The levels made on the way are listed as well, since an open parent would let other users
  // reach or replace what lies below it.
  for (const Path& dir : {temp_.path() / "a", temp_.path() / "a" / "b", nested, nested / "warren",
                          nested / "pulses"}) {
    // The mask covers the nine read, write and execute bits, so a set-group-ID bit inherited from
    // the parent directory does not upset the comparison with 0700.
    auto perms = std::filesystem::status(dir).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_all) << os::path_text(dir);
  }
}

TEST_F(HomeResolutionTest, FallbackWithoutWindowsVariablesUsesXdgThenHome) {
  ScopedEnv home("HOME", os::path_text(temp_.path() / "h"));
  if (!os::fallback_home_directory()) {
    GTEST_SKIP() << "this platform has no per-user fallback: the Windows variables are required";
  }
  EXPECT_EQ(default_home_dir(), temp_.path() / "h" / ".local" / "share" / "tarn");
  {
    // An empty XDG_DATA_HOME counts as unset, so the result is the same as before. The block ends
    // this setting before the next one is made.
    ScopedEnv xdg("XDG_DATA_HOME", "");
    EXPECT_EQ(default_home_dir(), temp_.path() / "h" / ".local" / "share" / "tarn");
  }
  ScopedEnv xdg("XDG_DATA_HOME", os::path_text(temp_.path() / "xdg"));
  EXPECT_EQ(default_home_dir(), temp_.path() / "xdg" / "tarn");
}

TEST_F(HomeResolutionTest, NoUsableVariableIsFatal) {
  try {
    // HOME is cleared too, so a platform with a per-user fallback has nothing left to use. The
    // message names the Windows variables there as well.
    default_home_dir();
    FAIL() << "expected a fatal error";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(),
                 "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not "
                 "found");
  }
}

// Each case puts a regular file where a directory has to be made.
TEST_F(HomeResolutionTest, DirectoriesThatCannotBeMadeAreFatalWithTheirMessage) {
  struct Case {
    const char* variable;
    const char* value;  // relative to the temporary directory; "file" is a regular file
    std::function<void()> call;
    std::string prefix;
  };
  ASSERT_TRUE(os::write_file(temp_.path() / "file", "x"));
  // In the first two cases the file stands where a parent directory is needed, so making the home
  // fails. With TARN_HOME naming the file itself, home_dir accepts the existing path, and the
  // failure appears one step later under the message for warren or pulses. perch_dir goes through
  // the warren directory and so reports that one's message.
  std::vector<Case> cases = {
      {"TARN_HOME", "file/home", [] { home_dir(); }, "Failed to create TARN_HOME directory: "},
      {"LOCALAPPDATA", "file", [] { home_dir(); }, "Failed to create tarn home directory: "},
      {"TARN_HOME", "file", [] { warren_dir(); }, "Failed to create warren directory: "},
      {"TARN_HOME", "file", [] { pulses_dir(); }, "Failed to create pulse directory: "},
      {"TARN_HOME", "file", [] { perch_dir("w"); }, "Failed to create warren directory: "},
  };
  for (const Case& c : cases) {
    ScopedEnv variable(c.variable, text_of(c.value, temp_.path()));
    try {
      c.call();
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << c.variable << "=" << c.value << ": expected a fatal error";
    } catch (const FatalError& error) {
      std::string what = error.what();
      EXPECT_TRUE(what.starts_with(c.prefix)) << what;
      EXPECT_GT(what.size(), c.prefix.size()) << "the error's description is missing: " << what;
    }
  }
  // The failed attempts must not have replaced the file with a directory or emptied it.
  EXPECT_EQ(read_text(temp_.path() / "file"), "x");
}

class LayoutTest : public TempHomeTest {};

TEST_F(LayoutTest, RegularFileAtWarrenIsKept) {
  ASSERT_TRUE(os::create_directories(home()));
  ASSERT_TRUE(os::write_file(home() / "warren", "not a directory"));
  // An existing file at this path is enough for warren_dir, which returns the path without an
  // error. This differs from a file in the place of the home, under which the warren directory
  // cannot be made.
  EXPECT_EQ(warren_dir(), home() / "warren");
  EXPECT_EQ(perch_dir("w"), home() / "warren" / "w");
  EXPECT_EQ(read_text(home() / "warren"), "not a directory");
  EXPECT_FALSE(os::is_dir(home() / "warren"));
}

TEST(NormalizePath, UsesForwardSlashesAndDropsTheExtendedPrefixOnce) {
  struct Case {
    std::string input, expected;
  };
  // The prefix is recognised in both slash forms and removed once, at the start only. The doubled
  // prefix turns into "//?///?/x" with one slash too many if miscounted; its real form is "//?/"
  // twice and then x, which leaves "//?/x". The two leading slashes of a network share are kept.
  std::vector<Case> cases = {
      {R"(\\?\C:\Users\x\proj)", "C:/Users/x/proj"},
      {R"(C:\a\b)", "C:/a/b"},
      {"C:/a/b", "C:/a/b"},
      {"/home/u/proj", "/home/u/proj"},
      {"//?/C:/x", "C:/x"},
      {R"(\\?\\\?\x)", "//?/x"},
      {R"(a\\?\b)", "a//?/b"},
      {R"(\\server\share)", "//server/share"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(os::utf8_path(c.input)), c.expected) << c.input;
  }
}

TEST(SessionId, IsNanosecondsDashProcessId) {
  std::string id = new_session_id();
  std::smatch match;
  // Nanoseconds since 1970 have had 19 digits since 2001; the pattern also allows longer numbers.
  ASSERT_TRUE(std::regex_match(id, match, std::regex(R"(([0-9]{19,})-([0-9]+))"))) << id;
  EXPECT_EQ(match[2].str(), std::to_string(os::current_process_id()));
}

// ---- Project identity ----

TEST(RepoNameFromUrl, KeepsTheLastSegmentWithoutOneGitSuffix) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  // The name is what follows the last slash or colon, less one ".git" in lower case, so
  // "x.git.git" gives "x.git". When nothing is left, as after a trailing slash or with ".git"
  // alone, there is no name, and an empty string is not returned.
  std::vector<Case> cases = {
      {"https://example.com/team/tool.git", "tool"},
      {"host:team/tool.git", "tool"},
      {"host:tool.git", "tool"},
      {"https://example.com/team/tool/", std::nullopt},
      {"x.git.git", "x.git"},
      {"", std::nullopt},
      {".git", std::nullopt},
      {"ssh://host:22/tool", "tool"},
      {"tool.GIT", "tool.GIT"},
      {"tool", "tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(repo_name_from_url(c.url), c.expected) << c.url;
}

// Tells whether dir lies inside a repository. Tests that need a place outside one use it to leave
// out their checks when the temporary directory itself is in a repository.
bool any_ancestor_has_git(const Path& dir) {
  for (Path p = dir;; p = p.parent_path()) {
    if (os::path_exists(p / ".git")) return true;
    // The parent of a root directory is the root itself, and a relative path ends in an empty
    // parent. Without both checks the loop would not end.
    if (p.parent_path() == p || p.parent_path().empty()) return false;
  }
}

TEST(FindGitRootName, NearestDirectoryHoldingGitDirectoryOrFile) {
  ScopedTempDir temp;
  Path tool = temp.path() / "work" / "tool";
  ASSERT_TRUE(os::create_directories(tool / ".git"));
  ASSERT_TRUE(os::create_directories(tool / "src" / "deep"));
  Path linked = temp.path() / "wt" / "linked";
  ASSERT_TRUE(os::create_directories(linked / "sub"));
  // In a linked worktree .git is a file that points elsewhere. The path in it does not exist here,
  // so the name has to come from the directory that holds the file.
  ASSERT_TRUE(os::write_file(linked / ".git", "gitdir: /elsewhere/.git/worktrees/linked\n"));
  // A repository within another one: from its x directory both lib and tool lie above, and the
  // nearer one must win.
  Path vendored = tool / "vendor" / "lib";
  ASSERT_TRUE(os::create_directories(vendored / ".git"));
  ASSERT_TRUE(os::create_directories(vendored / "x"));

  EXPECT_EQ(find_git_root_name(tool / "src" / "deep"), "tool");
  EXPECT_EQ(find_git_root_name(tool), "tool");
  EXPECT_EQ(find_git_root_name(linked / "sub"), "linked");
  EXPECT_EQ(find_git_root_name(vendored / "x"), "lib");
  if (!any_ancestor_has_git(temp.path())) {
    ASSERT_TRUE(os::create_directories(temp.path() / "plain"));
    EXPECT_EQ(find_git_root_name(temp.path() / "plain"), std::nullopt);
  }
}

// Changes the working directory and restores it on destruction.
class ScopedCwd {
 public:
  // Create this after the temporary directory it enters, so that the old working directory is back
  // before the removal. Windows does not remove a directory that is a process's current one.
  explicit ScopedCwd(const Path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  Path previous_;
};

bool git_available() {
  // A program that cannot be started and one that ends with an error both count as missing, so the
  // tests depending on it are skipped and do not fail.
  auto run = os::run_captured("git", {"--version"});
  return run && run->exit_code == 0;
}

// A real repository at <temp>/tool with a src directory and, when given, an origin remote.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below need no check of
    // their own.
    if (!git_available()) GTEST_SKIP() << "the git program is not on the search path";
    ASSERT_TRUE(os::create_directories(repo() / "src"));
    git({"init", "-q"});
  }
  Path repo() const { return temp_.path() / "tool"; }
  void git(std::vector<std::string> args) {
    // With -C git works in the repository whatever the current directory is. The two added
    // arguments push the subcommand to index 2, which the failure message prints.
    args.insert(args.begin(), {"-C", os::path_text(repo())});
    auto run = os::run_captured("git", args);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_EQ(run->exit_code, 0) << "git " << args[2];
  }

  ScopedTempDir temp_;
};

TEST_F(GitRepoTest, ProjectNamesAddTheOriginNameWhenItDiffers) {
  git({"remote", "add", "origin", "https://example.com/team/engine.git"});
  ScopedCwd cwd(repo() / "src");
  EXPECT_EQ(git_remote_repo_name(repo() / "src"), "engine");
  // project_names starts from the current directory, here src, and climbs to the root. The
  // directory name comes first and the origin's name second.
  EXPECT_EQ(project_names(), (std::vector<std::string>{"tool", "engine"}));
}

TEST_F(GitRepoTest, ProjectNamesHoldTheRootAloneWhenOriginMatchesOrIsMissing) {
  {
    // The repository has no remote at this point, and a missing origin is an ordinary answer, not
    // an error.
    ScopedCwd cwd(repo() / "src");
    EXPECT_EQ(git_remote_repo_name(repo()), std::nullopt) << "no origin yet";
    EXPECT_EQ(project_names(), std::vector<std::string>{"tool"});
  }
  // The origin's name now equals the name of the root directory, so it is listed once. This form
  // of address has a colon between host and path.
  git({"remote", "add", "origin", "git@example.com:team/tool.git"});
  ScopedCwd cwd(repo() / "src");
  EXPECT_EQ(git_remote_repo_name(repo()), "tool");
  EXPECT_EQ(project_names(), std::vector<std::string>{"tool"});
}

TEST(ProjectNames, OutsideAnyRepositoryGivesTheDirectoryName) {
  ScopedTempDir temp;
  if (any_ancestor_has_git(temp.path())) GTEST_SKIP() << "the temporary directory is in a repo";
  ASSERT_TRUE(os::create_directories(temp.path() / "plain" / "here"));
  ScopedCwd cwd(temp.path() / "plain" / "here");
  // Without a repository the name is that of the current directory itself, so the "plain" above it
  // does not appear.
  EXPECT_EQ(project_names(), std::vector<std::string>{"here"});
  if (git_available()) {
    EXPECT_EQ(git_remote_repo_name(temp.path() / "plain"), std::nullopt);
  }
}

TEST(ProjectNames, FileSystemRootGivesNoNames) {
  Path root = os::temp_directory().root_path();
  if (os::path_exists(root / ".git")) GTEST_SKIP() << "the file system root is a repository";
  ScopedCwd cwd(root);
  EXPECT_EQ(find_git_root_name(root), std::nullopt);
  // A root directory has no last component to serve as a name, so the list is empty and does not
  // hold an empty string.
  EXPECT_TRUE(project_names().empty());
}

class ProjectHistoryTest : public TempHomeTest {
 protected:
  // perch_dir gives the path without making the directory, and info.json cannot be written until
  // it exists.
  void SetUp() override { ASSERT_TRUE(os::create_directories(perch_dir("w"))); }
};

TEST_F(ProjectHistoryTest, AppendsOnlyNewNamesAndKeepsEverythingElse) {
  // The file is edited as plain JSON, so unknown keys and odd entries survive: the number 7 stays,
  // and the text "7" is added beside it as a new name. A history that is not an array is replaced
  // where it stands, and a name given twice is added once. With no new name, or a text that is not
  // a complete JSON object, the file is left alone.
  struct Case {
    std::string before;
    std::vector<std::string> names;
    std::string after;  // the same as before when the file must not be rewritten
  };
  // Spaces in a "before" text show whether the file was rewritten (rewrites are compact).
  std::vector<Case> cases = {
      {R"({"wisp_id": "w", "project_history": ["tool"]})",
       {"tool"},
       R"({"wisp_id": "w", "project_history": ["tool"]})"},
      {R"({"wisp_id": "w", "project_history": ["tool"], "z": 1})",
       {"tool", "engine"},
       R"({"wisp_id":"w","project_history":["tool","engine"],"z":1})"},
      {R"({"wisp_id":"w","project_history":["a",7]})",
       {"engine"},
       R"({"wisp_id":"w","project_history":["a",7,"engine"]})"},
      {R"({"project_history":"tool","x":true})",
       {"tool", "engine"},
       R"({"project_history":["tool","engine"],"x":true})"},
      {R"({"wisp_id": "w", "pid": "BUSY"})",
       {"tool", "tool"},
       R"({"wisp_id":"w","pid":"BUSY","project_history":["tool"]})"},
      {R"({"project_history": [7]})", {"7"}, R"({"project_history":[7,"7"]})"},
      {R"({"wisp_id": "w"})", {}, R"({"wisp_id": "w"})"},
      {R"([1, 2])", {"tool"}, R"([1, 2])"},
      {R"({"wisp_id": )", {"tool"}, R"({"wisp_id": )"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(os::write_file(info_json_path("w"), c.before));
    record_project_history("w", c.names);
    EXPECT_EQ(read_text(info_json_path("w")), c.after) << c.before;
  }
}

TEST_F(ProjectHistoryTest, MissingRecordIsNotCreated) {
  // The perch directory exists but holds no record. The names are then dropped, since a file with
  // a history alone would lack the keys a record needs.
  record_project_history("w", {"tool"});
  EXPECT_FALSE(os::path_exists(info_json_path("w")));
}

}  // namespace
}  // namespace tarn
