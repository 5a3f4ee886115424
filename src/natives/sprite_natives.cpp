/*
 * Native versions of the sprite manager's per-frame loops and a few small record setters, all
 * working directly on guest memory through the bus. sprite_build_priority_lists links each active,
 * listed pool record onto the front of one of 64 lists in one of two sets. sprite_draw_all calls
 * the guest list builder, walks both sets from the highest priority down through the game's
 * per-sprite routines, then runs a finishing routine over every active pool record.
 * sprite_copy_cell_oams_with_flip turns a cell's 6-byte attribute entries into 8-byte OAM slots,
 * applying flips, an optional affine matrix and offset, and dropping entries that lie off the
 * screen. Each loop charges an instruction count worked out from the work it did.
 */
#include "natives/sprite_natives.hpp"

#include <algorithm>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

// Byte offsets inside a record of sprite_record_size bytes.
constexpr u32 priority_field = 25;
constexpr u32 active_field = 27;
constexpr u32 list_flags_field = 36;
constexpr u32 next_field = 40;
// With 64 lists this is 63, so every priority above 63 shares the last list.
constexpr u32 max_priority = sprite_priority_lists - 1;

// Where the list builder finds the two list sets and the word holding the pool's address.
constexpr u32 build_first_set = 0x02048668;
constexpr u32 build_second_set = 0x0204866C;
constexpr u32 build_pool = 0x02048670;

// The drawing loop's words: the first set and its flag word, the second set and its flag word,
// the word holding the pool's address.
constexpr u32 draw_first_set = 0x020491C0;
constexpr u32 draw_first_flag = 0x020491C4;
constexpr u32 draw_second_set = 0x020491C8;
constexpr u32 draw_second_flag = 0x020491CC;
constexpr u32 draw_pool = 0x020491D0;

// The game routines the drawing loop calls.
constexpr u32 build_priority_lists = 0x020485D0;
constexpr u32 prepare_sprite = 0x0204933C;
constexpr u32 draw_first_sprite = 0x02048C34;
constexpr u32 between_sets = 0x02049064;
constexpr u32 draw_second_sprite = 0x02048CEC;
constexpr u32 finish_sprite = 0x02049308;

// The cell routine's constants in guest memory.
constexpr u32 shape_size_mask_word = 0x0204997C;
constexpr u32 width_table_word = 0x02049980;
constexpr u32 height_table_word = 0x02049984;
constexpr u32 x_mask_word = 0x02049988;
constexpr u32 affine_keep_mask_word = 0x0204998C;
constexpr u32 final_keep_mask_word = 0x02049990;

constexpr u32 one_pixel = 4096;          // 20.12 fixed point
constexpr u32 screen_right = 0x100000;   // 256 pixels
constexpr u32 screen_bottom = 0xC0000;   // 192 pixels
constexpr u32 affine_flag = 0x100;       // attribute 0 bit 8
constexpr u32 double_size_bits = 0x300;  // attribute 0 bits 8 and 9
constexpr u32 flip_bits = 0x30000000;    // attribute 1 bits 12 and 13

// The loops run every frame, so their accesses (guest_read_u16 and its kin, and this one for
// bytes) take the interpreter's inline main RAM path; elsewhere they act as the bus's own.
u32 read_u8(const MemoryBus& bus, u32 address) {
    return cpu_read_u8(bus, address);
}

// Passes the sprite address as the routine's only argument; the callers in this file ignore the
// returned value.
u32 call_with_sprite(GuestCore& core, GuestHost& host, u32 routine, u32 sprite) {
    GuestArg arg = GuestArg::known(sprite);
    return call_guest(core, host, routine, std::span<GuestArg>(&arg, 1));
}

// visited counts every link followed and active only the records whose active byte is nonzero;
// sprite_draw_all prices its work from both.
struct WalkCounts {
    u64 visited = 0;
    u64 active = 0;
};

// Walks the set's lists from the highest priority down, calling `prepare_sprite` and then `draw`
// for every active sprite. Links are read after the calls, which may change them.
WalkCounts walk_priority_lists(GuestCore& core, GuestHost& host, u32 set, u32 draw) {
    WalkCounts counts;
    // The post-decrement test runs p from 63 down to 0 and stops after 0 without the unsigned
    // value wrapping into the body.
    for (u32 p = sprite_priority_lists; p-- > 0;) {
        u32 sprite = guest_read_u32(core.bus, set + 4 * p);
        // n caps each list at sprite_pool_size links, which ends a walk even when the links form a
        // loop.
        for (u32 n = 0; sprite != 0 && n < sprite_pool_size; ++n) {
            ++counts.visited;
            if (read_u8(core.bus, sprite + active_field) != 0) {
                ++counts.active;
                call_with_sprite(core, host, prepare_sprite, sprite);
                call_with_sprite(core, host, draw, sprite);
            }
            sprite = guest_read_u32(core.bus, sprite + next_field);
        }
    }
    return counts;
}

