#include "platform/console.h"
#include "platform/win32_util.h"

namespace tarn::os {
namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

// The system calls this on a thread of its own for every console control event. Ctrl-C and
// Ctrl-Break are interrupts the loop winds down on. Close, log-off and shut-down are left to the
// default handler: the system ends the process as soon as any handler returns for those, so a
// flag set then could never be acted on.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag == nullptr) return FALSE;
  flag->store(true);
  return TRUE;
}

}  // namespace

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    g_interrupt_flag.store(nullptr);
    return false;
  }
  return true;
}

}  // namespace tarn::os
