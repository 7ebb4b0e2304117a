// The platform layer's contract, checked against the real system: the same tests run on POSIX and
// (cross-built, under Wine or on Windows) against the Win32 backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "unit/child_process.h"
#include "unit/test_support.h"

namespace tarn::os {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::tarn::testing::connect_pair;
using ::tarn::testing::ConnectedPair;
using ::tarn::testing::days_from_civil;
using ::tarn::testing::on_windows;
using ::tarn::testing::ScopedEnv;
using ::tarn::testing::ScopedTempDir;

// Takes its argument by value, so the caller's list keeps its order. Directory listings come in no
// fixed order and are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// --- Environment ------------------------------------------------------------------------------

TEST(PlatformEnv, DistinguishesAbsentEmptyAndNonAsciiValues) {
  const std::string name = "TARN_PLATFORM_TEST_VARIABLE";
  // Starts the test with the variable absent, even if the surrounding environment defines it.
  ScopedEnv cleanup(name, std::nullopt);
  EXPECT_FALSE(get_env(name).has_value());
  EXPECT_FALSE(env_present(name));

  // Empty and absent are different states: get_env must return a present optional that holds an
  // empty string.
  ASSERT_TRUE(set_env(name, ""));
  EXPECT_EQ(get_env(name), std::optional<std::string>(""));
  EXPECT_TRUE(env_present(name));

  // The value mixes two-byte and four-byte UTF-8 sequences with an equals sign, so a listing that
  // split its entries at the last "=" would return the wrong name and value.
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80 = x";
  ASSERT_TRUE(set_env(name, text));
  EXPECT_EQ(get_env(name), text);
  auto all = environment();
  EXPECT_NE(std::find(all.begin(), all.end(), EnvPair{name, text}), all.end())
      << "environment() lists the variable with its whole value";

  ASSERT_TRUE(unset_env(name));
  EXPECT_FALSE(env_present(name));
  EXPECT_TRUE(unset_env(name)) << "removing an absent variable is not an error";
}

TEST(PlatformEnv, ProcessIdentity) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(path_exists(*exe));
  // Ties the test to the binary's name; renaming the unit_tests target means changing this line.
  EXPECT_EQ(path_text(exe->filename()), std::string("unit_tests") + executable_suffix());
  auto cwd = current_directory();
  ASSERT_TRUE(cwd.has_value());
  EXPECT_TRUE(is_dir(*cwd));
  EXPECT_TRUE(is_dir(temp_directory()));
}

// --- Files ------------------------------------------------------------------------------------

TEST(PlatformFs, CreateDirectoriesMakesChainsToleratesRacesAndRefusesFiles) {
  ScopedTempDir temp;
  const Path deep = temp.path() / "a" / "b" / "c";
  ASSERT_TRUE(os::create_directories(deep));
  EXPECT_TRUE(is_dir(deep));
  EXPECT_TRUE(os::create_directories(deep)) << "an existing directory is success";

  // Eight threads build the same four levels. Another thread may create a level between a check
  // and the creation, so "already exists" has to count as success at every level, provided it is a
  // directory.
  const Path raced = temp.path() / "r1" / "r2" / "r3" / "r4";
  std::atomic<int> failures{0};
  std::vector<std::thread> creators;
  for (int i = 0; i < 8; ++i) {
    creators.emplace_back([&] {
      if (!os::create_directories(raced)) ++failures;
    });
  }
  for (std::thread& creator : creators) creator.join();
  EXPECT_EQ(failures.load(), 0) << "concurrent creators of one chain all succeed";
  EXPECT_TRUE(is_dir(raced));

  ASSERT_TRUE(write_file(temp.path() / "file", "x"));
  // Something exists at the path, but not a directory, so this is a failure. The next line has the
  // file in the place of a parent.
  EXPECT_FALSE(os::create_directories(temp.path() / "file"));
  EXPECT_FALSE(os::create_directories(temp.path() / "file" / "below"));
}