// Read from guest memory on each call, so the masks and table addresses are whatever the loaded
// game holds.
struct CellConstants {
    u32 shape_size_mask = 0;
    u32 widths = 0;   // address of u16 widths by shape * 4 + size
    u32 heights = 0;  // the same for heights
    u32 x_mask = 0;
    u32 affine_keep_mask = 0;
    u32 final_keep_mask = 0;
};

CellConstants read_cell_constants(const MemoryBus& bus) {
    return {bus_read_u32(bus, shape_size_mask_word),  bus_read_u32(bus, width_table_word),
            bus_read_u32(bus, height_table_word),     bus_read_u32(bus, x_mask_word),
            bus_read_u32(bus, affine_keep_mask_word), bus_read_u32(bus, final_keep_mask_word)};
}

struct ObjectSize {
    u32 width = 0;
    u32 height = 0;
};

// The size of an entry's shape and size bits (attribute 0 bits 14-15, attribute 1 bits 14-15 of
// the word of attributes 0 and 1).
ObjectSize object_size(const MemoryBus& bus, const CellConstants& c, u32 attributes) {
    const u32 bits = attributes & c.shape_size_mask;
    // Turns shape and size into a byte offset into u16 tables indexed by shape * 4 + size. For
    // example, attributes with bit 14 and bit 31 set give (0x4000 >> 11) & 0x18 = 8 and
    // (0x80000000 >> 30) * 2 = 4, so offset 12, which is halfword 6 = 1 * 4 + 2.
    const u32 offset = ((bits >> 11) & 0x18) + (bits >> 30) * 2;
    return {guest_read_u16(bus, c.widths + offset), guest_read_u16(bus, c.heights + offset)};
}

// 64-bit products, the sum shifted arithmetically, wrapping as the game's multiply-accumulate.
u32 affine_row(i32 a, i32 b, u32 x, u32 y) {
    // Adding one_pixel before the shift adds exactly 1 to the shifted result. For example, a =
    // 4096 and x = 10 * 4096 with b = 0 give (167772160 + 4096) >> 12 = 40961.
    const u64 sum = static_cast<u64>(i64{a} * static_cast<i32>(x)) +
                    static_cast<u64>(i64{b} * static_cast<i32>(y)) + one_pixel;
    return static_cast<u32>(static_cast<i64>(sum) >> 12);
}

void copy_entry(MemoryBus& bus, u32 to, u32 from) {
    // Copies three halfwords, a 6-byte source entry, into an 8-byte OAM slot and leaves the slot's
    // fourth halfword as it was.
    for (u32 k = 0; k < 6; k += 2) guest_write_u16(bus, to + k, guest_read_u16(bus, from + k));
}

// Zeroes `count` bytes at the address held by the literal word.
void clear_block(GuestCore& core, u32 block_word, u32 count) {
    bus_fill(core.bus, lit(core, block_word), 0, count);
}

}  // namespace

// Every head of both sets is cleared first. Each record is then pushed onto the front of its list,
// so a list holds its sprites in descending pool order. Records with list flag bit 1 are left out
// and keep their old next link. The charge is 14 per listed record, 3 per skipped one and 2124
// fixed; inactive records add nothing.
u32 sprite_build_priority_lists(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    MemoryBus& bus = core.bus;
    const u32 sets[2] = {bus_read_u32(bus, build_first_set), bus_read_u32(bus, build_second_set)};
    // Two reads: the literal word gives the address of the word that holds the pool's address.
    const u32 pool = bus_read_u32(bus, bus_read_u32(bus, build_pool));
    for (const u32 set : sets)
        for (u32 p = 0; p < sprite_priority_lists; ++p) guest_write_u32(bus, set + 4 * p, 0);

    u64 listed = 0, skipped = 0;
    for (u32 i = 0; i < sprite_pool_size; ++i) {
        const u32 sprite = pool + sprite_record_size * i;
        if (read_u8(bus, sprite + active_field) == 0) continue;
        const u32 flags = read_u8(bus, sprite + list_flags_field);
        if ((flags & 2) != 0) {
            ++skipped;
            continue;
        }
        const u32 priority = std::min<u32>(read_u8(bus, sprite + priority_field), max_priority);
        // Flag bit 0 picks the set. For example, flags 1 and priority 70 clamp to list 63, so head
        // = second set + 252.
        const u32 head = sets[flags & 1] + 4 * priority;
        guest_write_u32(bus, sprite + next_field, guest_read_u32(bus, head));
        guest_write_u32(bus, head, sprite);
        ++listed;
    }
    charge_instructions(core, 14 * listed + 3 * skipped + 2124);
    return 0;
}

