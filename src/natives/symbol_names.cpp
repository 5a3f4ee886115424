/*
 * Looks up routine names by exact start address in a fixed table. Compile-time checks require that
 * the table has 275 entries in strictly ascending address order, which the binary search depends
 * on.
 */
#include "natives/symbol_names.hpp"

#include <algorithm>
#include <iterator>

#include "natives/symbol_table.hpp"

namespace km {
namespace {

using native_tables::guest_symbol_table;
using native_tables::GuestSymbol;

constexpr bool symbols_ascending() {
    for (std::size_t i = 1; i < std::size(guest_symbol_table); ++i)
        if (guest_symbol_table[i - 1].address >= guest_symbol_table[i].address) return false;
    return true;
}
static_assert(symbols_ascending(), "guest symbols must be strictly ascending by address");
static_assert(std::size(guest_symbol_table) == 275);

}  // namespace

// lower_bound finds the first symbol whose address is not below the one asked for; anything other
// than an exact match gives nothing.
std::optional<std::string_view> guest_symbol_name(std::uint32_t address) {
    const auto it = std::lower_bound(
        std::begin(guest_symbol_table), std::end(guest_symbol_table), address,
        [](const GuestSymbol& symbol, std::uint32_t a) { return symbol.address < a; });
    if (it == std::end(guest_symbol_table) || it->address != address) return std::nullopt;
    return it->name;
}

}  // namespace km