TEST(PlatformFs, WholeFileWritesAreExactAndRenameReplaces) {
  ScopedTempDir temp;
  const Path target = temp.path() / "target";
  // The length is given because a string built from the bare literal would end at the embedded NUL
  // after 11 bytes, and the test would lose the NUL and the FF byte.
  const std::string bytes("line\r\nnext\n\0end\xFF", 16);
  ASSERT_TRUE(write_file(target, bytes));
  EXPECT_EQ(read_file(target).value(), bytes) << "no newline translation, embedded NUL kept";
  // Five bytes over sixteen: without truncation the tail of the old content would still be there.
  ASSERT_TRUE(write_file(target, "short"));
  EXPECT_EQ(read_file(target).value(), "short") << "writing truncates";

  const Path tmp = temp.path() / "target.tmp";
  ASSERT_TRUE(write_file(tmp, "replacement"));
  // The target already exists and must be replaced, not reported as an error. This is the step
  // that lets a writer prepare a complete file under another name first.
  ASSERT_TRUE(rename_replace(tmp, target));
  EXPECT_EQ(read_file(target).value(), "replacement");
  EXPECT_FALSE(path_exists(tmp));

  auto missing = read_file(temp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos) << "the path is context";
  ASSERT_TRUE(remove_file(target));
  // Removing a single absent file is reported, unlike remove_all and unset_env, which accept
  // absence.
  Status again = remove_file(target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kNotFound);
}

TEST(PlatformFs, RemoveAllTakesWholeTreesAndIgnoresAbsence) {
  ScopedTempDir temp;
  const Path root = temp.path() / "tree";
  ASSERT_TRUE(os::create_directories(root / "x" / "y"));
  ASSERT_TRUE(write_file(root / "x" / "y" / "f", "1"));
  ASSERT_TRUE(write_file(root / "g", "2"));
  ASSERT_TRUE(os::remove_all(root));
  EXPECT_FALSE(path_exists(root));
  EXPECT_TRUE(os::remove_all(root)) << "absence is not an error";
  ASSERT_TRUE(write_file(temp.path() / "single", "3"));
  // A path that names a plain file is accepted as well as a tree.
  ASSERT_TRUE(os::remove_all(temp.path() / "single"));
  EXPECT_FALSE(path_exists(temp.path() / "single"));
}

TEST(PlatformFs, ModifiedTimeIsNanosecondsSince1970) {
  ScopedTempDir temp;
  const Path file = temp.path() / "stamped";
  ASSERT_TRUE(write_file(file, "a"));
  auto mtime = modified_time(file);
  ASSERT_TRUE(mtime.has_value());
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Ten seconds in nanoseconds. A time in another unit or counted from another epoch would miss
  // the present by far more than that.
  constexpr int64_t kSlack = 10'000'000'000;  // file systems and clocks may differ a little
  EXPECT_LT(std::llabs(*mtime - now_ns), kSlack) << "mtime " << *mtime << " now " << now_ns;

  // The check below needs a strictly later time, so the pause must outlast the step in which the
  // file system advances its time stamps.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(write_file(file, "b"));
  EXPECT_GT(modified_time(file).value(), *mtime) << "a rewrite moves the time forward";
  EXPECT_FALSE(modified_time(temp.path() / "missing").has_value());
}

TEST(PlatformFs, CanonicalizeResolvesDotDotAndNeedsAnExistingPath) {
  ScopedTempDir temp;
  ASSERT_TRUE(os::create_directories(temp.path() / "sub"));
  ASSERT_TRUE(write_file(temp.path() / "f", ""));
  auto direct = canonicalize(temp.path() / "f");
  // The directory "sub" has to exist, since POSIX walks through it before the ".." takes effect.
  auto roundabout = canonicalize(temp.path() / "sub" / ".." / "f");
  ASSERT_TRUE(direct) << direct.error().text();
  ASSERT_TRUE(roundabout) << roundabout.error().text();
  EXPECT_EQ(direct.value(), roundabout.value());
  EXPECT_TRUE(path_exists(*direct));
  EXPECT_TRUE(canonicalize(temp.path() / "sub").ok()) << "directories canonicalize too";
  EXPECT_FALSE(canonicalize(temp.path() / "missing").ok());
}

TEST(PlatformFs, NonAsciiNamesRoundTripThroughPathsAndListings) {
  ScopedTempDir temp;
  // Holds characters of two and four UTF-8 bytes; the second kind needs two units in the UTF-16
  // names of Windows.
  const std::string name = "pulse-\xC3\xA9\xF0\x9F\x98\x80.json";
  const Path file = temp.path() / utf8_path(name);
  EXPECT_EQ(path_text(utf8_path(name)), name);
  ASSERT_TRUE(write_file(file, "[]"));
  ASSERT_TRUE(os::create_directories(temp.path() / "d"));
  auto names = list_directory(temp.path());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(sorted(*names), sorted({"d", name})) << "no \".\" or \"..\"";
  // An empty directory is a success with an empty list, whereas a missing one is an error.
  EXPECT_EQ(list_directory(temp.path() / "d").value(), std::vector<std::string>{});
  EXPECT_FALSE(list_directory(temp.path() / "missing").ok());
  EXPECT_FALSE(list_directory(file).ok()) << "a file is not a directory";
}

