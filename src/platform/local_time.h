// Conversion of epoch seconds to the local calendar time with the UTC offset in force.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace tarn::os {

struct LocalTime {
  std::tm fields{};             // local calendar fields, as localtime_r fills them
  long utc_offset_seconds = 0;  // east of UTC is positive
};

// nullopt when the instant lies outside what the system's calendar functions handle.
std::optional<LocalTime> to_local_time(int64_t epoch_seconds);

}  // namespace tarn::os
