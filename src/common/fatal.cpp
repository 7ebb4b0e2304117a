/*
 * Joins a message and an error into a thrown FatalError.
 */
#include "common/fatal.h"

namespace tarn {

void fatal(std::string_view message, std::string_view error) {
  throw FatalError(std::string(message) + ": " + std::string(error));
}

}  // namespace tarn
