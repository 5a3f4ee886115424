// The 2D library's natives: display on, alpha blending, the bit reader, letter cells, the OAM
// copies and the OAM manager.

#include <algorithm>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/game_misc.hpp"
#include "natives/graphics_natives.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

constexpr u32 oam_main = 0x07000000;
constexpr u32 oam_sub = 0x07000400;

// GX_DispOn's words: where the stored display mode is, and the display-on flag.
constexpr u32 disp_mode_word = 0x0201A778;
constexpr u32 disp_on_flag_word = 0x0201A77C;

// The routines the OAM natives call.
constexpr u32 cpu_copy16 = 0x0201E88C;
constexpr u32 dc_invalidate_range = 0x020211B0;
constexpr u32 dc_flush_range = 0x020211E8;
constexpr u32 dma_fill16 = 0x0201DFD0;           // (channel, destination, value, size, wait)
constexpr u32 cpu_fill16 = 0x0201E8A8;           // (value, destination, size)
constexpr u32 load_oam_block_main = 0x0201B63C;  // (source, offset, size)
constexpr u32 load_oam_block_sub = 0x0201B6A0;
constexpr u32 load_oam_main = 0x0201107C;  // CpuLoadOAMMain_
constexpr u32 load_oam_sub = 0x02011068;   // CpuLoadOAMSub_

// Each OAM manager routine's literal word holding the shadow buffer's base.
constexpr u32 entry_oam_base = 0x02011394;
constexpr u32 entry_affine_base = 0x02011450;
constexpr u32 apply_base = 0x02011648;
constexpr u32 reset_base = 0x02011788;
// The affine routine's no-index value, the apply's table of load routines by OAM type and the
// reset's word holding the address of its DMA channel.
constexpr u32 no_affine_index_word = 0x0201144C;
constexpr u32 load_routines_word = 0x0201164C;
constexpr u32 reset_dma_channel_word = 0x0201178C;

constexpr u32 shadow_stride = 1344;  // bytes of one OAM type's shadow buffer
constexpr u32 shadow_entries = 256;  // offset of the entries in it
constexpr u32 off_screen = 192;      // attribute 0 with y = 192

// One read of the game's bit reader: `read_bits`, and what the game's reader does with counts
// that routine does not take. A read of 0 bits gives 0 for the 13 instructions of the compare; a
// reader holding more than 8 bits shifts them out as the game's register shift would. A count
// above 8, which no caller passes, reads 8.
u32 reader_read(const GuestCore& core, BitReader& reader, u32 n) {
    n = std::min(n, 8u);
    if (reader.bits_left < n) return read_bits(core, reader, n);
    reader.bits_left -= n;
    reader.cost += 13;
    if (n == 0 || reader.bits_left >= 32) return 0;
    return (reader.byte >> reader.bits_left) & (0xFFu >> (8 - n));
}

// The reader's count of bits left; a negative one, which the game's reader never holds, counts as
// none.
u32 reader_bits_left(i8 stored) {
    return stored < 0 ? 0 : static_cast<u32>(stored);
}

// --- The OAM manager's fields ------------------------------------------------------------------

struct OamManager {
    u32 type = 0;
    u32 first = 0, last = 0, next = 0;                       // OAM entries
    u32 affine_first = 0, affine_last = 0, affine_next = 0;  // affine groups
    bool block = false;

    static OamManager load(MemoryBus& bus, u32 g) {
        return {guest_read_u32(bus, g),      guest_read_u16(bus, g + 4),
                guest_read_u16(bus, g + 6),  guest_read_u16(bus, g + 8),
                guest_read_u16(bus, g + 10), guest_read_u16(bus, g + 12),
                guest_read_u16(bus, g + 14), guest_read_u32(bus, g + 20) != 0};
    }
};

// The start of the shadow entries of the manager's OAM type.
u32 shadow_entries_of(GuestCore& core, u32 base_literal, u32 type) {
    return lit(core, base_literal) + shadow_stride * type + shadow_entries;
}

// The 16-bit count last - first + 1.
u32 range_count(u32 first, u32 last) {
    return (last - first + 1) & 0xFFFF;
}

// The copy of `size` bytes from `source` to OAM offset `offset` of the engine the load routine
// `routine` serves: natively for the library's own two routines, through a guest call otherwise.
void load_oam(GuestCore& core, GuestHost& host, u32 routine, u32 source, u32 offset, u32 size) {
    const u32 address = routine & ~1u;
    if (address == load_oam_main || address == load_oam_sub) {
        const bool main = address == load_oam_main;
        const u32 words[] = {source, (main ? oam_main : oam_sub) + offset, size};
        call_guest_words(core, host, cpu_copy16, words);
        charge_instructions(core, main ? 3 : 4);
        return;
    }
    // The game's own routine at the address as it stands: bit 0 set is Thumb code.
    const u32 words[] = {source, offset, size};
    call_guest_known(core, host, routine, words);
}