// The five literal words are read before any guest call. The order is then: the guest list
// builder, the first set's walk, between_sets, clearing the first flag, the second set's walk,
// setting the second flag, and finally the finishing routine for every active record, including
// those left out of the lists. The charge is 5 per visited and per active sprite in both walks, 2
// per finished sprite and 2449 fixed.
u32 sprite_draw_all(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    const u32 first_set = bus_read_u32(core.bus, draw_first_set);
    const u32 first_flag = bus_read_u32(core.bus, draw_first_flag);
    const u32 second_set = bus_read_u32(core.bus, draw_second_set);
    const u32 second_flag = bus_read_u32(core.bus, draw_second_flag);
    const u32 pool_word = bus_read_u32(core.bus, draw_pool);

    call_guest(core, host, build_priority_lists, {});
    const WalkCounts first = walk_priority_lists(core, host, first_set, draw_first_sprite);
    call_guest(core, host, between_sets, {});
    // The flag words are written at these points in the sequence, so routines called earlier still
    // see the values they held before.
    native_write_u32(core.bus, first_flag, 0);
    const WalkCounts second = walk_priority_lists(core, host, second_set, draw_second_sprite);
    native_write_u32(core.bus, second_flag, 1);

    // The pool address is read only now, after the guest routines have run, so it reflects any
    // change they made to that word.
    const u32 pool = bus_read_u32(core.bus, pool_word);
    u64 finished = 0;
    for (u32 i = 0; i < sprite_pool_size; ++i) {
        const u32 sprite = pool + sprite_record_size * i;
        if (read_u8(core.bus, sprite + active_field) == 0) continue;
        call_with_sprite(core, host, finish_sprite, sprite);
        ++finished;
    }
    charge_instructions(core, 5 * (first.visited + first.active + second.visited + second.active) +
                                  2 * finished + 2449);
    return 0;
}

