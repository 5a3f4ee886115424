#pragma once
// The host's offset from UTC.

#include <cstdint>
#include <optional>

namespace km {

// Seconds east of UTC of the host's local time now, in whole minutes (as `date +%z` prints it),
// or nothing when the system cannot tell. Reads the time-zone setting afresh on every call.
std::optional<std::int64_t> host_utc_offset_secs();

}  // namespace km
