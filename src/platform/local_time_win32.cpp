#include <ctime>

#include "platform/local_time.h"

namespace tarn::os {

std::optional<LocalTime> to_local_time(int64_t epoch_seconds) {
  static_assert(sizeof(std::time_t) == sizeof(int64_t), "64-bit time_t");
  std::time_t seconds = static_cast<std::time_t>(epoch_seconds);
  LocalTime local;
  // localtime_s refuses instants before 1970 and after 3000.
  if (::localtime_s(&local.fields, &seconds) != 0) return std::nullopt;
  // The local fields read as if they were UTC give an instant that lies exactly the offset
  // ahead of the real one.
  std::tm as_utc = local.fields;
  std::time_t shifted = ::_mkgmtime(&as_utc);
  if (shifted == static_cast<std::time_t>(-1)) return std::nullopt;
  local.utc_offset_seconds = static_cast<long>(shifted - seconds);
  return local;
}

}  // namespace tarn::os
