/*
 * Checks the native lookup tables and the lookups built on them: the symbol-name table,
 * lookup_native and lookup_sdk_native over every row of each table, table sizes and address
 * uniqueness, the merge of system-library and game rows into one sorted index, the static hook
 * list, and the NativeTables directory object. Each address answers one of four kinds, Handler,
 * Labelled, NameOnly or None; an address without a row falls back to its symbol name, or "?", as
 * NameOnly with a Value result. The counts asserted here (46 sdk, 123 game handlers, 87 labelled,
 * 7 name only, 2 none, 2 overlay, 234 hooks) recur across several tests, so they must all change
 * together when a row is added.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "natives/lookup.hpp"
#include "natives/native_table.hpp"
#include "natives/symbol_names.hpp"
#include "natives/symbol_table.hpp"

namespace km {
namespace {

using Kind = NativeEntry::Kind;
namespace tables = native_tables;

// One expected lookup answer; group defaults to empty because only Labelled rows carry one.
struct Expected {
    std::uint32_t address;
    Kind kind;
    std::string_view name;
    ResultClass result_class;
    std::string_view group = {};
};

TEST(SymbolNames, ExactAddressesOnly) {
    // Only exact start addresses match; the address 4 bytes before a named routine answers
    // nullopt.
    EXPECT_EQ(guest_symbol_name(0x0205F6D4), "GameClock_CallHookGetHour");
    EXPECT_EQ(guest_symbol_name(0x0205F6D0), std::nullopt);  // inside the same group of routines
    EXPECT_EQ(guest_symbol_name(0x0209F4CC), "SceneLoop_InitializeSpriteSystemA");
    EXPECT_EQ(guest_symbol_name(0x02000000), std::nullopt);
    EXPECT_EQ(guest_symbol_name(0x0201B4C4), "GX_LoadBGPltt");                    // the first
    EXPECT_EQ(guest_symbol_name(0x020FB65C), "GameState_UpdateProgressUnlocks");  // the last
    EXPECT_EQ(guest_symbol_name(0xFFFFFFFF), std::nullopt);
    EXPECT_EQ(guest_symbol_name(0), std::nullopt);
}

TEST(SymbolNames, TableHoldsShortPlainNamesAscending) {
    // There are 275 names. Because previous starts at 0 and each address must be strictly greater,
    // the table is sorted, has no duplicates and cannot hold address 0.
    ASSERT_EQ(std::size(tables::guest_symbol_table), 275u);
    std::uint32_t previous = 0;
    for (const auto& symbol : tables::guest_symbol_table) {
        EXPECT_GT(symbol.address, previous);
        previous = symbol.address;
        EXPECT_FALSE(symbol.name.empty());
        // Names are at most 44 characters long and use only letters, digits and underscores.
        EXPECT_LE(symbol.name.size(), 44u) << symbol.name;
        for (const char c : symbol.name)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << symbol.name;
        // Every row must be found again by its own address, so the lookup and the table agree.
        EXPECT_EQ(guest_symbol_name(symbol.address), symbol.name);
    }
}

TEST(NativeLookup, AnswersTheExamples) {
    const Expected cases[] = {
        {0x02022A50, Kind::Handler, "PXI_InitFifo", ResultClass::None},  // system library
        {0x0202CB10, Kind::Handler, "memset", ResultClass::Address},
        {0x01FF8000, Kind::Handler, "MIi_DmaSetParameters", ResultClass::Value},  // below main RAM
        {0x0209F4CC, Kind::None, "", ResultClass::Value},  // named, yet answers nothing
        {0x0209F618, Kind::None, "", ResultClass::Value},
        {0x02053EC4, Kind::NameOnly, "GameFlags_SetField0xc", ResultClass::None},
        {0x0205782C, Kind::NameOnly, "GameFlags_GetField0x102", ResultClass::Value},
        {0x02049994, Kind::Labelled, "scene machine helper", ResultClass::None, "scene"},
        {0x0205F6D4, Kind::Labelled, "GameClock_CallHookGet*", ResultClass::Value, "calendar"},
        {0x0216A9A8, Kind::Labelled, "ov13 title screen", ResultClass::Value, "title"},
        {0x0201B4C4, Kind::NameOnly, "GX_LoadBGPltt", ResultClass::Value},  // a symbol name only
        {0x02000000, Kind::NameOnly, "?", ResultClass::Value},
        {0x0205F6D0, Kind::NameOnly, "?", ResultClass::Value},
        {0x0217CA80, Kind::NameOnly, "?", ResultClass::Value},  // overlay natives are not looked up
        {0xFFFFFFFF, Kind::NameOnly, "?", ResultClass::Value},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(fmt::format("{:#x}", c.address));
        const NativeEntry entry = lookup_native(c.address);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.group, c.group);
        // result_class is not compared for None entries.
        if (c.kind != Kind::None) {
            EXPECT_EQ(entry.result_class, c.result_class);
        }
        // Only Handler entries carry a handler function; every other kind must have nullptr.
        EXPECT_EQ(entry.handler != nullptr, c.kind == Kind::Handler);
    }
}

TEST(NativeLookup, EveryRowAnswersAsEntered) {
    // Collects every address that has a row of any kind, so the final symbol-name pass tests only
    // the fallback path.
    std::set<std::uint32_t> with_entry;
    auto check = [&](std::uint32_t address, Kind kind, std::string_view name,
                     ResultClass result_class, std::string_view group) {
        SCOPED_TRACE(fmt::format("{:#x} {}", address, name));
        with_entry.insert(address);
        const NativeEntry entry = lookup_native(address);
        EXPECT_EQ(entry.kind, kind);
        EXPECT_EQ(entry.name, name);
        EXPECT_EQ(entry.group, group);
        EXPECT_EQ(entry.result_class, result_class);
        EXPECT_EQ(entry.handler != nullptr, kind == Kind::Handler);
    };
    for (const auto& row : tables::sdk_table) {
        check(row.address, Kind::Handler, row.name, row.result_class, {});
        // An SDK row answers the same name through lookup_sdk_native and shares its handler
        // pointer with lookup_native.
        const NativeEntry sdk = lookup_sdk_native(row.address);
        EXPECT_EQ(sdk.kind, Kind::Handler);
        EXPECT_EQ(sdk.name, row.name);
        EXPECT_EQ(sdk.handler, lookup_native(row.address).handler);
    }
    for (const auto& row : tables::game_handler_table)
        check(row.address, Kind::Handler, row.name, row.result_class, {});
    for (const auto& row : tables::labelled_table)
        check(row.address, Kind::Labelled, row.name, row.result_class, row.group);
    for (const auto& row : tables::name_only_table)
        check(row.address, Kind::NameOnly, row.name, row.result_class, {});
    for (const std::uint32_t address : tables::none_table) {
        with_entry.insert(address);
        EXPECT_EQ(lookup_native(address).kind, Kind::None);
        EXPECT_TRUE(lookup_native(address).name.empty());
    }
    // The system library's table knows nothing of the game's routines.
    for (const std::uint32_t address : with_entry)
        if (lookup_native(address).handler == nullptr) {
            EXPECT_EQ(lookup_sdk_native(address).kind, Kind::None);
        }
    // Named routines without an entry answer their symbol name and a value result.
    int named_only = 0;
    for (const auto& symbol : tables::guest_symbol_table) {
        // Skips names already checked through a row.
        if (with_entry.contains(symbol.address)) continue;
        ++named_only;
        check(symbol.address, Kind::NameOnly, symbol.name, ResultClass::Value, {});
    }
    // At least one symbol must use the fallback, or that path would go untested.
    EXPECT_GT(named_only, 0);
}

TEST(NativeTables, CountsGroupsAndNoAddressTwice) {
    EXPECT_EQ(std::size(tables::sdk_table), 46u);
    EXPECT_EQ(std::size(tables::game_handler_table), 123u);
    EXPECT_EQ(std::size(tables::labelled_table), 87u);
    EXPECT_EQ(std::size(tables::name_only_table), 7u);
    EXPECT_EQ(std::size(tables::none_table), 2u);
    EXPECT_EQ(std::size(tables::overlay_table), 2u);
    std::set<std::string_view> groups;
    for (const auto& row : tables::labelled_table) groups.insert(row.group);
    // The labelled rows fall into 17 distinct groups.
    EXPECT_EQ(groups.size(), 17u);

    std::map<std::uint32_t, std::string> owner;
    auto enter = [&](std::uint32_t address, const char* table) {
        // emplace fails on an address that is already owned, and the message names both tables.
        const auto [it, fresh] = owner.emplace(address, table);
        EXPECT_TRUE(fresh) << fmt::format("{:#x} is in {} and {}", address, it->second, table);
    };
    for (const auto& row : tables::sdk_table) enter(row.address, "sdk");
    for (const auto& row : tables::game_handler_table) enter(row.address, "game handlers");
    for (const auto& row : tables::labelled_table) enter(row.address, "labelled");
    for (const auto& row : tables::name_only_table) enter(row.address, "name only");
    for (const std::uint32_t address : tables::none_table) enter(address, "none");
    for (const auto& row : tables::overlay_table) enter(row.address, "overlay");
    // 46 + 123 + 87 + 7 + 2 + 2 = 267 distinct addresses, so no address appears in two tables.
    EXPECT_EQ(owner.size(), 46u + 123 + 87 + 7 + 2 + 2);
}

TEST(NativeTables, LookupRowsAscending) {
    // Both row lists that lookups search must rise strictly by address.
    for (const auto rows : {sdk_native_rows(), game_native_rows()}) {
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_LT(rows[i - 1].address, rows[i].address);
    }
    EXPECT_EQ(sdk_native_rows().size(), 46u);
    // The game rows join the handler, labelled, name-only and none tables, 123 + 87 + 7 + 2 = 219;
    // the overlay rows are not among them.
    EXPECT_EQ(game_native_rows().size(), 123u + 87 + 7 + 2);
}

// Builds a test row with no handler, an empty group and a Value result.
NativeRow row(std::uint32_t address, Kind kind, std::string_view name) {
    return {address, {kind, nullptr, {}, name, ResultClass::Value}};
}

TEST(NativeIndex, EarlierTableWinsASharedAddress) {
    // A system-library entry and a game entry at the same address: the first table's row stays.
    const std::array<NativeRow, 3> sdk{row(0x10, Kind::Handler, "sdk a"),
                                       row(0x30, Kind::Handler, "sdk shared"),
                                       row(0x50, Kind::Handler, "sdk last")};
    const std::array<NativeRow, 3> game{row(0x08, Kind::Labelled, "game first"),
                                        row(0x30, Kind::Labelled, "game shared"),
                                        row(0x40, Kind::NameOnly, "game b")};
    constexpr std::size_t n = 5;
    // union_size counts distinct addresses across both arrays: 3 + 3 minus the shared 0x30 gives
    // 5.
    ASSERT_EQ(union_size(sdk, game), n);
    // merge_rows takes that count as its template size and orders the rows by address.
    const auto merged = merge_rows<n>(sdk, game);
    const std::vector<std::uint32_t> addresses{0x08, 0x10, 0x30, 0x40, 0x50};
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(merged[i].address, addresses[i]);
    // At the shared 0x30, the row from the first argument keeps both its name and its Handler
    // kind.
    EXPECT_EQ(merged[2].entry.name, "sdk shared");
    EXPECT_EQ(merged[2].entry.kind, Kind::Handler);

    const auto index = make_index(merged);
    ASSERT_NE(index.find(0x30), nullptr);
    EXPECT_EQ(index.find(0x30)->name, "sdk shared");
    EXPECT_EQ(index.find(0x08)->name, "game first");
    EXPECT_EQ(index.find(0x50)->name, "sdk last");
    // The misses cover addresses below, between and beyond the rows.
    for (const std::uint32_t miss : {0x00u, 0x09u, 0x31u, 0x51u, 0xFFFFFFFFu})
        EXPECT_EQ(index.find(miss), nullptr) << miss;
    // One table empty.
    EXPECT_EQ(union_size({}, game), 3u);
    EXPECT_EQ((merge_rows<3>({}, game)[1].entry.name), "game shared");
}

TEST(StaticHooks, TheHandlersAndLabelledRoutinesOfTheGameArea) {
    const auto hooks = static_hook_addresses();
    ASSERT_EQ(hooks.size(), 234u);
    // adjacent_find with greater_equal finds any pair that does not rise; finding none means the
    // list is strictly ascending with no duplicates.
    EXPECT_TRUE(std::ranges::adjacent_find(hooks, std::greater_equal<>{}) == hooks.end())
        << "not strictly ascending";
    EXPECT_EQ(hooks.front(), 0x01FF8000u);
    EXPECT_TRUE(std::ranges::binary_search(hooks, 0x020EF9EC));
    // No hook lies above 0x20FBFFF; labelled rows above that limit are not hooked.
    EXPECT_LE(hooks.back(), 0x20FBFFFu);

    int handlers = 0, sdk = 0, labelled = 0;
    for (const std::uint32_t address : hooks) {
        const NativeEntry entry = lookup_native(address);
        // The SDK check comes first, so a handler known to both lookups counts as sdk; 46 + 123 +
        // 65 = 234 accounts for every hook, and any other kind fails the test.
        if (lookup_sdk_native(address).kind == Kind::Handler) {
            ++sdk;
        } else if (entry.kind == Kind::Handler) {
            ++handlers;
        } else if (entry.kind == Kind::Labelled) {
            ++labelled;
        } else {
            ADD_FAILURE() << fmt::format("{:#x} is hooked with kind {}", address, int(entry.kind));
        }
    }
    EXPECT_EQ(handlers, 123);
    EXPECT_EQ(sdk, 46);
    EXPECT_EQ(labelled, 65);  // the 22 in overlay code above the limit are left out

    // Not hooked: a name-only row, a None row, a symbol-only name, the two overlay natives and two
    // addresses above 0x20FBFFF.
    const std::uint32_t left_out[] = {0x02158298, 0x0216AC5C, 0x02053EC4, 0x0209F4CC,
                                      0x0201B4C4, 0x0217CA80, 0x0217CBA8};
    for (const std::uint32_t address : left_out)
        EXPECT_FALSE(std::ranges::binary_search(hooks, address)) << address;
}

TEST(NativeTables, AsTheGuestMachineAsks) {
    // NativeTables is used through its NativeDirectory base, so the virtual calls are checked
    // against the free functions.
    const NativeTables natives;
    const NativeDirectory& directory = natives;
    for (const std::uint32_t address : {0x02022A50u, 0x0209F4CCu, 0x02049994u, 0x02000000u}) {
        const NativeEntry a = directory.lookup_native(address), b = lookup_native(address);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.handler, b.handler);
    }
    // The directory returns an optional here: an address that is not an SDK handler, such as the
    // game native 0x01FF8000, gives an empty value.
    const auto sdk = directory.lookup_sdk_native(0x02022A50);
    ASSERT_TRUE(sdk.has_value());
    EXPECT_EQ(sdk->name, "PXI_InitFifo");
    EXPECT_EQ(sdk->result_class, ResultClass::None);
    EXPECT_FALSE(directory.lookup_sdk_native(0x01FF8000).has_value());  // a game native
    EXPECT_FALSE(directory.lookup_sdk_native(0x02000000).has_value());

    // The overlay natives come back in table order, both in overlay 6 and each with a handler.
    const auto overlays = directory.overlay_natives();
    ASSERT_EQ(overlays.size(), 2u);
    EXPECT_EQ(overlays[0].name, "Ov06ProfileDlt_DrawProfileTextEntry");
    EXPECT_EQ(overlays[0].address, 0x0217CA80u);
    EXPECT_EQ(overlays[1].name, "Ov06ProfileDlt_DrawProfileTextById");
    EXPECT_EQ(overlays[1].address, 0x0217CBA8u);
    for (const auto& native : overlays) {
        EXPECT_EQ(native.overlay, 6u);
        EXPECT_NE(native.handler, nullptr);
    }
}

// Each of the 169 handler addresses and both overlay natives resolves to the handler its row
// names.
TEST(NativeTables, EveryHandlerRowResolvesToItsOwnHandler) {
    // Counts the rows checked: the two handler tables give 46 + 123 = 169, and the two overlay
    // rows bring it to 171.
    std::size_t rows = 0;
    // handler.native is the function the row names, and the resolved handler must be exactly that
    // pointer.
    const auto check = [&](std::string_view name, const tables::RowHandler& handler,
                           NativeHandler resolved) {
        SCOPED_TRACE(name);
        ++rows;
        EXPECT_NE(resolved, nullptr);
        EXPECT_EQ(resolved, handler.native);
    };
    for (const std::span<const tables::HandlerRow> table :
         {std::span<const tables::HandlerRow>(tables::sdk_table),
          std::span<const tables::HandlerRow>(tables::game_handler_table)}) {
        for (const tables::HandlerRow& row : table) {
            const NativeEntry entry = lookup_native(row.address);
            EXPECT_EQ(entry.kind, Kind::Handler) << row.name;
            EXPECT_EQ(entry.name, row.name);
            check(row.name, row.handler, entry.handler);
        }
    }
    EXPECT_EQ(rows, 169u);
    const auto overlays = overlay_natives();
    ASSERT_EQ(overlays.size(), std::size(tables::overlay_table));
    for (std::size_t i = 0; i < overlays.size(); ++i) {
        const tables::OverlayRow& row = tables::overlay_table[i];
        EXPECT_EQ(overlays[i].address, row.address);
        check(row.name, row.handler, overlays[i].handler);
    }
    EXPECT_EQ(rows, 171u);
}

}  // namespace
}  // namespace km
