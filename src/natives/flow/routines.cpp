#include "natives/flow/routines.hpp"

#include <algorithm>
#include <iterator>
#include <span>

namespace km {
namespace {

constexpr bool strictly_ascending(std::span<const RoutineName> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i - 1].address >= rows[i].address) return false;
    return true;
}

// Each name and each address once over both tables.
constexpr bool each_once() {
    const std::span<const RoutineName> tables[] = {flow_routine_table, called_routine_table};
    for (const auto& table : tables)
        for (const RoutineName& row : table) {
            std::size_t names = 0, addresses = 0;
            for (const auto& other : tables) {
                names += std::ranges::count(other, row.name, &RoutineName::name);
                addresses += std::ranges::count(other, row.address, &RoutineName::address);
            }
            if (names != 1 || addresses != 1) return false;
        }
    return true;
}

std::optional<std::string_view> find_name(std::span<const RoutineName> rows,
                                          std::uint32_t address) {
    const auto it = std::ranges::lower_bound(rows, address, {}, &RoutineName::address);
    if (it == rows.end() || it->address != address) return std::nullopt;
    return it->name;
}

static_assert(std::size(flow_routine_table) == 14);
static_assert(strictly_ascending(flow_routine_table), "flow routines must be ascending, each once");
static_assert(strictly_ascending(called_routine_table),
              "called routines must be ascending, each once");
static_assert(each_once(), "a routine name or address is in both tables or twice in one");

}  // namespace

std::optional<std::string_view> flow_routine_name(std::uint32_t address) {
    if (const auto name = find_name(flow_routine_table, address)) return name;
    return find_name(called_routine_table, address);
}

}  // namespace km
