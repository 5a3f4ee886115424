// The 3D library's natives: the 4x4 matrix product and the skinning command NODEMIX, which blends
// joint matrices through the geometry engine.

#include <algorithm>
#include <array>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "natives/graphics_natives.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

// Geometry engine ports and result registers.
constexpr u32 gx_fifo = 0x04000400;
constexpr u32 mtx_mode = 0x04000440;
constexpr u32 mtx_store = 0x0400044C;
constexpr u32 mtx_restore = 0x04000450;
constexpr u32 mtx_identity = 0x04000454;
constexpr u32 clip_matrix = 0x04000640;
constexpr u32 vector_matrix = 0x04000680;
constexpr u32 mtx_load_4x3 = 0x17;
constexpr u32 mtx_mult_4x3 = 0x19;
constexpr u32 mtx_mult_3x3 = 0x1A;

// The routine NODEMIX calls first, with the argument 0.
constexpr u32 nodemix_prologue = 0x02005D6C;

constexpr u32 envelope_size = 84;  // a 4x3 inverse position and a 3x3 inverse direction matrix
constexpr u32 joint_bits = 204;    // the render state's words of joints already computed

// (word x weight) >> 12 in 20.12, cut to 32 bits.
u32 weighted(u32 word, i64 weight) {
    return static_cast<u32>((i64{static_cast<i32>(word)} * weight) >> 12);
}

// Sends a command and its parameters to the command FIFO.
void send(MemoryBus& bus, u32 command, std::span<const u32> params) {
    bus_write_u32(bus, gx_fifo, command);
    for (const u32 word : params) bus_write_u32(bus, gx_fifo, word);
}

void send_from_memory(MemoryBus& bus, u32 command, u32 address, u32 count) {
    bus_write_u32(bus, gx_fifo, command);
    for (u32 k = 0; k < count; ++k)
        bus_write_u32(bus, gx_fifo, guest_read_u32(bus, address + 4 * k));
}

}  // namespace

u32 mtx_concat44(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 a = arg_value(args, 0), b = arg_value(args, 1), ab = arg_value(args, 2);
    const bool into_b = ab == b;
    std::array<u32, 16> product{};
    for (u32 i = 0; i < 4; ++i) {
        i64 row[4];
        for (u32 k = 0; k < 4; ++k)
            row[k] = static_cast<i32>(guest_read_u32(bus, a + 16 * i + 4 * k));
        for (u32 j = 0; j < 4; ++j) {
            // The sum wraps at 64 bits as the multiply-accumulate does.
            u64 sum = 0;
            for (u32 k = 0; k < 4; ++k)
                sum += static_cast<u64>(row[k] *
                                        static_cast<i32>(guest_read_u32(bus, b + 16 * k + 4 * j)));
            product[4 * i + j] = static_cast<u32>(static_cast<i64>(sum) >> 12);
        }
        // Row i of a is read in full before its own row of ab is written, so ab = a is safe; ab = b
        // waits for the whole product.
        if (!into_b)
            for (u32 j = 0; j < 4; ++j)
                guest_write_u32(bus, ab + 16 * i + 4 * j, product[4 * i + j]);
    }
    if (into_b)
        for (u32 k = 0; k < 16; ++k) guest_write_u32(bus, ab + 4 * k, product[k]);
    charge_instructions(core, into_b ? 239 : 216);
    return 0;
}

u32 g3d_nodemix(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    MemoryBus& bus = core.bus;
    const u32 s = arg_value(args, 0);
    const u32 command = guest_read_u32(bus, s);
    const u32 destination = bus_read_u8(bus, command + 1);
    const u32 count = bus_read_u8(bus, command + 2);
    const u32 model = guest_read_u32(bus, guest_read_u32(bus, s + 4) + 4);
    const u32 envelopes = model + guest_read_u32(bus, model + 16);

    charge_instructions(core, 30);
    const u32 prologue_args[] = {0};
    call_guest_words(core, host, nodemix_prologue, prologue_args);

    // With an identity projection the clip matrix reads back as the position matrix.
    bus_write_u32(bus, mtx_mode, 0);
    bus_write_u32(bus, mtx_store, 1);
    bus_write_u32(bus, mtx_identity, 0);
    bus_write_u32(bus, mtx_mode, 2);

    std::array<u32, 12> position{};  // the 4x3 part of the blended position matrix
    std::array<u32, 9> direction{};
    u64 computed = 0;
    for (u32 t = 0; t < count; ++t) {
        const u32 triplet = command + 3 + 3 * t;
        const u32 stack_index = bus_read_u8(bus, triplet);
        const u32 joint = bus_read_u8(bus, triplet + 1);
        const i64 weight = i64{bus_read_u8(bus, triplet + 2)} * 16;
        const u32 slot = joint_matrix_cache + joint_matrix_size * joint;
        const u32 bits = s + joint_bits + 4 * (joint >> 5);
        const u32 bit = 1u << (joint & 31);

        const u32 seen = guest_read_u32(bus, bits);
        if ((seen & bit) == 0) {
            guest_write_u32(bus, bits, seen | bit);
            const u32 envelope = envelopes + envelope_size * joint;
            bus_write_u32(bus, mtx_restore, stack_index);
            bus_write_u32(bus, mtx_mode, 1);
            send_from_memory(bus, mtx_mult_4x3, envelope, 12);
            for (u32 k = 0; k < 16; ++k)
                guest_write_u32(bus, slot + 4 * k, bus_read_u32(bus, clip_matrix + 4 * k));
            bus_write_u32(bus, mtx_mode, 2);
            send_from_memory(bus, mtx_mult_3x3, envelope + 48, 9);
            for (u32 k = 0; k < 9; ++k)
                guest_write_u32(bus, slot + 64 + 4 * k, bus_read_u32(bus, vector_matrix + 4 * k));
            ++computed;
        }

        for (u32 k = 0; k < 12; ++k)
            position[k] += weighted(guest_read_u32(bus, slot + 4 * (k / 3 * 4 + k % 3)), weight);
        for (u32 k = 0; k < 9; ++k)
            direction[k] += weighted(guest_read_u32(bus, slot + 64 + 4 * k), weight);
    }

    std::array<u32, 12> direction_4x3{};
    std::copy(direction.begin(), direction.end(), direction_4x3.begin());
    send(bus, mtx_load_4x3, direction_4x3);
    bus_write_u32(bus, mtx_mode, 1);
    send(bus, mtx_load_4x3, position);
    bus_write_u32(bus, mtx_mode, 0);
    bus_write_u32(bus, mtx_restore, 1);
    bus_write_u32(bus, mtx_mode, 2);
    bus_write_u32(bus, mtx_store, destination);

    guest_write_u32(bus, s, command + 3 + 3 * count);
    charge_instructions(core, 42 + 256 * u64{count} + 93 * computed);
    return 0;
}

}  // namespace km
