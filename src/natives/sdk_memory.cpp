// The system library's and the C library's memory routines: copies, fills, string compare and LZ
// decompression.
//
// Each routine is a byte, halfword or word loop through the bus. When every address a call
// touches lies in main RAM, the loop runs on main RAM's bytes directly instead, with the same
// result: overlapping copies still repeat data as an ascending loop does.

#include <algorithm>
#include <cstring>
#include <optional>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "natives/game_routine.hpp"
#include "natives/machine.hpp"
#include "natives/sdk_natives.hpp"

namespace km::sdk {
namespace {

constexpr u32 copy_bytes_address = 0x0202CAF0;
constexpr u32 fill_bytes_address = 0x0202CB10;

// Copies `count` bytes of main RAM from index `from` to index `to` as an ascending byte loop
// would: when the destination starts inside the source, the bytes between them repeat. The
// caller announces the write.
void ascending_copy(MemoryBus& bus, u32 to, u32 from, u64 count) {
    u8* ram = bus.main_ram.data();
    if (to <= from || to - from >= count) {
        std::memmove(ram + to, ram + from, count);
    } else if (count <= 32) {
        for (u64 k = 0; k < count; ++k) ram[to + k] = ram[from + k];
    } else {
        // [from, to + done) is final and repeats with period to - from, so everything from `from`
        // up to the point reached is the source of the next, twice as long, piece.
        for (u64 done = 0; done < count;) {
            const u64 n = std::min<u64>(done + (to - from), count - done);
            std::memcpy(ram + to + done, ram + from, n);
            done += n;
        }
    }
}

// Fills main RAM from `index` with `count` copies of the `Width`-byte value.
template <class Width>
void fill_main_ram(MemoryBus& bus, u32 index, u64 count, u32 value) {
    const auto unit = static_cast<Width>(value);
    u8* at = bus.main_ram.data() + index;
    for (u64 k = 0; k < count; ++k) std::memcpy(at + k * sizeof(Width), &unit, sizeof(Width));
    main_ram_written(bus, index, count * sizeof(Width));
}

u64 halves(u32 size) {
    return (u64{size} + 1) / 2;
}

u64 words(u32 size) {
    return (u64{size} + 3) / 4;
}

}  // namespace

u32 cpu_copy16(GuestCore& m, GuestHost&, Args args) {
    const u32 src = arg_value(args, 0) & ~1u;
    const u32 dst = arg_value(args, 1) & ~1u;
    const u32 size = arg_value(args, 2);
    const u64 count = halves(size);
    const auto from = main_ram_index(m.bus, src, 2 * count);
    const auto to = main_ram_index(m.bus, dst, 2 * count);
    if (from && to) {
        ascending_copy(m.bus, *to, *from, 2 * count);
        main_ram_written(m.bus, *to, 2 * count);
    } else {
        for (u64 k = 0; k < count; ++k) {
            const u32 offset = static_cast<u32>(2 * k);
            (void)cpu_write_u16(m.bus, dst + offset, cpu_read_u16(m.bus, src + offset));
        }
    }
    charge_instructions(m, 5 * count + 3);
    return 0;
}

u32 cpu_clear16(GuestCore& m, GuestHost&, Args args) {
    const u32 value = arg_value(args, 0);
    const u32 dst = arg_value(args, 1) & ~1u;
    const u64 count = halves(arg_value(args, 2));
    if (const auto to = main_ram_index(m.bus, dst, 2 * count)) {
        fill_main_ram<u16>(m.bus, *to, count, value);
    } else {
        for (u64 k = 0; k < count; ++k)
            (void)cpu_write_u16(m.bus, dst + static_cast<u32>(2 * k), value);
    }
    charge_instructions(m, 4 * count + 3);
    return 0;
}

u32 cpu_send32(GuestCore& m, GuestHost&, Args args) {
    const u32 src = arg_value(args, 0);
    const u32 dst = arg_value(args, 1) & ~3u;
    const u32 size = arg_value(args, 2);
    const u32 end = src + size;
    // The loop compares addresses as signed numbers.
    auto before_end = [end](u32 w) { return static_cast<i32>(w) < static_cast<i32>(end); };

    const auto from = main_ram_index(m.bus, src & ~3u, 4 * words(size));
    const auto to = main_ram_index(m.bus, dst, 4);
    if (from && to && before_end(src)) {
        // Main RAM lies far from the sign change, so the loop runs once per word.
        u8* ram = m.bus.main_ram.data();
        for (u64 k = 0; k < words(size); ++k) std::memmove(ram + *to, ram + *from + 4 * k, 4);
        main_ram_written(m.bus, *to, 4);
    } else {
        for (u32 w = src; before_end(w); w += 4) {
            const u32 at = w & ~3u;
            const u32 value =
                at == card_data_port ? card_data_port_read(m.bus) : bus_read_u32(m.bus, at);
            native_write_u32(m.bus, dst, value);
        }
    }
    charge_instructions(m, 4 * words(size) + 3);
    return 0;
}

u32 cpu_clear_fast(GuestCore& m, GuestHost&, Args args) {
    const u32 value = arg_value(args, 0);
    const u32 dst = arg_value(args, 1);
    const u32 size = arg_value(args, 2);
    // Words while the address stays below dst + size.
    const u64 count = dst + size > dst ? words(size) : 0;
    const u32 first = dst & ~3u;
    if (const auto to = main_ram_index(m.bus, first, 4 * count)) {
        fill_main_ram<u32>(m.bus, *to, count, value);
    } else {
        for (u64 k = 0; k < count; ++k)
            native_write_u32(m.bus, first + static_cast<u32>(4 * k), value);
    }
    const u64 blocks = size / 32, single_words = size / 4 % 8, tail = size % 4 != 0 ? 1 : 0;
    charge_instructions(m, 3 * (blocks + single_words + tail) + 15);
    return 0;
}

u32 copy_bytes(GuestCore& m, GuestHost& host, Args args) {
    if (args.size() < 3) return run_game_routine(m, host, copy_bytes_address, args);
    const u32 dst = arg_value(args, 0);
    const u32 src = arg_value(args, 1);
    const u32 count = arg_value(args, 2);
    const auto from = main_ram_index(m.bus, src, count);
    const auto to = main_ram_index(m.bus, dst, count);
    if (from && to) {
        ascending_copy(m.bus, *to, *from, count);
        main_ram_written(m.bus, *to, count);
    } else {
        for (u32 k = 0; k < count; ++k)
            (void)cpu_write_u8(m.bus, dst + k, cpu_read_u8(m.bus, src + k));
    }
    charge_instructions(m, 4 * u64{count} + 3);
    return dst;
}

u32 fill_bytes(GuestCore& m, GuestHost& host, Args args) {
    if (args.size() < 3) return run_game_routine(m, host, fill_bytes_address, args);
    const u32 dst = arg_value(args, 0);
    bus_fill(m.bus, dst, static_cast<u8>(arg_value(args, 1)), arg_value(args, 2));
    return dst;
}

u32 clear_bytes(GuestCore& m, GuestHost&, Args args) {
    const u32 dst = arg_value(args, 0);
    const u32 count = arg_value(args, 1);
    if (dst == 0 || count == 0) {
        charge_instructions(m, 4);
        return dst;
    }
    if (const auto to = main_ram_index(m.bus, dst, count)) {
        fill_main_ram<u8>(m.bus, *to, count, 0);
    } else {
        for (u32 k = 0; k < count; ++k) (void)cpu_write_u8(m.bus, dst + k, 0);
    }
    charge_instructions(m, 3 * u64{count} + 6);
    return dst;
}

u32 compare_strings(GuestCore& m, GuestHost&, Args args) {
    const u32 s1 = arg_value(args, 0);
    const u32 s2 = arg_value(args, 1);
    const u32 n = arg_value(args, 2);
    if (args.size() < 3 || n == 0) {
        charge_instructions(m, 4);
        return 0;
    }
    for (u32 k = 0; k < n; ++k) {
        const u32 a = cpu_read_u8(m.bus, s1 + k);
        const u32 b = cpu_read_u8(m.bus, s2 + k);
        if (a != b) {
            charge_instructions(m, 7 + 9 * u64{k});
            return a - b;
        }
        if (a == 0) {
            charge_instructions(m, 7 + 9 * u64{k} + 4);
            return 0;
        }
    }
    charge_instructions(m, 9 * u64{n} + 4);
    return 0;
}

namespace {

// The decoder's view of guest memory: input bytes from `in` on, output from `out` on. Bytes in
// main RAM are read and written directly.
class Lz8Stream {
  public:
    Lz8Stream(MemoryBus& bus, u32 in, u32 out) : out_bytes_(bus), in_(in), out_(out) {}

