/*
 * Converts between seconds since 1970 and calendar fields, and supplies the host's local time.
 * split_rtc_time floors seconds into whole days and a second of the day, then civil_from_days
 * turns the days into a year, month and day on a March-based 400-year cycle; civil_to_unix_secs
 * runs days_from_civil the other way. local_time adds the host's offset to the current UTC
 * seconds, which are clamped at 0. The offset comes from one process-wide locked cache that asks
 * the host at most once a minute.
 */
#include "natives/rtc.hpp"

#include "platform/local_time.hpp"
#include "platform/locked.hpp"

namespace km {
namespace {

constexpr i64 secs_per_day = 86400;
// Days from 0000-03-01 to 1970-01-01; the calendar is counted in 400-year eras from March on.
constexpr i64 epoch_shift = 719468;
constexpr i64 days_per_era = 146097;

// Rounds toward negative infinity for the positive divisors used here, so floor_div(-1, 86400) is
// -1 and one second before 1970 falls on 1969-12-31.
i64 floor_div(i64 a, i64 b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

struct CivilDate {
    i64 year = 0;
    u32 month = 0;
    u32 day = 0;
};

CivilDate civil_from_days(i64 days) {
    const i64 z = days + epoch_shift;
    const i64 era = floor_div(z, days_per_era);
    const i64 doe = z - era * days_per_era;                                 // 0-146096
    // Removes the leap days so each era maps onto years 0-399; doe 1460 gives (1460 - 1) / 365 =
    // 3, the leap day ending the fourth year.
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0-399
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0-365
    // Five months make 153 days; doy 306 gives 1532 / 153 = 10, which is January.
    const i64 mp = (5 * doy + 2) / 153;                                     // 0 = March
    const u32 day = static_cast<u32>(doy - (153 * mp + 2) / 5 + 1);
    const u32 month = static_cast<u32>(mp < 10 ? mp + 3 : mp - 9);
    // Worked case, days 0: era 4, yoe 369, doy 306, mp 10, giving 1970-01-01; January and February
    // count toward the next year.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

i64 days_from_civil(i64 year, u32 month, u32 day) {
    // Moving January and February into the previous year puts the leap day at the end of the
    // counted year.
    year -= month <= 2 ? 1 : 0;
    const i64 era = floor_div(year, 400);
    const i64 yoe = year - era * 400;
    const i64 mp = month > 2 ? month - 3 : month + 9;
    const i64 doy = (153 * mp + 2) / 5 + day - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * days_per_era + doe - epoch_shift;
}

i64 utc_secs_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const i64 secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    // A host clock set before 1970 reads as 0.
    return secs < 0 ? 0 : secs;
}

}  // namespace

RtcTime split_rtc_time(i64 secs) {
    const i64 days = floor_div(secs, secs_per_day);
    const i64 sod = secs - days * secs_per_day;
    const CivilDate date = civil_from_days(days);
    // days % 7 is negative before 1970; adding 11 keeps the result 0-6, e.g. day -1 gives 10 % 7 =
    // 3, a Wednesday.
    const i64 weekday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
    // Made non-negative so years before year 0 still give 0-99.
    return {static_cast<u32>((date.year % 100 + 100) % 100),
            date.month,
            date.day,
            static_cast<u32>(weekday),
            static_cast<u32>(sod / 3600),
            static_cast<u32>(sod / 60 % 60),
            static_cast<u32>(sod % 60)};
}

i64 civil_to_unix_secs(i64 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
    return days_from_civil(year, month, day) * secs_per_day + i64{hour} * 3600 + i64{minute} * 60 +
           second;
}

i64 cached_utc_offset(UtcOffsetCache& cache, std::chrono::steady_clock::time_point now,
                      const std::function<std::optional<i64>()>& source) {
    // On the first call there is no refresh time yet, so the source is asked.
    if (cache.refreshed && now - *cache.refreshed <= std::chrono::seconds(60)) return cache.offset;
    if (const std::optional<i64> offset = source()) cache.offset = *offset;
    cache.refreshed = now;
    return cache.offset;
}

LocalTime local_time() {
    // A function-local static, so every caller shares one cache.
    static Locked<UtcOffsetCache> cache;
    const i64 utc = utc_secs_now();
    const i64 offset = cache.with([](UtcOffsetCache& c) {
        return cached_utc_offset(c, std::chrono::steady_clock::now(), host_utc_offset_secs);
    });
    // The offset counts seconds east, so an offset of 3600 puts local time an hour ahead of UTC.
    return {utc + offset, offset};
}

i64 local_time_secs() {
    return local_time().secs;
}

}  // namespace km
