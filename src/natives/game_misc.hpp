#pragma once
// The rest of the game table's natives: small accessors and callback thunks of the game's save,
// user-interface and scene modules, and two system-library routines the game table replaces as
// well, the DMA parameter setter in ITCM and the backward LZ decompressor. Also the 2D library's
// bit reader and the master-brightness reading.
//
// A thunk calls the routine its literal word names, with its own first four arguments; a
// literal below 2 names no routine and the thunk does nothing.

#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

// A reader of bits from guest memory, most significant bit of each byte first, with the
// instructions the game's reader would have run.
struct BitReader {
    u64 cost = 0;
    u32 address = 0;    // of the next byte
    u32 bits_left = 0;  // in `byte`
    u32 byte = 0;       // the current byte
};

// The next `n` bits (1 to 8) as a number, fetching bytes through the bus as they are needed:
// 13 instructions a read and 24 more for each byte fetched.
u32 read_bits(const GuestCore& core, BitReader& reader, u32 n);

// --- Native handlers -----------------------------------------------------------------------

// SaveSelect_TickWaitCounter(): counts on, back to 2 past 99.
u32 save_select_tick_wait_counter(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 fade_state_invoke_callback_a(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 game_flow_get_state_field_4(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 save_data_is_record0_used(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 save_data_invoke_callback_with_field_1ec(GuestCore& core, GuestHost& host,
                                             std::span<GuestArg> args);
u32 scene_loop_nop_callback_a(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 scene_loop_nop_callback_b(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 ui_flow_thunk_tertiary(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 rand_event_invoke_callback_data(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// UiInput_Reset(): map mode 10, no current character, and the state record's input byte set.
u32 ui_input_reset(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// UiSelection_SetValue(value): its low byte.
u32 ui_selection_set_value(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// MIi_DmaSetParameters(channel, source, destination, control, flags): the channel's three
// registers, written through the bus so that an enabled transfer runs. Flags: 0x10 or 0x20 put
// the source in the channel's fill word (a word or a halfword) and take the data from there.
// With 0x02 the result is the word the library's pointer at 0x01FF80C8 names, and channel 0
// without 0x04 then gets a zero source and destination and the library's control word at
// 0x01FF80CC; otherwise the result is the channel with 0x01, else 0x80.
u32 dma_set_parameters(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// MIi_UncompressBackward(end): decodes the bottom-up LZ span that ends at `end` in place,
// upwards from the span's stored head.
u32 uncompress_backward(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
