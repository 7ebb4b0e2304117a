// The few conditions the system cannot tolerate (the home cannot be made, the clock reads before
// 1970, ...) end the calling thread with a FatalError whose text is the fixed message, ": " and
// the error. Executables catch it in main, print it on standard error and exit with status 1;
// threads started by the system catch it at their top.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(std::string_view message, std::string_view error);

// The process's exit status after a fatal error.
inline constexpr int kFatalExitStatus = 1;

}  // namespace tarn
