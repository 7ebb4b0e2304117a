/*
 * Reads the system clock through one helper and turns it into counts and local texts. The
 * identifier and second readers check for a time before 1970, either ending in fatal or answering
 * "0". The two text functions convert through os::to_local_time and fall back to "@" and the
 * epoch.
 */
#include "common/local_clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "platform/local_time.h"

namespace tarn {
namespace {

constexpr long kPacificStandardOffset = -8 * 3600;
constexpr long kPacificDaylightOffset = -7 * 3600;
constexpr char kClockError[] = "System clock before UNIX epoch";

std::chrono::nanoseconds since_epoch() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

// strftime answers 0 when the text does not fit, which gives an empty string; the patterns used
// here need 19 characters for a four-digit year.
std::string format_fields(const std::tm& fields, const char* pattern) {
  char buffer[64];
  size_t length = std::strftime(buffer, sizeof buffer, pattern, &fields);
  return std::string(buffer, length);
}

}  // namespace

int64_t now_secs() {
  auto elapsed = since_epoch();
  if (elapsed.count() < 0) fatal(kClockError, "second time provided was later than self");
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

std::string now_nanos_text() {
  auto elapsed = since_epoch();
  if (elapsed.count() < 0) fatal(kClockError, "second time provided was later than self");
  return std::to_string(elapsed.count());
}

std::string now_nanos_text_or_zero() {
  auto elapsed = since_epoch();
  return elapsed.count() < 0 ? "0" : std::to_string(elapsed.count());
}

std::string local_datetime_text(int64_t epoch) {
  auto local = os::to_local_time(epoch);
  if (!local) return "@" + std::to_string(epoch);
  long offset = local->utc_offset_seconds;
  // The sign is written separately, so the divisions work on a positive number: -12600 gives 3 and
  // 210 % 60 = 30, hence "-03:30".
  long magnitude = std::labs(offset);
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60);
  return format_fields(local->fields, "%Y-%m-%dT%H:%M:%S") + zone;
}

std::string started_stamp() {
  // Avoids now_secs, so an early clock is not fatal here.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count();
  auto local = os::to_local_time(now);
  if (!local) return "@" + std::to_string(now) + " PT";
  const char* label = "PT";
  if (local->utc_offset_seconds == kPacificStandardOffset) label = "PST";
  if (local->utc_offset_seconds == kPacificDaylightOffset) label = "PDT";
  return format_fields(local->fields, "%Y-%m-%d %H:%M:%S") + " " + label;
}

}  // namespace tarn
