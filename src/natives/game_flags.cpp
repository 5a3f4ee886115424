/*
 * Reads and changes the game's global records in guest memory for the natives that stand in for
 * the game's own routines. Each record is found by reading a literal word and, in most cases, the
 * pointer one word past it. Flag tests go through low_flag and high_flag, which report false while
 * there is no flags record. active_char settles the active character through a fixed order of
 * checks, some of which call back into the game's routines. The map handler hands that id's mode
 * and class back through the guest's output arguments. game_flags_record is also what the clock
 * uses to test its manual source.
 */
#include "natives/game_flags.hpp"

#include <array>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

// Game routines the natives call.
constexpr u32 check_work_state = 0x020B4784;      // MapEvent_CheckWorkState(which)
constexpr u32 select_text_route = 0x0209F020;     // SceneRoute_SelectTextRoute()
constexpr u32 update_data = 0x020DD26C;           // StateLogic_UpdateData_dd26c()
constexpr u32 selected_queue_value = 0x020F92BC;  // ItemDb_GetSelectedQueueValue()

// The class written back when no active id is found.
constexpr u32 no_class = 0xFFFFFFFF;

void set_word(GuestCore& core, u32 address, u32 value) {
    bus_write_u32(core.bus, address, value);
}

// The record whose pointer is the second word of the variable the literal names.
u32 record_of(GuestCore& core, u32 literal) {
    return word(core, lit(core, literal) + 4);
}

// Both tests read false while the flags record pointer is 0, so a mask is never tested against the
// words at 20 or 24.
bool low_flag(GuestCore& core, u32 mask) {
    const u32 flags = game_flags_record(core);
    return flags != 0 && (word(core, flags + 20) & mask) != 0;
}

bool high_flag(GuestCore& core, u32 mask) {
    const u32 flags = game_flags_record(core);
    return flags != 0 && (word(core, flags + 24) & mask) != 0;
}

// The id, mode and class handed back together; the defaults are what a caller gets when no id is
// found.
struct ActiveChar {
    u32 id = 0;
    u32 mode = 0;
    u32 class_ = no_class;
};

// A found id with its mode; no id has mode 0 and no class.
ActiveChar found(GuestCore& core, u32 id, u32 mode) {
    // An id of 0 means nothing was found, so a routine's zero result becomes mode 0 and class
    // no_class instead of the mode given.
    if (id == 0) return {};
    return {id, mode, id_class(core, id)};
}

ActiveChar active_char(GuestCore& core, GuestHost& host, u32 selector) {
    // A set global character id wins over every selector and every check below, and takes its mode
    // from current_map_mode.
    if (const u32 id = word(core, lit(core, 0x0206FC78)); id != 0)
        return {id, current_map_mode(core), id_class(core, id)};
    if (selector == 4) {
        // The work state with argument 1 is asked only when the one with 0 gives no id.
        u32 id = call_with(core, host, check_work_state, {0});
        if (id == 0) id = call_with(core, host, check_work_state, {1});
        return found(core, id, 8);
    }
    // Once the global id is clear, any selector other than 0 and 4 finds nothing.
    if (selector != 0) return {};
    // The three flag checks run in this order, so the first set flag decides which game routine
    // names the id; low bit 0x1 gives mode 1, and the other two give mode 16.
    if (low_flag(core, 0x1)) return found(core, call_with(core, host, select_text_route, {}), 1);
    if (low_flag(core, 0x100000)) return found(core, call_with(core, host, update_data, {}), 16);
    if (high_flag(core, 0x100))
        return found(core, call_with(core, host, selected_queue_value, {}), 16);
    const u32 map = lit(core, 0x02070504);
    const u32 id = word(core, map + 28);
    if (id == 0) return {};
    // On the map path the class is not worked out by id_class; it is read from the word at +24 of
    // a second record.
    return {id, word(core, map + 32), word(core, lit(core, 0x02070508) + 24)};
}

}  // namespace

u32 game_flags_record(GuestCore& core) {
    return record_of(core, 0x020536BC);
}

u32 id_class(GuestCore& core, u32 id) {
    // Example: 0x0C000000 gives 2, 0x5A000000 gives 1, 0x84000000 gives the literal's word, and
    // 0x60000000 falls in a gap and gives 0.
    if (id < 0x08000000) return 0;
    if (id < 0x10000000) return 2;
    if (id < 0x58000000) return 0;
    if (id < 0x60000000) return 1;
    if (id < 0x80000000) return 0;
    if (id < 0x88000000) return lit(core, 0x02063264);
    return 0;
}

u32 current_map_mode(GuestCore& core) {
    // Low flag bit 0x1 forces mode 1, whatever the map record holds.
    if (low_flag(core, 0x1)) return 1;
    return word(core, lit(core, 0x020702B8) + 32);
}

// --- Flags -----------------------------------------------------------------------------------

u32 game_flags_assign(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 flags = record_of(core, 0x0205367C);
    const u32 low = arg_value(args, 0), high = arg_value(args, 1);
    // One set argument drives both flag sets, so a zero mask leaves its set unchanged. Example:
    // set 0 with low 0x5 clears bits 0 and 2 of +20 and keeps the rest.
    if (arg_value(args, 2) != 0) {
        set_word(core, flags + 20, word(core, flags + 20) | low);
        set_word(core, flags + 24, word(core, flags + 24) | high);
    } else {
        set_word(core, flags + 20, word(core, flags + 20) & ~low);
        set_word(core, flags + 24, word(core, flags + 24) & ~high);
    }
    return 0;
}

