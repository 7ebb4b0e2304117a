// POSIX backend only: turns errno values into Error.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace tarn::os {

// Codes outside the three tested groups stay kOther. ENOENT, which is 2 on Linux, gives kNotFound
// and a message ending in "(os error 2)".
inline Error posix_error(int code, std::string context) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == ENOENT || code == ENOTDIR) kind = ErrorKind::kNotFound;
  if (code == EACCES || code == EPERM) kind = ErrorKind::kAccessDenied;
  if (code == ETIMEDOUT) kind = ErrorKind::kTimedOut;
  return Error{kind, std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")",
               std::move(context)};
}

// Call it right after the failing call, since later library calls may overwrite errno.
inline Error last_posix_error(std::string context) {
  return posix_error(errno, std::move(context));
}

}  // namespace tarn::os
