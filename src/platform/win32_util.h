// Windows backend only: the UTF-8/UTF-16 seam, native error codes turned into Error, and an
// owning handle. Never include this from a shared header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/utf8.h"

namespace tarn::os {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// UTF-16 form of UTF-8 text for the W functions; invalid UTF-8 becomes U+FFFD.
inline std::wstring to_wide(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

inline std::u16string_view as_utf16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

// UTF-8 form of text from a W function, or nullopt when it holds an unpaired surrogate.
inline std::optional<std::string> from_wide(std::wstring_view text) {
  return utf16_to_utf8(as_utf16(text));
}

// UTF-8 form of text from a W function, unpaired surrogates replaced by U+FFFD.
inline std::string from_wide_lossy(std::wstring_view text) {
  return utf16_to_utf8_lossy(as_utf16(text));
}

// The system's description of a Win32 or Winsock error code, "... (os error N)", with the kind
// that callers branch on.
inline Error windows_error(DWORD code, std::string context) {
  ErrorKind kind = ErrorKind::kOther;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      kind = ErrorKind::kNotFound;
      break;
    case ERROR_ACCESS_DENIED:
      kind = ErrorKind::kAccessDenied;
      break;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT:
      kind = ErrorKind::kTimedOut;
      break;
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    message = from_wide_lossy(std::wstring_view(buffer, length));
    // The system's texts end with a line break.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) message = "Unknown error";
  message += " (os error " + std::to_string(code) + ")";
  return Error{kind, std::move(message), std::move(context)};
}

inline Error last_windows_error(std::string context) {
  return windows_error(::GetLastError(), std::move(context));
}

// Owns a kernel handle; closes it on destruction. Both NULL and INVALID_HANDLE_VALUE mean "none"
// because the API uses either, depending on the function.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Gives up ownership without closing.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace tarn::os
