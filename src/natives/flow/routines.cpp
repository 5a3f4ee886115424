/*
 * Checks the routine-name tables while compiling and maps addresses back to names. The
 * static_asserts require exactly fourteen flow routines, both flow tables strictly ascending, and
 * one address per name across the tables. As a result, the first table in which routine_address
 * finds a name is also the only answer it could give.
 */
#include "natives/flow/routines.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include "natives/lookup.hpp"
#include "natives/symbol_names.hpp"

namespace km {
namespace {

// The strict comparison rejects a repeated address as well as a descending pair; an empty table or
// a table of one row passes.
constexpr bool strictly_ascending(std::span<const RoutineName> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i - 1].address >= rows[i].address) return false;
    return true;
}

// The flow's own rows name no address another table names, and a name that stands in several
// tables stands for one address, so that a name gives one routine.
constexpr bool names_agree() {
    using namespace native_tables;
    // A flow row may share its name with a guest symbol only at the same address, and may share
    // neither its name nor its address with any game handler.
    const std::span<const RoutineName> own[] = {flow_routine_table, flow_called_routine_table};
    for (const auto& table : own)
        for (const RoutineName& row : table) {
            for (const auto& symbol : guest_symbol_table)
                if (symbol.name == row.name && symbol.address != row.address) return false;
            for (const auto& handler : game_handler_table)
                if (handler.name == row.name || handler.address == row.address) return false;
        }
    // Among the other tables, a guest symbol's name reused by a game or SDK handler must keep the
    // same address.
    for (const auto& symbol : guest_symbol_table) {
        for (const auto& handler : game_handler_table)
            if (handler.name == symbol.name && handler.address != symbol.address) return false;
        for (const auto& handler : sdk_table)
            if (handler.name == symbol.name && handler.address != symbol.address) return false;
    }
    return true;
}

std::optional<std::string_view> find_name(std::span<const RoutineName> rows,
                                          std::uint32_t address) {
    // The binary search relies on the ascending order that the static_asserts above enforce.
    const auto it = std::ranges::lower_bound(rows, address, {}, &RoutineName::address);
    if (it == rows.end() || it->address != address) return std::nullopt;
    return it->name;
}

static_assert(std::size(flow_routine_table) == 14);
static_assert(strictly_ascending(flow_routine_table), "flow routines must be ascending, each once");
static_assert(strictly_ascending(flow_called_routine_table),
              "the flow's called routines must be ascending, each once");
static_assert(names_agree(), "a routine name stands for two addresses");

}  // namespace

std::optional<std::string_view> flow_routine_name(std::uint32_t address) {
    // Search order: flow routines, then the flow's called routines, then guest symbols; a native
    // lookup gives a name only for a Handler entry.
    if (const auto name = find_name(flow_routine_table, address)) return name;
    if (const auto name = find_name(flow_called_routine_table, address)) return name;
    if (const auto name = guest_symbol_name(address)) return name;
    const NativeEntry entry = lookup_native(address);
    if (entry.kind == NativeEntry::Kind::Handler) return entry.name;
    return std::nullopt;
}

}  // namespace km
