/*
 * Checks the game's flag, accessor and character natives on a LiteralMachine, which is built from
 * pairs of a code-image literal address and the word it holds. Each test points the literals a
 * routine loads at variables and records placed in guest memory, then fills fields. It calls the
 * routine by address through call_native, or through game.call with a GuestArg list, and compares
 * r0, the cost, memory words or buffer contents. The flags record, reached through the flags
 * variable's second word, keeps a low flag set at +20 and a high set at +24, and several routines
 * consult it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/game_flags.hpp"
#include "support/literal_machine.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

// Where the tests keep the game's pointer variables (16 bytes each) and records (1 KiB each).
constexpr u32 variables = 0x02280000;
// Records are 1 KiB apart, so field offsets up to +360 stay inside each one.
constexpr u32 records = 0x02300000;

// Variable slot i. Reach::pointer reads its first word and Reach::second_pointer its second.
u32 variable(u32 i) {
    return variables + 16 * i;
}
u32 record(u32 i) {
    return records + 0x400 * i;
}

using Game = test::LiteralMachine;

// --- Plain accessors ---------------------------------------------------------------------------

// How an accessor reaches its record from its literal word.
enum class Reach {
    direct,          // the literal is the record
    pointer,         // the literal's variable holds the record
    second_pointer,  // the literal's variable holds it in its second word
};
// get reads the field, truth answers 0 or 1, set stores the first argument and clear stores 0.
enum class Op { get, truth, set, clear };

TEST(GameAccessors, ReachTheirFieldThroughTheirLiteral) {
    struct Case {
        const char* name;
        u32 address;
        u32 literal;
        Reach reach;
        u32 offset;
        u32 width;
        Op op;
        // Expected cost of a get; CharId_GetGlobalValue is the only case given 3.
        u64 cost = 0;
    };
    const Case cases[] = {
        {"GameFlags_GetField0xe0", 0x020537F0, 0x02053800, Reach::second_pointer, 224, 1, Op::get},
        {"GameFlags_SetField0x0", 0x02053E68, 0x02053E78, Reach::second_pointer, 0, 4, Op::set},
        {"GameFlags_GetField0x0", 0x02053E7C, 0x02053E8C, Reach::second_pointer, 0, 4, Op::get},
        {"GameFlags_SetField0x98", 0x02053F88, 0x02053F98, Reach::second_pointer, 152, 4, Op::set},
        {"GameState_GetField0x78", 0x020639E0, 0x020639F0, Reach::pointer, 120, 1, Op::get},
        {"GameState_GetField0x7a", 0x02063A80, 0x02063A90, Reach::pointer, 122, 1, Op::get},
        {"GameState_GetField0x98", 0x02063CC4, 0x02063CD4, Reach::pointer, 152, 4, Op::get},
        {"CharId_GetGlobalValue", 0x0206FC6C, 0x0206FC78, Reach::direct, 0, 4, Op::get, 3},
        {"MapArc_GetCurrentCharId", 0x0207025C, 0x02070268, Reach::direct, 28, 4, Op::get},
        {"MapArc_ClearCurrentCharId", 0x0207026C, 0x0207027C, Reach::direct, 28, 4, Op::clear},
        {"MapArc_SetCurrentMode", 0x02070280, 0x0207028C, Reach::direct, 32, 4, Op::set},
        {"MapArc_GetCurrentMode", 0x02070290, 0x020702B8, Reach::direct, 32, 4, Op::get},
        {"MapArc_SetField34", 0x02070390, 0x0207039C, Reach::direct, 52, 4, Op::set},
        {"MapArc_SetBgmId", 0x020703B0, 0x020703BC, Reach::direct, 56, 4, Op::set},
        {"MapArc_GetBgmId", 0x020703C0, 0x020703CC, Reach::direct, 56, 4, Op::get},
        {"GameFlow_GetStateField4", 0x020920E4, 0x020920F4, Reach::pointer, 4, 4, Op::get},
        {"SaveData_IsRecord0Used", 0x0209410C, 0x0209412C, Reach::second_pointer, 360, 1,
         Op::truth},
        {"UiSelection_SetValue", 0x020B96CC, 0x020B96D8, Reach::direct, 0, 1, Op::set},
    };
    // Every accessor has its own variable and record, so that one reaching through another's
    // literal finds nothing.
    std::vector<std::pair<u32, u32>> literals;
    // A direct literal points at record i; the others point at variable i, which is then filled
    // with the record's address.
    for (u32 i = 0; i < std::size(cases); ++i)
        literals.emplace_back(cases[i].literal,
                              cases[i].reach == Reach::direct ? record(i) : variable(i));
    Game game(literals);
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Pointer variables hold the record in word 0 and second-pointer variables in word 1.
        // Direct literals already name the record.
        if (c.reach == Reach::pointer) game.set(variable(i), record(i));
        if (c.reach == Reach::second_pointer) game.set(variable(i) + 4, record(i));
        const u32 field = record(i) + c.offset;
        switch (c.op) {
            case Op::get: {
                // In this little-endian word the byte at the field's address is 0xA7. A one-byte
                // get must return just 0xA7, and a word get the whole pattern.
                game.set(field, 0x89ABCDA7);
                const auto call = call_native(game.m, c.address, {});
                EXPECT_EQ(call.r0, c.width == 1 ? 0xA7u : 0x89ABCDA7u);
                EXPECT_EQ(call.cost, c.cost);
                break;
            }
            case Op::truth:
                // Any non-zero byte, here 0x40, reads as 1.
                bus_write_u8(game.m.bus, field, 0x40);
                EXPECT_EQ(call_native(game.m, c.address, {}).r0, 1u);
                bus_write_u8(game.m.bus, field, 0);
                EXPECT_EQ(call_native(game.m, c.address, {}).r0, 0u);
                break;
            case Op::set: {
                // A one-byte set replaces only the low byte, leaving 0xEEEEEECD, while a word set
                // replaces all four. Both return 0 at no cost.
                game.set(field, 0xEEEEEEEE);
                const auto call = call_native(game.m, c.address, {0x1234ABCD});
                EXPECT_EQ(call.r0, 0u);
                EXPECT_EQ(call.cost, 0u);
                EXPECT_EQ(game.word(field), c.width == 1 ? 0xEEEEEECDu : 0x1234ABCDu);
                break;
            }
            case Op::clear:
                // Clear zeroes the whole word, not just one byte.
                game.set(field, 0xFFFFFFFF);
                EXPECT_EQ(call_native(game.m, c.address, {}).r0, 0u);
                EXPECT_EQ(game.word(field), 0u);
                break;
        }
    }
    EXPECT_TRUE(game.m.faults.empty()) << game.m.faults.front();
}

// --- Flags ----------------------------------------------------------------------------------

constexpr u32 flags_variable = 0x02280000;
// flags_variable reuses the base of variables; the tests below build their own machines.
constexpr u32 flags = 0x02290000;

constexpr u32 assign = 0x02053620;
constexpr u32 test_flags = 0x02053680;

// Two literals lead to the flags variable, one loaded by Test and the other readers and one by
// Assign, so both are patched. Callers' literals come first.
Game flags_game(std::vector<std::pair<u32, u32>> literals = {}) {
    literals.emplace_back(0x020536BC, flags_variable);  // GameFlags_Test and the other readers
    literals.emplace_back(0x0205367C, flags_variable);  // GameFlags_Assign
    return Game(literals);
}

// The arguments are a low mask, a high mask and a switch. A known non-zero third argument ORs the
// masks into +20 and +24. A third argument of 0, an unknown one or none clears them: for example,
// clearing 0x30 from 0xF0F0F0F0 gives 0xF0F0F0C0.
TEST(GameFlags, AssignSetsWithAThirdArgumentAndClearsWithout) {
    Game game = flags_game();
    game.set(flags_variable + 4, flags);
    struct Case {
        const char* name;
        std::vector<GuestArg> args;
        u32 low, high;
    };
    const auto known = GuestArg::known;
    const Case cases[] = {
        {"set", {known(0x0F), known(0x30), known(1)}, 0xF0F0F0FF, 0x0F0F0F3F},
        {"third argument 0", {known(0x0F), known(0x30), known(0)}, 0xF0F0F0F0, 0x0F0F0F0F},
        {"two arguments", {known(0x30), known(0x0F)}, 0xF0F0F0C0, 0x0F0F0F00},
        {"unknown third", {known(0x30), known(0x0F), GuestArg::unknown()}, 0xF0F0F0C0, 0x0F0F0F00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sets are reset before each case so that no case sees another's writes.
        game.set(flags + 20, 0xF0F0F0F0);
        game.set(flags + 24, 0x0F0F0F0F);
        std::vector<GuestArg> args = c.args;
        EXPECT_EQ(game.call(assign, args), 0u);
        EXPECT_EQ(game.word(flags + 20), c.low);
        EXPECT_EQ(game.word(flags + 24), c.high);
    }
}

// Test answers 1 when either mask meets its set. The low set 5 has bits 0 and 2, so mask 2 alone
// gives 0, while 2 together with high mask 0x100 gives 1.
TEST(GameFlags, TestLooksAtBothSets) {
    Game game = flags_game();
    game.set(flags_variable + 4, flags);
    game.set(flags + 20, 0x5);
    game.set(flags + 24, 0x100);
    const struct {
        u32 low, high, expected;
    } cases[] = {{0x1, 0, 1}, {0x2, 0, 0}, {0, 0x100, 1}, {0, 0x200, 0}, {0x2, 0x100, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(call_native(game.m, test_flags, {c.low, c.high}).r0, c.expected)
            << c.low << " " << c.high;

    // Without a flags record the answer is 0, whatever the words at 20 and 24 hold.
    game.set(flags_variable + 4, 0);
    // Fills the words a zero record pointer would lead to, showing that the routine answers 0
    // rather than reading them. The ASSERT confirms those low addresses took the writes.
    game.set(20, 0xFFFFFFFF);
    game.set(24, 0xFFFFFFFF);
    ASSERT_EQ(game.word(20), 0xFFFFFFFFu);
    EXPECT_EQ(call_native(game.m, test_flags, {0xFFFFFFFF, 0xFFFFFFFF}).r0, 0u);
}

// The new value goes into +4 and the old one moves to +8.
TEST(GameFlags, PushField4KeepsTheOldValue) {
    Game game({{0x02053EAC, flags_variable}});
    game.set(flags_variable + 4, flags);
    game.set(flags + 4, 7);
    call_native(game.m, 0x02053E90, {9});
    EXPECT_EQ(game.word(flags + 4), 9u);
    EXPECT_EQ(game.word(flags + 8), 7u);
}

// Four words go to the vector at +184, or to the one at +200 when a fifth argument's low byte is
// non-zero. A fifth argument of 0x100 or an unknown one keeps +184. Missing words are stored as 0,
// and the other vector is left untouched.
TEST(GameFlags, ComputeField104ChoosesItsVectorByTheFlagByte) {
    Game game({{0x02057980, flags_variable}});
    game.set(flags_variable + 4, flags);
    const auto known = GuestArg::known;
    const auto four = [&](u32 a, u32 b, u32 c, u32 d) {
        return std::vector<GuestArg>{known(a), known(b), known(c), known(d)};
    };
    const auto with = [](std::vector<GuestArg> args, GuestArg fifth) {
        args.push_back(fifth);
        return args;
    };
    struct Case {
        const char* name;
        std::vector<GuestArg> args;
        std::vector<u32> first, second;  // the words at +184 and +200 afterwards
    };
    const std::vector<u32> untouched(4, 0xEEEEEEEE);
    const Case cases[] = {
        {"no arguments", {}, {0, 0, 0, 0}, untouched},
        {"four", four(1, 2, 3, 4), {1, 2, 3, 4}, untouched},
        {"two", {known(1), known(2)}, {1, 2, 0, 0}, untouched},
        {"flag byte set", with(four(1, 2, 3, 4), known(0x101)), untouched, {1, 2, 3, 4}},
        {"only high bits", with(four(1, 2, 3, 4), known(0x100)), {1, 2, 3, 4}, untouched},
        {"unknown flag", with(four(1, 2, 3, 4), GuestArg::unknown()), {1, 2, 3, 4}, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks all eight words from +184 so that the expected vectors show which one was written.
        for (u32 i = 0; i < 8; ++i) game.set(flags + 184 + 4 * i, 0xEEEEEEEE);
        std::vector<GuestArg> args = c.args;
        game.call(0x02057918, args);
        EXPECT_EQ(game.words(flags + 184, 4), c.first);
        EXPECT_EQ(game.words(flags + 200, 4), c.second);
    }
}

// A second argument of 0 copies the vector at +184 into the output, and 1 copies the one at +200.
TEST(GameFlags, CopyVec4HandsAVectorBack) {
    Game game({{0x020579B0, flags_variable}});
    game.set(flags_variable + 4, flags);
    for (u32 i = 0; i < 8; ++i) game.set(flags + 184 + 4 * i, 10 + i);
    constexpr u32 out = 0x022A0000;
    call_native(game.m, 0x02057984, {out, 0});
    EXPECT_EQ(game.words(out, 4), (std::vector<u32>{10, 11, 12, 13}));
    call_native(game.m, 0x02057984, {out, 1});
    EXPECT_EQ(game.words(out, 4), (std::vector<u32>{14, 15, 16, 17}));

    // With only a three-word buffer and no second argument, the first vector is copied and just
    // three words are written.
    std::vector<GuestArg> args{GuestArg::word_buffer({0, 0, 0})};
    game.call(0x02057984, args);
    EXPECT_EQ(args[0].words, (std::vector<std::optional<u32>>{10, 11, 12}));
}

// Each table holds ten words, but only the first nine are searched. So 108 and 208 are found while
// 109 and 209 are not, and an id of 0 matches nothing.
TEST(GameFlags, IdInTablesSearchesNineWordsOfEach) {
    constexpr u32 first = 0x022B0000, second = 0x022B0100;
    Game game({{0x02049A9C, first}, {0x02049AA0, second}});
    for (u32 i = 0; i < 10; ++i) {
        game.set(first + 4 * i, 100 + i);
        game.set(second + 4 * i, 200 + i);
    }
    const struct {
        u32 id, expected;
    } cases[] = {{100, 1}, {108, 1}, {109, 0}, {200, 1}, {208, 1}, {209, 0}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(call_native(game.m, 0x02049A4C, {c.id}).r0, c.expected) << c.id;
}

// --- Characters and map mode ------------------------------------------------------------------

constexpr u32 class_word = 0x7777;
// no_class is the class the active-character lookup reports when it finds no id.
constexpr u32 no_class = 0xFFFFFFFF;

// id_class goes by the id's range. 0x08000000–0x0FFFFFFF gives 2 and 0x58000000–0x5FFFFFFF gives
// 1. 0x80000000–0x87FFFFFF gives the word held by the literal at 0x02063264, here class_word.
// Every other id gives 0.
TEST(GameCharacters, ClassByIdRange) {
    Game game({{0x02063264, class_word}});
    const struct {
        u32 id, expected;
    } cases[] = {
        {0, 0},          {0x07FFFFFF, 0}, {0x08000000, 2},          {0x0FFFFFFF, 2},
        {0x10000000, 0}, {0x57FFFFFF, 0}, {0x58000000, 1},          {0x5FFFFFFF, 1},
        {0x60000000, 0}, {0x7FFFFFFF, 0}, {0x80000000, class_word}, {0x87FFFFFF, class_word},
        {0x88000000, 0}, {0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(id_class(game.m, c.id), c.expected) << c.id;
}

// The stored mode 6 comes back until bit 0 of the low flag set is set; then the answer is 1.
TEST(GameCharacters, CurrentModeIsOneWhileTheFirstFlagIsSet) {
    constexpr u32 map = 0x022C0000;
    Game game = flags_game({{0x020702B8, map}});
    game.set(map + 32, 6);
    game.set(flags_variable + 4, flags);
    EXPECT_EQ(call_native(game.m, 0x02070290, {}).r0, 6u);
    game.set(flags + 20, 1);
    EXPECT_EQ(call_native(game.m, 0x02070290, {}).r0, 1u);
}

// The game routines MapArc_GetActiveCharIdAndMode asks.
constexpr u32 check_work_state = 0x020B4784;
constexpr u32 select_text_route = 0x0209F020;
constexpr u32 update_data = 0x020DD26C;
constexpr u32 selected_queue_value = 0x020F92BC;

// The routine at 0x020703D0 takes a selector and two output pointers, returns an id, and writes a
// mode and a class. A non-zero current id is used as is, with the mode the map-mode routine gives.
// With no current id, selector 4 asks work(0) then work(1), with mode 8, and selector 7 gives 0
// without calls. Otherwise high bit 8 asks update when low bit 20 is set and queue when it isn't,
// both with mode 16. Low bit 20 alone asks route. The map record comes last. An id of 0 always
// yields mode 0 and class 0xFFFFFFFF.
TEST(GameCharacters, ActiveCharIdAndMode) {
    constexpr u32 global_id = 0x022C0000;  // CharId_GetGlobalValue's word
    constexpr u32 map = 0x022C0100;        // the map record: id +28, mode +32
    constexpr u32 map_class = 0x022C0200;  // class at +24
    constexpr u32 mode_out = 0x022D0000, class_out = 0x022D0010;
    Game game = flags_game({{0x0206FC78, global_id},
                            {0x020702B8, map},
                            {0x02070504, map},
                            {0x02070508, map_class},
                            {0x02063264, class_word}});
    // The routines' calls as "work(argument)", "route", "update" and "queue".
    const auto calls_text = [&] {
        // Builds one line from the stub log. Any logged address other than the first three named
        // routines is written as queue.
        std::string text;
        for (const StubCall& call : test::stub_calls(game.m.bus)) {
            if (!text.empty()) text += ' ';
            switch (call.address) {
                case check_work_state:
                    text += fmt::format("work({})", call.r[0]);
                    break;
                case select_text_route:
                    text += "route";
                    break;
                case update_data:
                    text += "update";
                    break;
                default:
                    text += "queue";
                    break;
            }
        }
        return text;
    };

    struct Case {
        const char* name;
        u32 selector;
        u32 global;         // the current id
        u32 low, high;      // the flag sets
        u32 routine_value;  // what every called routine gives
        u32 map_id;
        u32 id, mode, class_;
        const char* calls;
    };
    const Case cases[] = {
        {"current id", 0, 0x08000005, 0, 0, 0, 0, 0x08000005, 7, 2, ""},
        {"current id, first flag", 3, 0x80000001, 1, 0, 0, 0, 0x80000001, 1, class_word, ""},
        {"selector 4", 4, 0, 0, 0, 0x58000002, 0, 0x58000002, 8, 1, "work(0)"},
        {"selector 4, no work", 4, 0, 0, 0, 0, 0, 0, 0, no_class, "work(0) work(1)"},
        {"selector 7", 7, 0, 1, 0, 0x10, 0x10, 0, 0, no_class, ""},
        {"text route", 0, 0, 0x100001, 0, 0x08000001, 0, 0x08000001, 1, 2, "route"},
        {"update data", 0, 0, 0x100000, 0x100, 0x58000000, 0, 0x58000000, 16, 1, "update"},
        {"queue value", 0, 0, 0, 0x100, 0x80000000, 0, 0x80000000, 16, class_word, "queue"},
        {"routine without id", 0, 0, 0, 0x100, 0, 0, 0, 0, no_class, "queue"},
        {"map record", 0, 0, 0, 0, 0, 0x23, 0x23, 9, 0x42, ""},
        {"map record without id", 0, 0, 0, 0, 0, 0, 0, 0, no_class, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroes the stub log word and re-places the stubs so that each case's calls and return
        // value stand alone.
        game.set(test::fixture_stub_log, 0);
        for (const u32 routine :
             {check_work_state, select_text_route, update_data, selected_queue_value})
            test::put_logging_stub(game.m.bus, routine, c.routine_value);
        game.set(flags_variable + 4, flags);
        game.set(flags + 20, c.low);
        game.set(flags + 24, c.high);
        game.set(global_id, c.global);
        game.set(map + 28, c.map_id);
        // The map mode is 7 with a current id and 9 without, so the expected mode shows which
        // source supplied it.
        game.set(map + 32, c.global != 0 ? 7 : 9);
        // When the id comes from the map record, its class is read from map_class+24 rather than
        // from id_class, so 0x23 gets 0x42.
        game.set(map_class + 24, 0x42);
        // Markers show whether the routine wrote each output.
        game.set(mode_out, 0xEEEEEEEE);
        game.set(class_out, 0xEEEEEEEE);

        EXPECT_EQ(call_native(game.m, 0x020703D0, {c.selector, mode_out, class_out}).r0, c.id);
        EXPECT_EQ(game.word(mode_out), c.mode);
        EXPECT_EQ(game.word(class_out), c.class_);
        EXPECT_EQ(calls_text(), c.calls);
    }
    EXPECT_TRUE(game.m.faults.empty()) << game.m.faults.front();
}

// Outputs are written only when their arguments are given. With one argument only the id comes
// back. A buffer as the second argument receives the mode 5. A null second and a buffer third
// receive the class 2 of 0x08000000.
TEST(GameCharacters, ActiveCharOutputsOnlyWhenPassed) {
    constexpr u32 global_id = 0x022C0000;
    constexpr u32 map = 0x022C0100;
    Game game = flags_game({{0x0206FC78, global_id}, {0x020702B8, map}});
    game.set(global_id, 0x08000000);
    game.set(map + 32, 5);

    std::vector<GuestArg> one{GuestArg::known(0)};
    EXPECT_EQ(game.call(0x020703D0, one), 0x08000000u);

    std::vector<GuestArg> two{GuestArg::known(0), GuestArg::word_buffer({std::nullopt})};
    EXPECT_EQ(game.call(0x020703D0, two), 0x08000000u);
    EXPECT_EQ(two[1].words, (std::vector<std::optional<u32>>{5}));

    std::vector<GuestArg> three{GuestArg::known(0), GuestArg::known(0),
                                GuestArg::word_buffer({std::nullopt})};
    game.call(0x020703D0, three);
    EXPECT_EQ(three[2].words, (std::vector<std::optional<u32>>{2}));
}

}  // namespace
}  // namespace km
