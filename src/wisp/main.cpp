// The wisp executable.
#include <cstdio>

#include "common/fatal.h"
#include "platform/env.h"
#include "wisp/cli.h"

int main(int argc, char** argv) {
  tarn::os::prepare_standard_streams();
  try {
    return tarn::run_cli(tarn::os::command_line_arguments(argc, argv));
  } catch (const tarn::FatalError& error) {
    // Output still buffered is pushed out first, so it comes before the error text when both
    // streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
    return tarn::kFatalExitStatus;
  }
}
