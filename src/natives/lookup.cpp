/*
 * Builds every native lookup table at compile time from the native_tables rows. System-library and
 * game rows are sorted, then merged; the merge must lose no row, which proves no address is in
 * both. Static assertions also check order, row counts and that overlay natives stay out of the
 * tables. Guest symbol names fill the addresses without an entry. The hook list takes the Handler
 * and Labelled rows up to `static_hook_limit`. Full lookups fall back to a "?" name-only entry,
 * while system-library lookups see only the system-library rows.
 */
#include "natives/lookup.hpp"

#include <iterator>
#include <utility>

#include "natives/native_table.hpp"
#include "natives/symbol_table.hpp"

namespace km {
namespace {

using namespace native_tables;
using Kind = NativeEntry::Kind;

// A handler row as the lookup answers it.
constexpr NativeRow handler_row(const HandlerRow& row) {
    // The group is empty for handler rows; only labelled rows carry one.
    return {row.address, {Kind::Handler, row.handler.native, {}, row.name, row.result_class}};
}

// Taking the table by reference as a template argument fixes its size at compile time, so the
// result can be a std::array.
template <const auto& Rows>
constexpr auto handler_rows() {
    std::array<NativeRow, std::size(Rows)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = handler_row(Rows[i]);
    return out;
}

constexpr std::size_t game_row_count = std::size(game_handler_table) + std::size(labelled_table) +
                                       std::size(name_only_table) + std::size(none_table);

// Rows are gathered kind by kind and then sorted; an address listed under two kinds shows up as a
// duplicate in the ascending check below.
constexpr std::array<NativeRow, game_row_count> collect_game_rows() {
    std::array<NativeRow, game_row_count> rows{};
    std::size_t n = 0;
    for (const NativeRow& row : handler_rows<game_handler_table>()) rows[n++] = row;
    for (const LabelledRow& row : labelled_table)
        rows[n++] = {row.address, {Kind::Labelled, nullptr, row.group, row.name, row.result_class}};
    for (const NameRow& row : name_only_table)
        rows[n++] = {row.address, {Kind::NameOnly, nullptr, {}, row.name, row.result_class}};
    // A None row carries only its address.
    for (const std::uint32_t address : none_table) rows[n++] = {address, {Kind::None}};
    return sorted_rows(rows);
}

// This copy is not sorted; the symbol table must already be ascending, as the assertion below
// demands.
constexpr std::array<NativeRow, std::size(guest_symbol_table)> collect_symbol_rows() {
    std::array<NativeRow, std::size(guest_symbol_table)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = {guest_symbol_table[i].address,
                   {Kind::NameOnly, nullptr, {}, guest_symbol_table[i].name, ResultClass::Value}};
    return rows;
}

constexpr auto sdk_rows = sorted_rows(handler_rows<sdk_table>());
constexpr auto game_rows = collect_game_rows();
constexpr auto symbol_rows = collect_symbol_rows();
// Overlay natives stay out of the address tables and are only listed here.
constexpr auto overlay_natives_resolved = [] {
    std::array<NativeDirectory::OverlayNative, std::size(overlay_table)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const OverlayRow& row = overlay_table[i];
        out[i] = {row.name, row.overlay, row.address, row.handler.native};
    }
    return out;
}();

// The counts are pinned, so adding or removing a row means updating them here.
static_assert(sdk_rows.size() == 46 && std::size(game_handler_table) == 123 &&
              std::size(labelled_table) == 87 && std::size(name_only_table) == 7);
static_assert(strictly_ascending(sdk_rows), "an address is twice in the system-library table");
static_assert(strictly_ascending(game_rows), "an address is twice in the game table");
static_assert(strictly_ascending(symbol_rows), "guest symbols must be ascending, each once");

// The tables with an entry of their own, the system library's first.
constexpr auto entry_rows =
    merge_rows<union_size(sdk_rows, game_rows)>(std::span<const NativeRow>(sdk_rows), game_rows);
// The union is smaller than the sum exactly when an address is in both tables.
static_assert(entry_rows.size() == sdk_rows.size() + game_rows.size(),
              "an address is in both the system-library and the game table");

// Each overlay address is compared with every entry row at compile time.
constexpr bool overlay_natives_apart() {
    for (const auto& native : overlay_natives_resolved)
        for (const NativeRow& row : entry_rows)
            if (row.address == native.address) return false;
    return true;
}
static_assert(overlay_natives_apart(), "an overlay native's address is in the lookup tables");

// Then every symbol name for the addresses without an entry.
constexpr auto all_rows = merge_rows<union_size(entry_rows, symbol_rows)>(
    std::span<const NativeRow>(entry_rows), symbol_rows);
constexpr auto index = make_index(all_rows);
constexpr auto sdk_index = make_index(sdk_rows);

// Name-only and None rows never get a hook, nor does any row above static_hook_limit.
constexpr bool hooked(const NativeRow& row) {
    return (row.entry.kind == Kind::Handler || row.entry.kind == Kind::Labelled) &&
           row.address <= static_hook_limit;
}

constexpr std::size_t hook_count = std::ranges::count_if(entry_rows, hooked);

constexpr std::array<std::uint32_t, hook_count> hooks = [] {
    std::array<std::uint32_t, hook_count> out{};
    std::size_t n = 0;
    for (const NativeRow& row : entry_rows)
        if (hooked(row)) out[n++] = row.address;
    return out;
}();
// Pins the number of hooked addresses, so a table change that alters it fails to compile.
static_assert(hook_count == 234);

constexpr NativeEntry unnamed{Kind::NameOnly, nullptr, {}, "?", ResultClass::Value};

}  // namespace

NativeEntry lookup_native(std::uint32_t address) {
    const NativeEntry* entry = index.find(address);
    // An unknown address gets a name-only entry named "?" instead of nothing.
    return entry ? *entry : unnamed;
}

NativeEntry lookup_sdk_native(std::uint32_t address) {
    const NativeEntry* entry = sdk_index.find(address);
    // A miss gives a default NativeEntry here, while the member below returns nullopt.
    return entry ? *entry : NativeEntry{};
}

std::span<const std::uint32_t> static_hook_addresses() {
    return hooks;
}

std::span<const NativeDirectory::OverlayNative> overlay_natives() {
    return overlay_natives_resolved;
}

std::span<const NativeRow> sdk_native_rows() {
    return sdk_rows;
}
std::span<const NativeRow> game_native_rows() {
    return game_rows;
}

NativeEntry NativeTables::lookup_native(std::uint32_t address) const {
    return km::lookup_native(address);
}

std::optional<NativeEntry> NativeTables::lookup_sdk_native(std::uint32_t address) const {
    const NativeEntry* entry = sdk_index.find(address);
    if (!entry) return std::nullopt;
    return *entry;
}

std::span<const NativeDirectory::OverlayNative> NativeTables::overlay_natives() const {
    return km::overlay_natives();
}

}  // namespace km
