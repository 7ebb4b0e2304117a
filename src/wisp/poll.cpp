// The poll loop: start-up, then one iteration after another until a stop, a pulse deadline, a
// hand-off or (with exit_after_delivery) a delivery ends it.
#include "wisp/poll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "common/fatal.h"
#include "common/listener.h"
#include "common/local_clock.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/warren.h"
#include "common/win_spawn.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "wisp/new_alarm.h"
#include "wisp/output.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using Ending = std::optional<LoopEnd>;

constexpr char kVersionBanner[] = "tarn v1.10.13";
constexpr char kMessageExtension[] = "msg";
constexpr char kSessionIdVariable[] = "WISP_SESSION_ID";
constexpr char kPsycheSuffix[] = "-psyche";
// How long a message may wait in the spool behind a missing idle marker before it is delivered
// anyway. It is also the exclusive upper bound for the override below.
constexpr std::chrono::seconds kSpoolTimeout{300};

// Test-only: a shorter spool time-out in whole seconds, for end-to-end tests that cannot wait
// five minutes; it can only shorten the time-out. Not documented for users.
constexpr char kSpoolTimeoutOverrideVariable[] = "TARN_TEST_SPOOL_TIMEOUT_SECS";

// Everything one loop knows, handed by reference to each step. run_poll_loop fills the parameters,
// start_up the rest; the steps then run one after another on the calling thread, so only the
// interrupt flag is atomic.
struct PollLoop {
  // Parameters.
  std::string wisp_id;
  std::string mode;
  bool fresh = false;
  bool live = false;
  bool psyche = false;
  uint64_t poll_ms = 0;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_secs;
  bool exit_after_delivery = false;

  // State created by start-up.
  Path warren;
  Path perch;
  Path ready;
  Path info;
  Path pulse_file;
  uint32_t own_pid = 0;
  LoopbackListener listener;
  // Set by install_interrupt_flag before the first iteration in either of its branches, so
  // check_stop_signals reads it without a null test.
  std::atomic<bool>* interrupt_flag = nullptr;
  std::unique_ptr<std::atomic<bool>> uninstalled_flag;  // owns the flag when no handler took it
  std::vector<PulseEntry> pulse_cache;
  // The file time that pulse_cache corresponds to; nullopt when none could be had.
  std::optional<int64_t> last_pulse_mtime;
  std::optional<Clock::time_point> pulse_deadline;
  // Present only while a message that arrived during a busy spell may still be waiting in the
  // spool.
  std::optional<Clock::time_point> spool_deadline;
  // Taken once, so file drops are looked for in the same directory for the loop's whole life;
  // nullopt turns the scan off.
  std::optional<Path> startup_cwd;
};

// The override counts only when the whole text is a number from 0 to 299: "10" gives ten seconds,
// while "10s", "-1" and "300" leave the default. A number too large for long is clamped by strtol
// and so fails the upper bound too.
std::chrono::seconds spool_timeout() {
  if (auto text = os::get_env(kSpoolTimeoutOverrideVariable)) {
    char* end = nullptr;
    long seconds = std::strtol(text->c_str(), &end, 10);
    if (end != text->c_str() && *end == '\0' && seconds >= 0 && seconds < kSpoolTimeout.count()) {
      return std::chrono::seconds(seconds);
    }
  }
  return kSpoolTimeout;
}

std::string optional_time_text(const std::optional<int64_t>& time) {
  return time ? "Some(" + std::to_string(*time) + "ns)" : "None";
}

std::string monotonic_now_text() {
  auto since_start = Clock::now().time_since_epoch();
  return "Instant(" + std::to_string(std::chrono::nanoseconds(since_start).count()) + "ns)";
}

// Compares what follows the last dot, case-sensitively: "a.b.msg" matches, "a.MSG" does not, and
// neither does ".msg", whose only dot begins the name.
bool has_message_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == kMessageExtension;
}

// An inbox that cannot be listed is treated like an empty one. Files with other extensions stay.
void remove_inbox_messages(const Path& inbox) {
  auto names = os::list_directory(inbox);
  if (!names) return;
  for (const std::string& name : *names) {
    if (has_message_extension(name)) os::remove_file(inbox / os::utf8_path(name));
  }
}

