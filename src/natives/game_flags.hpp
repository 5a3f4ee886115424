#pragma once
// The game's global records as its calendar and scene code ask after them: the story flags, the
// game state record, the current character and map mode, the chosen background music. The
// natives read and write the records in guest memory, found through the literal words of the
// routines they replace; only CharId_GetGlobalValue takes guest time.
//
// The flags record F holds two 32-bit flag sets at +20 (low) and +24 (high).

#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

// The flags record, 0 while the game has none.
u32 game_flags_record(GuestCore& core);

// The class of a character or event id, by the range it lies in: 0, 1, 2, or for the ids from
// 0x80000000 to 0x87FFFFFF the game's own word for them.
u32 id_class(GuestCore& core, u32 id);

// The map mode as MapArc_GetCurrentMode gives it.
u32 current_map_mode(GuestCore& core);

// --- Native handlers -----------------------------------------------------------------------

// GameFlags_Assign(low, high, set): sets the bits of both sets when `set` is non-zero, else
// clears them.
u32 game_flags_assign(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// GameFlags_Test(low, high): 1 when any bit of either mask is set.
u32 game_flags_test(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flags_set_bit_range(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flags_get_field_e0(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flags_set_field_0(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flags_get_field_0(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// GameFlags_PushField0x4(value): the old +4 moves to +8.
u32 game_flags_push_field_4(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flags_set_field_98(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// GameFlags_ComputeField0x104(a, b, c, d, alternate): four words into the first vector, or into
// the second when the flag byte `alternate` is set; no arguments clear the first.
u32 game_flags_compute_field_104(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// GameFlags_CopyVec4_Ofs0xb8_0xc8(out, alternate): one of the two vectors to `out`.
u32 game_flags_copy_vec4(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flags_call_hook_with_const(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// GameState_SetPointer(record): stores the record and hands it to the game's routine.
u32 game_state_set_pointer(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_state_get_field_78(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_state_get_field_7a(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_state_get_field_98(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 char_id_get_global_value(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

u32 map_arc_get_current_char_id(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 map_arc_clear_current_char_id(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 map_arc_set_current_mode(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 map_arc_get_current_mode(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 map_arc_set_field_34(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 map_arc_set_bgm_id(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 map_arc_get_bgm_id(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// MapArc_GetActiveCharIdAndMode(selector, mode out, class out): the active id, with its mode
// and class handed back through the two outputs.
u32 map_arc_get_active_char_id_and_mode(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// Mod2049a04_IsIdInTables(id): 1 when the id is in either of the game's two nine-word tables.
u32 id_in_tables(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
