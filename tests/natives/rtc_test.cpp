/*
 * Checks the calendar helpers that split Unix seconds into an RtcTime and join a civil date back
 * into seconds, first on chosen instants and then against gmtime_r and timegm over many random
 * ones. It also checks UtcOffsetCache, which asks a host source for the UTC offset at most once a
 * minute and keeps the last good answer, and runs the kmdev local-time command under a set TZ.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "natives/rtc.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace km {
namespace {

TEST(SplitRtcTime, KnownInstants) {
    struct Case {
        i64 secs;
        RtcTime time;
    };
    // Fields run year modulo 100, month, day, weekday with Sunday as 0, hour, minute, second; so
    // second 0 is 1970-01-01, a Thursday (4), and -1 is the Wednesday before it.
    const Case cases[] = {
        {0, {70, 1, 1, 4, 0, 0, 0}},
        {-1, {69, 12, 31, 3, 23, 59, 59}},
        {951825600, {0, 2, 29, 2, 12, 0, 0}},     // 2000-02-29 12:00
        {4107542399, {0, 2, 28, 0, 23, 59, 59}},  // 2100-02-28, and no 29th that year
        {4107542400, {0, 3, 1, 1, 0, 0, 0}},
        {-62167219200, {0, 1, 1, 6, 0, 0, 0}},        // 0000-01-01
        {-62167219201, {99, 12, 31, 5, 23, 59, 59}},  // the last second of 1 BC as year -1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_rtc_time(c.secs), c.time) << c.secs;
    }
    EXPECT_EQ(civil_to_unix_secs(2000, 2, 29, 12, 0, 0), 951825600);
    EXPECT_EQ(civil_to_unix_secs(1969, 12, 31, 23, 59, 59), -1);
}

// Against the C library's calendar, over thousands of years either side of 1970.
TEST(SplitRtcTime, AgreesWithGmtimeAndTimegm) {
    std::vector<i64> seconds;
    // Every 997th second within about 2.3 days of the epoch, crossing from negative to positive
    // seconds.
    for (i64 s = -200'000; s <= 200'000; s += 997) seconds.push_back(s);
    // A fixed seed and a 64-bit linear congruential step make the random instants the same on
    // every run.
    u64 state = 0x9E3779B97F4A7C15;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005 + 1442695040888963407;
        const i64 span = i64{1} << 38;  // about 8,700 years
        // Shifting leaves 38 bits, 0 to 2^38-1, and subtracting half the span centres them, giving
        // seconds in [-2^37, 2^37), about 4,350 years either side of 1970.
        seconds.push_back(static_cast<i64>(state >> 26) % span - span / 2);
    }
    for (const i64 secs : seconds) {
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        ASSERT_NE(::gmtime_r(&t, &tm), nullptr) << secs;
        const i64 year = i64{tm.tm_year} + 1900;
        // Takes the year to two digits without going negative: year -1 gives (-1 % 100 + 100) %
        // 100 = 99.
        const RtcTime expected{static_cast<u32>((year % 100 + 100) % 100),
                               static_cast<u32>(tm.tm_mon + 1),
                               static_cast<u32>(tm.tm_mday),
                               static_cast<u32>(tm.tm_wday),
                               static_cast<u32>(tm.tm_hour),
                               static_cast<u32>(tm.tm_min),
                               static_cast<u32>(tm.tm_sec)};
        ASSERT_EQ(split_rtc_time(secs), expected) << secs;
        ASSERT_EQ(
            civil_to_unix_secs(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
            static_cast<i64>(::timegm(&tm)))
            << secs;
    }
}

// The host is asked only once more than 60 seconds have passed since its last question, whether
// that question succeeded or failed: 60s is not asked but 61s is, and the failure at 122s puts the
// next question off to 183s.
TEST(UtcOffsetCache, AsksTheHostAtMostOnceAMinute) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point t0{};
    std::optional<i64> answer;
    int asked = 0;
    const auto source = [&] {
        ++asked;
        return answer;
    };
    struct Step {
        std::chrono::seconds at;
        std::optional<i64> host;
        i64 offset;
        int asked;
    };
    const Step steps[] = {
        {0s, std::nullopt, 0, 1},  // the host cannot tell at first: UTC
        {30s, 32400, 0, 1},        // not asked again within the minute
        {60s, 32400, 0, 1},
        {61s, 32400, 32400, 2},
        {100s, std::nullopt, 32400, 2},
        {122s, std::nullopt, 32400, 3},  // a failure keeps the old offset...
        {150s, -16200, 32400, 3},        // ...and is retried only a minute later
        {183s, -16200, -16200, 4},
    };
    UtcOffsetCache cache;
    for (const Step& step : steps) {
        answer = step.host;
        EXPECT_EQ(cached_utc_offset(cache, t0 + step.at, source), step.offset) << step.at.count();
        EXPECT_EQ(asked, step.asked) << step.at.count();
    }
}

TEST(KmdevLocalTime, PrintsTheSecondsAndTheOffset) {
    // The POSIX zone JST-9 is nine hours east of UTC, so the command must print an offset of 32400
    // and seconds between the clock before and after the run plus that offset.
    const test::ScopedEnv tz("TZ", std::string("JST-9"));
    const i64 before = static_cast<i64>(std::time(nullptr));
    const auto run = test::run_program(KMDEV_PATH, {"local-time"});
    const i64 after = static_cast<i64>(std::time(nullptr));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    i64 secs = 0, offset = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "secs=%ld\noffset=%ld\n", &secs, &offset), 2) << run.out;
    EXPECT_EQ(run.out, "secs=" + std::to_string(secs) + "\noffset=32400\n");
    EXPECT_GE(secs, before + 32400);
    EXPECT_LE(secs, after + 32400);

    // Any extra argument is refused with exit code 1 and only the usage line on the error output.
    const auto refused = test::run_program(KMDEV_PATH, {"local-time", "now"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "usage: kmdev local-time\n");
}

}  // namespace
}  // namespace km