void render_text(const PollLoop& loop, const std::string& text) {
  auto [sender, body] = split_reply_to(text);
  render_event(loop.wisp_id, sender, body);
}

using SenderAndBody = std::pair<std::string, std::string>;

// Prints a batch of spooled texts, then last when given, around the idle marker. Returns the
// ending when exit_after_delivery is set.
Ending deliver_batch(PollLoop& loop, const std::vector<std::string>& texts,
                     const std::optional<SenderAndBody>& last = std::nullopt) {
  // The marker goes before the first line is printed and returns only after the last, so the perch
  // does not read as idle in the middle of a batch. On the exit path it stays cleared, because no
  // further iteration will take messages.
  clear_idle_ready(loop.wisp_id);
  for (const std::string& text : texts) render_text(loop, text);
  if (last) render_event(loop.wisp_id, last->first, last->second);
  if (loop.exit_after_delivery) {
    release_listener_busy(loop.listener);
    return LoopEnd::returned();
  }
  mark_idle_ready(loop.wisp_id);
  return std::nullopt;
}

// Leaves the ready file alone: a caller stopping for another reason than its absence removes it
// first.
LoopEnd terminate(PollLoop& loop) {
  release_listener(loop.listener);
  print_status(kEndingSymbol, "TERMINATED:" + loop.wisp_id);
  return LoopEnd::exit_with(kExitNormal);
}

// --- Start-up ---------------------------------------------------------------------------------

Ending refuse_duplicate(const PollLoop& loop) {
  // A hand-off child skips the check because the pid on record may be that of the predecessor that
  // started it, which can still be running.
  if (loop.fresh || !os::path_exists(loop.info) || os::env_is_set(kHandoffChildVariable)) {
    return std::nullopt;
  }
  auto recorded = read_recorded_pid(loop.perch);
  // A record naming this very process or a dead one is stale; write_info_record replaces it later
  // in start-up.
  if (!recorded || *recorded == loop.own_pid || !process_alive(*recorded)) return std::nullopt;
  print_warning("DUPLICATE:" + loop.wisp_id + " already has an active listener (pid " +
                std::to_string(*recorded) + ")");
  return LoopEnd::exit_with(kExitFailure);
}

// Keeps an existing perch, queued inbox files included, unless a fresh start was asked for or the
// ready file is missing.
void rebuild_perch(const PollLoop& loop) {
  if (!loop.fresh && os::path_exists(loop.ready)) return;
  Path inbox = loop.perch / kInboxDir;
  if (Status made = os::create_directories(inbox); !made) {
    fatal("Failed to create perch/inbox", made.error().text());
  }
  // The ready file is removed first and written last, so it is absent while old messages are being
  // deleted and its presence means the inbox has been prepared.
  os::remove_file(loop.ready);
  remove_inbox_messages(inbox);
  if (Status written = os::write_file(loop.ready, ""); !written) {
    fatal("Failed to create ready file", written.error().text());
  }
  print_status(kProgressSymbol, "READY:" + loop.wisp_id + " (" + kVersionBanner + ")");
}

std::string choose_session_id(const PollLoop& loop) {
  if (loop.session_id) return *loop.session_id;
  if (auto from_env = os::get_env(kSessionIdVariable)) return *from_env;
  return new_session_id();
}

// The psyche flag outranks live. With neither, a perch last recorded as live stays live, so a
// restart without the flag does not demote it; an unreadable or unparsable record counts as no
// record.
PerchState choose_state(const PollLoop& loop) {
  if (loop.psyche) return PerchState::kPsyche;
  if (loop.live) return PerchState::kLive;
  if (os::path_exists(loop.info)) {
    if (auto text = os::read_file(loop.info)) {
      if (auto previous = parse_info(*text); previous && previous->state == PerchState::kLive) {
        return PerchState::kLive;
      }
    }
  }
  return PerchState::kListener;
}

void write_info_record(const PollLoop& loop) {
  // Must come before the write below, which replaces the record that choose_state consults.
  PerchState state = choose_state(loop);
  std::optional<std::string> cwd;
  if (state == PerchState::kLive) {
    // Only a live perch records its directory; a failed lookup just leaves it out.
    if (auto dir = os::current_directory()) cwd = normalize_path(*dir);
  }
  InfoJson record = new_info_record(loop.wisp_id, loop.mode, loop.own_pid, choose_session_id(loop),
                                    state, find_host_pid(), cwd);
  auto text = serialize_info(record);
  if (!text) fatal("Failed to serialize info.json", text.error().text());
  if (Status written = os::write_file(loop.info, *text); !written) {
    fatal("Failed to write info.json", written.error().text());
  }
  record_project_history(loop.wisp_id, project_names());
}