    u8 next() { return static_cast<u8>(cpu_read_u8(out_bytes_.bus(), in_++)); }

    void literal(u8 value) { out_bytes_.put(out_++, value); }

    // Copies `length` bytes from `distance` bytes back, byte by byte in ascending order.
    void back_reference(u32 distance, u32 length) {
        MemoryBus& bus = out_bytes_.bus();
        const auto from = main_ram_index(bus, out_ - distance, length);
        const auto to = main_ram_index(bus, out_, length);
        if (from && to) {
            ascending_copy(bus, *to, *from, length);
            out_bytes_.note(*to, length);
            out_ += length;
            return;
        }
        for (u32 k = 0; k < length; ++k) {
            bus_write_u8(bus, out_, static_cast<u8>(cpu_read_u8(bus, out_ - distance)));
            ++out_;
        }
    }

  private:
    DirectRamWriter out_bytes_;
    u32 in_;
    u32 out_;
};

}  // namespace

u32 uncompress_lz8(GuestCore& m, GuestHost&, Args args) {
    const u32 src = arg_value(args, 0);
    const u32 dst = arg_value(args, 1);
    const u32 header = bus_read_u32(m.bus, src);
    i64 left = header >> 8;
    if (left == 0) {
        charge_instructions(m, 10);
        return 0;
    }
    const bool extended = (header & 0xF) != 0;
    u64 cost = 6;
    {
        Lz8Stream stream(m.bus, src + 4, dst);
        for (bool first = true; left > 0; first = false) {
            const u8 flags = stream.next();
            cost += first ? 4 : 6;
            for (int bit = 7; bit >= 0 && left > 0; --bit) {
                if ((flags >> bit & 1) == 0) {
                    stream.literal(stream.next());
                    left -= 1;
                    cost += 12;
                    continue;
                }
                const u32 b0 = stream.next();
                u32 length = 0, high = 0, extra = 0;
                if (!extended) {
                    length = (b0 >> 4) + 3;
                    high = b0;
                    extra = 8;
                } else if (b0 >= 0x20) {
                    length = (b0 >> 4) + 1;
                    high = b0;
                    extra = 11;
                } else if (b0 < 0x10) {
                    const u32 b1 = stream.next();
                    length = ((b0 & 0xF) << 4 | b1 >> 4) + 0x11;
                    high = b1;
                    extra = 18;
                } else {
                    const u32 b1 = stream.next();
                    const u32 b2 = stream.next();
                    length = ((b0 & 0xF) << 12 | b1 << 4 | b2 >> 4) + 0x111;
                    high = b2;
                    extra = 22;
                }
                const u32 distance = ((high & 0xF) << 8 | stream.next()) + 1;
                stream.back_reference(distance, length);
                left -= length;
                cost += 5 * u64{length} + 11 + extra;
            }
        }
    }
    charge_instructions(m, cost + 5);
    return 0;
}

}  // namespace km::sdk