TEST(PlatformFs, FlushToDiskNeedsAnExistingFile) {
  ScopedTempDir temp;
  ASSERT_TRUE(write_file(temp.path() / "f", "data"));
  Status flushed = flush_to_disk(temp.path() / "f");
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(flushed) << flushed.error().text();
  EXPECT_EQ(read_file(temp.path() / "f").value(), "data");
  EXPECT_FALSE(flush_to_disk(temp.path() / "missing"));
}

TEST(PlatformFs, FileLockHoldsOffASecondLockerUntilReleased) {
  ScopedTempDir temp;
  const Path lock_file = temp.path() / "lock";
  auto first = FileLock::acquire(lock_file);
  ASSERT_TRUE(first) << first.error().text();
  std::atomic<bool> second_acquired{false};
  // The contender is a thread of the same process, so the lock must also exclude callers within
  // one process. POSIX record locks taken with fcntl would not, since they belong to the process
  // as a whole.
  std::thread contender([&] {
    auto second = FileLock::acquire(lock_file);
    EXPECT_TRUE(second);
    second_acquired = true;
  });
  // Leaves the contender time to reach the lock. A contender that starts late cannot fail the
  // check below, because the flag is set after its acquire has returned.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(second_acquired.load()) << "the second locker waits";
  { FileLock released = std::move(first.value()); }
  // The block above moved the lock into a local whose destruction released it. With the lock still
  // held, this join would never return.
  contender.join();
  EXPECT_TRUE(second_acquired.load());
  EXPECT_TRUE(path_exists(lock_file)) << "the lock file stays";
}

// --- Sockets ----------------------------------------------------------------------------------

TEST(PlatformSocket, ParsesOnlyNumericAddressesWithPorts) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Port 0 is valid, and 65536 is one more than 16 bits can hold. An IPv6 address needs its
  // brackets, as the port in "::1:80" could not be told apart, and brackets around an IPv4 address
  // are refused.
  const Case cases[] = {
      {"127.0.0.1:50123", true},  {"[::1]:7", true},         {"0.0.0.0:0", true},
      {"localhost:80", false},    {"127.0.0.1", false},      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false}, {"1.2.3:80", false},       {"::1:80", false},
      {"127.0.0.1:8x", false},    {"[127.0.0.1]:80", false}, {"", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_socket_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      // The text form must give back the input exactly, including the brackets of an IPv6 address.
      EXPECT_EQ(parsed->text(), c.text);
    }
  }
}

TEST(PlatformSocket, ListenerWaitsAreBoundedAndSeePendingConnections) {
  auto listener = listen_loopback(4);
  ASSERT_TRUE(listener) << listener.error().text();
  auto address = local_address(*listener);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip, "127.0.0.1");
  // The system picked the port, so the test has to ask for it before it can connect.
  EXPECT_NE(address->port, 0);

  // A timeout of zero looks once and returns without waiting.
  EXPECT_FALSE(wait_readable(*listener, 0));
  auto start = steady_clock::now();
  EXPECT_FALSE(wait_readable(*listener, 200));
  // The bound lies below the 200 ms asked for, to allow for coarse timers, but well above an
  // immediate return.
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));

  // Connecting succeeds before anyone accepts, because the system completes the connection and
  // queues it for the listener.
  auto client = connect_to(*address, milliseconds(2000));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_TRUE(wait_readable(*listener, 2000));
  EXPECT_TRUE(wait_readable(*listener, 0)) << "a pending connection stays visible until accepted";
  EXPECT_TRUE(accept_connection(*listener));
  // Accepting took the one queued connection, so the listener is quiet again.
  EXPECT_FALSE(wait_readable(*listener, 0));
}