// Whether or not the handler accepts the flag, loop.interrupt_flag ends up valid. An accepted flag
// is released from ownership because the handler may still set it after this loop has returned; a
// refused one simply stays false.
void install_interrupt_flag(PollLoop& loop) {
  auto flag = std::make_unique<std::atomic<bool>>(false);
  if (os::install_interrupt_handler(flag.get())) {
    // The handler keeps the flag for the rest of the process's life.
    loop.interrupt_flag = flag.release();
  } else {
    loop.interrupt_flag = flag.get();
    loop.uninstalled_flag = std::move(flag);
  }
}

// Unlike info.json, this file is optional: a failed write does not stop start-up.
void write_status_file(const PollLoop& loop) {
  os::write_file(loop.perch / kStatusFile, "STATUS:" + loop.wisp_id + " pid=" +
                                               std::to_string(loop.own_pid) + " mode=" + loop.mode);
}

// The set removes duplicates and sorts: rows from "b", "a", "b" and one without a sender give "a,
// b". Only when no row names a sender is the result "anonymous".
std::string senders_text(const std::vector<TimedMessage>& rows) {
  std::set<std::string> senders;
  for (const TimedMessage& row : rows) {
    if (!row.from_id.empty()) senders.insert(row.from_id);
  }
  if (senders.empty()) return "anonymous";
  std::string text;
  for (const std::string& sender : senders) text += (text.empty() ? "" : ", ") + sender;
  return text;
}

// Delivers what was spooled before this loop could receive anything. A failed drain is treated
// like an empty queue. There is no listener to release yet, so the early ending needs no release
// call.
Ending deliver_startup_queue(const PollLoop& loop) {
  auto rows = drain_with_times(loop.wisp_id, loop.warren);
  if (!rows || rows->empty()) return std::nullopt;
  mark_info_busy(loop.info);
  clear_idle_ready(loop.wisp_id);
  if (rows->size() > 1) {
    print_status(kProgressSymbol, "DRAIN:" + std::to_string(rows->size()) +
                                      " queued messages (senders: " + senders_text(*rows) + ")");
  }
  for (const TimedMessage& row : *rows) render_event(loop.wisp_id, row.from_id, row.body);
  if (loop.exit_after_delivery) return LoopEnd::exit_with(kExitNormal);
  return std::nullopt;
}

// A failed bind is an ordinary ending with status 1, not a FatalError.
Ending start_listening(PollLoop& loop) {
  auto listener = start_listener(loop.wisp_id, std::chrono::milliseconds(loop.poll_ms));
  if (!listener) {
    print_warning("Failed to bind: " + listener.error().message);
    return LoopEnd::exit_with(kExitFailure);
  }
  loop.listener = std::move(*listener);
  return std::nullopt;
}

// The order matters: the paths come first because later steps use them, the duplicate check
// precedes every change to the perch, and the old queue is printed before the listener can take
// newer messages.
Ending start_up(PollLoop& loop) {
  loop.warren = warren_dir();
  loop.perch = perch_dir(loop.wisp_id);
  loop.ready = ready_path(loop.wisp_id);
  loop.info = info_json_path(loop.wisp_id);
  loop.own_pid = os::current_process_id();
  if (auto end = refuse_duplicate(loop)) return end;
  rebuild_perch(loop);
  write_info_record(loop);
  install_interrupt_flag(loop);
  write_status_file(loop);
  if (auto end = deliver_startup_queue(loop)) return end;
  if (auto end = start_listening(loop)) return end;
  // Only now can messages be received, so the perch is not shown as idle earlier.
  mark_idle_ready(loop.wisp_id);
  // The pulse period counts from here, after the start-up queue was delivered, not from the
  // process's start.
  if (loop.pulse_secs) loop.pulse_deadline = Clock::now() + std::chrono::seconds(*loop.pulse_secs);
  loop.pulse_file = pulse_file_path(loop.wisp_id);
  // Alarms already due go into the spool here and are printed by a later drain in the iterations.
  std::tie(loop.pulse_cache, loop.last_pulse_mtime) = startup_scan(loop.wisp_id);
  loop.startup_cwd = os::current_directory();
  return std::nullopt;
}

