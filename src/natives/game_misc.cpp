/*
 * Stands in for small routines of the game's save, fade, scene and user-interface modules, and for
 * two system-library routines, working directly on guest memory through the bus. The module
 * handlers follow pointer chains from literal words, write a byte or two, or hand their arguments
 * on to another guest routine. `read_bits` keeps all its state in a caller-owned BitReader, so
 * each call continues where the last one stopped and adds to its cost. The two library routines
 * add up the instructions the replaced code would have run and charge them with
 * `charge_instructions` before returning.
 */
#include "natives/game_misc.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

constexpr u32 set_current_mode = 0x02070280;     // MapArc_SetCurrentMode(mode)
constexpr u32 set_current_char_id = 0x02070228;  // MapArc_SetCurrentCharId(id)
constexpr u32 no_char_id = 0x80000000;

constexpr u32 dma_registers = 0x040000B0;  // source, destination, control: 12 bytes a channel
constexpr u32 dma_fill_words = 0x040000E0;
constexpr u32 dma_result_pointer = 0x01FF80C8;
constexpr u32 dma_resting_control = 0x01FF80CC;

// The decompressor's bounds tests order addresses as i32, so 0x80000000 counts as below
// 0x7FFFFFFF.
bool signed_above(u32 a, u32 b) {
    return static_cast<i32>(a) > static_cast<i32>(b);
}

}  // namespace

u32 read_bits(const GuestCore& core, BitReader& reader, u32 n) {
    assert(n >= 1 && n <= 8);
    // Low n bits: n = 3 gives 0xFF >> 5 = 0x07.
    const u32 mask = 0xFFu >> (8 - n);
    if (reader.bits_left >= n) {
        reader.bits_left -= n;
        reader.cost += 13;
        // Bits come from the top of what is left: byte 0xB4 with 8 left and n = 3 leaves 5 and
        // gives (0xB4 >> 5) & 7 = 5.
        return (reader.byte >> reader.bits_left) & mask;
    }
    // The `have` remaining bits become the high part and the recursion reads the n - have low bits
    // from a fresh byte. Because have < n and the new byte holds 8 bits, the recursion goes only
    // one level. The final mask clears the old byte's already consumed bits that the shift carried
    // up.
    const u32 have = reader.bits_left;
    const u32 old = reader.byte;
    reader.byte = bus_read_u8(core.bus, reader.address);
    reader.address += 1;
    reader.bits_left = 8;
    reader.cost += 24;
    return ((old << (n - have)) | read_bits(core, reader, n - have)) & mask;
}

// --- Save, fade and scene modules ------------------------------------------------------------

u32 save_select_tick_wait_counter(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    // The counter word sits 12 bytes past the address the literal holds.
    const u32 counter = lit(core, 0x02077390) + 12;
    const u32 v = word(core, counter) + 1;
    bus_write_u32(core.bus, counter, v);
    // 99 becomes 100 and is then replaced by 2. The test is signed, so a word at or above
    // 0x80000000 is left unwrapped.
    if (static_cast<i32>(v) > 99) bus_write_u32(core.bus, counter, 2);
    return 0;
}

u32 fade_state_invoke_callback_a(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    // The guest routine's own result becomes this native's result.
    return call_with(core, host, lit(core, 0x02091778), {32});
}

u32 game_flow_get_state_field_4(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    // Two loads: the pointer stored at the literal, then the word 4 bytes into the record it
    // names.
    return word(core, word(core, lit(core, 0x020920F4)) + 4);
}

u32 save_data_is_record0_used(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    const u32 save = word(core, lit(core, 0x0209412C) + 4);
    // Any non-zero byte at offset 360 of the save record reads as 1.
    return bus_read_u8(core.bus, save + 360) != 0 ? 1 : 0;
}

u32 save_data_invoke_callback_with_field_1ec(GuestCore& core, GuestHost& host,
                                             std::span<GuestArg>) {
    // Offset 492 is 0x1EC; the record's pointer is the word 4 bytes past the literal.
    const u32 value = word(core, word(core, lit(core, 0x0209435C) + 4) + 492);
    call_with(core, host, lit(core, 0x02094360), {value});
    return 0;
}

u32 scene_loop_nop_callback_a(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    // Whatever the forwarded routine returns, this native gives 0.
    forward_arguments(core, host, args, 0x0209F508);
    return 0;
}

u32 scene_loop_nop_callback_b(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    forward_arguments(core, host, args, 0x0209F654);
    return 0;
}

u32 ui_flow_thunk_tertiary(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    forward_arguments(core, host, args, 0x020B7A70);
    return 0;
}

u32 rand_event_invoke_callback_data(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    forward_arguments(core, host, args, 0x020D9FD0);
    return 0;
}

u32 ui_input_reset(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    // The mode is set before the character id, and both guest calls finish before the byte at
    // offset 122 is written.
    call_with(core, host, set_current_mode, {10});
    call_with(core, host, set_current_char_id, {no_char_id});
    bus_write_u8(core.bus, word(core, lit(core, 0x02063A7C)) + 122, 1);
    return 0;
}

u32 ui_selection_set_value(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    // Only the argument's low byte is stored.
    bus_write_u8(core.bus, lit(core, 0x020B96D8), static_cast<u8>(arg_value(args, 0)));
    return 0;
}

// --- System library ------------------------------------------------------------------------

