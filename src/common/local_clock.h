// The system clock as the rest of the system reads it: whole epoch seconds, nanoseconds for
// identifiers, and local date-time texts with the UTC offset in force.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// Whole seconds since 1970-01-01 00:00:00 UTC. Fatal "System clock before UNIX epoch" when the
// clock reads earlier.
int64_t now_secs();

// Nanoseconds since 1970 as decimal text; fatal as now_secs when the clock reads earlier.
std::string now_nanos_text();
// The same count, or "0" when the clock reads earlier than 1970 (never fatal).
std::string now_nanos_text_or_zero();

// The local date-time of an epoch as "%Y-%m-%dT%H:%M:%S" followed by the offset as +HH:MM, e.g.
// "2025-03-01T09:30:00+01:00". An instant the calendar functions cannot show is written as "@"
// and the epoch in decimal; neither form holds ")" or ";".
std::string local_datetime_text(int64_t epoch);

// Local time now as "%Y-%m-%d %H:%M:%S", a space and "PST" (UTC-8), "PDT" (UTC-7) or "PT".
std::string started_stamp();

}  // namespace tarn
