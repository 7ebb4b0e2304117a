// Console interrupts (Ctrl-C; on POSIX also SIGINT and SIGTERM).
#pragma once

#include <atomic>

namespace tarn::os {

// Installs the process's interrupt handler: every interrupt stores true into *flag (sequentially
// consistent). The flag must outlive the process. Returns false, installing nothing, when this
// process already installed one or the system refuses.
bool install_interrupt_handler(std::atomic<bool>* flag);

}  // namespace tarn::os
