// The I/O registers with behaviour: the division and square-root units, DMA, the geometry
// status and result registers, timer 0's start bit and the cartridge port's registers. Every
// other register is plain storage in the I/O map.
//
// Computed registers latch nothing: each read recomputes from the stored bytes and the engine.


#include "guest/card.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"

namespace km {
namespace {

constexpr u32 math_start = 0x4000280;  // DIVCNT ... SQRT_PARAM, 64 bytes
constexpr u32 math_size = 0x40;
constexpr u32 gxstat = 0x4000600;
constexpr u32 dma_start = 0x40000B0;
constexpr u32 dma_end = 0x40000E0;
constexpr u32 tm0cnt = 0x4000100;
constexpr u32 gx_ports_start = 0x4000400;
constexpr u32 gx_ports_end = 0x4000600;

u32 cut_to_width(u32 value, u32 width) {
    return width >= 4 ? value : value & ((u32{1} << (8 * width)) - 1);
}

bool in_range(u32 address, u32 start, u32 end) {
    return address - start < end - start;
}

u64 load_u64_at(const std::array<u8, math_size>& image, u32 offset) {
    u64 value = 0;
    for (u32 i = 0; i < 8; ++i) value |= u64{image[offset + i]} << (8 * i);
    return value;
}

void store_u64_at(std::array<u8, math_size>& image, u32 offset, u64 value) {
    for (u32 i = 0; i < 8; ++i) image[offset + i] = static_cast<u8>(value >> (8 * i));
}

struct Division {
    u64 quotient = 0;
    u64 remainder = 0;
};

Division divide(u32 mode, i64 numer, i64 denom) {
    if (mode == 0) {
        const i32 n = static_cast<i32>(numer);
        const i32 d = static_cast<i32>(denom);
        if (d == 0) return {static_cast<u64>(n < 0 ? i64{1} : i64{-1}), static_cast<u64>(i64{n})};
        if (n == INT32_MIN && d == -1) return {u64{0x80000000}, 0};
        return {static_cast<u64>(i64{n / d}), static_cast<u64>(i64{n % d})};
    }
    // Mode 1 (and 3) divides by the low word of the denominator, sign-extended.
    const i64 d = mode == 2 ? denom : i64{static_cast<i32>(denom)};
    if (d == 0) return {static_cast<u64>(numer < 0 ? i64{1} : i64{-1}), static_cast<u64>(numer)};
    if (numer == INT64_MIN && d == -1) return {static_cast<u64>(numer), 0};
    return {static_cast<u64>(numer / d), static_cast<u64>(numer % d)};
}

// The 64 bytes of the division and square-root block as a read sees them.
std::array<u8, math_size> math_image(const MemoryBus& bus) {
    std::array<u8, math_size> image{};
    for (u32 i = 0; i < math_size; ++i) image[i] = bus.io_map.get(math_start + i);

    const u32 mode = image[0x00] & 3;
    const auto numer = static_cast<i64>(load_u64_at(image, 0x10));
    const auto denom = static_cast<i64>(load_u64_at(image, 0x18));
    const Division result = divide(mode, numer, denom);
    store_u64_at(image, 0x20, result.quotient);
    store_u64_at(image, 0x28, result.remainder);

    const u64 param = load_u64_at(image, 0x38);
    const u32 root = integer_sqrt((image[0x30] & 1) != 0 ? param : param & 0xFFFFFFFF);
    for (u32 i = 0; i < 4; ++i) image[0x34 + i] = static_cast<u8>(root >> (8 * i));

    // Neither unit is ever busy.
    image[0x00] &= 0x7F;
    image[0x30] &= 0x7F;
    return image;
}

u32 read_math(const MemoryBus& bus, u32 address, u32 width) {
    const std::array<u8, math_size> image = math_image(bus);
    u32 value = 0;
    for (u32 i = 0; i < width; ++i) value |= u32{image[(address + i) & (math_size - 1)]} << (8 * i);
    return value;
}

u32 read_gxstat(const MemoryBus& bus, u32 address, u32 width) {
    u32 value = u32{static_cast<u8>(bus.io_map.get(gxstat + 3) & 0xC0)} << 24;
    value |= 0x06000000;  // FIFO empty and less than half full
    if (bus.gx.box_test) value |= 1u << 1;
    if (bus.gx.stack_error) value |= 1u << 15;
    return cut_to_width(value >> (8 * (address & 3)), width);
}

u32 stored_u32(const MemoryBus& bus, u32 address) {
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) value |= u32{bus.io_map.get(address + i)} << (8 * i);
    return value;
}

// Whether a byte written at `address` stays inside a region of fixed size: the memories, VRAM
// and the register page. Anything else would add an entry to the I/O map.
bool fixed_storage(u32 address) {
    switch (address >> 24) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x5:
        case 0x7:
            return true;
        case 0x6:
            return address < vram_end;
        default:
            return address - IoMap::page_start < IoMap::page_size;
    }
}