// A cell starts with a u16 entry count, and the address of its entries is at +4. n is the smaller
// of the requested maximum and that count. With neither a matrix nor an offset, the n entries are
// copied unchanged and n is returned, with no flips and no clipping. Otherwise each entry is
// written into slot `written`, and only the entries that are kept advance `written`.
u32 sprite_copy_cell_oams_with_flip(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 destination = arg_value(args, 0);
    const u32 positions = arg_value(args, 1);
    const u32 cell = arg_value(args, 3);
    const u32 matrix = arg_value(args, 4);
    const u32 offset = arg_value(args, 5);
    const u32 affine_index = arg_value(args, 6);
    const u32 flips = arg_value(args, 7);

    const u32 n = std::min<u32>(arg_value(args, 2), guest_read_u16(bus, cell));
    // Each of the n entries is charged 34 up front; the branches below add their own amounts.
    u64 cost = 34 * u64{n} + 28;
    if (n == 0) {
        charge_instructions(core, cost);
        return 0;
    }
    cost += 4;
    const u32 entries = guest_read_u32(bus, cell + 4);

    if (matrix == 0 && offset == 0) {
        for (u32 i = 0; i < n; ++i) copy_entry(bus, destination + 8 * i, entries + 6 * i);
        charge_instructions(core, cost);
        return n;
    }

    const CellConstants c = read_cell_constants(bus);
    u32 written = 0;
    for (u32 i = 0; i < n; ++i) {
        const u32 entry = destination + 8 * written;
        copy_entry(bus, entry, entries + 6 * i);
        const u32 attributes = guest_read_u32(bus, entry);
        const ObjectSize size = object_size(bus, c, attributes);

        // Positions in 20.12, wrapping at 32 bits as the game's arithmetic does.
        const u32 x_bits = attributes & c.x_mask;
        // A value with bit 24 set is sign-extended before scaling. For example, x_bits 0x01F00000
        // gives 0x1F0, which becomes 0xFFFFFFF0 (-16) and then -16 pixels in 20.12.
        u32 x = ((x_bits >> 16) | (x_bits >= 0x01000000 ? 0xFFFFFF00 : 0)) * one_pixel;
        // Attribute 0's low byte is read as signed, so 0xF0 gives -16 pixels.
        u32 y = static_cast<u32>(static_cast<i32>(static_cast<i8>(attributes & 0xFF))) * one_pixel;
        // Mirrors the object about the origin. For example, x = 8 pixels with width 16 becomes -24
        // pixels.
        if ((flips & 1) != 0) x = 0 - (x + size.width * one_pixel);
        if ((flips & 2) != 0) y = 0 - (y + size.height * one_pixel);

        u32 px = x, py = y;
        if (matrix != 0) {
            i32 m[4];
            for (u32 k = 0; k < 4; ++k)
                m[k] = static_cast<i32>(guest_read_u32(bus, matrix + 4 * k));
            // With the size doubled the product starts from the centre of the object.
            const bool double_size = (attributes & double_size_bits) == double_size_bits;
            cost += double_size ? 136 : 117;
            if ((flips & 3) != 0) cost += 10;
            u32 ax = x, ay = y;
            if (double_size) {
                // Adds half the width and height in 20.12, so the affine product is taken from the
                // object's centre.
                ax += size.width * (one_pixel / 2);
                ay += size.height * (one_pixel / 2);
            }
            // Keeps the masked bits, puts the affine index from bit 25 up and sets attribute 0 bit
            // 8. When a flip was asked for, the entry's own flip bits are put back over whatever
            // the mask and index left there.
            u32 changed = (attributes & c.affine_keep_mask) | (affine_index << 25) | affine_flag;
            if ((flips & 3) != 0) changed = (changed & ~flip_bits) | (attributes & flip_bits);
            guest_write_u32(bus, entry, changed);

            // The size is looked up again from the changed word, because the keep mask can alter
            // the shape and size bits.
            const ObjectSize changed_size = object_size(bus, c, changed);
            const u32 hw = changed_size.width / 2, hh = changed_size.height / 2;
            const u32 m0 = static_cast<u32>(m[0]), m1 = static_cast<u32>(m[1]);
            const u32 m2 = static_cast<u32>(m[2]), m3 = static_cast<u32>(m[3]);
            // Every term wraps at 32 bits. hw and hh are whole pixels, while the matrix entries
            // are 20.12, so m0 * hw and the like are already fixed-point products.
            px = affine_row(m[0], m[2], ax, ay) - hw * one_pixel + m0 * hw + m2 * hh;
            py = affine_row(m[1], m[3], ax, ay) - hh * one_pixel + m1 * hw + m3 * hh;
        }
        // The offset moves both the written position and the x and y used for clipping. Clipping
        // therefore tests the flipped position before the affine transform.
        if (offset != 0) {
            const u32 ox = guest_read_u32(bus, offset), oy = guest_read_u32(bus, offset + 4);
            px += ox;
            py += oy;
            x += ox;
            y += oy;
            cost += 14;
        }
        // Written before the clip test, so a dropped entry's pair is overwritten by the next entry
        // that is kept.
        guest_write_u32(bus, positions + 8 * written, px);
        guest_write_u32(bus, positions + 8 * written + 4, py);

        // An entry wholly off the screen is dropped: the next one takes its place.
        if (static_cast<i32>(x + size.width * one_pixel) < 0) {
            cost += 48;
        } else if (static_cast<i32>(x) > static_cast<i32>(screen_right)) {
            cost += 50;
        } else if (static_cast<i32>(y + size.height * one_pixel) < 0) {
            cost += 53;
        } else if (static_cast<i32>(y) > static_cast<i32>(screen_bottom)) {
            cost += 55;
        } else {
            // Both coordinates rounded to the nearest pixel.
            const u32 kept = guest_read_u32(bus, entry) & c.final_keep_mask;
            guest_write_u32(
                bus, entry,
                kept | ((16 * px + 0x8000) & 0x1FF0000) | (((py + 0x800) >> 12) & 0xFF));
            ++written;
            cost += 73;
        }
    }
    charge_instructions(core, cost);
    return written;
}

// Each setter writes its one argument at a fixed offset from the record whose address lit gives,
// and charges no instructions.
u32 sprite_set_field8(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    bus_write_u32(core.bus, lit(core, 0x020886C0) + 8, arg_value(args, 0));
    return 0;
}

u32 sprite_set_fieldc(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    bus_write_u32(core.bus, lit(core, 0x020886D0) + 12, arg_value(args, 0));
    return 0;
}

u32 sprite_set_field20(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    bus_write_u32(core.bus, lit(core, 0x020886F4) + 32, arg_value(args, 0));
    return 0;
}

// The writes come after the clear, so the clear does not undo them. The two guest routines then
// run in this order.
u32 sprite_clear_animation(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    clear_block(core, 0x02089D3C, 5652);
    const u32 record = lit(core, 0x02089D40);
    bus_write_u32(core.bus, record, 1);
    for (const u32 field : {12u, 16u, 20u}) bus_write_u32(core.bus, record + field, 0xFFFFFFFF);
    call_guest(core, host, 0x0208827C, {});  // SpriteSystem_Init
    call_guest(core, host, 0x02084E78, {});  // Bg_ClearState
    return 0;
}

// Zeroes the block, then zeroes three words of the record that the second literal word gives.
u32 sprite_clear_context(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    clear_block(core, 0x0208A280, 5600);
    const u32 record = lit(core, 0x0208A284);
    for (const u32 field : {40u, 44u, 48u}) bus_write_u32(core.bus, record + field, 0);
    return 0;
}

}  // namespace km
