/*
 * Answers the game's calendar questions for the guest. Each handler asks stored_clock_fields which
 * source rules at that moment and reads the word it names. When neither stored source is active,
 * it falls back to the real-time clock record. On that fallback path, only the hour is shifted by
 * the signed seconds at C + 8, through offset_clock_hour, and only the weekday adds the word at C
 * + 92; year, month and day are read from the real-time record unchanged. The source is chosen
 * again on every call, so game_clock_get_date makes four separate choices.
 */
#include "natives/game_clock.hpp"

#include <algorithm>
#include <optional>

#include "content/static_image.hpp"
#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "natives/game_flags.hpp"
#include "natives/machine.hpp"
#include "natives/rtc.hpp"

namespace km {
namespace {

// 2099-12-31 23:59:59 in seconds from 2000.
constexpr i64 last_clock_second = 3'155'759'999;

// Where a source keeps a field.
struct ClockFields {
    // Each member holds the guest address of a word, not its value; the member order matches the
    // order in which both stored sources list their offsets.
    u32 hour = 0;
    u32 year = 0;
    u32 month = 0;
    u32 day = 0;
    u32 weekday = 0;
};

// The real-time clock record's fields, from Q.
constexpr u32 rtc_hour = 32, rtc_minute = 36, rtc_second = 40, rtc_year = 44, rtc_month = 48,
              rtc_day = 52, rtc_weekday = 56;

// C is the word read from the address that the literal holds.
u32 clock_record(GuestCore& core) {
    return word(core, lit(core, 0x0205F2D4));
}

// Q is the second word of the variable the literal points at.
u32 rtc_record(GuestCore& core) {
    return word(core, lit(core, 0x02053014) + 4);
}

// The fields of the source that answers now, or nothing for the real-time clock.
std::optional<ClockFields> stored_clock_fields(GuestCore& core) {
    // A set word C picks source 0 before the manual checks are looked at, so source 0 wins even
    // while C + 12 is also set.
    const u32 c = clock_record(core);
    if (word(core, c) != 0) return ClockFields{c + 60, c + 72, c + 76, c + 80, c + 84};
    bool manual = word(core, c + 12) != 0;
    if (!manual) {
        const u32 flags = game_flags_record(core);
        // The low flag bit 0x8000000 counts only while the game has a flags record and byte +224
        // of the other record is 0; with no flags record, the real-time clock stays in charge.
        manual = flags != 0 && (word(core, flags + 20) & 0x8000000) != 0 &&
                 bus_read_u8(core.bus, word(core, lit(core, 0x02053800) + 4) + 224) == 0;
    }
    if (manual) return ClockFields{c + 32, c + 44, c + 48, c + 52, c + 56};
    return std::nullopt;
}

// A date field: the stored source's, else the real-time clock's unchanged.
u32 date_field(GuestCore& core, u32 ClockFields::*field, u32 rtc_offset) {
    // The pointer to member picks which stored address is read, so the three date getters share
    // one path.
    if (const auto fields = stored_clock_fields(core)) return word(core, (*fields).*field);
    return word(core, rtc_record(core) + rtc_offset);
}

u32 clock_hour(GuestCore& core) {
    if (const auto fields = stored_clock_fields(core)) return word(core, fields->hour);
    const u32 q = rtc_record(core);
    const auto field = [&](u32 offset) { return word(core, q + offset); };
    // Example: Q reads 23:30:00 and C + 8 holds 7200, so the shifted time is 1:30 on the next day
    // and the hour is 1.
    return offset_clock_hour(field(rtc_year), field(rtc_month), field(rtc_day), field(rtc_hour),
                             field(rtc_minute), field(rtc_second),
                             static_cast<i32>(word(core, clock_record(core) + 8)));
}

u32 clock_weekday(GuestCore& core) {
    if (const auto fields = stored_clock_fields(core)) return word(core, fields->weekday);
    // Example: a real-time weekday of 5 plus an offset of 3 sums to 8, which gives 1; the sum is
    // formed in 32 bits before it is read as signed.
    const u32 sum =
        word(core, rtc_record(core) + rtc_weekday) + word(core, clock_record(core) + 92);
    const i32 d = static_cast<i32>(sum);
    // The game's modulo runs only from 7 up: a negative weekday stays as it is.
    return static_cast<u32>(d < 7 ? d : d % 7);
}

// A byte of the code image itself: the period tables are read there, not in guest memory. Their
// addresses are words of the image, so a damaged one can lead outside it: that byte reads as 0
// and the game's code stops.
u8 static_byte(GuestCore& core, u32 address) {
    const auto& image = machine_of(core).static_image;
    if (!image || !static_contains(*image, address, 1)) {
        static_image_fault(core, address);
        return 0;
    }
    return static_read_u8(*image, address);
}

u32 time_period(GuestCore& core, u32 hour) {
    const u32 before_dawn = lit(core, 0x0205EC34);
    const u32 ends = lit(core, 0x0205EC38);
    // This compare is signed, so an hour with its top bit set reads as negative, falls below any
    // table byte and gives period 5; the loop below compares unsigned.
    if (static_cast<i32>(hour) < static_cast<i32>(static_byte(core, before_dawn + 81))) return 5;
    // The first of the five end bytes that the hour lies below names the period; an hour at or
    // past all five also gives 5.
    for (u32 period = 0; period < 5; ++period)
        if (hour < static_byte(core, ends + period)) return period;
    return 5;
}

void call_hook_with(GuestCore& core, GuestHost& host, u32 literal, u32 value) {
    // The value is the guest routine's only argument; the routine's address is the word the
    // literal gives.
    const u32 words[] = {value};
    call_guest_words(core, host, lit(core, literal), words);
}

}  // namespace

u32 offset_clock_hour(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second, i32 offset) {
    const bool valid = year <= 99 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
                       hour <= 23 && minute <= 59 && second <= 59;
    // An invalid date starts at -1, so with a zero offset the clamp lifts it to 0 and the hour
    // reads 0.
    i64 t = -1;
    if (valid)
        t = civil_to_unix_secs(2000 + i64{year}, month, day, hour, minute, second) -
            civil_to_unix_secs(2000, 1, 1, 0, 0, 0);
    // The clamp runs after the offset: at 2000-01-01 00:30:00 an offset of -7200 makes -5400,
    // which clamps to 0 and gives hour 0 rather than wrapping into the day before.
    t = std::clamp(t + offset, i64{0}, last_clock_second);
    // t can't be negative after the clamp, so % and / give a plain hour from 0 to 23.
    return static_cast<u32>(t % 86400 / 3600);
}

u32 game_clock_call_hook_with_1(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    call_hook_with(core, host, 0x0205F0D8, 1);
    return 0;
}

u32 game_clock_call_hook_with_0(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    call_hook_with(core, host, 0x0205F0E8, 0);
    return 0;
}

u32 game_clock_get_hour(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return clock_hour(core);
}

u32 game_clock_get_year(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return date_field(core, &ClockFields::year, rtc_year);
}

u32 game_clock_get_month(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return date_field(core, &ClockFields::month, rtc_month);
}

u32 game_clock_get_day(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return date_field(core, &ClockFields::day, rtc_day);
}

u32 game_clock_get_time_period(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return time_period(core, clock_hour(core));
}

u32 game_clock_get_date(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 date[] = {
        date_field(core, &ClockFields::year, rtc_year),
        date_field(core, &ClockFields::month, rtc_month),
        date_field(core, &ClockFields::day, rtc_day),
        clock_weekday(core),
    };
    // The four words go to the output named by argument 0, in the order year, month, day, weekday.
    write_output_words(core, args, 0, date);
    return 0;
}

u32 time_period_from_hour(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    return time_period(core, arg_value(args, 0));
}

}  // namespace km
