#pragma once
// The emulated real-time clock's time: the fields the console's clock reports, split from
// seconds since 1970, and the host's local time those seconds come from.

#include <chrono>
#include <functional>
#include <optional>

#include "content/bytes.hpp"

namespace km {

struct RtcTime {
    u32 year = 0;  // modulo 100
    u32 month = 1;
    u32 day = 1;
    u32 weekday = 0;  // 0 = Sunday
    u32 hour = 0;
    u32 minute = 0;
    u32 second = 0;

    friend bool operator==(const RtcTime&, const RtcTime&) = default;
};

// The clock fields of `secs` seconds since 1970-01-01 00:00:00 on the proleptic Gregorian
// calendar; negative seconds are before 1970.
RtcTime split_rtc_time(i64 secs);

// Seconds since 1970 of a civil date and time with the full year: the inverse of split_rtc_time.
i64 civil_to_unix_secs(i64 year, u32 month, u32 day, u32 hour, u32 minute, u32 second);

// The host's local time in seconds since 1970 (UTC seconds plus the host's offset).
i64 local_time_secs();

struct LocalTime {
    i64 secs = 0;    // what local_time_secs gives
    i64 offset = 0;  // the offset from UTC in it, seconds east
};
LocalTime local_time();

// The offset of local time, learnt from the host at most once a minute. One cache serves the
// process; local_time_secs uses it under its own lock.
struct UtcOffsetCache {
    std::optional<std::chrono::steady_clock::time_point> refreshed;
    i64 offset = 0;
};

// The cached offset while it is no more than 60 seconds old; otherwise asks `source` and keeps
// its answer, or the old offset when it has none. Either way the next question waits another
// 60 seconds.
i64 cached_utc_offset(UtcOffsetCache& cache, std::chrono::steady_clock::time_point now,
                      const std::function<std::optional<i64>()>& source);

}  // namespace km