u32 load_oam_native(GuestCore& core, GuestHost& host, std::span<GuestArg> args, u32 oam, u64 cost) {
    const u32 words[] = {arg_value(args, 0), oam + arg_value(args, 1), arg_value(args, 2)};
    call_guest_words(core, host, cpu_copy16, words);
    charge_instructions(core, cost);
    return 0;
}

}  // namespace

// --- Display and blending ---------------------------------------------------------------------

u32 gx_disp_on(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    MemoryBus& bus = core.bus;
    const u32 mode = bus_read_u16(bus, lit(core, disp_mode_word));
    bus_write_u16(bus, lit(core, disp_on_flag_word), 1);
    const u32 control = bus_read_u32(bus, dispcnt);
    bus_write_u32(bus, dispcnt,
                  mode != 0 ? (control & 0xFFFCFFFF) | (mode << 16) : control | 0x10000);
    return 0;
}

u32 g2x_set_blend_alpha(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 plane1 = arg_value(args, 1), plane2 = arg_value(args, 2);
    const u32 ev1 = arg_value(args, 3), ev2 = arg_value(args, 4);
    bus_write_u32(core.bus, arg_value(args, 0),
                  (plane1 | 0x40) | (plane2 << 8) | ((ev1 | ev2 << 8) << 16));
    return 0;
}

// --- Bit reader and letter cells --------------------------------------------------------------

u32 g2d_bit_reader_read(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 r = arg_value(args, 0);
    BitReader reader{0, guest_read_u32(bus, r),
                     reader_bits_left(static_cast<i8>(bus_read_u8(bus, r + 4))),
                     bus_read_u8(bus, r + 5)};
    const u32 value = reader_read(core, reader, arg_value(args, 1));
    guest_write_u32(bus, r, reader.address);
    bus_write_u8(bus, r + 4, static_cast<u8>(reader.bits_left));
    bus_write_u8(bus, r + 5, static_cast<u8>(reader.byte));
    charge_instructions(core, reader.cost);
    return value;
}

u32 letter_char(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 q = arg_value(args, 0);
    u32 p[10];
    for (u32 k = 0; k < 10; ++k) p[k] = guest_read_u32(bus, q + 4 * k);
    const u32 cell = p[0], source = p[1];
    const i64 x0 = static_cast<i32>(p[2]), y0 = static_cast<i32>(p[3]);
    const i64 w = static_cast<i32>(p[4]), h = static_cast<i32>(p[5]);
    const u32 row_bits = p[6], source_bpp = p[7], colour = p[9];
    const bool four_bit = p[8] == 4;
    const i64 bpp = four_bit ? 4 : 8;

    const i64 row_begin = std::max<i64>(y0, 0), row_end = std::min<i64>(y0 + h, 8);
    const i64 column_begin = std::max<i64>(x0, 0) * bpp,
              column_end = std::min<i64>(x0 + w, 8) * bpp;
    // The bits of the glyph left of and above the cell are skipped.
    u32 position = 0;
    if (x0 < 0) position -= static_cast<u32>(x0) * source_bpp;
    if (y0 < 0) position -= static_cast<u32>(y0) * row_bits;

    u64 rows = 0, pixels = 0, set_pixels = 0, reader_cost = 0;
    for (i64 i = row_begin; i < row_end; ++i, position += row_bits) {
        ++rows;
        const u32 row = cell + static_cast<u32>(i) * (four_bit ? 4 : 8);
        u32 words[2] = {guest_read_u32(bus, row), four_bit ? 0 : guest_read_u32(bus, row + 4)};
        BitReader reader{0, source + position / 8, 0, 0};
        reader_read(core, reader, position % 8);
        for (i64 column = column_begin; column < column_end; column += bpp) {
            ++pixels;
            const u32 pixel = reader_read(core, reader, source_bpp);
            if (pixel == 0) continue;
            ++set_pixels;
            const u32 at = static_cast<u32>(column);
            const u32 shift = at % 32;
            // The sum is not cut to the field: a large one runs into the fields above.
            u32& word = words[four_bit || at < 32 ? 0 : 1];
            word = (word & ~((four_bit ? 0xFu : 0xFFu) << shift)) | ((colour + pixel) << shift);
        }
        guest_write_u32(bus, row, words[0]);
        if (!four_bit) guest_write_u32(bus, row + 4, words[1]);
        reader_cost += reader.cost;
    }

    const bool no_columns = column_end <= column_begin;
    u64 cost = 0;
    if (four_bit)
        cost = rows == 0 ? 55 : no_columns ? 25 * rows + 55 : 25 * rows + 11 * pixels + 55;
    else
        cost = rows == 0    ? 51
               : no_columns ? 23 * rows + 51
                            : 23 * rows + 8 * pixels + 10 * set_pixels + 51;
    charge_instructions(core, cost + reader_cost);
    return 0;
}

// --- OAM copies and the OAM manager ------------------------------------------------------------

u32 cpu_load_oam_main(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    return load_oam_native(core, host, args, oam_main, 3);
}

u32 cpu_load_oam_sub(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    return load_oam_native(core, host, args, oam_sub, 4);
}