// One enabled transfer of channel `channel`, run to its end at once. Source and destination
// step through the 32-bit address space; units whose destination lies outside fixed storage
// are dropped, so a transfer of any count never grows the I/O map.
void run_dma(MemoryBus& bus, u32 channel, u32 control) {
    const u32 base = dma_start + 12 * channel;
    u32 source = stored_u32(bus, base);
    u32 destination = stored_u32(bus, base + 4);
    const u32 count_field = control & 0x1FFFFF;
    const u32 count = count_field == 0 ? 0x200000 : count_field;
    const u32 unit = (control >> 26 & 1) != 0 ? 4 : 2;
    const u32 destination_control = control >> 21 & 3;
    const u32 source_control = control >> 23 & 3;
    const bool to_fifo = (control >> 27 & 7) == 7;

    for (u32 n = 0; n < count; ++n) {
        const u32 value = bus_read(bus, source, unit);
        if (to_fifo) {
            gx_fifo_write(bus.gx, value);
        } else if (unit == 4 && in_range(destination, gx_ports_start, gx_ports_end)) {
            bus_write(bus, destination, value, 4);
        } else {
            for (u32 i = 0; i < unit; ++i) {
                const u32 at = destination + i;
                if (fixed_storage(at)) bus_write_u8(bus, at, static_cast<u8>(value >> (8 * i)));
            }
        }
        if (source_control == 0) source += unit;
        if (source_control == 1) source -= unit;
        if (destination_control == 0 || destination_control == 3) destination += unit;
        if (destination_control == 1) destination -= unit;
    }

    const u32 cnt = base + 8;
    const u32 after = stored_u32(bus, cnt) & 0x7FFFFFFF;
    for (u32 i = 0; i < 4; ++i) bus_write_u8(bus, cnt + i, static_cast<u8>(after >> (8 * i)));
    if ((control >> 30 & 1) != 0) bus.irq_pending |= 1u << (8 + channel);
}

// Whether [address, end) begins in [start, start + 4) and covers `covered`.
bool begins_in_and_covers(u32 address, u64 end, u32 start, u32 covered) {
    return address - start < 4 && address <= covered && end > covered;
}

}  // namespace

std::optional<u32> io_read_computed(const MemoryBus& bus, u32 address, u32 width) {
    if (in_range(address, math_start, math_start + math_size))
        return read_math(bus, address, width);
    if (const auto word = gx_read_result(bus.gx, address)) return cut_to_width(*word, width);
    if (in_range(address, gxstat, gxstat + 4)) return read_gxstat(bus, address, width);
    if (address == romctrl || address == romctrl + 2 || address == romctrl + 3)
        return read_romctrl(bus, address, width);
    return std::nullopt;
}

void io_write_effects(MemoryBus& bus, u32 address, u32 width) {
    const u64 end = u64{address} + width;

    if (in_range(address, dma_start, dma_end)) {
        const u32 channel = (address - dma_start) / 12;
        const u32 cnt = dma_start + 12 * channel + 8;
        if (end > cnt) {
            const u32 control = stored_u32(bus, cnt);
            if ((control >> 31) != 0) run_dma(bus, channel, control);
        }
    }

    if (begins_in_and_covers(address, end, gxstat, gxstat + 3))
        bus.gx_fifo_irq = bus.io_map.get(gxstat + 3) >= 0x40;

    if (begins_in_and_covers(address, end, tm0cnt, tm0cnt + 2) &&
        (bus.io_map.get(tm0cnt + 2) & 0x80) != 0)
        bus.timer_started = true;

    if (begins_in_and_covers(address, end, romctrl, romctrl + 3) &&
        (bus.io_map.get(romctrl + 3) & 0x80) != 0)
        card_start_command(bus);
}

}  // namespace km
