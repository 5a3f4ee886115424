/*
 * Checks that host_utc_offset_secs follows the TZ variable, returning the offset east of UTC in
 * seconds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/local_time.hpp"
#include "support/scoped_env.hpp"

namespace km {
namespace {

TEST(HostUtcOffset, FollowsTheTimeZoneInWholeMinutes) {
    struct Case {
        const char* tz;
        std::int64_t offset;
    };
    // The POSIX TZ sign is the reverse of the offset: JST-9 is 9 hours east, 9 × 3600 = 32400, and
    // XXX+4:30 is −(4 × 3600 + 30 × 60) = −16200.
    const Case cases[] = {
        {"JST-9", 32400},    {"XXX+4:30", -16200},    {"UTC0", 0},
        {"XXX-5:45", 20700}, {"XXX+4:30:30", -16200},  // seconds are cut as +%z cuts them
        {"XXX-0:00:59", 0},
    };
    for (const Case& c : cases) {
        const test::ScopedEnv tz("TZ", std::string(c.tz));
        EXPECT_EQ(host_utc_offset_secs(), std::optional<std::int64_t>(c.offset)) << c.tz;
    }
}

}  // namespace
}  // namespace km
