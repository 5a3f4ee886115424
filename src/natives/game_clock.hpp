#pragma once
// The game clock: the date, time and weekday the game's calendar runs on, and the time period
// (a part of the day) of an hour. The clock record C answers from one of three sources, chosen
// anew on every question:
//   0  while word C is set: the fields at C + 60 (hour), +72 (year), +76 (month), +80 (day),
//      +84 (weekday);
//   1  while word C + 12 is set, or the flags record's bit 27 is set and its byte +224 is 0:
//      the fields at C + 32 (hour), +44, +48, +52, +56;
//   2  otherwise the real-time clock record Q, in the clock's own form (year 0 to 99 from
//      2000), moved by the signed seconds at C + 8 and the weekdays at C + 92.
// None of the natives takes guest time.

#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

// The hour of source 2: the real-time clock's date and time plus `offset` seconds, kept between
// 2000-01-01 00:00:00 and 2099-12-31 23:59:59. An invalid field counts as one second before
// 2000; a day past its month's end counts on into the next month.
u32 offset_clock_hour(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second, i32 offset);

// Native handlers.
u32 game_clock_call_hook_with_1(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_clock_call_hook_with_0(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_clock_get_hour(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_clock_get_year(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_clock_get_month(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_clock_get_day(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_clock_get_time_period(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// GameClock_GetDate(out): year, month, day and weekday to `out`.
u32 game_clock_get_date(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// TimePeriod_FromHour(hour): 0 to 5, by the game's tables of hours.
u32 time_period_from_hour(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