// --- The iteration ----------------------------------------------------------------------------

void watch_pulse_file(PollLoop& loop) {
  std::optional<int64_t> current = os::modified_time(loop.pulse_file);
  // Any difference triggers a reload, including an earlier time or a file that appeared or
  // vanished; two absent times count as equal.
  if (current == loop.last_pulse_mtime) return;
  trace("[POLL-DEBUG] mtime changed: " + optional_time_text(loop.last_pulse_mtime) + " -> " +
        optional_time_text(current) + "\n");
  PulseSnapshot snapshot = load_pulses(loop.pulse_file);
  trace("[POLL-DEBUG] loaded " + std::to_string(snapshot.entries.size()) +
        " entries from pulse file\n");
  loop.pulse_cache = std::move(snapshot.entries);
  // The snapshot's time belongs to the load itself, whereas current was read before it and may
  // already be outdated if the file was replaced in between.
  loop.last_pulse_mtime = snapshot.modified ? snapshot.modified : current;
}

// Passes each drop on to the companion id formed with kPsycheSuffix. The scan lists "commune"
// before "signoff", so when both exist the first is still forwarded before the second ends the
// loop.
Ending forward_file_drops(PollLoop& loop) {
  if (!loop.startup_cwd) return std::nullopt;
  for (const FileDrop& drop : scan_file_drops(*loop.startup_cwd, loop.wisp_id)) {
    std::string text = render_file_drop(drop.kind, drop.path, loop.wisp_id);
    try {
      deliver_message(loop.wisp_id + kPsycheSuffix, loop.wisp_id, text);
    } catch (...) {
      // A failed forward, even a fatal one inside it, never stops the listener.
    }
    // Sign-off ends the loop even when its forward failed.
    if (drop.kind == "signoff") {
      print_status(kEndingSymbol, "STOP:" + loop.wisp_id + " (signoff dropped)");
      os::remove_file(loop.ready);
      release_listener(loop.listener);
      cleanup_perch(loop.perch);
      return LoopEnd::exit_with(kExitNormal);
    }
  }
  return std::nullopt;
}

Ending check_pulse_deadline(PollLoop& loop) {
  if (!loop.pulse_deadline || Clock::now() < *loop.pulse_deadline) return std::nullopt;
  std::string stamp = started_stamp();
  // The perch stops being idle and the listener is withdrawn before the trigger line goes out, so
  // whoever reacts to that line no longer finds this loop accepting messages.
  clear_idle_ready(loop.wisp_id);
  release_listener_busy(loop.listener);
  write_stdout("PULSE_TRIGGER (" + stamp + ")\n");
  return LoopEnd::exit_with(kExitNormal);
}

// Forces delivery to a perch that stayed busy too long. If the marker is back or nothing
// deliverable remains, the deadline is dropped and deliver_when_idle does the ordinary work.
Ending enforce_spool_timeout(PollLoop& loop) {
  if (!loop.spool_deadline) return std::nullopt;
  if (is_idle_ready(loop.wisp_id)) {
    loop.spool_deadline.reset();
    return std::nullopt;
  }
  auto count = count_deliverable(loop.wisp_id, loop.warren);
  // A failed count is taken as one message, so that an error does not cancel a deadline with
  // messages possibly still waiting.
  if ((count ? *count : 1) == 0) {
    loop.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *loop.spool_deadline) return std::nullopt;
  print_status(kProgressSymbol, "TIMEOUT:" + loop.wisp_id + " (5m spool timeout, delivering)");
  auto texts = drain_all(loop.wisp_id, loop.warren);
  if (!texts) {
    if (loop.exit_after_delivery) {
      clear_idle_ready(loop.wisp_id);
      release_listener_busy(loop.listener);
      return LoopEnd::returned();
    }
    // After a failed drain the deadline is dropped instead of retried each iteration; the next
    // message spooled while busy starts a new one.
    loop.spool_deadline.reset();
    return std::nullopt;
  }
  if (auto end = deliver_batch(loop, *texts)) return end;
  loop.spool_deadline.reset();
  return std::nullopt;
}

