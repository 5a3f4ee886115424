// The skinning command NODEMIX as a skinned model runs it each frame: 20 joints blended four to
// a command (five commands) through the real geometry engine, with a stub standing in for the
// routine it calls first. The figure per item is the time per computed joint.

#include <benchmark/benchmark.h>

#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "support/machine_fixture.hpp"

namespace {

using km::u32;

void nodemix_20_joints(benchmark::State& state) {
    constexpr u32 render_state = 0x02200000, commands = 0x02201000, model_holder = 0x02202000;
    constexpr u32 model = 0x02203000, envelopes = 0x02204000;
    constexpr u32 joints = 20, per_command = 4;
    km::GuestMachine m = km::new_bare_guest_machine();
    km::MemoryBus& bus = m.bus;
    km::test::put_return_stub(bus, 0x02005D6C, 0);
    km::bus_write_u32(bus, render_state + 4, model_holder);
    km::bus_write_u32(bus, model_holder + 4, model);
    km::bus_write_u32(bus, model + 16, envelopes - model);
    // Inverse matrices near the identity, different for each joint.
    for (u32 j = 0; j < joints; ++j) {
        for (u32 k = 0; k < 12; ++k)
            km::bus_write_u32(bus, envelopes + 84 * j + 4 * k,
                              (k % 4 == 0 ? 4096 : 0) + 37 * j + 11 * k);
        for (u32 k = 0; k < 9; ++k)
            km::bus_write_u32(bus, envelopes + 84 * j + 48 + 4 * k,
                              (k % 4 == 0 ? 4096 : 0) + 5 * j + 3 * k);
    }
    // Five commands, each blending four joints from stack slots 0-3 into slot 10 + command.
    u32 at = commands;
    for (u32 c = 0; c < joints / per_command; ++c) {
        km::bus_write_u8(bus, at, 0x0B);
        km::bus_write_u8(bus, at + 1, static_cast<std::uint8_t>(10 + c));
        km::bus_write_u8(bus, at + 2, per_command);
        for (u32 t = 0; t < per_command; ++t) {
            const u32 triplet = at + 3 + 3 * t;
            km::bus_write_u8(bus, triplet, static_cast<std::uint8_t>(t));
            km::bus_write_u8(bus, triplet + 1, static_cast<std::uint8_t>(per_command * c + t));
            km::bus_write_u8(bus, triplet + 2, 64);
        }
        at += 3 + 3 * per_command;
    }

    km::DecliningHost host;
    std::vector<km::GuestArg> args{km::GuestArg::known(render_state)};
    for (auto _ : state) {
        // A new frame: no joint computed yet, the first command next.
        km::bus_write_u32(bus, render_state + 204, 0);
        km::bus_write_u32(bus, render_state, commands);
        for (u32 c = 0; c < joints / per_command; ++c) km::call_guest(m, host, 0x02004DCC, args);
    }
    if (km::bus_read_u32(bus, render_state) != at) state.SkipWithError("commands not consumed");
    if (!m.faults.empty()) state.SkipWithError(m.faults.front().c_str());
    state.SetItemsProcessed(state.iterations() * joints);
}

BENCHMARK(nodemix_20_joints)->Unit(benchmark::kMicrosecond);

}  // namespace
