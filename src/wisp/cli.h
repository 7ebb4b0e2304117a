// The wisp command line: run a listener, send a message, set an alarm, stop, list, peek.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Exit status of a usage error (unknown command or option, missing argument, bad value).
inline constexpr int kExitUsage = 2;

// Parses and runs one command line (args[0] is the program name); returns the exit status.
// `wisp poll` ends the process itself when its loop ends.
int run_cli(const std::vector<std::string>& args);

// Why text cannot be a wisp id (it names directories and files), or nullopt when it can.
std::optional<std::string> wisp_id_problem(const std::string& id);

// Whole seconds of "90", "90s", "5m" or "2h"; nullopt for anything else or on overflow.
std::optional<int64_t> parse_duration_secs(const std::string& text);

}  // namespace tarn