Ending check_stop_signals(PollLoop& loop) {
  if (loop.interrupt_flag->load()) {
    os::remove_file(loop.ready);
    return terminate(loop);
  }
  // Another process can stop the loop just by deleting the ready file, so its absence is a stop
  // signal in itself.
  if (!os::path_exists(loop.ready)) return terminate(loop);
  if (stop_requested(loop.wisp_id, loop.warren)) {
    // The request is consumed here; left in place, it would also stop the next loop started for
    // this id.
    clear_stop_request(loop.wisp_id, loop.warren);
    os::remove_file(loop.ready);
    return terminate(loop);
  }
  return std::nullopt;
}

// Comes after the stop checks, so a pending stop wins over a hand-off. Once a target exists,
// hand_off always ends this loop.
Ending offer_handoff(PollLoop& loop) {
  auto target = handoff_available();
  if (!target) return std::nullopt;
  return hand_off(loop.wisp_id, loop.live, loop.psyche, loop.listener, loop.ready,
                  std::move(*target));
}

// The end of this iteration's wait: one poll interval, or sooner when an alarm falls due first.
// The due instant comes from the wall clock with sub-second precision, so the wait ends just
// after the alarm's second begins. An entry already due (its second began while the previous
// wait was ending) ends the wait at once rather than after a whole poll interval.
Clock::time_point wait_deadline(const PollLoop& loop) {
  Clock::time_point now = Clock::now();
  Clock::time_point slice_end = now + std::chrono::milliseconds(loop.poll_ms);
  if (loop.pulse_cache.empty()) return slice_end;
  // The entries are in file order, not sorted by time, hence the search; the empty case was
  // handled above, so the iterator can be dereferenced.
  int64_t earliest =
      std::min_element(loop.pulse_cache.begin(), loop.pulse_cache.end(),
                       [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; })
          ->epoch;
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto wall_secs = std::chrono::floor<std::chrono::seconds>(wall);
  if (earliest <= wall_secs.count()) return now;
  // Only an alarm due within this poll interval shortens the wait; checking that in whole seconds
  // first keeps far-off epochs from overflowing the clock arithmetic below.
  int64_t seconds_ahead = earliest - wall_secs.count();
  // The extra second makes up for the cut-off milliseconds and the fraction of the current second.
  // With poll_ms 1500 the limit is 2: at wall time 100.6 an alarm for 102 is 2 whole seconds ahead
  // but due in 1.4 s, inside the interval.
  if (seconds_ahead > static_cast<int64_t>(loop.poll_ms / 1000) + 1) return slice_end;
  // At wall time 100.3 an alarm for 101 gives 1 s minus 0.3 s, a wait of 700 ms. Rounding up below
  // keeps the wait from ending before the alarm's second has begun.
  auto due_in = std::chrono::seconds(seconds_ahead) - (wall - wall_secs);
  return std::min(slice_end, now + std::chrono::ceil<std::chrono::milliseconds>(due_in));
}

Ending wait_for_message(PollLoop& loop) {
  Clock::time_point deadline = wait_deadline(loop);
  if (tracing_enabled()) {
    // The next due epoch is needed only for this line; the deadline has its own computation.
    std::optional<int64_t> next = next_due_epoch(loop.pulse_cache);
    trace("[POLL-DEBUG] deadline: next_epoch=" +
          (next ? "Some(" + std::to_string(*next) + ")" : "None") +
          ", now=" + monotonic_now_text() + "\n");
  }
  auto received = receive_message(loop.listener, deadline);
  // Without a message the iteration goes on, so alarms and spooled messages still get their turn.
  if (!received) return std::nullopt;
  auto [sender, body] = split_reply_to(*received);
  if (!is_idle_ready(loop.wisp_id)) {
    enqueue(loop.wisp_id, sender, body, loop.warren);
    // Only the first message of a busy spell sets the deadline. With the default time-out, one
    // spooled at 0 s and another at 200 s are both due at 300 s, so steady traffic cannot postpone
    // delivery.
    if (!loop.spool_deadline) loop.spool_deadline = Clock::now() + spool_timeout();
    return std::nullopt;
  }
  // Idle: what was queued first, the new message last; the spool deadline stays as it was.
  auto queued = drain_all(loop.wisp_id, loop.warren);
  // If the drain fails, the new message is still delivered on its own.
  std::vector<std::string> texts = queued ? std::move(*queued) : std::vector<std::string>();
  return deliver_batch(loop, texts, SenderAndBody{sender, body});
}

