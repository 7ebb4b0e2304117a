// Hand-off to a newer installed listener executable: defer to a wrapper, bubble up to a
// trampoline, or be the trampoline that runs successors one after another.
#include "common/listener.h"
#include "common/win_spawn.h"
#include "platform/fs.h"
#include "wisp/output.h"
#include "wisp/poll.h"

namespace tarn {
namespace {

constexpr char kWrapperVariable[] = "WISP_UNDER_WRAPPER";

}  // namespace

std::vector<std::string> successor_arguments(const std::string& wisp_id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", wisp_id, "listen"};
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  return args;
}

std::vector<os::EnvPair> successor_environment() {
  std::vector<os::EnvPair> env;
  for (auto& [name, value] : os::environment()) {
    if (keep_inherited_variable(name, value)) env.emplace_back(name, value);
  }
  env.emplace_back(kHandoffChildVariable, "1");
  env.emplace_back(kTrampolineGuardVariable, "1");
  return env;
}

LoopEnd hand_off(const std::string& wisp_id, bool live, bool psyche, LoopbackListener& listener,
                 const Path& ready, Path target) {
  if (os::env_is_set(kWrapperVariable)) {
    write_stderr("HANDOFF_DEFER:" + wisp_id + "\n");
    // The wrapper restarts the listener, which replaces the row; nothing is released on the way
    // out, not even by the listener's destructor.
    listener.released = true;
    return LoopEnd::exit_with(kExitHandoffDefer);
  }
  if (os::env_is_set(kHandoffChildVariable)) {
    release_listener(listener);
    os::remove_file(ready);
    write_stderr("HANDOFF_BUBBLE:" + wisp_id + "\n");
    return LoopEnd::exit_with(kExitHandoffBubble);
  }
  for (;;) {
    std::string target_text = os::path_text(target);
    print_status(kProgressSymbol, "HANDOFF:" + wisp_id + " target=" + target_text);
    release_listener(listener);
    os::remove_file(ready);
    auto status =
        spawn_and_wait(target, successor_arguments(wisp_id, live, psyche), successor_environment());
    if (!status) {
      print_warning("HANDOFF_FAILED:" + wisp_id + " " + status.error().message);
      return LoopEnd::exit_with(kExitFailure);
    }
    if (*status != kExitHandoffBubble) return LoopEnd::exit_with(*status);
    auto next = handoff_available();
    if (!next) {
      print_warning("HANDOFF_RESPAWN_RACE:" + wisp_id + " handoff_available=None after bubble");
      return LoopEnd::exit_with(kExitHandoffBubble);
    }
    print_status(kProgressSymbol, "HANDOFF_RESPAWN:" + wisp_id + " next=" + os::path_text(*next));
    target = std::move(*next);
  }
}

}  // namespace tarn