TEST(PlatformSocket, BytesArriveWholeAndShortReadsSayWhy) {
  ConnectedPair pair = connect_pair();
  ASSERT_TRUE(pair.server.valid());
  // One mebibyte is usually more than the socket buffers take at once, so both sides have to carry
  // on after partial transfers. The writer needs its own thread: with nobody reading, write_all
  // could block for good.
  const std::string big(1 << 20, 'q');
  std::thread writer([&] { EXPECT_TRUE(write_all(pair.client, big)); });
  std::string received(big.size(), '\0');
  Status read = read_exact(pair.server, received.data(), received.size(),
                           steady_clock::now() + std::chrono::seconds(10));
  // Comes before the ASSERT, which would otherwise leave the function on failure while the thread
  // is still joinable and so end the program.
  writer.join();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(received, big);

  char byte = 0;
  auto start = steady_clock::now();
  // The peer is connected but silent, so only the deadline can end this read. The deadline is a
  // point in time, not a duration.
  Status timed_out = read_exact(pair.server, &byte, 1, steady_clock::now() + milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::kTimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));

  // Two of the four requested bytes arrive and then the stream ends. That must be reported as an
  // early end and not as a timeout or a success.
  ASSERT_TRUE(write_all(pair.client, "ab"));
  pair.client.close();
  char four[4];
  Status short_read =
      read_exact(pair.server, four, sizeof four, steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind, ErrorKind::kUnexpectedEof);
  EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");
}

TEST(PlatformSocket, ConnectingToAClosedPortFailsWithinTheBound) {
  // Opening and closing a listener yields a port number that was free a moment ago, which is
  // better than guessing a fixed one.
  SocketAddress address;
  {
    auto listener = listen_loopback(1);
    ASSERT_TRUE(listener);
    address = local_address(*listener).value();
  }  // closed: nothing listens on the port any more
  auto start = steady_clock::now();
  auto client = connect_to(address, milliseconds(2000));
  EXPECT_FALSE(client);
  // The system may refuse at once or stay silent until the 2000 ms run out; both pass, with a
  // second to spare.
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
}

// --- Processes --------------------------------------------------------------------------------

std::optional<ProcessEntry> snapshot_entry(uint32_t pid) {
  // An empty result can mean that the snapshot failed or that the pid is not in it. The entry is
  // returned as a copy, since the list ends with this function.
  auto snapshot = process_snapshot();
  if (!snapshot) return std::nullopt;
  for (const ProcessEntry& entry : *snapshot) {
    if (entry.pid == pid) return entry;
  }
  return std::nullopt;
}

TEST(PlatformProcess, SnapshotHoldsThisProcessWithItsName) {
  auto self = snapshot_entry(current_process_id());
  ASSERT_TRUE(self.has_value());
  // Linux shortens names in its process table to 15 bytes.
  const std::string exe_name = path_text(current_executable_path()->filename());
  // The name "unit_tests" has 10 bytes and is not cut; the limit matters once the binary gets a
  // name longer than 15.
  EXPECT_EQ(self->exe_name, exe_name.substr(0, on_windows() ? std::string::npos : 15));
  EXPECT_TRUE(process_alive(current_process_id()));
  // Zero names no single process. On POSIX, kill(0, 0) addresses the caller's own process group
  // and succeeds, so zero needs an answer of its own.
  EXPECT_FALSE(process_alive(0));
}

// Helper run as a child: writes its arguments (after the test filter) and its environment to the
// file named by TARN_CHILD_REPORT, one "arg:" or "env:" line each, then exits with
// TARN_CHILD_EXIT_CODE.
TEST(ChildHelper, ReportArgumentsAndEnvironment) {
  TARN_HELPER_ARGUMENT(report, "TARN_CHILD_REPORT");
  std::vector<std::string> raw = ::testing::internal::GetArgvs();
  // The pointers refer to the strings in raw, which must stay alive and unchanged while argv is in
  // use.
  std::vector<char*> argv;
  for (std::string& arg : raw) argv.push_back(arg.data());
  std::vector<std::string> args =
      command_line_arguments(static_cast<int>(argv.size()), argv.data());
  std::string text = "pid:" + std::to_string(current_process_id()) + "\n";
  auto self = snapshot_entry(current_process_id());
  text += "parent:" + (self ? std::to_string(self->parent_pid) : std::string("?")) + "\n";
  // The parent's first argument is the test filter and the second --gtest_brief.
  for (size_t i = 3; i < args.size(); ++i) text += "arg:" + args[i] + "\n";
  for (const auto& [name, value] : environment()) text += "env:" + name + "=" + value + "\n";
  // If the report cannot be written, the test returns here and the process does not end with the
  // requested exit code, so the parent notices.
  ASSERT_TRUE(write_file(utf8_path(*report), text));
  std::fflush(nullptr);
  // Ends the process at once, so the test runner cannot put its own exit code in place of the
  // requested one. _Exit need not write out buffered streams, hence the flush before it.
  std::_Exit(std::atoi(get_env("TARN_CHILD_EXIT_CODE").value_or("0").c_str()));
}

