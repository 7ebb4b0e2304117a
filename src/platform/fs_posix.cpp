/*
 * Implements the file operations on POSIX calls, turning failures into errors that carry a path.
 * Reads, writes and flushes hold their file in a Descriptor, so each early return closes it.
 * FileLock instead keeps a raw descriptor, because the lock must outlive the function that takes
 * it and lasts until release closes it. New directories and files are requested with owner-only
 * modes, which apply at creation and leave existing ones unchanged.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/fs.h"
#include "platform/posix_error.h"

namespace tarn::os {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kReadChunk = 64 * 1024;

// Sole owner of a file descriptor; copying is deleted so that it is closed once. A negative value
// from a failed open may be stored: callers test get() afterwards and the destructor skips it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Path utf8_path(std::string_view text) {
  return Path(std::string(text));
}
std::string path_text(const Path& path) {
  return path.string();
}

std::string_view reserved_file_name_characters() {
  return "";
}

bool path_exists(const Path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool is_dir(const Path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status create_directories(const Path& path) {
  if (is_dir(path)) return {};
  Path prefix;
  // Builds the path one part at a time: "a/b/c" tries "a", "a/b", then "a/b/c". EEXIST passes over
  // prefixes that are already there or that another process has just made.
  for (const Path& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kPrivateDirectoryMode) == 0 || errno == EEXIST) continue;
    return last_posix_error(path_text(prefix));
  }
  // mkdir reports EEXIST for a plain file too, so only this check proves that the final path is a
  // directory.
  if (!is_dir(path)) return posix_error(ENOTDIR, path_text(path));
  return {};
}

Result<std::string> read_file(const Path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_posix_error(path_text(path));
  std::string content;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_posix_error(path_text(path));
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  return content;
}

Status write_file(const Path& path, std::string_view bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return last_posix_error(path_text(path));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_posix_error(path_text(path));
    // write may accept only part of the data: if 60 of 100 bytes go out, the next pass sends the
    // remaining 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status rename_replace(const Path& from, const Path& to) {
  // The error names the target, not the source.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_posix_error(path_text(to));
  return {};
}

Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return last_posix_error(path_text(path));
  return {};
}

Status remove_all(const Path& path) {
  // The error_code overload reports failures without throwing and treats a missing path as
  // success.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return posix_error(error.value(), path_text(path));
  return {};
}

std::optional<int64_t> modified_time(const Path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Seconds are widened to 64 bits before scaling; 5 s and 20 ns give 5000000020.
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

Result<Path> canonicalize(const Path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return last_posix_error(path_text(path));
  return Path(resolved.get());
}

Status flush_to_disk(const Path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_posix_error(path_text(path));
  if (::fsync(fd.get()) != 0) return last_posix_error(path_text(path));
  return {};
}

Result<std::vector<std::string>> list_directory(const Path& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return last_posix_error(path_text(path));
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

// flock ties the lock to this particular open of the file, so two acquisitions within one process
// exclude each other as well.
Result<FileLock> FileLock::acquire(const Path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return last_posix_error(path_text(lock_file));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The error is built before close, which could overwrite errno.
    Error error = last_posix_error(path_text(lock_file));
    ::close(fd);
    return error;
  }
  return FileLock(fd);
}

void FileLock::release() {
  // Closing the descriptor drops the flock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Marks the object as empty, so a later release, such as the destructor's, does not close a
  // descriptor number that may since have been reused.
  handle_ = -1;
}

}  // namespace tarn::os
