// The sound driver's command lists: sequences started from banks and waves cached out of guest
// memory, the players' and tracks' parameters, the hardware channels and alarms, cache
// invalidation and the driver-information block.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "guest/machine.hpp"
#include "guest/runner.hpp"
#include "platform/env.hpp"
#include "sound/seq.hpp"
#include "sound/snd7.hpp"

namespace km {
namespace {

// Indexed by command id in snd_command_name, so the order must match the ids in cmd: START_SEQ is
// 0 and READ_DRIVER_INFO is 33.
constexpr std::array<std::string_view, snd_command_count> command_names = {
    "START_SEQ",
    "STOP_SEQ",
    "PREPARE_SEQ",
    "START_PREPARED_SEQ",
    "PAUSE_SEQ",
    "SKIP_SEQ",
    "PLAYER_PARAM",
    "TRACK_PARAM",
    "MUTE_TRACK",
    "ALLOCATABLE_CHANNEL",
    "PLAYER_LOCAL_VAR",
    "PLAYER_GLOBAL_VAR",
    "START_TIMER",
    "STOP_TIMER",
    "SETUP_CHANNEL_PCM",
    "SETUP_CHANNEL_PSG",
    "SETUP_CHANNEL_NOISE",
    "SETUP_CAPTURE",
    "SETUP_ALARM",
    "CHANNEL_TIMER",
    "CHANNEL_VOLUME",
    "CHANNEL_PAN",
    "SURROUND_DECAY",
    "MASTER_VOLUME",
    "MASTER_PAN",
    "OUTPUT_SELECTOR",
    "LOCK_CHANNEL",
    "UNLOCK_CHANNEL",
    "STOP_UNLOCKED_CHANNEL",
    "SHARED_WORK",
    "INVALIDATE_SEQ",
    "INVALIDATE_BANK",
    "INVALIDATE_WAVE",
    "READ_DRIVER_INFO",
};

// Command ids.
namespace cmd {
// Ids with no constant here (5, 15 to 17, 22, 24, 25 and 28) fall to execute's default and change
// nothing, though they are still counted and logged.
constexpr u32 start_seq = 0;
constexpr u32 stop_seq = 1;
constexpr u32 prepare_seq = 2;
constexpr u32 start_prepared_seq = 3;
constexpr u32 pause_seq = 4;
constexpr u32 player_param = 6;
constexpr u32 track_param = 7;
constexpr u32 mute_track = 8;
constexpr u32 allocatable_channel = 9;
constexpr u32 player_local_var = 10;
constexpr u32 player_global_var = 11;
constexpr u32 start_timer = 12;
constexpr u32 stop_timer = 13;
constexpr u32 setup_channel_pcm = 14;
constexpr u32 setup_alarm = 18;
constexpr u32 channel_timer = 19;
constexpr u32 channel_volume = 20;
constexpr u32 channel_pan = 21;
constexpr u32 master_volume = 23;
constexpr u32 lock_channel = 26;
constexpr u32 unlock_channel = 27;
constexpr u32 shared_work = 29;
constexpr u32 invalidate_seq = 30;
constexpr u32 invalidate_bank = 31;
constexpr u32 invalidate_wave = 32;
constexpr u32 read_driver_info = 33;
}  // namespace cmd

// Driver-information links point into the sound processor's memory.
constexpr u32 driver_info_base = 0x3800000;

// --- Guest memory ----------------------------------------------------------------------------

// The bytes [start, start + length) of main RAM, or nothing unless all of them lie in it. The
// range is taken in 64 bits, so that no end can wrap past the top of memory.
std::optional<ByteSpan> main_ram_bytes(const MemoryBus& bus, u64 start, u64 length) {
    // An address below main RAM yields nothing rather than wrapping the offset.
    if (start < main_ram_start) return std::nullopt;
    const u64 offset = start - main_ram_start;
    const u64 size = bus.main_ram.size();
    // Comparing length with size - offset instead of offset + length with size avoids overflow. An
    // offset equal to the size with length 0 still yields an empty span.
    if (offset > size || length > size - offset) return std::nullopt;
    return ByteSpan(bus.main_ram.data() + offset, static_cast<std::size_t>(length));
}

// Only the first four bytes of the five-byte literal are compared. Any address whose four bytes
// are not all in main RAM yields false.
bool has_magic(const MemoryBus& bus, u32 address, const char (&magic)[5]) {
    const auto bytes = main_ram_bytes(bus, address, 4);
    return bytes && std::memcmp(bytes->data(), magic, 4) == 0;
}

// The length of the sequence whose first command is at `s`: to the end of the SSEQ file whose
// header lies right before it, or of the SSAR whose sequence data starts there; 64 KiB when
// neither is found. Nothing when the file ends before `s`.
std::optional<u32> sequence_length(const MemoryBus& bus, u32 s) {
    // An SSEQ header is 28 bytes, and its word at s - 4 holds the data offset 28. The file size
    // sits at sseq + 8 (s - 20). Example: s = 0x02100020 and size 0x100 give end 0x02100104, so
    // the length is 0xE4.
    const u32 sseq = s - 28;
    if (has_magic(bus, sseq, "SSEQ") && bus_read_u32(bus, s - 4) == 28) {
        const u32 end = sseq + bus_read_u32(bus, s - 20);
        if (end < s) return std::nullopt;
        return end - s;
    }
    // Searches back up to 0xFFF8 bytes in 4-byte steps for an SSAR whose data-offset word at +24
    // equals the distance d, so the archive's data starts exactly at s. Its file size at +8 gives
    // the end.
    for (u32 d = 4; d <= 0xFFF8; d += 4) {
        const u32 ssar = s - d;
        if (!has_magic(bus, ssar, "SSAR") || bus_read_u32(bus, ssar + 24) != d) continue;
        const u32 end = ssar + bus_read_u32(bus, ssar + 8);
        if (end < s) return std::nullopt;
        return end - s;
    }
    // The 64 KiB fallback is refused when s + 0x10000 would pass the 32-bit top. main_ram_bytes
    // may still reject the range later.
    if (s > 0xFFFFFFFFu - 0x10000) return std::nullopt;
    return 0x10000;
}

// Caches the waves of the SWAR at `z` that are not cached yet (a cached wave is never read
// again, and a wave that starts where a cached one does is that one), and the archive's list of
// wave addresses. The waves cached together may span no more bytes than main RAM holds: an
// archive whose waves overlap, each claiming most of memory, would otherwise be decoded again
// for every one of them. A wave past that bound stays out and plays nothing.
void cache_wave_archive(const MemoryBus& bus, SoundCache& cache, u32 z) {
    // The wave count at +56 is capped at 4096 so a corrupt header cannot allocate without bound.
    // Entries follow at +60, one word each.
    const u32 count = std::min<u32>(bus_read_u32(bus, z + 56), 4096);
    std::vector<u32> addresses(count);
    for (u32 i = 0; i < count; ++i) {
        // Entry 0 stays 0, and values up to 0x1FFFFFF count as offsets from z. Example: z =
        // 0x02200000 with entry 0x40 gives 0x02200040.
        const u32 entry = bus_read_u32(bus, z + 60 + 4 * i);
        // Offsets from the archive, or addresses already made absolute.
        addresses[i] = entry == 0 ? 0 : entry <= 0x1FFFFFF ? z + entry : entry;
    }
    // held starts as the bytes of every wave already cached, from any archive, so the
    // main_ram_size bound covers the whole cache.
    cache.waves.with([&](SoundCache::WaveMap& waves) {
        u64 held = 0;
        for (const auto& [address, entry] : waves) held += entry.end - address;
        for (const u32 w : addresses) {
            if (w < main_ram_start || waves.contains(w)) continue;
            // A wave is a 12-byte header plus (loop start at +6 and length at +8, both in words)
            // times 4 bytes. Example: 2 and 10 give 60 bytes. The sum is taken in 64 bits so it
            // cannot wrap.
            const u64 size = (u64{bus_read_u16(bus, w + 6)} + bus_read_u32(bus, w + 8)) * 4 + 12;
            if (held + size > main_ram_size) continue;
            const auto bytes = main_ram_bytes(bus, w, size);
            if (!bytes) continue;
            auto wave = parse_wave(*bytes, 0, size);
            if (!wave) continue;
            // The entry's end, w + size, is what purge_cache tests for overlap.
            waves.emplace(w, SoundCache::WaveEntry{static_cast<u32>(w + size),
                                                   std::make_shared<const Wave>(std::move(*wave))});
            held += size;
        }
    });
    // The archive's address list is replaced on every call, including the addresses whose waves
    // were skipped.
    cache.wave_archives.with(
        [&](SoundCache::WaveArchiveMap& archives) { archives[z] = std::move(addresses); });
}

// --- Commands --------------------------------------------------------------------------------

struct Record {
    // A command record is 24 bytes: link to the next record at +0, id at +4 and four argument
    // words from +8.
    u32 next = 0;
    u32 id = 0;
    std::array<u32, 4> args{};
};

// The fields are read straight from the bus. The link is read again after execution, because a
// command may rewrite it.
Record read_record(const MemoryBus& bus, u32 address) {
    Record r;
    r.next = bus_read_u32(bus, address);
    r.id = bus_read_u32(bus, address + 4);
    for (u32 k = 0; k < 4; ++k) r.args[k] = bus_read_u32(bus, address + 8 + 4 * k);
    return r;
}

// Arguments are player slot, sequence address, start offset and bank address. Any failed check
// returns before the player or its source changes.
void start_seq_command(GuestCore& core, Snd7State& state, const Record& r) {
    const auto [p, s, offset, b] = r.args;
    if (p > 15) return;
    const MemoryBus& bus = core.bus;
    const auto length = sequence_length(bus, s);
    if (!length) return;
    const auto sequence = main_ram_bytes(bus, s, *length);
    if (!sequence) return;

    // The bank's total size comes from its header at +8 and must lie wholly in main RAM before it
    // is parsed.
    if (!has_magic(bus, b, "SBNK")) return;
    const u32 size = bus_read_u32(bus, b + 8);
    const auto bank_bytes = main_ram_bytes(bus, b, size);
    if (!bank_bytes) return;
    auto bank = parse_bank(*bank_bytes);
    if (!bank) return;

    SoundCache& cache = *state.cache;
    WaveArchiveKeys keys;
    // Up to four wave-archive addresses sit at b + 24 + 8m. Each nonzero one is kept in the bank's
    // keys even without SWAR magic, but only SWARs are cached.
    for (u32 m = 0; m < 4; ++m) {
        const u32 z = bus_read_u32(bus, b + 24 + 8 * m);
        if (z == 0) continue;
        keys[m] = z;
        if (has_magic(bus, z, "SWAR")) cache_wave_archive(bus, cache, z);
    }
    // A bank cached earlier at the same address is replaced, together with its end and archive
    // keys.
    cache.banks.with([&](SoundCache::BankMap& banks) {
        banks[b] = {std::make_shared<const Bank>(std::move(*bank)), b + size, keys};
    });
    // Recorded so that INVALIDATE_SEQ and INVALIDATE_BANK can find this player by address.
    state.player_sources[p] = {true, s, b};
    // The sequence bytes are copied out of guest memory into a shared buffer. PREPARE_SEQ starts
    // the player prepared, and START_PREPARED_SEQ later clears that flag.
    start_sequence(sequencer_of(state), p,
                   std::make_shared<const Bytes>(sequence->begin(), sequence->end()), offset, b,
                   r.id == cmd::prepare_seq);
}

// The player in slot `p`, or nothing for an empty slot or a number above 15.
SeqPlayer* player_in_use(Sequencer& sequencer, u32 p) {
    // Gives a null pointer for a slot number beyond seq_player_count or for an empty slot, so
    // callers need no range check of their own.
    if (p >= seq_player_count || !sequencer.players[p]) return nullptr;
    return &*sequencer.players[p];
}

// Calls f on channel c for each set bit c of mask. Bits above 15 are ignored.
template <class F>
void for_channels(Snd7State& state, u32 mask, F&& f) {
    for (u32 c = 0; c < 16; ++c) {
        if ((mask >> c & 1) != 0) f(state.channels[c]);
    }
}

// The offset selects a player field; other offsets are ignored. Values are truncated to the
// field's width, for example 0x1FF written at offset 5 sets volume 0xFF.
void player_param_command(SeqPlayer& player, u32 offset, u32 value) {
    switch (offset) {
        case 4:
            player.priority = static_cast<u8>(value);
            break;
        case 5:
            player.volume = static_cast<u8>(value);
            break;
        case 6:
            player.fader = static_cast<i16>(value);
            break;
        case 24:
            player.tempo = static_cast<u16>(value);
            break;
        case 26:
            player.tempo_ratio = static_cast<u16>(value);
            break;
        default:
            break;
    }
}

// The channel's fields packed as the set-up command's arguments carry them.
ChannelSetup channel_setup_of(const Record& r) {
    // a0's high half is the timer, since its low half names the channel in execute. Example: a2 =
    // 0x7F400010 gives loop length 0x10, shift 1 and volume 0x7F.
    const auto [a0, a1, a2, a3] = r.args;
    ChannelSetup setup;
    setup.source = a1;
    setup.loop_length = a2 & 0x3FFFFF;
    setup.shift = static_cast<u8>(a2 >> 22 & 3);
    setup.volume = static_cast<u8>(a2 >> 24 & 0x7F);
    setup.loop_start = a3 & 0xFFFF;
    setup.pan = static_cast<u8>(a3 >> 16 & 0x7F);
    setup.format = static_cast<u8>(a3 >> 24 & 3);
    setup.repeat = static_cast<u8>(a3 >> 26 & 3);
    setup.timer = static_cast<u16>(a0 >> 16);
    return setup;
}

// args[0] is a channel mask and args[2] an alarm mask.
void start_timer_command(GuestCore& core, Snd7State& state, const Record& r) {
    // The first sample falls on the command's moment: the next output frame lies (1 - fraction)
    // frames ahead.
    for_channels(state, r.args[0], [&](HwChannel& c) {
        // Channels never given a set-up are left stopped.
        if (!c.set_up) return;
        // step is channel samples per output frame, with timer 0 taken as 1. Example:
        // frame_fraction 0.25 and step 2 start the channel at position 1.5.
        const double step = channel_clock_hz / std::max<u16>(c.timer, 1) / state.output_rate;
        restart_channel(c, core.bus, (1 - state.frame_fraction) * step);
    });
    for (u32 a = 0; a < 8; ++a) {
        if ((r.args[2] >> a & 1) == 0) continue;
        SoundAlarm& alarm = state.alarms[a];
        alarm.enabled = true;
        // A delay of 0 still puts the alarm one tick ahead, so it is never already due when it is
        // enabled.
        alarm.due = core.ticks + std::max<u32>(alarm.delay, 1);
    }
}

// Stops the players whose sequence (or bank) address lies in [start, end).
void invalidate_players(Snd7State& state, u32 start, u32 end, bool banks) {
    // The range is half open, so start >= end stops nothing. Clearing valid keeps a later
    // invalidation from stopping the slot again.
    for (u32 j = 0; j < 16; ++j) {
        PlayerSource& source = state.player_sources[j];
        const u32 address = banks ? source.bank_address : source.sequence_address;
        if (!source.valid || address < start || address >= end) continue;
        stop_player(sequencer_of(state), j, true);
        source.valid = false;
    }
}

// Drops what the cache holds of [start, end): banks and waves whose ranges overlap it, and wave
// archives whose first 60 bytes do. Players keep the banks and waves they hold.
void purge_cache(SoundCache& cache, u32 start, u32 end) {
    // Half-open overlap tested in 64 bits, so a bank ending exactly at start is kept and key + 60
    // cannot wrap. Example: a bank [0x2000000, 0x2000400) overlaps a purge from 0x20003FF.
    const auto overlaps = [&](u64 key, u64 key_end) { return key < end && start < key_end; };
    cache.banks.with([&](SoundCache::BankMap& banks) {
        std::erase_if(banks, [&](const auto& e) { return overlaps(e.first, e.second.end); });
    });
    cache.waves.with([&](SoundCache::WaveMap& waves) {
        std::erase_if(waves, [&](const auto& e) { return overlaps(e.first, e.second.end); });
    });
    cache.wave_archives.with([&](SoundCache::WaveArchiveMap& archives) {
        std::erase_if(archives,
                      [&](const auto& e) { return overlaps(e.first, u64{e.first} + 60); });
    });
}

// 16 channel records of 84 bytes, 16 player records of 36 bytes at +1344 and 32 track records
// of 64 bytes at +1920, linked by addresses in the sound processor's memory.
void read_driver_info(GuestCore& core, Snd7State& state, u32 a) {
    // Each channel record gets its index at +0 and a cleared voice link at +80 before the tracks
    // relink the voices they hold.
    Sequencer& sequencer = sequencer_of(state);
    MemoryBus& bus = core.bus;
    for (u32 i = 0; i < 16; ++i) {
        bus_write_u8(bus, a + 84 * i, static_cast<u8>(i));
        bus_write_u32(bus, a + 84 * i + 80, 0);
    }
    std::array<std::array<u8, 16>, 16> numbers{};
    u32 numbered = 0;
    // Tracks are numbered in player order, then track order, up to 32 in all; the rest keep 255.
    // Example: tracks 0 and 3 of player 0 and track 1 of player 2 get 0, 1 and 2.
    for (u32 j = 0; j < 16; ++j) {
        numbers[j].fill(255);
        const SeqPlayer* player = player_in_use(sequencer, j);
        for (u32 t = 0; player && t < 16 && numbered < 32; ++t) {
            if (player->tracks[t]) numbers[j][t] = static_cast<u8>(numbered++);
        }
    }
    // A player record holds an in-use flag at +0, its slot at +1 and its 16 track numbers from +8.
    // These are written even for an empty slot.
    for (u32 j = 0; j < 16; ++j) {
        const u32 record = a + 1344 + 36 * j;
        const SeqPlayer* player = player_in_use(sequencer, j);
        bus_write_u8(bus, record, player ? 1 : 0);
        bus_write_u8(bus, record + 1, static_cast<u8>(j));
        for (u32 t = 0; t < 16; ++t) bus_write_u8(bus, record + 8 + t, numbers[j][t]);
        if (!player) continue;
        for (u32 t = 0; t < 16; ++t) {
            if (numbers[j][t] == 255) continue;
            const SeqTrack& track = *player->tracks[t];
            // Only tracks that received a number are written, each into record 1920 + 64 times
            // that number.
            const u32 at = a + 1920 + 64 * u32{numbers[j][t]};
            bus_write_u16(bus, at + 2, track.program);
            bus_write_u8(bus, at + 4, track.volume);
            bus_write_u8(bus, at + 5, track.expression);
            bus_write_u8(bus, at + 6, static_cast<u8>(track.pitch_bend));
            bus_write_u8(bus, at + 7, track.bend_range);
            bus_write_u8(bus, at + 8, static_cast<u8>(track.pan));
            bus_write_u8(bus, at + 19, static_cast<u8>(track.transpose));
            // Links are built from driver_info_base, not from a, so they name channel records in
            // the sound processor's memory wherever the block was written.
            bus_write_u32(
                bus, at + 60,
                track.voices.empty() ? 0 : driver_info_base + 84 * u32{track.voices.front()});
            // Each voice of the track links the next.
            for (auto v = track.voices.begin();
                 v != track.voices.end() && v + 1 != track.voices.end(); ++v)
                bus_write_u32(bus, a + 84 * u32{*v} + 80, driver_info_base + 84 * u32{*(v + 1)});
        }
    }
    // Written after the records: the channel records' base at +4544 and the locked-channel mask at
    // +4548.
    bus_write_u32(bus, a + 4544, driver_info_base);
    bus_write_u32(bus, a + 4548, sequencer.locked_channels);
}

// a0 usually names a player slot or a 16-bit channel mask. Unknown ids do nothing.
void execute(GuestCore& core, Snd7State& state, const Record& r) {
    const auto [a0, a1, a2, a3] = r.args;
    switch (r.id) {
        case cmd::start_seq:
        case cmd::prepare_seq:
            start_seq_command(core, state, r);
            break;
        case cmd::stop_seq:
            stop_player(sequencer_of(state), a0, true);
            break;
        case cmd::start_prepared_seq:
            if (SeqPlayer* p = player_in_use(sequencer_of(state), a0)) p->prepared = false;
            break;
        case cmd::pause_seq:
            if (SeqPlayer* p = player_in_use(sequencer_of(state), a0)) p->paused = a1 != 0;
            break;
        case cmd::player_param:
            if (SeqPlayer* p = player_in_use(sequencer_of(state), a0))
                player_param_command(*p, a1, a2);
            break;
        case cmd::track_param:
            // Only the low 24 bits of a0 reach set_track_param, and a3 is narrowed to a signed
            // 16-bit value.
            set_track_param(sequencer_of(state), a0 & 0xFFFFFF, a1, a2, static_cast<i16>(a3));
            break;
        case cmd::mute_track:
            mute_tracks(sequencer_of(state), a0, a1, a2 != 0);
            break;
        case cmd::allocatable_channel:
            set_allocatable_channels(sequencer_of(state), a0, a1, static_cast<u16>(a2));
            break;
        case cmd::player_local_var: {
            SeqPlayer* p = player_in_use(sequencer_of(state), a0);
            if (p && a1 <= 15) p->local_vars[a1] = static_cast<i16>(a2);
            break;
        }
        case cmd::player_global_var: {
            Sequencer& sequencer = sequencer_of(state);
            if (a0 <= 15) sequencer.global_vars[a0] = static_cast<i16>(a1);
            break;
        }
        case cmd::start_timer:
            start_timer_command(core, state, r);
            break;
        case cmd::stop_timer:
            for_channels(state, a0, [](HwChannel& c) { c.active = false; });
            for (u32 a = 0; a < 8; ++a) {
                if ((a2 >> a & 1) != 0) state.alarms[a].enabled = false;
            }
            break;
        case cmd::setup_channel_pcm:
            // The low 16 bits of a0 give the channel, and a channel above 15 is ignored. The
            // set-up leaves the channel stopped until START_TIMER.
            if ((a0 & 0xFFFF) <= 15)
                set_up_channel(state.channels[a0 & 0xFFFF], channel_setup_of(r));
            break;
        case cmd::setup_alarm:
            // A slot above 7 is ignored. The slot is replaced whole, and only START_TIMER enables
            // it.
            if (a0 <= 7) state.alarms[a0] = {0, a1, a2, static_cast<u8>(a3), false};
            break;
        case cmd::channel_timer:
            for_channels(state, a0, [&](HwChannel& c) { c.timer = static_cast<u16>(a1); });
            break;
        case cmd::channel_volume:
            for_channels(state, a0, [&](HwChannel& c) {
                c.volume = static_cast<u8>(a1);
                c.shift = static_cast<u8>(a2);
            });
            break;
        case cmd::channel_pan:
            for_channels(state, a0, [&](HwChannel& c) { c.pan = static_cast<u8>(a1); });
            break;
        case cmd::master_volume:
            // Volume is clamped to 127 and scaled to [0, 1]. Example: 64 gives about 0.504.
            state.master_gain = static_cast<float>(std::min<u32>(a0, 127)) / 127.0f;
            break;
        case cmd::lock_channel:
            sequencer_of(state).locked_channels |= static_cast<u16>(a0);
            break;
        case cmd::unlock_channel:
            // Clears the bits of a0's low 16 in the sequencer's lock mask, the mask
            // READ_DRIVER_INFO reports.
            sequencer_of(state).locked_channels &= static_cast<u16>(~a0);
            break;
        case cmd::shared_work:
            // Address 0 turns the shared-work writes off.
            state.shared_work = a0;
            break;
        case cmd::invalidate_seq:
            invalidate_players(state, a0, a1, false);
            break;
        case cmd::invalidate_bank:
            invalidate_players(state, a0, a1, true);
            // Players are stopped before the cache is purged. Players keep whatever banks and
            // waves they already hold.
            purge_cache(*state.cache, a0, a1);
            break;
        case cmd::invalidate_wave:
            purge_cache(*state.cache, a0, a1);
            break;
        case cmd::read_driver_info:
            if (a0 != 0) read_driver_info(core, state, a0);
            break;
        default:
            break;
    }
}

// The environment is read for every command. Any value turns logging on, but READ_DRIVER_INFO is
// logged only with the value "all".
void log_command(const GuestCore& core, const Record& r) {
    const std::optional<std::string> log = env_text("KM_SND_LOG");
    if (!log || (r.id == cmd::read_driver_info && *log != "all")) return;
    fmt::print(stderr, "snd f{} t{} {} {}\n", core.passes, core.ticks, snd_command_name(r.id),
               hex_list(r.args));
}

}  // namespace

// Ids beyond the table give "?", the name command_count_summary shows for such a bucket.
std::string_view snd_command_name(u32 id) {
    return id < snd_command_count ? command_names[id] : "?";
}

void submit_command_list(GuestCore& core, Snd7State& state, u32 word) {
    // Sound is rendered up to now first, so frames before the list runs are mixed with the old
    // parameters. Word 0 queues nothing but still runs lists already pending.
    render_sound_until(core, state, core.ticks);
    if (word != 0) state.pending_lists.push_back(word);
    process_snd_commands(core, state);
}

void process_snd_commands(GuestCore& core, Snd7State& state) {
    // The pending queue is taken whole and left empty before any list runs.
    const std::vector<u32> lists = std::exchange(state.pending_lists, {});
    for (const u32 list : lists) {
        u32 address = list;
        // At most 4096 records per list, so a link that loops back still ends.
        for (u32 n = 0; n < 4096; ++n) {
            const Record r = read_record(core.bus, address);
            // Ids from other_commands_bucket up share one count. The table grows on demand to the
            // highest bucket seen.
            const u32 bucket = std::min(r.id, other_commands_bucket);
            if (state.command_counts.size() <= bucket) state.command_counts.resize(bucket + 1);
            ++state.command_counts[bucket];
            log_command(core, r);
            execute(core, state, r);
            // The command may have rewritten its record's link.
            address = bus_read_u32(core.bus, address);
            if (address == 0) break;
        }
        // After each list the status block is rewritten, and the word at its +0 counts the lists
        // processed.
        write_shared_work(core, state);
        if (state.shared_work != 0)
            bus_write_u32(core.bus, state.shared_work,
                          bus_read_u32(core.bus, state.shared_work) + 1);
    }
}

// Buckets with a zero count are skipped. Example: two START_SEQ and one STOP_SEQ give "START_SEQ
// 2, STOP_SEQ 1".
std::string command_count_summary(const Snd7State& state) {
    std::string text;
    for (u32 id = 0; id < state.command_counts.size(); ++id) {
        if (state.command_counts[id] == 0) continue;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}", snd_command_name(id), state.command_counts[id]);
    }
    return text;
}

// The list is built inside the cache's with call, and each entry carries the bank's key, bank, end
// and wave-archive keys.
std::vector<CachedBank> list_cached_banks(const SoundCache& cache) {
    return cache.banks.with([](const SoundCache::BankMap& banks) {
        std::vector<CachedBank> list;
        for (const auto& [key, entry] : banks)
            list.push_back({key, entry.bank, entry.end, entry.wave_archives});
        return list;
    });
}

}  // namespace km