u32 game_flags_test(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    // The high set is tested first and the low set only if that fails; without a flags record both
    // fail and the answer is 0.
    return high_flag(core, arg_value(args, 1)) || low_flag(core, arg_value(args, 0)) ? 1 : 0;
}

u32 game_flags_set_bit_range(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    // These are the same low and high masks that active_char tests for its update_data and
    // selected_queue_value paths.
    const u32 words[] = {0x100000, 0x100};
    return call_guest_words(core, host, lit(core, 0x020536D0), words);
}

u32 game_flags_get_field_e0(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return bus_read_u8(core.bus, record_of(core, 0x02053800) + 224);
}

u32 game_flags_set_field_0(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    set_word(core, record_of(core, 0x02053E78), arg_value(args, 0));
    return 0;
}

u32 game_flags_get_field_0(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return word(core, record_of(core, 0x02053E8C));
}

u32 game_flags_push_field_4(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 record = record_of(core, 0x02053EAC);
    // The old value is copied to +8 before +4 is overwritten, or it would be lost. Example: with 7
    // at +4, a call with 9 leaves 7 at +8 and 9 at +4.
    set_word(core, record + 8, word(core, record + 4));
    set_word(core, record + 4, arg_value(args, 0));
    return 0;
}

u32 game_flags_set_field_98(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    set_word(core, record_of(core, 0x02053F98) + 152, arg_value(args, 0));
    return 0;
}

u32 game_flags_compute_field_104(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 record = record_of(core, 0x02057980);
    // The fifth argument is a flag byte: only its low 8 bits count.
    const bool alternate = args.size() >= 5 && (arg_value(args, 4) & 0xFF) != 0;
    // The two vectors sit at +184 and +200, four words each, so they meet but don't overlap.
    const u32 target = record + (alternate ? 200 : 184);
    for (u32 i = 0; i < 4; ++i) set_word(core, target + 4 * i, arg_value(args, i));
    return 0;
}

u32 game_flags_copy_vec4(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 record = record_of(core, 0x020579B0);
    // Here the whole second argument word picks the vector at +200, not only its low byte.
    const u32 source = record + (arg_value(args, 1) != 0 ? 200 : 184);
    std::array<u32, 4> vector{};
    for (u32 i = 0; i < 4; ++i) vector[i] = word(core, source + 4 * i);
    write_output_words(core, args, 0, vector);
    return 0;
}

u32 game_flags_call_hook_with_const(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    // The game routine's result is passed back as this native's result.
    return call_with(core, host, lit(core, 0x02057A34), {lit(core, 0x02057A30)});
}

// --- Game state --------------------------------------------------------------------------------

u32 game_state_set_pointer(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    const u32 record = arg_value(args, 0);
    // The record pointer is stored before the game's routine is called with the same record.
    set_word(core, lit(core, 0x02063524) + 4, record);
    call_with(core, host, lit(core, 0x02063528), {record});
    return 0;
}

u32 game_state_get_field_78(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    // These getters follow the pointer held at the literal's own word, not the word one past it as
    // record_of does; 120 here is 0x78.
    return bus_read_u8(core.bus, word(core, lit(core, 0x020639F0)) + 120);
}

u32 game_state_get_field_7a(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return bus_read_u8(core.bus, word(core, lit(core, 0x02063A90)) + 122);
}

u32 game_state_get_field_98(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return word(core, word(core, lit(core, 0x02063CD4)) + 152);
}

u32 char_id_get_global_value(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    // Of the handlers here, only this one charges guest time; it reads the same global id that
    // active_char checks first.
    charge_instructions(core, 3);
    return word(core, lit(core, 0x0206FC78));
}

// --- Map and character ------------------------------------------------------------------------

u32 map_arc_get_current_char_id(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return word(core, lit(core, 0x02070268) + 28);
}

u32 map_arc_clear_current_char_id(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    set_word(core, lit(core, 0x0207027C) + 28, 0);
    return 0;
}

u32 map_arc_set_current_mode(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    set_word(core, lit(core, 0x0207028C) + 32, arg_value(args, 0));
    return 0;
}

u32 map_arc_get_current_mode(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return current_map_mode(core);
}

u32 map_arc_set_field_34(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    set_word(core, lit(core, 0x0207039C) + 52, arg_value(args, 0));
    return 0;
}

u32 map_arc_set_bgm_id(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    // The music id lives at +56 of the record; map_arc_get_bgm_id reads +56 through another
    // literal.
    set_word(core, lit(core, 0x020703BC) + 56, arg_value(args, 0));
    return 0;
}

u32 map_arc_get_bgm_id(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return word(core, lit(core, 0x020703CC) + 56);
}

u32 map_arc_get_active_char_id_and_mode(GuestCore& core, GuestHost& host,
                                        std::span<GuestArg> args) {
    // With no active id, the outputs receive mode 0 and class 0xFFFFFFFF, and the result is 0.
    const ActiveChar active = active_char(core, host, arg_value(args, 0));
    const u32 mode[] = {active.mode};
    const u32 class_[] = {active.class_};
    write_output_words(core, args, 1, mode);
    write_output_words(core, args, 2, class_);
    return active.id;
}

u32 id_in_tables(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 id = arg_value(args, 0);
    // The id is looked for in nine words of each table in turn, and the first match returns 1; an
    // id of 0 matches any zero entry.
    for (const u32 literal : {0x02049A9Cu, 0x02049AA0u}) {
        const u32 table = lit(core, literal);
        for (u32 i = 0; i < 9; ++i)
            if (word(core, table + 4 * i) == id) return 1;
    }
    return 0;
}

}  // namespace km
