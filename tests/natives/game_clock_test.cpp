/*
 * Runs the game's clock natives in a synthetic guest machine and checks what they return and
 * write. The Clock fixture patches the code-image literal words through which each routine finds
 * the test's clock, real-time clock, flags and save records, and writes the period tables into the
 * image before the machine is built. The period lookups read the image as built, so later writes
 * to guest memory don't change them. Each test fills record fields, calls a routine by address and
 * compares r0, the cost or the words left in an output buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;

// Entry addresses of the routines under test, as handed to call_native.
constexpr u32 get_hour = 0x0205F2AC;
constexpr u32 get_year = 0x0205F4B0;
constexpr u32 get_month = 0x0205F53C;
constexpr u32 get_day = 0x0205F5C8;
constexpr u32 get_time_period = 0x0205F728;
constexpr u32 get_date = 0x0205F97C;
constexpr u32 time_period_from_hour = 0x0205EBF4;

// The game's records as the tests place them.
constexpr u32 clock_variable = 0x02280000;  // holds C
constexpr u32 rtc_variable = 0x02280010;    // holds Q in its second word
constexpr u32 flags_variable = 0x02280020;  // holds F in its second word
constexpr u32 save_variable = 0x02280030;   // holds the record of byte +224 in its second word
// Record addresses the variables point at, 256 bytes apart, so that no record's fields (up to
// +224) overlap another's.
constexpr u32 clock = 0x02290000;
constexpr u32 rtc = 0x02290100;
constexpr u32 flags = 0x02290200;
constexpr u32 save = 0x02290300;
// Output buffer for get_date: year, month, day and weekday, one word each.
constexpr u32 date_out = 0x022A0000;

// The time period tables, inside the code image.
constexpr u32 before_dawn_table = 0x02001000;  // its byte +81
constexpr u32 period_ends = 0x02001100;
// Period boundaries written into the image. Together with the before-dawn byte 4, the test cases
// show the day splitting as hours 0–3 → 5, 4–5 → 0, 6–9 → 1, 10–15 → 2, 16–17 → 3, 18–21 → 4 and
// 22–23 → 5.
constexpr std::array<u8, 5> static_ends{6, 10, 16, 18, 22};

// One real-time clock reading. expected_hour counts the year from 2000, so 26 is 2026; month and
// day start at 1.
struct RtcFields {
    u32 year, month, day, hour, minute, second;
};

struct Clock {
    test::SyntheticContent content;
    GuestMachine m;
    DecliningHost host;

    // Patches the literals, builds the machine, then stores the clock, real-time clock and save
    // pointers. The flags variable is left alone so that each test chooses whether a flags record
    // exists. It is static so that a test can reuse these content edits, patch more and build its
    // own machine.
    static GuestMachine build(test::SyntheticContent& content) {
        content.put_word(0x0205F2D4, clock_variable)
            .put_word(0x02053014, rtc_variable)
            .put_word(0x020536BC, flags_variable)
            .put_word(0x02053800, save_variable)
            .put_word(0x0205EC34, before_dawn_table)
            .put_word(0x0205EC38, period_ends)
            .put_bytes(period_ends, static_ends)
            .put_bytes(before_dawn_table + 81, Bytes{4});
        // The content must be final here, because the period tables are read from the image as
        // built, not from guest memory.
        GuestMachine m = test::make_machine(content);
        bus_write_u32(m.bus, clock_variable, clock);
        bus_write_u32(m.bus, rtc_variable + 4, rtc);
        bus_write_u32(m.bus, save_variable + 4, save);
        return m;
    }
    // content is declared before m, so it is constructed first and build can fill it.
    Clock() : m(build(content)) {}

    void set(u32 address, u32 value) { bus_write_u32(m.bus, address, value); }
    u32 word(u32 address) const { return bus_read_u32(m.bus, address); }
    // Calls a routine with no arguments and keeps only r0.
    u32 ask(u32 address) { return call_native(m, address, {}).r0; }

    // Stores the hour at +32 although it comes fourth in RtcFields. The offset in seconds goes to
    // clock+8 as its two's-complement word.
    void set_rtc(const RtcFields& f, i32 offset) {
        set(rtc + 44, f.year);
        set(rtc + 48, f.month);
        set(rtc + 52, f.day);
        set(rtc + 32, f.hour);
        set(rtc + 36, f.minute);
        set(rtc + 40, f.second);
        set(clock + 8, static_cast<u32>(offset));
    }
    // Runs get_date on the date_out buffer and reads back all four words.
    std::vector<u32> date() {
        call_native(m, get_date, {date_out});
        std::vector<u32> out;
        for (u32 i = 0; i < 4; ++i) out.push_back(word(date_out + 4 * i));
        return out;
    }
};

// Each routine chooses its source anew on every call, so one machine is reused while the deciding
// words change between cases.
TEST(GameClock, SourceIsChosenOnEveryQuestion) {
    Clock c;
    // Each source's hour, year, month, day and weekday.
    const std::array<u32, 5> stored0{10, 20, 3, 4, 5}, stored1{11, 21, 6, 7, 1},
        from_rtc{12, 22, 8, 9, 2};
    // Stored set 0 starts at +60 and set 1 at +32. In both, the year lies 12 bytes after the hour,
    // followed by month, day and weekday.
    for (u32 i = 0; i < 5; ++i) {
        const u32 offset0[] = {60, 72, 76, 80, 84};
        const u32 offset1[] = {32, 44, 48, 52, 56};
        c.set(clock + offset0[i], stored0[i]);
        c.set(clock + offset1[i], stored1[i]);
    }
    // The reading matches from_rtc: hour 12 of 2022-08-09, with weekday 2 stored at rtc+56.
    c.set_rtc({22, 8, 9, 12, 30, 0}, 0);
    c.set(rtc + 56, 2);

    struct Case {
        const char* name;
        u32 word0, word12;
        bool has_flags;
        u32 low_flags;
        u8 save_byte;
        const std::array<u32, 5>& expected;
    };
    // Precedence shown by the cases: a non-zero clock word 0 beats word 12. A non-zero word 12
    // picks set 1 whether or not flags exist. Otherwise set 1 is used only when a flags record has
    // bit 27 in its low word and save byte +224 is 0; in every other case the real-time clock is
    // used.
    const Case cases[] = {
        {"word 0 set", 1, 1, true, 0x8000000, 0, stored0},
        {"word 12 set", 0, 1, false, 0, 0, stored1},
        {"flag 27 and byte 224 clear", 0, 0, true, 0x8000000, 0, stored1},
        {"flag 27 but byte 224 set", 0, 0, true, 0x8000000, 3, from_rtc},
        {"no flag 27", 0, 0, true, 0x7FFFFFF, 0, from_rtc},
        {"no flags record", 0, 0, false, 0x8000000, 0, from_rtc},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.set(clock, k.word0);
        c.set(clock + 12, k.word12);
        // A zero pointer means there is no flags record. In the last case flags+20 still holds bit
        // 27, and the routine must not see it.
        c.set(flags_variable + 4, k.has_flags ? flags : 0);
        c.set(flags + 20, k.low_flags);
        bus_write_u8(c.m.bus, save + 224, k.save_byte);
        EXPECT_EQ(c.ask(get_hour), k.expected[0]);
        EXPECT_EQ(c.ask(get_year), k.expected[1]);
        EXPECT_EQ(c.ask(get_month), k.expected[2]);
        EXPECT_EQ(c.ask(get_day), k.expected[3]);
        EXPECT_EQ(c.date(),
                  (std::vector<u32>{k.expected[1], k.expected[2], k.expected[3], k.expected[4]}));
        // Answering from any source is expected to cost nothing.
        EXPECT_EQ(call_native(c.m, get_hour, {}).cost, 0u);
    }
    // gtest builds the message only on failure, so front() is reached only when faults is
    // non-empty.
    EXPECT_TRUE(c.m.faults.empty()) << c.m.faults.front();
}

// The hour of a real-time clock reading moved by `offset` seconds, by the C library: timegm
// normalises a day past the month's end the same way.
u32 expected_hour(const RtcFields& f, bool valid, i32 offset) {
    // Converts UTC fields to seconds since the epoch, shifting year and month to tm's bases.
    const auto seconds = [](int year, int month, int day, int hour, int minute, int second) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        return static_cast<i64>(timegm(&tm));
    };
    // An invalid reading counts as the second before 2000. With offset 7200 it gives 7199 seconds,
    // which is hour 1.
    const i64 since_2000 = valid
                               ? seconds(2000 + static_cast<int>(f.year), static_cast<int>(f.month),
                                         static_cast<int>(f.day), static_cast<int>(f.hour),
                                         static_cast<int>(f.minute), static_cast<int>(f.second)) -
                                     seconds(2000, 1, 1, 0, 0, 0)
                               : -1;
    // Clamps to 2000-01-01 00:00:00 through 2099-12-31 23:59:59, since 36525 days × 86400 =
    // 3'155'760'000 seconds. The i64 sum keeps INT_MIN and INT_MAX offsets from overflowing.
    const i64 t = std::clamp<i64>(since_2000 + offset, 0, 3'155'759'999);
    // Hour of the day. For example, 3×86400 + 5×3600 − 1 leaves 17999 seconds into the day, which
    // is hour 4.
    return static_cast<u32>(t % 86400 / 3600);
}

TEST(GameClock, RealTimeClockHourAgainstTimegm) {
    Clock c;
    // Day 31 of any month is accepted and normalised: 2026-02-31 is 3 March and 2099-11-31 is 1
    // December. Year 100, month 0 or 13, day 0 or 32, hour 24, minute 60 and second 60 make the
    // reading invalid.
    const struct {
        RtcFields fields;
        i32 offset;
        bool valid;
        u32 hour;  // the expected answer, also checked against the C library
    } cases[] = {
        {{26, 2, 31, 10, 0, 0}, 0, true, 10},  // 3 March
        {{26, 2, 31, 10, 0, 0}, -36000, true, 0},
        {{26, 2, 31, 10, 0, 0}, -36001, true, 23},
        {{26, 2, 31, 10, 0, 0}, 14 * 3600, true, 0},
        {{24, 2, 29, 13, 5, 6}, 0, true, 13},
        {{25, 2, 30, 13, 59, 59}, 1, true, 14},
        {{0, 1, 1, 0, 0, 0}, -1, true, 0},  // before 2000: the first second
        {{0, 1, 1, 5, 0, 0}, INT_MIN, true, 0},
        {{99, 12, 31, 23, 59, 59}, 1, true, 23},  // past 2099: the last second
        {{99, 12, 31, 20, 0, 0}, INT_MAX, true, 23},
        {{99, 11, 31, 22, 0, 0}, 0, true, 22},  // 1 December 2099
        {{100, 1, 1, 10, 0, 0}, 0, false, 0},
        {{5, 0, 1, 10, 0, 0}, 0, false, 0},
        {{5, 13, 1, 10, 0, 0}, 0, false, 0},
        {{5, 1, 0, 10, 0, 0}, 0, false, 0},
        {{5, 1, 32, 10, 0, 0}, 0, false, 0},
        {{5, 1, 1, 24, 0, 0}, 0, false, 0},
        {{5, 1, 1, 10, 60, 0}, 0, false, 0},
        {{5, 1, 1, 10, 0, 60}, 0, false, 0},
        {{5, 1, 1, 10, 0, 60}, 7200, false, 1},  // one second before 2000, plus two hours
        {{5, 1, 1, 10, 0, 60}, 3 * 86400 + 5 * 3600, false, 4},
    };
    for (const auto& k : cases) {
        const RtcFields& f = k.fields;
        SCOPED_TRACE(fmt::format("{}-{}-{} {}:{}:{} {:+}", f.year, f.month, f.day, f.hour, f.minute,
                                 f.second, k.offset));
        c.set_rtc(f, k.offset);
        // Each row is checked twice: the table hour against the C library, then the routine
        // against the table.
        EXPECT_EQ(expected_hour(f, k.valid, k.offset), k.hour);
        EXPECT_EQ(c.ask(get_hour), k.hour);
    }
}

// The weekday is rtc+56 plus clock+92, reduced mod 7 only when the sum is non-negative as a signed
// word. So 5+4 gives 2, 3+4 gives 0, and 0 plus 0xFFFFFFFF stays 0xFFFFFFFF.
TEST(GameClock, RealTimeClockWeekdayWithItsOffset) {
    Clock c;
    const struct {
        u32 weekday, offset, expected;
    } cases[] = {
        {5, 4, 2},
        {6, 0, 6},
        {3, 4, 0},
        {20, 0, 6},
        {0, 0xFFFFFFFF, 0xFFFFFFFF},
        {0x80000000, 0, 0x80000000},  // negative: unchanged
    };
    for (const auto& k : cases) {
        c.set(rtc + 56, k.weekday);
        c.set(clock + 92, k.offset);
        EXPECT_EQ(c.date()[3], k.expected) << k.weekday << " " << k.offset;
    }
}

TEST(GameClock, DateGoesToEveryFormOfOutput) {
    Clock c;
    c.set_rtc({26, 4, 17, 9, 0, 0}, 0);
    c.set(rtc + 56, 5);
    EXPECT_EQ(c.date(), (std::vector<u32>{26, 4, 17, 5}));

    // A two-word buffer gets only the year and the month.
    std::vector<GuestArg> two{GuestArg::word_buffer({std::nullopt, std::nullopt})};
    call_guest(c.m, c.host, get_date, two);
    EXPECT_EQ(two[0].words, (std::vector<std::optional<u32>>{26, 4}));

    // A null pointer and an unknown argument both leave memory untouched: the first 16 bytes of
    // guest memory stay zero and no fault is raised.
    for (GuestArg none : {GuestArg::known(0), GuestArg::unknown()}) {
        std::vector<GuestArg> args{none};
        call_guest(c.m, c.host, get_date, args);
    }
    EXPECT_EQ(bus_read_bytes(c.m.bus, 0, 16), Bytes(16, 0));
    EXPECT_TRUE(c.m.faults.empty()) << c.m.faults.front();
}

TEST(GameClock, TimePeriodsFromTheImagesTables) {
    Clock c;
    // Guest memory holds other tables at the same addresses; the image's count.
    bus_write_bytes(c.m.bus, period_ends, Bytes{1, 2, 3, 4, 5});
    bus_write_u8(c.m.bus, before_dawn_table + 81, 0);
    const struct {
        u32 hour, period;
    } cases[] = {
        {0, 5},  {3, 5},  {4, 0},  {5, 0},  {6, 1},  {9, 1},          {10, 2},
        {16, 3}, {17, 3}, {21, 4}, {22, 5}, {23, 5}, {0xFFFFFFFF, 5},
    };
    for (const auto& k : cases) {
        // 0xFFFFFFFF falls in period 5, the same as hours 0–3 and 22–23.
        EXPECT_EQ(call_native(c.m, time_period_from_hour, {k.hour}).r0, k.period) << k.hour;
        // With word 0 set, get_time_period takes its hour from clock+60, so the two routines must
        // agree for every hour.
        c.set(clock, 1);
        c.set(clock + 60, k.hour);
        EXPECT_EQ(c.ask(get_time_period), k.period) << k.hour;
    }
}

// The period tables' addresses are words of the image, which a damaged image can lead anywhere:
// the first read outside the image faults, naming the routine asked and the address, and stops
// the game's code, so that nothing more is read or run.
TEST(GameClock, TimePeriodTableOutsideTheImageFaultsOnce) {
    // Each case patches one literal word with a value, calls the routine and names the single
    // fault expected. Address 0x51 is base 0 plus the before-dawn byte's offset 81. For hour 12,
    // 0xFFFFFFFE is the first ends byte read.
    const struct {
        u32 literal, value, routine;
        const char* fault;
    } cases[] = {
        {0x0205EC34, 0, time_period_from_hour,
         "TimePeriod_FromHour: address 0x51 outside the static image"},
        {0x0205EC38, 0xFFFFFFFE, time_period_from_hour,
         "TimePeriod_FromHour: address 0xfffffffe outside the static image"},
        {0x0205EC34, 0, get_time_period,
         "GameClock_GetTimePeriod: address 0x51 outside the static image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        test::SyntheticContent content;
        // Only build's content edits are kept; its machine is dropped, and the literal is patched
        // afterwards.
        Clock::build(content);
        content.put_word(c.literal, c.value);
        GuestMachine m = test::make_machine(content);
        bus_write_u32(m.bus, clock_variable, clock);
        // With word 0 set and hour 12 at +60, get_time_period sees the same hour that
        // time_period_from_hour gets as its argument.
        bus_write_u32(m.bus, clock, 1);
        bus_write_u32(m.bus, clock + 60, 12);
        call_native(m, c.routine, {12});
        EXPECT_EQ(m.faults, std::vector<std::string>{c.fault});
        EXPECT_TRUE(m.code_stopped);
        // Once the code is stopped, a second call returns 0 without reading again, so the fault
        // list keeps one entry.
        EXPECT_EQ(call_native(m, c.routine, {12}).r0, 0u);
        EXPECT_EQ(m.faults.size(), 1u);
    }
}

}  // namespace
}  // namespace km