std::vector<std::string> report_lines(const Path& file, const std::string& prefix) {
  std::vector<std::string> lines;
  // Matching lines keep their order and lose the prefix. An argument containing a line break would
  // be split here, so the arguments sent to the child have none.
  for (const std::string& line : ::tarn::testing::text_lines(::tarn::testing::read_text(file))) {
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

TEST(PlatformProcess, SpawnPassesArgumentsVerbatimAndExactlyTheGivenEnvironment) {
  ScopedTempDir temp;
  const Path report = temp.path() / "report";
  ScopedEnv parent_only("TARN_PARENT_ONLY_VARIABLE", "must not reach the child");
  // These are the hard cases for Windows, where a program receives one command line and splits it
  // itself: blanks, quotes, a trailing backslash, an empty argument, and backslashes right before
  // a quote.
  const std::vector<std::string> args = {"plain", "two words", "say \"hi\"", "C:\\dir\\",
                                         "",      "a\\\\\"b",  "caf\xC3\xA9"};
  // "ZZ" stands before "AA" on purpose: a sorted environment block would fail the order check
  // below.
  const std::vector<EnvPair> env = {{"TARN_CHILD_REPORT", path_text(report)},
                                    {"TARN_CHILD_EXIT_CODE", "42"},
                                    {"TARN_ZZ_FIRST", "1"},
                                    {"TARN_AA_SECOND", "2"}};
  std::vector<std::string> full_args = {"--gtest_filter=ChildHelper.ReportArgumentsAndEnvironment",
                                        "--gtest_brief=1"};
  full_args.insert(full_args.end(), args.begin(), args.end());
  auto status = spawn_and_wait(*current_executable_path(), full_args, env);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 42);

  EXPECT_EQ(report_lines(report, "arg:"), args);
  std::vector<std::string> child_env = report_lines(report, "env:");
  std::vector<std::string> tarn_vars;
  for (const std::string& line : child_env) {
    // Just the TARN_ variables are compared, so others that the system may add to a child do not
    // matter. The parent's own TARN_PARENT_ONLY_VARIABLE would show up here if it were inherited.
    if (line.rfind("TARN_", 0) == 0) tarn_vars.push_back(line);
  }
  EXPECT_EQ(tarn_vars, (std::vector<std::string>{"TARN_CHILD_REPORT=" + path_text(report),
                                                 "TARN_CHILD_EXIT_CODE=42", "TARN_ZZ_FIRST=1",
                                                 "TARN_AA_SECOND=2"}))
      << "given order kept, nothing inherited from the parent";

  EXPECT_EQ(report_lines(report, "parent:"),
            std::vector<std::string>{std::to_string(current_process_id())})
      << "the snapshot names the spawning process as the child's parent";

  auto pid_lines = report_lines(report, "pid:");
  ASSERT_EQ(pid_lines.size(), 1u);
  // The child has ended once spawn_and_wait returns, even though the system may keep its
  // process object around a little longer.
  const uint32_t child_pid = static_cast<uint32_t>(std::stoul(pid_lines[0]));
  EXPECT_FALSE(process_alive(child_pid));
}

TEST(PlatformProcess, SpawnReportsTheWindowsStillActiveCodeAsMinusOne) {
  // On POSIX the exit status keeps eight bits, so 259 would arrive as 3 and the case cannot arise.
  if (!on_windows()) GTEST_SKIP() << "exit code 259 is STILL_ACTIVE only on Windows";
  ScopedTempDir temp;
  auto status = ::tarn::testing::run_helper_test(
      "ChildHelper.ReportArgumentsAndEnvironment",
      {{"TARN_CHILD_REPORT", path_text(temp.path() / "r")}, {"TARN_CHILD_EXIT_CODE", "259"}});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, -1);
}

