// The system library's division, cache, interrupt, DMA and time routines.

#include <algorithm>
#include <bit>
#include <limits>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "natives/game_routine.hpp"
#include "natives/machine.hpp"
#include "natives/sdk_natives.hpp"

namespace km::sdk {
namespace {

constexpr u32 ie = 0x04000210;
constexpr u32 if_ = 0x04000214;
constexpr u32 dma_registers = 0x040000B0;  // source, destination, control: 12 bytes a channel
constexpr u32 gx_fifo_irq_bit = 0x00200000;

constexpr u32 dma_fill_address = 0x0201E1A0;
constexpr u32 dma_copy_address = 0x0201E2A8;

// Literal words of the replaced routines: the tables' and variables' addresses.
constexpr u32 set_irq_tables = 0x0201FB98;  // handler table, then callback table
constexpr u32 get_irq_tables = 0x0201FC24;
constexpr u32 dma_callback_words = 0x0201FC68;  // function, argument, saved enable of DMA 0
constexpr u32 fifo_state_word = 0x0201E71C;
constexpr u32 fifo_done_callback_word = 0x0201E720;
constexpr u32 fifo_destination_word = 0x0201E724;
constexpr u32 fifo_control_word = 0x0201E728;

constexpr u32 fifo_chunk = 472;  // bytes one transfer sends to the geometry FIFO
constexpr u32 fifo_final_control = 0xC4400000;

constexpr u32 irq_bits = 22;
constexpr u32 callback_entry_size = 12;  // function, saved enable, argument

// Bit n of a word as the guest's shift makes it: none from 32 on.
u32 bit(u32 n) {
    return n < 32 ? u32{1} << n : 0;
}

bool is_timer_bit(u32 k) {
    return k >= 3 && k <= 6;
}
bool is_dma_bit(u32 k) {
    return k >= 8 && k <= 11;
}

// The callback-table entry of interrupt bit k (a timer or DMA bit).
u32 callback_entry(u32 table, u32 k) {
    const u32 slot = is_dma_bit(k) ? k - 8 : 4 + (k - 3);
    return table + callback_entry_size * slot;
}

// What OSi_EnterDmaCallback does: the DMA channel's callback entry gets the function and its
// argument, its interrupt is enabled, and whether it was enabled before is saved.
void install_dma_callback(GuestCore& m, u32 channel, u32 function, u32 argument) {
    const u32 function_at = lit(m, dma_callback_words);
    const u32 argument_at = lit(m, dma_callback_words + 4);
    const u32 saved_at = lit(m, dma_callback_words + 8);
    const u32 offset = callback_entry_size * channel;
    native_write_u32(m.bus, function_at + offset, function);
    native_write_u32(m.bus, argument_at + offset, argument);
    const u32 mask = bit(8 + channel);
    const u32 old = bus_read_u32(m.bus, ie);
    bus_write_u32(m.bus, ie, old | mask);
    native_write_u32(m.bus, saved_at + offset, old & mask);
}

// The routine's own code for a call that does not pass what the native needs.
bool lacks_known_size(std::span<const GuestArg> args) {
    return args.size() < 4 || args[3].tag != GuestArg::Tag::Known;
}

void call_done_callback(GuestCore& m, GuestHost& host, u32 callback, u32 argument) {
    if (callback == 0) return;
    const u32 words[] = {argument};
    call_guest_words(m, host, callback, words);
}

}  // namespace

u32 s32_div(GuestCore& m, GuestHost&, Args args) {
    const auto dividend = static_cast<i32>(arg_value(args, 0));
    const auto divisor = static_cast<i32>(arg_value(args, 1));
    charge_instructions(m, 40);
    if (divisor == 0 || (dividend == std::numeric_limits<i32>::min() && divisor == -1)) {
        m.r1_result = 0;
        return static_cast<u32>(dividend);
    }
    m.r1_result = static_cast<u32>(dividend % divisor);
    return static_cast<u32>(dividend / divisor);
}

u32 ll_sdiv(GuestCore& m, GuestHost&, Args args) {
    const auto dividend = static_cast<i64>(u64{arg_value(args, 1)} << 32 | arg_value(args, 0));
    const auto divisor = static_cast<i64>(u64{arg_value(args, 3)} << 32 | arg_value(args, 2));
    const bool keep =
        divisor == 0 || (dividend == std::numeric_limits<i64>::min() && divisor == -1);
    const auto quotient = static_cast<u64>(keep ? dividend : dividend / divisor);
    charge_instructions(m, 320);
    m.r1_result = static_cast<u32>(quotient >> 32);
    return static_cast<u32>(quotient);
}

namespace {
u64 cache_lines(std::span<const GuestArg> args) {
    return ((arg_value(args, 0) & 31) + u64{arg_value(args, 1)} + 31) / 32;
}
}  // namespace

u32 dc_flush_range(GuestCore& m, GuestHost&, Args args) {
    charge_instructions(m, 5 * cache_lines(args) + 4);
    return 0;
}

u32 dc_invalidate_range(GuestCore& m, GuestHost&, Args args) {
    charge_instructions(m, 4 * cache_lines(args) + 3);
    return 0;
}

u32 enable_irq_mask(GuestCore& m, GuestHost&, Args args) {
    const u32 old = bus_read_u32(m.bus, ie);
    bus_write_u32(m.bus, ie, old | arg_value(args, 0));
    charge_instructions(m, 11);
    return old;
}

u32 reset_request_irq_mask(GuestCore& m, GuestHost&, Args args) {
    const u32 old = bus_read_u32(m.bus, if_);
    bus_write_u32(m.bus, if_, arg_value(args, 0));
    charge_instructions(m, 10);
    return old;
}

u32 get_irq_function(GuestCore& m, GuestHost&, Args args) {
    const u32 mask = arg_value(args, 0);
    const auto k = static_cast<u32>(std::countr_zero(mask));
    if (mask == 0 || k >= irq_bits) {
        charge_instructions(m, 158);
        return 0;
    }
    const u32 handlers = lit(m, get_irq_tables);
    const u32 callbacks = lit(m, get_irq_tables + 4);
    const u32 at =
        is_dma_bit(k) || is_timer_bit(k) ? callback_entry(callbacks, k) : handlers + 4 * k;
    const u32 extra = k < 3 ? 8 : is_timer_bit(k) ? 14 : k == 7 ? 10 : 12;
    charge_instructions(m, 7 * u64{k} + extra + 2);
    return bus_read_u32(m.bus, at);
}

u32 set_irq_function(GuestCore& m, GuestHost&, Args args) {
    const u32 mask = arg_value(args, 0);
    const u32 function = arg_value(args, 1);
    const u32 handlers = lit(m, set_irq_tables);
    const u32 callbacks = lit(m, set_irq_tables + 4);
    u64 cost = 16 + 8;  // bit 0 costs the same either way
    for (u32 k = 0; k < irq_bits; ++k) {
        const bool set = (mask >> k & 1) != 0;
        if (set) {
            if (is_dma_bit(k) || is_timer_bit(k)) {
                const u32 entry = callback_entry(callbacks, k);
                native_write_u32(m.bus, entry, function);
                native_write_u32(m.bus, entry + 4, 1);
                native_write_u32(m.bus, entry + 8, 0);
            } else {
                native_write_u32(m.bus, handlers + 4 * k, function);
            }
        }
        if (k == 0) continue;
        const u64 when_set = k <= 2            ? 14
                             : is_timer_bit(k) ? 17
                             : k == 7          ? 18
                             : is_dma_bit(k)   ? 15
                                               : 22;
        cost += set ? when_set : 6;
    }
    charge_instructions(m, cost);
    return 0;
}

u32 enter_dma_callback(GuestCore& m, GuestHost&, Args args) {
    install_dma_callback(m, arg_value(args, 0), arg_value(args, 1), arg_value(args, 2));
    charge_instructions(m, 26);
    return 0;
}

namespace {

// An asynchronous DMA routine's transfer, done at once: word(offset) goes to dst + offset for
// every word of the size; then the callback. Without a known size the routine runs itself.
template <class Word>
u32 dma_at_once(GuestCore& m, GuestHost& host, Args args, u32 routine, u32 dst, Word word) {
    if (lacks_known_size(args)) return run_game_routine(m, host, routine, args);
    const u64 count = (u64{arg_value(args, 3)} + 3) / 4;
    for (u64 i = 0; i < count; ++i) {
        const auto offset = static_cast<u32>(4 * i);
        bus_write_u32(m.bus, dst + offset, word(offset));
    }
    call_done_callback(m, host, arg_value(args, 4), arg_value(args, 5));
    return 0;
}

}  // namespace

u32 dma_copy32_async(GuestCore& m, GuestHost& host, Args args) {
    const u32 src = arg_value(args, 1);
    return dma_at_once(m, host, args, dma_copy_address, arg_value(args, 2),
                       [&](u32 offset) { return bus_read_u32(m.bus, src + offset); });
}

u32 dma_fill32_async(GuestCore& m, GuestHost& host, Args args) {
    const u32 value = arg_value(args, 2);
    return dma_at_once(m, host, args, dma_fill_address, arg_value(args, 1),
                       [value](u32) { return value; });
}

u32 fifo_callback(GuestCore& m, GuestHost&, Args) {
    // The transfer state: DMA channel at +4, next source at +8, bytes remaining at +12.
    const u32 state = lit(m, fifo_state_word);
    const u32 remaining = bus_read_u32(m.bus, state + 12);
    if (remaining == 0) {
        charge_instructions(m, 5);
        return 0;
    }
    const u32 n = std::min(remaining, fifo_chunk);
    native_write_u32(m.bus, state + 12, remaining - n);
    const u32 src = bus_read_u32(m.bus, state + 8);
    native_write_u32(m.bus, state + 8, src + n);
    const u32 channel = bus_read_u32(m.bus, state + 4);

    const bool final = remaining <= fifo_chunk;
    u32 control = n / 4;
    if (final) {
        install_dma_callback(m, channel, lit(m, fifo_done_callback_word), 0);
        control |= fifo_final_control;
    } else {
        control |= lit(m, fifo_control_word);
    }
    const u32 registers = dma_registers + 12 * channel;
    bus_write_u32(m.bus, registers, src);
    bus_write_u32(m.bus, registers + 4, lit(m, fifo_destination_word));
    bus_write_u32(m.bus, registers + 8, control);  // runs the transfer

    charge_instructions(m, 45);
    (void)bus_read_u32(m.bus, if_);
    bus_write_u32(m.bus, if_, gx_fifo_irq_bit);
    charge_instructions(m, final ? 66 : 36);
    return 0;
}

u32 get_tick(GuestCore& m, GuestHost&, Args) {
    const u64 t = m.tick_base && m.ticks > *m.tick_base ? m.ticks - *m.tick_base : 0;
    m.r1_result = static_cast<u32>(t >> 32);
    return static_cast<u32>(t);
}

u32 do_nothing(GuestCore&, GuestHost&, Args) {
    return 0;
}

}  // namespace km::sdk
