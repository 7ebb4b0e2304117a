/*
 * Turns an argument list into one of six commands and an exit status. run_cli binds the CLI11
 * options to the fields of an options struct, parses, and passes the struct to the matching run_
 * function. Mistakes on the command line end as one line on standard error and kExitUsage, whether
 * CLI11 finds them or a UsageError is thrown, which alarm_epoch can still do after parsing. The
 * commands keep no state between them and leave the work to the listener, registry, spool and
 * alarm functions. Tables and JSON go to standard output, while send and stop report on standard
 * error.
 */
#include "wisp/cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/listener.h"
#include "common/local_clock.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/warren.h"
#include "platform/fs.h"
#include "wisp/new_alarm.h"
#include "wisp/poll.h"

namespace tarn {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kVersionText[] = "wisp (tarn) 1.10.13";
constexpr char kStdinBody[] = "-";
constexpr int kExitLost = 1;
// The last second the calendar shows as a four-digit year: 9999-12-31T23:59:59Z.
constexpr int64_t kMaxAlarmEpoch = 253402300799;

// Parsing writes straight into these fields, so the initial values are the defaults for options
// that are not given. The optional fields stay empty in that case, which lets the poll loop tell
// "not given" from a real value such as a pulse of 0 seconds.
struct PollOptions {
  std::string wisp_id;
  std::string action;
  bool live = false;
  bool psyche = false;
  bool fresh = false;
  std::string mode = "msg";
  uint64_t poll_ms = 500;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_secs;
  bool exit_after_delivery = false;
};

struct SendOptions {
  std::string target;
  std::string body;
  std::string from;
};

// Both times stay raw text so that alarm_epoch can quote them in its errors. By the time run_alarm
// gets this struct, run_cli has made sure that exactly one of them is set.
struct AlarmOptions {
  std::string wisp_id;
  std::string message;
  std::optional<std::string> at;
  std::optional<std::string> in;
};

// Shared by stop, list and peek. For list the id stays empty, and stop has no option that sets
// json.
struct ViewOptions {
  std::string wisp_id;
  bool json = false;
};

// A usage error found after parsing.
struct UsageError {
  std::string message;
};

CLI::Validator wisp_id_validator() {
  return CLI::Validator(
      [](std::string& id) -> std::string {
        // CLI11 reads an empty result as "valid" and anything else as the error text, so nullopt
        // has to become an empty string.
        auto problem = wisp_id_problem(id);
        return problem ? *problem : std::string();
      },
      "WISP_ID", "wisp id");
}

std::string read_all_stdin() {
  // Reads up to end of file and trims nothing, so a final newline from a pipe stays in the body.
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Rows as columns padded to their widest cell.
std::string aligned_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the list of widths only grows, and a new column starts at width
    // 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate columns: in a column of width 5, a cell of 3 bytes is followed by 5 -
      // 3 + 2 = 4 spaces. The last cell of a row gets no padding, so lines do not end in blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// One JSON document on standard output, 2-space indented; text that is not valid UTF-8 is shown
// with replacement characters rather than failing the command.
void print_json(const Json& document) {
  std::printf("%s\n", document.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// --- Commands ------------------------------------------------------------------------------

int run_poll(const PollOptions& options) {
  LoopEnd end = run_poll_loop(options.wisp_id, options.mode, options.fresh, options.live,
                              options.psyche, options.poll_ms, options.session_id,
                              options.pulse_secs, options.exit_after_delivery);
  // This call does not return, so the function has no return statement. A loop that ended without
  // a status of its own counts as kExitNormal.
  end_process(end.exit_status.value_or(kExitNormal));
}

int run_send(SendOptions options) {
  // The struct is taken by value so that the body can be replaced here. Only a body that is
  // exactly "-" reads standard input; "-x" or "--" would not match.
  if (options.body == kStdinBody) options.body = read_all_stdin();
  // A spooled message counts as success because it waits for the next listener; only a lost one
  // gives a failing status.
  switch (deliver_message(options.target, options.from, options.body)) {
    case Delivery::kSent:
      std::fprintf(stderr, "sent to %s (live listener)\n", options.target.c_str());
      return kExitNormal;
    case Delivery::kSpooled:
      std::fprintf(stderr, "spooled for %s (no live listener; delivered when it next listens)\n",
                   options.target.c_str());
      return kExitNormal;
    case Delivery::kLost:
      std::fprintf(stderr, "lost: %s could not be reached and its spool could not be written\n",
                   options.target.c_str());
      return kExitLost;
  }
  // Reached only by a value outside the three cases, and treated as a lost message.
  return kExitLost;
}

std::optional<int64_t> parse_epoch(const std::string& text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" stops at the x and is refused, as are a leading space,
  // a plus sign and a number too large for int64_t. "-5" does parse, and the range check in
  // alarm_epoch then rejects it.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t alarm_epoch(const AlarmOptions& options) {
  if (options.at) {
    auto epoch = parse_epoch(*options.at);
    if (!epoch) throw UsageError{"--at: not a whole number of seconds: " + *options.at};
    if (*epoch < 0 || *epoch > kMaxAlarmEpoch) {
      throw UsageError{"--at: epoch out of range (0 to " + std::to_string(kMaxAlarmEpoch) +
                       "): " + *options.at};
    }
    return *epoch;
  }
  // Dereferenced without a check: run_cli refuses an alarm that has neither --at nor --in.
  auto seconds = parse_duration_secs(*options.in);
  if (!seconds) throw UsageError{"--in: not a duration (use 90, 90s, 5m or 2h): " + *options.in};
  int64_t now = now_secs();
  // Written as a subtraction because now + *seconds could overflow: parse_duration_secs lets
  // through values up to the int64_t maximum. With now at 1700000000, the largest accepted
  // duration is 251702300799 seconds.
  if (*seconds > kMaxAlarmEpoch - now) {
    throw UsageError{"--in: duration out of range: " + *options.in};
  }
  return now + *seconds;
}

int run_alarm(const AlarmOptions& options) {
  // Worked out before anything is stored, so a bad time throws its UsageError to run_cli and
  // leaves the alarm file alone.
  int64_t epoch = alarm_epoch(options);
  add_alarm(options.wisp_id, epoch, options.message);
  std::printf("alarm for %s due %s (epoch %lld)\n", options.wisp_id.c_str(),
              local_datetime_text(epoch).c_str(), static_cast<long long>(epoch));
  return kExitNormal;
}

int run_stop(const ViewOptions& options) {
  Path warren = warren_dir();
  // A stop file left without a listener would end the next listener for this id at once.
  auto pid = lookup_pid(options.wisp_id, warren);
  // A registered pid is not enough, since the row can outlast its process.
  if (!pid || !process_alive(*pid)) {
    std::fprintf(stderr, "no running listener for %s\n", options.wisp_id.c_str());
    return kExitFailure;
  }
  if (Status written = request_stop(options.wisp_id, warren); !written) {
    std::fprintf(stderr, "could not request a stop: %s\n", written.error().text().c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "stop requested for %s\n", options.wisp_id.c_str());
  // Success means the request was written; the command does not wait for the listener to end.
  return kExitNormal;
}

bool registered_process_alive(const AgentRow& row) {
  // The range is checked before the cast, because a stored value such as 4294967297 would
  // otherwise narrow to pid 1 and report on an unrelated process.
  return row.pid > 0 && row.pid <= std::numeric_limits<uint32_t>::max() &&
         process_alive(static_cast<uint32_t>(row.pid));
}

int run_list(const ViewOptions& options) {
  auto rows = list_agents(warren_dir());
  if (!rows) {
    std::fprintf(stderr, "could not read the registry: %s\n", rows.error().text().c_str());
    return kExitFailure;
  }
  if (options.json) {
    // Created as an array so that an empty registry prints [] and not null. Entries whose process
    // is gone are listed too, with alive set to false.
    Json list = Json::array();
    for (const AgentRow& row : *rows) {
      bool alive = registered_process_alive(row);
      list.push_back({{"id", row.id},
                      {"address", row.address},
                      {"pid", row.pid},
                      {"alive", alive},
                      {"started", row.started}});
    }
    print_json(list);
    return kExitNormal;
  }
  // The heading is an ordinary first row, so it counts towards the column widths and is still
  // printed when no agents follow.
  std::vector<std::vector<std::string>> table{{"ID", "ADDRESS", "PID", "ALIVE", "STARTED"}};
  for (const AgentRow& row : *rows) {
    bool alive = registered_process_alive(row);
    table.push_back(
        {row.id, row.address, std::to_string(row.pid), alive ? "yes" : "no", row.started});
  }
  std::fputs(aligned_table(table).c_str(), stdout);
  return kExitNormal;
}

int run_peek(const ViewOptions& options) {
  Path warren = warren_dir();
  // Stays empty for an id without a spool, which then prints as [] or as a heading alone, with a
  // normal exit status.
  std::vector<PendingMessage> messages;
  // Peeking never creates a spool for an id that has none.
  if (os::path_exists(spool_path(options.wisp_id, warren))) {
    auto pending = peek_pending(options.wisp_id, warren);
    if (!pending) {
      std::fprintf(stderr, "could not read the spool: %s\n", pending.error().text().c_str());
      return kExitFailure;
    }
    messages = std::move(*pending);
  }
  if (options.json) {
    Json list = Json::array();
    for (const PendingMessage& message : messages) {
      list.push_back({{"id", message.id},
                      {"from_id", message.from_id},
                      {"body", message.body},
                      {"created_at", message.created_at},
                      {"created", local_datetime_text(message.created_at)}});
    }
    print_json(list);
    return kExitNormal;
  }
  std::vector<std::vector<std::string>> table{{"ID", "FROM", "CREATED", "BODY"}};
  for (const PendingMessage& message : messages) {
    // The table shows a missing sender as "-" and passes the body through escape_body; the JSON
    // form above keeps both values as stored.
    table.push_back({std::to_string(message.id), message.from_id.empty() ? "-" : message.from_id,
                     local_datetime_text(message.created_at), escape_body(message.body)});
  }
  std::fputs(aligned_table(table).c_str(), stdout);
  return kExitNormal;
}

}  // namespace

std::optional<std::string> wisp_id_problem(const std::string& id) {
  if (id.empty()) return "a wisp id must not be empty";
  // These two would name the directory itself or its parent instead of an entry inside it.
  if (id == "." || id == "..") return "a wisp id must not be \".\" or \"..\"";
  // Unsigned, so that the bytes of non-ASCII UTF-8 text are not negative and do not fall under the
  // control character test.
  for (unsigned char c : id) {
    if (c == '/' || c == '\\') return "a wisp id must not contain \"/\" or \"\\\"";
    if (c < 0x20 || c == 0x7f) return "a wisp id must not contain control characters";
    // Comes after the control character test, so the character quoted in the message is never a
    // control character. The set is supplied by the platform layer.
    if (os::reserved_file_name_characters().find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("a wisp id must not contain \"") + static_cast<char>(c) + "\"";
    }
  }
  return std::nullopt;
}

std::optional<int64_t> parse_duration_secs(const std::string& text) {
  if (text.empty()) return std::nullopt;
  constexpr std::pair<char, int64_t> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}};
  int64_t unit = 1;
  std::string_view digits = text;
  for (auto [suffix, seconds] : kUnits) {
    // The test looks at the original text and not at digits, so at most one suffix is removed.
    // "5ms" leaves "5m", which the full-length check below refuses, and a lone "s" leaves no
    // digits at all.
    if (text.back() == suffix) {
      unit = seconds;
      digits.remove_suffix(1);
    }
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0) {
    return std::nullopt;
  }
  // Dividing the limit avoids the overflow that multiplying first could cause. "2h" passes and
  // gives 2 * 3600 = 7200.
  if (value > std::numeric_limits<int64_t>::max() / unit) return std::nullopt;
  return value * unit;
}

int run_cli(const std::vector<std::string>& args) {
  CLI::App app{
      "wisp: the companion listener of a claude session. It prints each message sent to it\n"
      "and each alarm it fires as one EVENT line on standard output.",
      "wisp"};
  app.set_version_flag("--version", kVersionText);
  app.require_subcommand(1);
  app.footer("Run 'wisp <command> --help' for a command's options and an example.\n");

  PollOptions poll;
  auto* poll_cmd = app.add_subcommand("poll", "Run the listener for a wisp id until it is stopped");
  poll_cmd->add_option("wisp_id", poll.wisp_id, "The listener's name")
      ->required()
      ->check(wisp_id_validator());
  poll_cmd->add_option("action", poll.action, "Always \"listen\"")
      ->required()
      ->check(CLI::IsMember({"listen"}));
  poll_cmd->add_flag("--live", poll.live, "Start in state live (records the working directory)");
  poll_cmd->add_flag("--psyche", poll.psyche, "Start in state psyche (wins over --live)");
  poll_cmd->add_flag("--fresh", poll.fresh,
                     "Skip the duplicate-listener check and rebuild the perch");
  poll_cmd->add_option("--mode", poll.mode, "Mode text recorded in info.json and status")
      ->capture_default_str();
  poll_cmd->add_option("--poll-ms", poll.poll_ms, "Longest single wait in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, kMaxPollMs));
  poll_cmd->add_option("--session-id", poll.session_id,
                       "Session id to record (default: $WISP_SESSION_ID or a fresh one)");
  poll_cmd
      ->add_option("--pulse-secs", poll.pulse_secs,
                   "Print PULSE_TRIGGER and exit after this many seconds")
      ->check(CLI::Range(uint64_t{0}, kMaxPulseSecs));
  poll_cmd->add_flag("--exit-after-delivery", poll.exit_after_delivery,
                     "Exit after the first delivery");
  poll_cmd->footer("Example:\n  wisp poll alice listen --live\n");

  SendOptions send;
  auto* send_cmd =
      app.add_subcommand("send", "Send a message to a listener (spooled when it is not live)");
  send_cmd->add_option("target", send.target, "The recipient's wisp id")
      ->required()
      ->check(wisp_id_validator());
  send_cmd->add_option("body", send.body, "The message; \"-\" reads standard input")->required();
  send_cmd->add_option("--from", send.from, "The sender's wisp id, shown as the from value")
      ->check(wisp_id_validator());
  send_cmd->footer(
      "Example:\n  wisp send alice 'build is green' --from bob\n  git log -1 | wisp send alice "
      "-\n");

  AlarmOptions alarm;
  auto* alarm_cmd = app.add_subcommand("alarm", "Set an alarm for a listener");
  alarm_cmd->add_option("wisp_id", alarm.wisp_id, "The listener's name")
      ->required()
      ->check(wisp_id_validator());
  alarm_cmd->add_option("message", alarm.message, "The text delivered when it fires")->required();
  auto* at = alarm_cmd->add_option("--at", alarm.at, "Due time in seconds since 1970");
  auto* in = alarm_cmd->add_option("--in", alarm.in, "Due after DURATION: 90, 90s, 5m or 2h");
  // CLI11 applies the exclusion in both directions, so giving both is a parse error. Giving
  // neither is caught after parsing.
  at->excludes(in);
  alarm_cmd->footer("Example:\n  wisp alarm alice 'check the deploy' --in 5m\n");

  ViewOptions stop;
  auto* stop_cmd = app.add_subcommand("stop", "Ask a running listener to end");
  stop_cmd->add_option("wisp_id", stop.wisp_id, "The listener's name")
      ->required()
      ->check(wisp_id_validator());
  stop_cmd->footer("Example:\n  wisp stop alice\n");

  ViewOptions list;
  auto* list_cmd = app.add_subcommand("list", "List the registered listeners");
  list_cmd->add_flag("--json", list.json, "One JSON document instead of a table");
  list_cmd->footer("Example:\n  wisp list --json\n");

  ViewOptions peek;
  auto* peek_cmd = app.add_subcommand("peek", "Show the messages waiting in a listener's spool");
  peek_cmd->add_option("wisp_id", peek.wisp_id, "The listener's name")
      ->required()
      ->check(wisp_id_validator());
  peek_cmd->add_flag("--json", peek.json, "One JSON document instead of a table");
  peek_cmd->footer("Example:\n  wisp peek alice\n");

  // CLI11 takes arguments from the back of the vector, so they are passed in reverse and without
  // the program name: "wisp send bob hi" becomes hi, bob, send.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    if (args.size() < 2) throw UsageError{"a command is required (see wisp --help)"};
    // The first word is checked before CLI11 sees it, so that an unknown option or command gets a
    // message naming that word. Only these three flags may stand in place of a command.
    bool top_level_flag = args[1] == "-h" || args[1] == "--help" || args[1] == "--version";
    if (args[1].starts_with("-") && !top_level_flag) {
      throw UsageError{"unknown option \"" + args[1] + "\" (see wisp --help)"};
    }
    if (!args[1].starts_with("-") &&
        app.get_subcommands([&](CLI::App* command) { return command->check_name(args[1]); })
            .empty()) {
      throw UsageError{"unknown command \"" + args[1] + "\" (see wisp --help)"};
    }
    app.parse(reversed);
    if (alarm_cmd->parsed() && !alarm.at && !alarm.in) {
      throw UsageError{"alarm: one of --at or --in is required"};
    }
  } catch (const CLI::CallForHelp& e) {
    // The help and version exceptions derive from ParseError, so they must be caught before it;
    // otherwise asking for help would be reported as a usage error. Here app.exit prints the
    // requested text and returns the exit status.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "wisp: %s\n", e.what());
    return kExitUsage;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "wisp: %s\n", e.message.c_str());
    return kExitUsage;
  }

  try {
    // require_subcommand(1) lets exactly one command through, so the order of these tests does not
    // matter. The handler below serves alarm_epoch, whose range and format checks run only now.
    if (poll_cmd->parsed()) return run_poll(poll);
    if (send_cmd->parsed()) return run_send(send);
    if (alarm_cmd->parsed()) return run_alarm(alarm);
    if (stop_cmd->parsed()) return run_stop(stop);
    if (list_cmd->parsed()) return run_list(list);
    if (peek_cmd->parsed()) return run_peek(peek);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "wisp: %s\n", e.message.c_str());
    return kExitUsage;
  }
  return kExitUsage;
}

}  // namespace tarn
