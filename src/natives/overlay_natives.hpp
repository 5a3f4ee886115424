#pragma once
// The game's two overlay slots. Each slot has a list of the overlay ids that load into it and a
// word naming the id loaded there (0xFFFFFFFF: empty). The natives copy an overlay's decoded
// image from the code image straight into guest memory, clear its zero-filled area, run its
// static initialisers, and keep the machine's `loaded_overlays`, which decides when overlay
// natives run; overlay 6's two natives stay hooked exactly while overlay 6 is listed.
//
// KM_DEBUG_OVL (any value) prints a line per load; KM_DUMP_OVL=FOLDER writes each loaded overlay
// as FOLDER/ovNN_ram.bin.

#include <span>

#include "content/bytes.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"

namespace km {

// Native handlers. The id 0xFFFFFFFF stands for the game's requested id.
u32 overlay_load(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 overlay_unload(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// 1 when the id is loaded in either slot, else 0.
u32 overlay_is_loaded(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
