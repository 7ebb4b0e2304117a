// Parts of the process service that need no system call.
#include "platform/process.h"

namespace tarn::os {

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), status_(other.status_) {
  other.handle_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    handle_ = other.handle_;
    status_ = other.status_;
    other.handle_ = -1;
  }
  return *this;
}

Child::~Child() {
  release();
}

}  // namespace tarn::os