// Runs after the wait, so an alarm that cut the wait short fires in the same iteration, and before
// deliver_when_idle, which can then print the spooled text at once.
void fire_due_alarms(PollLoop& loop) {
  trace("[POLL-DEBUG] calling drain_due_into_cache with " +
        std::to_string(loop.pulse_cache.size()) + " entries\n");
  PulseRewrite rewrite = drain_due_into_cache(loop.pulse_cache, loop.wisp_id, loop.pulse_file);
  // The loop's own rewrite must not count as a change; the time was read under the writers' lock.
  if (rewrite.rewritten) loop.last_pulse_mtime = rewrite.modified;
}

Ending deliver_when_idle(PollLoop& loop) {
  if (!is_idle_ready(loop.wisp_id)) return std::nullopt;
  auto texts = drain_deliverable(loop.wisp_id, loop.warren);
  // A failed drain leaves the spool deadline running.
  if (!texts) return std::nullopt;
  // An empty batch must not reach deliver_batch: with exit_after_delivery set it would end the
  // loop without having delivered anything.
  if (!texts->empty()) {
    if (auto end = deliver_batch(loop, *texts)) return end;
  }
  loop.spool_deadline.reset();
  return std::nullopt;
}

// Reloading comes first so that the wait sees newly added alarms, and every check that can end the
// loop comes before the wait, which may last a whole poll interval.
Ending run_iteration(PollLoop& loop) {
  watch_pulse_file(loop);
  if (auto end = forward_file_drops(loop)) return end;
  if (auto end = check_pulse_deadline(loop)) return end;
  if (auto end = enforce_spool_timeout(loop)) return end;
  if (auto end = check_stop_signals(loop)) return end;
  if (auto end = offer_handoff(loop)) return end;
  if (auto end = wait_for_message(loop)) return end;
  fire_due_alarms(loop);
  return deliver_when_idle(loop);
}

}  // namespace

LoopEnd run_poll_loop(const std::string& wisp_id, const std::string& mode, bool fresh, bool live,
                      bool psyche, uint64_t poll_ms, const std::optional<std::string>& session_id,
                      const std::optional<uint64_t>& pulse_secs, bool exit_after_delivery) {
  PollLoop loop;
  loop.wisp_id = wisp_id;
  loop.mode = mode;
  loop.fresh = fresh;
  loop.live = live;
  loop.psyche = psyche;
  // Cut so that adding the interval to the monotonic clock stays representable.
  loop.poll_ms = std::min(poll_ms, kMaxPollMs);
  loop.session_id = session_id;
  if (pulse_secs) loop.pulse_secs = std::min(*pulse_secs, kMaxPulseSecs);
  loop.exit_after_delivery = exit_after_delivery;
  if (auto end = start_up(loop)) return *end;
  for (;;) {
    if (auto end = run_iteration(loop)) return *end;
  }
}

// std::exit does not destroy the locals of the calling functions, so a loop has to release its
// listener before its ending reaches this point.
void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

std::vector<FileDrop> scan_file_drops(const Path& cwd, const std::string& wisp_id) {
  std::vector<FileDrop> drops;
  for (const char* kind : {"commune", "signoff"}) {
    Path file = cwd / ".claude" / os::utf8_path(wisp_id + "-" + kind + ".md");
    if (!os::path_exists(file)) continue;
    // If the path cannot be resolved, for example because the file vanished after the check above,
    // the joined path is reported instead.
    auto canonical = os::canonicalize(file);
    drops.push_back({kind, normalize_path(canonical ? *canonical : file)});
  }
  return drops;
}

// Leaves info.json, the status file and the inbox directory itself in place.
void cleanup_perch(const Path& perch) {
  for (const char* name : {kReadyFile, kPoisonFile, kIdleReadyMarker, kHasMessagesMarker}) {
    os::remove_file(perch / name);
  }
  remove_inbox_messages(perch / kInboxDir);
}

}  // namespace tarn
