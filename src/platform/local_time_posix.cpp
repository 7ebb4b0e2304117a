/*
 * Converts with localtime_r, whose tm_gmtoff already carries the offset in force, so none has to
 * be computed.
 */
#include <ctime>

#include "platform/local_time.h"

namespace tarn::os {

std::optional<LocalTime> to_local_time(int64_t epoch_seconds) {
  std::time_t seconds = static_cast<std::time_t>(epoch_seconds);
  LocalTime local;
  if (::localtime_r(&seconds, &local.fields) == nullptr) return std::nullopt;
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  return local;
}

}  // namespace tarn::os
