// The sprite manager's natives once a frame: drawing a full pool of 256 active sprites whose
// per-sprite routines return at once (about 770 guest calls), and one 128-entry affine cell with
// a position offset turned into OAM entries.

#include <benchmark/benchmark.h>

#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "support/machine_fixture.hpp"
#include "support/sprite_fixture.hpp"

namespace {

using km::u32;

void sprite_draw_all(benchmark::State& state) {
    km::GuestMachine m = km::new_bare_guest_machine();
    km::test::put_sprite_lists(m.bus);
    for (const u32 routine : {0x0204933Cu, 0x02048C34u, 0x02049064u, 0x02048CECu, 0x02049308u})
        km::test::put_return_stub(m.bus, routine, 0);
    // Every sprite active, spread over the priorities of both sets.
    for (u32 i = 0; i < 256; ++i) {
        const u32 sprite = km::test::sprite_at(i);
        km::bus_write_u8(m.bus, sprite + 25, static_cast<std::uint8_t>(i % 64));
        km::bus_write_u8(m.bus, sprite + 27, 1);
        km::bus_write_u8(m.bus, sprite + 36, static_cast<std::uint8_t>(i % 2));
    }
    km::DecliningHost host;
    for (auto _ : state) km::call_guest(m, host, 0x020490E0, {});
    if (!m.faults.empty()) state.SkipWithError(m.faults.front().c_str());
    state.SetItemsProcessed(state.iterations() * 256);
}

void sprite_copy_cell_affine(benchmark::State& state) {
    constexpr u32 destination = 0x02240000, positions = 0x02241000, cell = 0x02242000;
    constexpr u32 entries = 0x02242010, matrix = 0x02243000, offset = 0x02243100;
    km::GuestMachine m = km::new_bare_guest_machine();
    km::test::put_cell_constants(m.bus);
    km::bus_write_u32(m.bus, offset, 200 * 4096);
    km::bus_write_u32(m.bus, offset + 4, 40 * 4096);
    // A rotation of about 30 degrees.
    const int rotation[4] = {3547, 2048, -2048, 3547};
    for (u32 k = 0; k < 4; ++k)
        km::bus_write_u32(m.bus, matrix + 4 * k, static_cast<u32>(rotation[k]));
    // 128 small entries on a 16 x 8 grid, every other one double size, flipped horizontally and
    // moved back onto the screen by the offset: none is dropped.
    constexpr u32 count = 128;
    km::bus_write_u16(m.bus, cell, count);
    km::bus_write_u32(m.bus, cell + 4, entries);
    for (u32 i = 0; i < count; ++i) {
        const u32 x = (i % 16) * 10, y = (i / 16) * 12;
        const u32 affine = i % 2 == 0 ? 0x300 : 0x100;
        km::bus_write_u16(m.bus, entries + 6 * i, static_cast<std::uint16_t>(y | affine));
        km::bus_write_u16(m.bus, entries + 6 * i + 2, static_cast<std::uint16_t>(x | 0x4000));
        km::bus_write_u16(m.bus, entries + 6 * i + 4, static_cast<std::uint16_t>(i));
    }
    u32 written = 0;
    std::vector<km::GuestArg> args;
    for (const u32 word : {destination, positions, count, cell, matrix, offset, 3u, 1u})
        args.push_back(km::GuestArg::known(word));
    km::DecliningHost host;
    for (auto _ : state) written = km::call_guest(m, host, 0x0204948C, args);
    if (written != count) state.SkipWithError("entries were dropped");
    if (!m.faults.empty()) state.SkipWithError(m.faults.front().c_str());
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(sprite_draw_all)->Unit(benchmark::kMicrosecond);
BENCHMARK(sprite_copy_cell_affine)->Unit(benchmark::kMicrosecond);

}  // namespace
