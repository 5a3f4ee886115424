#include "platform/local_time.hpp"

#include <ctime>

namespace km {

std::optional<std::int64_t> host_utc_offset_secs() {
    // localtime_r need not notice a changed TZ by itself.
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr)
        return std::nullopt;
    // Seconds are cut towards zero, so -04:30:30 reads -04:30.
    return static_cast<std::int64_t>(local.tm_gmtoff) / 60 * 60;
}

}  // namespace km