TEST(PlatformProcess, SpawnOfAMissingExecutableSaysSo) {
  ScopedTempDir temp;
  auto status =
      spawn_and_wait(temp.path() / (std::string("absent") + executable_suffix()), {}, {{"A", "1"}});
  ASSERT_FALSE(status);
  if (on_windows()) {
    EXPECT_EQ(status.error().text(), "CreateProcessW failed (err=2)");
  } else {
    // The wording differs between systems, so the test asks just for some text.
    EXPECT_FALSE(status.error().text().empty());
  }
}

// Helper run as a child by run_captured: prints a marker to standard output and another to
// standard error, reports whether standard input was at its end at once, and exits with 7.
TEST(ChildHelper, PrintForCapture) {
  TARN_HELPER_ARGUMENT(marker, "TARN_CHILD_MARKER");
  // End of input at the first read shows that the child got an empty standard input; one shared
  // with a terminal would wait for a key.
  std::string input_state = std::getchar() == EOF ? "stdin:eof" : "stdin:data";
  // The leading newline puts the marker on a line of its own, whatever the test runner printed
  // before it.
  std::fprintf(stdout, "\nCAPTURED:%s %s\n", marker->c_str(), input_state.c_str());
  std::fprintf(stderr, "\nSTDERR:%s\n", marker->c_str());
  // Output to a pipe is usually held in a buffer, and _Exit may drop it, so the marker has to be
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(7);
}

TEST(PlatformProcess, RunCapturedCollectsStandardOutputOnlyAndTheExitCode) {
  // run_captured takes no environment, so the marker is set in this process and reaches the child
  // by inheritance. spawn_and_wait, in contrast, passes on the list it is given.
  ScopedEnv marker("TARN_CHILD_MARKER", "m4rk");
  auto run = run_captured(path_text(*current_executable_path()),
                          {"--gtest_filter=ChildHelper.PrintForCapture", "--gtest_brief=1"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 7);
  // Searches for the marker instead of comparing the whole output, since the child's test runner
  // may print lines of its own.
  EXPECT_NE(run->standard_output.find("CAPTURED:m4rk stdin:eof"), std::string::npos)
      << run->standard_output;
  EXPECT_EQ(run->standard_output.find("STDERR:"), std::string::npos) << "standard error is dropped";

  EXPECT_FALSE(run_captured("tarn-no-such-program-anywhere", {}).ok());
}

// --- Console and local time -------------------------------------------------------------------

TEST(PlatformConsole, OnlyTheFirstHandlerInstallSucceeds) {
  // Static, because the installed handler outlives this test and may still set its flag later; a
  // local variable would be gone by then.
  static std::atomic<bool> first{false};
  static std::atomic<bool> second{false};
  bool installed = install_interrupt_handler(&first);
  // Must fail whether the first install was made here or by an earlier test in the process, so it
  // is checked before any skip.
  EXPECT_FALSE(install_interrupt_handler(&second));
  if (!installed) GTEST_SKIP() << "another test in this process installed the handler first";
  if (on_windows()) {
    GTEST_SKIP() << "raise(SIGINT) does not reach console control handlers on Windows";
  }
  // raise returns after the handler has run, so the flag can be read at once without waiting.
  std::raise(SIGINT);
  EXPECT_TRUE(first.load());
  EXPECT_FALSE(second.load());
}

TEST(PlatformLocalTime, FieldsAndOffsetDescribeTheSameInstant) {
  // Winter, summer and far-future instants, so that a daylight-saving offset is met if the
  // zone has one.
  for (int64_t epoch :
       {int64_t{86400 * 365}, int64_t{1704067200}, int64_t{1719835200}, int64_t{4102444800}}) {
    auto local = to_local_time(epoch);
    ASSERT_TRUE(local.has_value()) << epoch;
    const std::tm& f = local->fields;
    // Reading the local fields as if they were UTC gives the epoch plus the offset. One hour east
    // of UTC, 1704067200 shows as 01:00, which reads as 1704070800, and taking off 3600 gives the
    // epoch back. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    int64_t as_utc = days_from_civil(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday) * 86400 +
                     f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
    EXPECT_EQ(as_utc - local->utc_offset_seconds, epoch) << "offset " << local->utc_offset_seconds;
    // Local time runs at most 14 hours ahead of UTC, so a larger value points to a wrong unit or a
    // wrong sum.
    EXPECT_LE(std::labs(local->utc_offset_seconds), 14 * 3600);
  }
}

}  // namespace
}  // namespace tarn::os
