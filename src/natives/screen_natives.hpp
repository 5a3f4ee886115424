#pragma once
// Small accessors of the game's screen, display, background and projection records, each the
// native of a routine that reads or writes a field of a record whose address the routine keeps in
// its literal words, or hands its arguments to a routine the game installed.

#include <span>

#include "content/bytes.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"

namespace km {

// The screen procedure of a key: 21 (key, procedure) pairs, and the word after them for a key
// that is not there.
u32 screen_procedure_table(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// Calls the game's clear routine with (object, 0, 0x29C) and gives its result.
u32 screen_clear_object(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// Starts a screen unless the screen number is 0xFFFFFFFF.
u32 screen_begin(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_next(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_field10(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_result(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_alt_result(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_entry_arg(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_set_entry_arg(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_saved(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_get_saved_size(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// (value, screen 0 or 1, background 0 to 3); other screens and backgrounds write nothing.
u32 gfx_set_bg_visible_flag(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// Bit 15 of the display's swap half set for the known value 1, else cleared.
u32 display_set_lcd_screen_swap(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 ui_set_flags_ofs4_0_1(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// Hand their first four arguments to the routine the game installed; give 0 when none is.
u32 gfx_res_call_hook_ptr(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 bg_load_call_hook_ptr(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 projection_set_callback(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
