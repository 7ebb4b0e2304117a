// Project identity: the names of the repositories a listener has worked in.
#include <nlohmann/json.hpp>
#include <set>

#include "common/warren.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tarn {
namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> last_component_text(const Path& dir) {
  std::string name = os::path_text(dir.filename());
  // The name is empty for a root directory or a path ending in a separator. Text that is not UTF-8
  // is refused because these names end up in JSON.
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string trim_whitespace(const std::string& text) {
  constexpr const char* kWhitespace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kWhitespace);
  // Text of whitespace alone has no first character to keep; without this return, substr would
  // throw on npos.
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::string> find_git_root_name(const Path& start) {
  Path candidate = start;
  // Any entry called .git counts, also the plain file that git puts in linked worktrees and
  // submodules. From /work/app/src with /work/app/.git present, the second pass stops at /work/app
  // and the result is "app".
  while (!os::path_exists(candidate / ".git")) {
    Path parent = candidate.parent_path();
    // A root directory is its own parent and a relative path runs out to an empty one; either
    // would otherwise loop forever.
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = parent;
  }
  return last_component_text(candidate);
}

std::optional<std::string> repo_name_from_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string name = url.substr(url.rfind('/') + 1);  // npos + 1 == 0 keeps the whole text
  // The colon cut serves scp-style addresses without a slash: "host:app.git" becomes "app.git" and
  // then "app". A URL ending in "/" leaves nothing and gives nullopt.
  name = name.substr(name.rfind(':') + 1);
  constexpr std::string_view kGitSuffix = ".git";
  if (name.ends_with(kGitSuffix)) name.resize(name.size() - kGitSuffix.size());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> git_remote_repo_name(const Path& dir) {
  auto run = os::run_captured("git", {"-C", os::path_text(dir), "remote", "get-url", "origin"});
  if (!run || run->exit_code != 0 || !is_valid_utf8(run->standard_output)) return std::nullopt;
  // git ends its output with a newline, which would hide the ".git" suffix if it were not trimmed
  // first.
  return repo_name_from_url(trim_whitespace(run->standard_output));
}

std::vector<std::string> project_names() {
  auto cwd = os::current_directory();
  if (!cwd) return {};
  auto root = find_git_root_name(*cwd);
  if (!root) {
    if (auto own = last_component_text(*cwd)) return {*own};
    return {};
  }
  std::vector<std::string> names{*root};
  // A clone in a renamed folder yields two names, the folder first and the remote second; equal
  // names are listed once.
  if (auto remote = git_remote_repo_name(*cwd); remote && *remote != *root) {
    names.push_back(*remote);
  }
  return names;
}

void record_project_history(const std::string& wisp_id, const std::vector<std::string>& names) {
  if (names.empty()) return;
  Path info = info_json_path(wisp_id);
  auto text = os::read_file(info);
  if (!text) return;
  // The record is edited as plain JSON rather than through parse_info, so keys unknown to InfoJson
  // survive the rewrite.
  Json record = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return;

  Json history = Json::array();
  std::set<std::string> known;
  // A history that is not an array is not kept; a new array replaces it once there is a name to
  // add.
  if (auto it = record.find("project_history"); it != record.end() && it->is_array()) {
    history = *it;
    for (const Json& item : history) {
      if (item.is_string()) known.insert(item.get<std::string>());
    }
  }
  bool appended = false;
  for (const std::string& name : names) {
    // The set grows with each name, so a name given twice in one call is also appended once.
    if (known.insert(name).second) {
      history.push_back(name);
      appended = true;
    }
  }
  // With nothing new the file is left alone, which spares a needless rewrite.
  if (!appended) return;
  record["project_history"] = std::move(history);
  try {
    os::write_file(info, record.dump());
  } catch (const Json::exception&) {
    // A record holding text that cannot be serialised is left as it was.
  }
}

}  // namespace tarn
