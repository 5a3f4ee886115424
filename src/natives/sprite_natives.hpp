#pragma once
// The game's sprite manager: a pool of 256 sprite records sorted each frame into two sets of 64
// priority lists, the per-sprite drawing routines run over both sets and the pool, and each cell's
// object attributes turned into hardware OAM entries (flips, affine matrices, offset, clipping).
// The natives replace the manager's loops; the game's own per-sprite routines still run in the
// interpreter, in the order the game calls them.
//
// A sprite record (56 bytes): +25 priority (u8, above 63 counts as 63), +27 active (u8, 0 = free),
// +36 list flags (u8: bit 0 second set, bit 1 not listed), +40 next sprite in its list (0 ends).

#include <span>

#include "content/bytes.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"

namespace km {

inline constexpr u32 sprite_pool_size = 256;
inline constexpr u32 sprite_record_size = 56;
inline constexpr u32 sprite_priority_lists = 64;

// Native handlers of the sprite manager.
u32 sprite_build_priority_lists(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// Gives 0. A list walk stops after `sprite_pool_size` sprites, so that a list whose links run in
// a circle cannot hold the game thread.
u32 sprite_draw_all(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// (destination, positions, maximum count, cell, matrix, offset, affine index, flips): gives the
// number of entries written.
u32 sprite_copy_cell_oams_with_flip(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// Natives of the sprite records' small accessors.
u32 sprite_set_field8(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 sprite_set_fieldc(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 sprite_set_field20(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 sprite_clear_animation(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 sprite_clear_context(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
