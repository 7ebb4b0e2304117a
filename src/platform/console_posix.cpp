/*
 * Turns SIGINT and SIGTERM into a true stored in the caller's flag, reached through a process-wide
 * pointer that also records whether a handler was installed.
 */
#include <signal.h>

#include "platform/console.h"

namespace tarn::os {
namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

// Async-signal-safe: lock-free atomic loads and stores only.
void on_interrupt(int) {
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true);
}

}  // namespace

bool install_interrupt_handler(std::atomic<bool>* flag) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool>* expected = nullptr;
  // The pointer is set before the handlers are registered, so an early signal already finds its
  // flag; a second call finds it non-null and fails.
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    g_interrupt_flag.store(nullptr);
    return false;
  }
  return true;
}

}  // namespace tarn::os
