// Files and directories. Paths are std::filesystem::path values; use utf8_path and path_text to
// move between paths and UTF-8 text, never the implicit narrow-string conversions (which use the
// ANSI code page on Windows).
// Every descriptor or handle opened here is close-on-exec / not inheritable.
// Errors carry the operation's path as context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tarn::os {

using Path = std::filesystem::path;

Path utf8_path(std::string_view text);
// The path as UTF-8 text; on Windows, unpaired surrogates become U+FFFD.
std::string path_text(const Path& path);

// Characters the system refuses in a file name beyond "/", "\\" and control characters:
// "" on POSIX, "<>:\"|?*" on Windows.
std::string_view reserved_file_name_characters();

// Whether anything (file, directory, other) exists at the path; a symbolic link counts by what
// it points to.
bool path_exists(const Path& path);
bool is_dir(const Path& path);

// Creates the directory and every missing parent. Directories created on POSIX get mode 0700:
// they hold other sessions' messages. Succeeds when the directory already exists, including when
// another process created it concurrently.
Status create_directories(const Path& path);

Result<std::string> read_file(const Path& path);
// Creates or truncates the file and writes the bytes (no temporary file, no flush).
Status write_file(const Path& path, std::string_view bytes);
// Moves from onto to, replacing an existing file at to.
Status rename_replace(const Path& from, const Path& to);
// Removes a file (not a directory). Absence is reported as kNotFound.
Status remove_file(const Path& path);
// Removes a directory tree or file; absence is not an error.
Status remove_all(const Path& path);

// Last-modification time in nanoseconds since 1970, or nullopt when it cannot be read.
std::optional<int64_t> modified_time(const Path& path);

// Absolute path with every symbolic link and "."/".." resolved; the file must exist.
Result<Path> canonicalize(const Path& path);

// Opens the file for reading and asks the system to flush it to stable storage.
Status flush_to_disk(const Path& path);

// Names of the entries of a directory, in the system's order.
Result<std::vector<std::string>> list_directory(const Path& path);

// An exclusive advisory lock held on a lock file for the object's lifetime. The lock file is
// created when missing and never removed (removing it would race with the next locker). Blocks
// until the lock is granted. Move-only.
class FileLock {
 public:
  static Result<FileLock> acquire(const Path& lock_file);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();
  intptr_t handle_ = -1;
};

}  // namespace tarn::os