u32 dma_set_parameters(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 channel = arg_value(args, 0);
    u32 source = arg_value(args, 1);
    const u32 destination = arg_value(args, 2);
    const u32 control = arg_value(args, 3);
    const u32 flags = arg_value(args, 4);
    // Bit 0x01 chooses both the result and the charge when 0x02 is clear, and only the charge when
    // it is set.
    const bool channel_result = (flags & 0x01) != 0;

    // Channel c's fill word is 0x040000E0 + 4c; channel 3 gives 0x040000EC.
    const u32 fill = dma_fill_words + 4 * channel;
    // When both bits are set, 0x10 wins and a whole word is stored.
    if ((flags & 0x10) != 0) {
        bus_write_u32(core.bus, fill, source);
        source = fill;
    } else if ((flags & 0x20) != 0) {
        bus_write_u16(core.bus, fill, source & 0xFFFF);
        source = fill;
    }

    // Channel 2's registers start at 0x040000B0 + 24 = 0x040000C8. Control goes last, so source
    // and destination are already in place when it lands.
    const u32 registers = dma_registers + 12 * channel;
    bus_write_u32(core.bus, registers, source);
    bus_write_u32(core.bus, registers + 4, destination);
    bus_write_u32(core.bus, registers + 8, control);

    if ((flags & 0x02) == 0) {
        charge_instructions(core, channel_result ? 32 : 45);
        return channel_result ? channel : 0x80;
    }
    // This reset comes after the control write above, so any transfer that write started has
    // already been set off.
    if (channel == 0 && (flags & 0x04) == 0) {
        bus_write_u32(core.bus, registers, 0);
        bus_write_u32(core.bus, registers + 4, 0);
        bus_write_u32(core.bus, registers + 8, word(core, dma_resting_control));
    }
    charge_instructions(core, channel_result ? 42 : 55);
    // A double load: the pointer at 0x01FF80C8, then the word it points to.
    return word(core, word(core, dma_result_pointer));
}

u32 uncompress_backward(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 end = arg_value(args, 0);
    // A zero end reads nothing and costs 3 instructions.
    if (end == 0) {
        charge_instructions(core, 3);
        return 0;
    }
    // Reading starts the footer's top byte below end and stops at the low 24 bits below end; the
    // output grows upwards past end by the word at end - 4. Footer 0x08000020 with 0x40 gives r =
    // end - 8, lower = end - 0x20 and w = end + 0x40.
    const u32 footer = word(core, end - 8);
    u32 w = end + word(core, end - 4);
    u32 r = end - (footer >> 24);
    const u32 lower = end - (footer & 0xFFFFFF);
    u64 cost = 11;

    // With r not above lower, nothing is decoded and only the cache flush is charged.
    if (signed_above(r, lower)) {
        DirectRamWriter out(core.bus);
        const auto get = [&](u32 address) {
            return static_cast<u8>(cpu_read_u8(core.bus, address));
        };
        cost = 9;
        for (;;) {
            r -= 1;
            // The flag byte covers up to eight items, top bit first: 0 is a literal byte, 1 a
            // two-byte back-reference.
            const u8 flags = get(r);
            cost += 4;
            bool done = false;
            for (int bit = 7; bit >= 0 && !done; --bit) {
                if ((flags >> bit & 1) == 0) {
                    w -= 1;
                    out.put(w, get(r - 1));
                    r -= 1;
                    cost += 7;
                } else {
                    const u32 hi = get(r - 1);
                    const u32 lo = get(r - 2);
                    r -= 2;
                    // hi 0x52 and lo 0x10 give count 5 + 3 = 8 and displacement 0x210 + 3 = 531
                    // bytes above the copy.
                    const u32 count = (hi >> 4) + 3;
                    const u32 displacement = ((hi & 0x0F) << 8 | lo) + 3;
                    // Byte by byte downwards: a copy from fewer bytes up than it is long
                    // repeats them.
                    const u32 lowest = w - count;
                    // When destination and source both fall in one main-RAM range, the copy runs
                    // on the array and `note` records the range. Otherwise each byte goes through
                    // the bus.
                    if (const auto index = main_ram_index(core.bus, lowest, count + displacement)) {
                        u8* ram = core.bus.main_ram.data() + *index;
                        for (u32 k = count; k-- > 0;) ram[k] = ram[k + displacement];
                        out.note(*index, count);
                    } else {
                        for (u32 k = count; k-- > 0;)
                            out.put(lowest + k, get(lowest + k + displacement));
                    }
                    w = lowest;
                    cost += 2 + 4 * u64{count} + 8;
                }
                cost += 3;
                // The bound is tested after every item, so decoding can stop part-way through a
                // flag byte.
                done = !signed_above(r, lower);
            }
            // A span that ends with a flag byte's last bit has left by the test above.
            if (done) break;
            cost += 2;
        }
    }

    // The data cache is flushed over [lower & ~31, w) in lines of 32 bytes, at least one. (A
    // write position past 0x7FFFFFE0 would keep the game's loop going for ever; it is charged as
    // if the loop had ended.)
    const i64 first_line = static_cast<i32>(lower & ~31u);
    // lower & ~31 = 0x02100000 with w = 0x02100041 gives (65 + 31) / 32 = 3 lines.
    const i64 lines = std::max<i64>(1, (i64{static_cast<i32>(w)} - first_line + 31) / 32);
    cost += 4 + 6 * static_cast<u64>(lines);
    charge_instructions(core, cost);
    return 0;
}

}  // namespace km
