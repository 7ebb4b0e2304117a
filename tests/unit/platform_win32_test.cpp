// What only the Win32 backend has to get right: UTF-16 that is not valid Unicode, names that start
// with '=', handle inheritance, the extended-length canonical form and the command-line
// convention as Windows itself splits it. Built for Windows only.
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include "platform/win32_util.h"
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "platform/win_command_line.h"
#include "unit/test_support.h"

namespace tarn::os {
namespace {

using ::tarn::testing::ScopedTempDir;

// A high surrogate with no low one after it: Windows accepts it in wide strings, but it has no
// valid UTF-8 form.
constexpr wchar_t kLoneSurrogate = 0xD800;
// UTF-8 for U+FFFD, expected once for each lone surrogate.
const char* const kReplacement = "\xEF\xBF\xBD";

TEST(Win32Env, UnpairedSurrogatesAreNotValidTextButAreListedReplaced) {
  const std::wstring value = std::wstring(L"a") + kLoneSurrogate + L"b";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TARN_BAD_UTF16", value.c_str()));
  // The strict lookup yields nothing rather than altered text, so env_present is what tells this
  // variable from one that is not set.
  EXPECT_FALSE(get_env("TARN_BAD_UTF16").has_value());
  EXPECT_TRUE(env_present("TARN_BAD_UTF16"));
  auto all = environment();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      EnvPair{"TARN_BAD_UTF16", std::string("a") + kReplacement + "b"}),
            all.end());
  ::SetEnvironmentVariableW(L"TARN_BAD_UTF16", nullptr);
}

TEST(Win32Env, EntriesStartingWithEqualsKeepItInTheName) {
  // Windows keeps per-drive current directories under such names. The block entry reads
  // "=T:=T:\dir", so the separator must be sought after the first character; splitting at the
  // first '=' would give an empty name.
  if (!::SetEnvironmentVariableW(L"=T:", L"T:\\dir")) {
    GTEST_SKIP() << "this system refuses to set a per-drive directory variable";
  }
  auto all = environment();
  EXPECT_NE(std::find(all.begin(), all.end(), EnvPair{"=T:", "T:\\dir"}), all.end());
  ::SetEnvironmentVariableW(L"=T:", nullptr);
}

TEST(Win32Fs, NamesWithUnpairedSurrogatesListWithReplacement) {
  ScopedTempDir temp;
  const std::wstring name = std::wstring(L"x") + kLoneSurrogate;
  // Built from the wide name, since any trip through UTF-8 text would lose the surrogate.
  UniqueHandle file(::CreateFileW((temp.path() / name).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    GTEST_SKIP() << "the file system refuses names that are not valid UTF-16"
                 << (wine_version() ? " (Wine maps names to UTF-8 on the host)" : "");
  }
  file.reset();
  EXPECT_EQ(path_text(temp.path() / name), path_text(temp.path()) + "\\x" + kReplacement);
  auto names = list_directory(temp.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{std::string("x") + kReplacement});
}

TEST(Win32Fs, CanonicalFormIsExtendedLengthWithDriveLetter) {
  ScopedTempDir temp;
  auto canonical = canonicalize(temp.path());
  ASSERT_TRUE(canonical) << canonical.error().text();
  const std::string text = path_text(*canonical);
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(text.rfind("\\\\?\\", 0), 0u) << text;
  // In "\\?\C:\dir" the prefix fills indexes 0 to 3 and the drive letter is at 4, so ":\" starts
  // at 5.
  EXPECT_EQ(text.substr(5, 2), ":\\") << text;
  EXPECT_TRUE(is_dir(*canonical));
}

TEST(Win32Fs, RemoveAllTakesReadOnlyFiles) {
  ScopedTempDir temp;
  const Path tree = temp.path() / "objects";
  ASSERT_TRUE(os::create_directories(tree / "ab"));
  const Path object = tree / "ab" / "cdef";
  ASSERT_TRUE(write_file(object, "blob"));
  // Windows refuses a plain delete of a read-only file, so the removal must cope with the
  // attribute, here two levels down the tree.
  ASSERT_TRUE(::SetFileAttributesW(object.c_str(), FILE_ATTRIBUTE_READONLY));
  Status removed = os::remove_all(tree);
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(path_exists(tree));
}

TEST(Win32Fs, RenameWaitsOutAReaderOfTheTarget) {
  ScopedTempDir temp;
  const Path target = temp.path() / "pulse.json";
  ASSERT_TRUE(write_file(target, "old"));
  // Windows refuses to replace a file that is open, whatever its sharing; a reader that lets go
  // soon must only delay the replacing rename, not fail it.
  UniqueHandle reader(::CreateFileW(target.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());
  // The handle is released from another thread because rename_replace blocks this one. Until the
  // join, only that thread may touch reader.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    reader.reset();
  });
  ASSERT_TRUE(write_file(temp.path() / "pulse.json.tmp", "new"));
  Status renamed = rename_replace(temp.path() / "pulse.json.tmp", target);
  closer.join();
  EXPECT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(read_file(target).value(), "new");
}

// A failed query records a test failure and leaves flags at 0, so the false returned then does not
// pass unnoticed.
bool inheritable(intptr_t handle) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST(Win32Socket, NoSocketIsInheritable) {
  auto listener = listen_loopback(1);
  ASSERT_TRUE(listener) << listener.error().text();
  // The connection completes in the listen queue, so one thread can connect first and accept
  // afterwards.
  auto client = connect_to(local_address(*listener).value(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(client) << client.error().text();
  auto server = accept_connection(*listener);
  ASSERT_TRUE(server) << server.error().text();
  // Listening, connecting and accepting create sockets by different routes, so each result is
  // checked. An inherited handle would keep the socket open in a child process.
  EXPECT_FALSE(inheritable(listener->native()));
  EXPECT_FALSE(inheritable(client->native()));
  EXPECT_FALSE(inheritable(server->native()));
}

TEST(Win32CommandLine, WindowsSplitsItBackIntoTheSameArguments) {
  // Backslashes are special only before a quote: the two in a\\"b must be doubled and one more
  // added for the quote, five in all. The empty argument survives only as a quoted pair, and a tab
  // separates arguments just as a space does. The last entry includes a character that needs a
  // surrogate pair in UTF-16.
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "say \"hi\"",
                                         "C:\\dir\\",
                                         "",
                                         "a\\\\\"b",
                                         "\\\\server\\share",
                                         "tab\there",
                                         "\xC3\xA9\xF0\x9F\x98\x80"};
  std::u16string line = build_command_line("C:\\tools\\child.exe", args);
  int count = 0;
  // The cast relies on wchar_t being 16 bits wide on Windows, like char16_t. The result is a
  // single block holding the pointers and their strings, so the texts are copied out before it is
  // freed.
  wchar_t** split = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < count; ++i) parsed.push_back(from_wide_lossy(split[i]));
  ::LocalFree(split);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), "C:\\tools\\child.exe");
  // The first element is the program name, which args does not contain.
  EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), args);
}

}  // namespace
}  // namespace tarn::os
