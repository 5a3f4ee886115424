#pragma once
// Names of the game's routines by guest address.

#include <cstdint>
#include <optional>
#include <string_view>

namespace km {

// The name of the routine that starts at `address`; nothing for any other address, an address
// inside a named routine included.
std::optional<std::string_view> guest_symbol_name(std::uint32_t address);

}  // namespace km
