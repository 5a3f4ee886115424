// The sound processor's services besides its commands: alarms that call the game back in guest
// time, and the shared sound-status block the game reads.

#include <optional>

#include "guest/machine.hpp"
#include "guest/runner.hpp"
#include "sound/seq.hpp"
#include "sound/snd7.hpp"

namespace km {
namespace {

constexpr u32 pxi_sound_tag = 7;

// The enabled alarm due first by `now` (the lowest number among equals), if any.
std::optional<u32> next_due_alarm(const Snd7State& state, u64 now) {
    std::optional<u32> found;
    for (u32 a = 0; a < state.alarms.size(); ++a) {
        const SoundAlarm& alarm = state.alarms[a];
        if (!alarm.enabled || alarm.due > now) continue;
        if (!found || alarm.due < state.alarms[*found].due) found = a;
    }
    return found;
}

}  // namespace

void run_sound_alarms(GuestCore& core, Snd7State& state, GuestHost& host) {
    const u64 now = core.ticks;
    // The callback runs the game's code, which may send command lists and set up, start or stop
    // alarms: nothing of the state is held across it.
    while (const std::optional<u32> a = next_due_alarm(state, now)) {
        render_sound_until(core, state, state.alarms[*a].due);
        SoundAlarm& alarm = state.alarms[*a];
        if (alarm.period != 0)
            alarm.due += alarm.period;
        else
            alarm.enabled = false;
        const u32 message = *a | u32{alarm.id} << 8;
        const auto callback = core.pxi_callbacks.find(pxi_sound_tag);
        // A callback address of 0 stands for none.
        if (callback == core.pxi_callbacks.end() || callback->second == 0) continue;
        const u32 words[] = {pxi_sound_tag, message, 0};
        call_guest_known(core, host, callback->second, words);
    }
    render_sound_until(core, state, now);
    write_shared_work(core, state);
}

void write_shared_work(GuestCore& core, Snd7State& state) {
    const u32 base = state.shared_work;
    if (base == 0) return;
    const Sequencer& sequencer = sequencer_of(state);
    u32 channels = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (state.channels[i].active || sequencer.voices[i].active) channels |= 1u << i;
    }
    u32 players = 0;
    for (u32 j = 0; j < seq_player_count; ++j) {
        if (sequencer.players[j]) players |= 1u << j;
    }
    MemoryBus& bus = core.bus;
    bus_write_u32(bus, base + 4, players);
    bus_write_u16(bus, base + 8, channels);
    bus_write_u16(bus, base + 10, 0);
    for (u32 j = 0; j < seq_player_count; ++j) {
        const auto& player = sequencer.players[j];
        if (!player) continue;
        const u32 at = base + 32 + 36 * j;
        for (u32 v = 0; v < 16; ++v)
            bus_write_u16(bus, at + 2 * v, static_cast<u16>(player->local_vars[v]));
        bus_write_u32(bus, at + 32, static_cast<u32>(player->tick_count));
    }
    for (u32 v = 0; v < 16; ++v)
        bus_write_u16(bus, base + 608 + 2 * v, static_cast<u16>(sequencer.global_vars[v]));
}

std::vector<ActivePlayer> list_active_players(Snd7State& state) {
    const Sequencer& sequencer = sequencer_of(state);
    std::vector<ActivePlayer> list;
    for (u32 j = 0; j < seq_player_count; ++j) {
        if (const auto& player = sequencer.players[j])
            list.push_back({j, state.player_sources[j], player->tick_count});
    }
    return list;
}

}  // namespace km
