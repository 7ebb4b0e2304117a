// The listener's poll loop: start-up, the iteration with its waits, stops and deliveries, the
// EVENT lines it prints, and the hand-off to a newer installed executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace tarn {

using Path = std::filesystem::path;
struct LoopbackListener;

// Statuses with which a loop ends its process.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitHandoffDefer = 2;
inline constexpr int kExitHandoffBubble = 42;

// The longest single wait and the longest pulse deadline a loop takes; larger values are cut to
// these, which the monotonic clock's deadlines still represent.
inline constexpr uint64_t kMaxPollMs = 2147483647;
inline constexpr uint64_t kMaxPulseSecs = 100ull * 365 * 24 * 3600;

// How run_poll_loop ended. Every ending that means "end the process with status N" comes back as
// exit_status = N, so that the caller decides: the wisp executable ends the process with it
// (end_process), while in-process callers such as the regression tests just see their thread's
// loop finish. exit_status is nullopt when the loop returned after a delivery because
// exit_after_delivery was set.
struct LoopEnd {
  std::optional<int> exit_status;

  static LoopEnd exit_with(int status) { return LoopEnd{status}; }
  static LoopEnd returned() { return LoopEnd{std::nullopt}; }
};

// Runs the listener for wisp_id until something ends it. Runs on the calling thread; the console
// interrupt handler (installed by the first loop of a process) only sets a flag. Throws
// FatalError for the conditions that cannot be tolerated (home, perch, ready file or info.json
// cannot be made; clock before 1970).
LoopEnd run_poll_loop(const std::string& wisp_id, const std::string& mode, bool fresh, bool live,
                      bool psyche, uint64_t poll_ms, const std::optional<std::string>& session_id,
                      const std::optional<uint64_t>& pulse_secs, bool exit_after_delivery);

// Flushes standard output and error and ends the process with status.
[[noreturn]] void end_process(int status);

// --- Event rendering -------------------------------------------------------------------------

// The EVENT line (with its line feed) for one delivered message.
std::string format_event(const std::string& own_wisp_id, const std::string& sender,
                         const std::string& body);
// Writes format_event's line to standard output.
void render_event(const std::string& own_wisp_id, const std::string& sender,
                  const std::string& body);
std::string render_file_drop(const std::string& kind, const std::string& path,
                             const std::string& from);
// (target, fired, message) of a "TIMED PULSE (target=..; fired=..): message" text.
std::optional<std::tuple<std::string, std::string, std::string>> parse_timed_pulse(
    const std::string& text);
bool is_prerendered_event(const std::string& text);
std::string escape_attr(const std::string& text);
std::string escape_body(const std::string& text);

// (sender, body) of a received or drained text: the sender is empty without a reply-to envelope;
// every trailing line feed of the body is removed.
std::pair<std::string, std::string> split_reply_to(const std::string& text);

// --- File drops and perch clean-up ---------------------------------------------------------------

struct FileDrop {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // normalised canonical path text
};

// The drops "<wisp_id>-commune.md" then "<wisp_id>-signoff.md" found in <cwd>/.claude.
std::vector<FileDrop> scan_file_drops(const Path& cwd, const std::string& wisp_id);
// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; failures ignored.
void cleanup_perch(const Path& perch);

// --- Hand-off -----------------------------------------------------------------------------------

// "poll", wisp_id, "listen", then "--psyche" (psyche), else "--live" (live), else nothing.
std::vector<std::string> successor_arguments(const std::string& wisp_id, bool live, bool psyche);
// This environment without WISP_HANDOFF_CHILD / TARN_TRAMPOLINE_GUARD (any letter case), then
// both set to "1".
std::vector<os::EnvPair> successor_environment();

// Defers, bubbles or acts as the trampoline for target; never resumes the iteration.
LoopEnd hand_off(const std::string& wisp_id, bool live, bool psyche, LoopbackListener& listener,
                 const Path& ready, Path target);

}  // namespace tarn