u32 oam_manager_entry_oam(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 g = arg_value(args, 0), source = arg_value(args, 1), count = arg_value(args, 2);
    const OamManager manager = OamManager::load(bus, g);
    const bool full = manager.last < manager.first || manager.last + 1 < manager.next;
    const u32 room = full ? 0 : (manager.last - manager.next + 1) & 0xFFFF;
    if (room < count) {
        charge_instructions(core, 23);
        return 0;
    }
    const u32 shadow = shadow_entries_of(core, entry_oam_base, manager.type);
    u32 next = manager.next;
    for (u32 k = 0; k < count; ++k) {
        const u32 from = source + 8 * k, to = shadow + 8 * next;
        for (u32 a = 0; a < 6; a += 2) guest_write_u16(bus, to + a, guest_read_u16(bus, from + a));
        next = (next + 1) & 0xFFFF;
        guest_write_u16(bus, g + 8, next);
    }
    charge_instructions(core, 33 + 15 * u64{count});
    return 1;
}

u32 oam_manager_entry_affine(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 g = arg_value(args, 0), matrix = arg_value(args, 1);
    const OamManager manager = OamManager::load(bus, g);
    const u32 first = manager.affine_first, last = manager.affine_last, next = manager.affine_next;
    if (last < first || last + 1 < next || next == last + 1) {
        charge_instructions(core, last + 1 == first ? 22 : 19);
        return lit(core, no_affine_index_word) & 0xFFFF;
    }
    const u32 group = shadow_entries_of(core, entry_affine_base, manager.type) + 32 * next;
    for (u32 k = 0; k < 4; ++k)
        guest_write_u16(bus, group + 8 * k + 6, guest_read_u32(bus, matrix + 4 * k) >> 4);
    guest_write_u16(bus, g + 14, next + 1);
    charge_instructions(core, 45);
    return next;
}

u32 oam_manager_apply(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const OamManager manager = OamManager::load(bus, arg_value(args, 0));
    const u32 shadow = shadow_entries_of(core, apply_base, manager.type);
    const u32 first = manager.first, last = manager.last;

    if (manager.block) {
        const u32 size = (last * 8 - first * 8 + 8) & 0xFFFF, source = shadow + 8 * first;
        charge_instructions(core, manager.type == 0 ? 29 : 31);
        const u32 flush[] = {source, size};
        call_guest_words(core, host, dc_flush_range, flush);
        if (manager.type <= 1) {
            const u32 load[] = {source, (first & 0x1FFF) * 8, size};
            call_guest_words(core, host,
                             manager.type == 0 ? load_oam_block_main : load_oam_block_sub, load);
        }
        return 0;
    }

    const u32 routine = guest_read_u32(bus, lit(core, load_routines_word) + 4 * manager.type);
    const u32 entries = range_count(first, last);
    for (u32 k = first; k != first + entries; ++k)
        load_oam(core, host, routine, shadow + 8 * k, (8 * k) & 0xFFFF, 6);

    const u32 a_first = manager.affine_first, a_last = manager.affine_last;
    u32 groups = 0;
    if (a_last >= a_first && a_last + 1 >= manager.affine_next) {
        groups = range_count(a_first, a_last);
        for (u32 j = a_first; j != a_first + groups; ++j)
            for (u32 at = 32 * j + 6; at < 32 * j + 32; at += 8)
                load_oam(core, host, routine, shadow + at, at & 0xFFFF, 2);
    }

    u64 cost = 32 + 13 * u64{entries} + (groups > 0 ? 25 * u64{groups} + 23 : 0);
    if (a_last + 1 == a_first && a_last + 1 >= manager.affine_next) cost += 3;
    if (entries == 0) cost -= 1;
    charge_instructions(core, cost);
    return 0;
}

u32 oam_manager_reset(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 g = arg_value(args, 0);
    const OamManager manager = OamManager::load(bus, g);
    const u32 first = manager.first, last = manager.last;
    const u32 entries = shadow_entries_of(core, reset_base, manager.type) + 8 * first;

    if (manager.block) {
        u32 size = 0;
        if (last < first || last + 1 < manager.next) {
            charge_instructions(core, manager.next <= last + 1 ? 47 : 44);
        } else {
            size = ((last - first + 1) * 8) & 0x7FFFF;
            charge_instructions(core, 52);
        }
        const u32 invalidate[] = {entries, size};
        call_guest_words(core, host, dc_invalidate_range, invalidate);
        const u32 channel = guest_read_u32(bus, lit(core, reset_dma_channel_word));
        if (channel < 4) {
            const u32 fill[] = {channel, entries, off_screen, size, 1};
            call_guest_words(core, host, dma_fill16, fill);
        } else {
            const u32 fill[] = {off_screen, entries, size};
            call_guest_words(core, host, cpu_fill16, fill);
        }
    } else {
        const u32 count = range_count(first, last);
        for (u32 k = 0; k < count; ++k) guest_write_u16(bus, entries + 8 * k, off_screen);
        charge_instructions(core, 26 + 6 * u64{count} + (count != 0 ? 1 : 0));
    }
    guest_write_u16(bus, g + 8, first);
    guest_write_u16(bus, g + 14, manager.affine_first);
    return 0;
}

}  // namespace km
