#include <algorithm>
#include <limits>

#include "platform/fs.h"
#include "platform/win32_util.h"

namespace tarn::os {
namespace {

// Other processes may read, replace (rename over) and delete a file while we hold it open: the
// pulse file is replaced by a rename while the loop reads it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t kReadChunk = 64 * 1024;
constexpr DWORD kMaxWriteChunk = 1u << 30;
// How long rename_replace keeps trying while the target is open elsewhere: about a second.
constexpr int kReplaceAttempts = 100;
constexpr DWORD kReplaceRetryMs = 10;

// FILETIME counts 100 ns intervals since 1601-01-01; this many lie before 1970-01-01.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;
constexpr int64_t kNanosPerFiletimeTick = 100;

// A file lock covers the whole possible range, so every locker contends for the same bytes.
constexpr DWORD kWholeRange = std::numeric_limits<DWORD>::max();

// Handles made here are never inheritable: the default security attributes say so.
UniqueHandle open_file(const Path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

DWORD attributes_of(const Path& path) {
  return ::GetFileAttributesW(path.c_str());
}

bool is_absent_error(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

Status create_directory_chain(const Path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    Path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (Status made = create_directory_chain(parent); !made) return made;
      if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
      code = ::GetLastError();
    }
  }
  // Another process may have created it since the first attempt; that counts as success.
  if (code == ERROR_ALREADY_EXISTS && is_dir(path)) return {};
  return windows_error(code, path_text(path));
}

// Deletes one file, clearing a read-only attribute that would refuse it (git marks its object
// files read-only).
Status delete_file_forcibly(const Path& path, DWORD attributes) {
  if (::DeleteFileW(path.c_str())) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    if (::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
        ::DeleteFileW(path.c_str())) {
      return {};
    }
    code = ::GetLastError();
  }
  if (is_absent_error(code)) return {};
  return windows_error(code, path_text(path));
}

Status remove_tree(const Path& path) {
  DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (is_absent_error(code)) return {};
    return windows_error(code, path_text(path));
  }
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A directory junction or symbolic link is removed itself, never followed into.
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!directory) return delete_file_forcibly(path, attributes);
  if (!link) {
    auto names = list_directory(path);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (Status removed = remove_tree(path / utf8_path(name)); !removed) return removed;
    }
  }
  if (::RemoveDirectoryW(path.c_str())) return {};
  DWORD code = ::GetLastError();
  if (is_absent_error(code)) return {};
  return windows_error(code, path_text(path));
}

}  // namespace

Path utf8_path(std::string_view text) {
  return Path(to_wide(text));
}

std::string path_text(const Path& path) {
  return from_wide_lossy(path.native());
}

std::string_view reserved_file_name_characters() {
  return "<>:\"|?*";
}

bool path_exists(const Path& path) {
  return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
}

bool is_dir(const Path& path) {
  DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status create_directories(const Path& path) {
  if (is_dir(path)) return {};
  return create_directory_chain(path);
}

Result<std::string> read_file(const Path& path) {
  UniqueHandle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return last_windows_error(path_text(path));
  std::string content;
  char chunk[kReadChunk];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) {
      return last_windows_error(path_text(path));
    }
    if (n == 0) break;
    content.append(chunk, n);
  }
  return content;
}

Status write_file(const Path& path, std::string_view bytes) {
  UniqueHandle file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!file.valid()) return last_windows_error(path_text(path));
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), kMaxWriteChunk));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return last_windows_error(path_text(path));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Status rename_replace(const Path& from, const Path& to) {
  // Replacing a file deletes the old one, which Windows refuses while anyone has it open, even
  // with delete sharing. Readers hold these small files only for the moment of one read, so the
  // replacement is retried for a short while before the refusal counts.
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    ::Sleep(kReplaceRetryMs);
  }
  return windows_error(code, path_text(to));
}

Status remove_file(const Path& path) {
  if (!::DeleteFileW(path.c_str())) return last_windows_error(path_text(path));
  return {};
}

Status remove_all(const Path& path) {
  return remove_tree(path);
}

std::optional<int64_t> modified_time(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                  data.ftLastWriteTime.dwLowDateTime;
  return (ticks - kFiletimeUnixEpoch) * kNanosPerFiletimeTick;
}

Result<Path> canonicalize(const Path& path) {
  // No access rights are needed to ask for the name; backup semantics let directories open.
  UniqueHandle file(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return last_windows_error(path_text(path));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return last_windows_error(path_text(path));
    if (length < buffer.size()) {
      buffer.resize(length);
      return Path(buffer);  // "\\?\C:\..." as the system reports it
    }
    buffer.assign(length, L'\0');
  }
}

Status flush_to_disk(const Path& path) {
  // FlushFileBuffers needs a handle with write access; a read-only handle makes it fail.
  UniqueHandle file = open_file(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!file.valid()) return last_windows_error(path_text(path));
  if (!::FlushFileBuffers(file.get())) return last_windows_error(path_text(path));
  return {};
}

Result<std::vector<std::string>> list_directory(const Path& path) {
  WIN32_FIND_DATAW entry;
  HANDLE search = ::FindFirstFileW((path / L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Only a directory without even "." and ".." (a drive root) has nothing to find.
    if (code == ERROR_FILE_NOT_FOUND && is_dir(path)) return std::vector<std::string>{};
    if (code == ERROR_FILE_NOT_FOUND) code = ERROR_PATH_NOT_FOUND;
    return windows_error(code, path_text(path));
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name(entry.cFileName);
    if (name != L"." && name != L"..") names.push_back(from_wide_lossy(name));
  } while (::FindNextFileW(search, &entry));
  DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return windows_error(code, path_text(path));
  return names;
}

Result<FileLock> FileLock::acquire(const Path& lock_file) {
  UniqueHandle file = open_file(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid()) return last_windows_error(path_text(lock_file));
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the lock is granted.
  OVERLAPPED from_start = {};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, kWholeRange, kWholeRange,
                    &from_start)) {
    return last_windows_error(path_text(lock_file));
  }
  return FileLock(reinterpret_cast<intptr_t>(file.release()));
}

void FileLock::release() {
  if (handle_ == -1) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // Closing the handle drops the lock too, but only "eventually"; unlock explicitly so the
  // next locker is not kept waiting.
  OVERLAPPED from_start = {};
  ::UnlockFileEx(file, 0, kWholeRange, kWholeRange, &from_start);
  ::CloseHandle(file);
  handle_ = -1;
}

}  // namespace tarn::os
