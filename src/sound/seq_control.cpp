// Operations for a host that drives the sequencer directly: starts of an archive's sequences
// under its player limits, fades, track settings, queries, and the stream voices.

#include <algorithm>
#include <bit>

#include "sound/seq.hpp"
#include "sound/seq_internal.hpp"

namespace km {
namespace {

// Null for an out-of-range slot as well as an empty one, so callers can pass any index the host
// supplies.
SeqPlayer* player_at(Sequencer& sequencer, u32 slot) {
    if (slot >= seq_player_count || !sequencer.players[slot]) return nullptr;
    return &*sequencer.players[slot];
}

const SeqPlayer* player_at(const Sequencer& sequencer, u32 slot) {
    if (slot >= seq_player_count || !sequencer.players[slot]) return nullptr;
    return &*sequencer.players[slot];
}

// The serial guards a host's handle. Once a slot is stopped and reused by a later start, the old
// handle's serial no longer matches and the player counts as gone.
const SeqPlayer* start_at(const Sequencer& sequencer, u32 slot, u64 serial) {
    const SeqPlayer* player = player_at(sequencer, slot);
    return player && player->start_serial == serial ? player : nullptr;
}

// The fade reaches silence after `frames` sixtieths of a second of ticks, at least one tick.
void begin_fade_out(SeqPlayer& player, u32 frames) {
    // The fade runs over this many ticks, and the step is the current level divided by them. For
    // example, level 0.5 over 30 ticks falls by about 0.0167 a tick.
    const double ticks = std::max(frames / 60.0 / seq_tick_seconds, 1.0);
    player.fade_target = 0;
    // The 0.001 floor keeps the step above zero when the level is already silent.
    player.fade_step = static_cast<float>(std::max(player.fade_level, 0.001f) / ticks);
    player.stop_after_fade = true;
}

template <class Change>
void for_tracks(Sequencer& sequencer, u32 slot, u32 track_mask, Change change) {
    SeqPlayer* player = player_at(sequencer, slot);
    if (!player) return;
    // Bit t of the mask picks track t. Bits at or past seq_track_count are ignored, and an absent
    // player or an empty track is skipped without error.
    for (u32 t = 0; t < seq_track_count; ++t) {
        if (track_mask >> t & 1 && player->tracks[t]) change(*player->tracks[t]);
    }
}

}  // namespace

// Returns the slot and start serial that later fades and queries need. Nothing starts when the
// bank or the sequence bytes are missing.
std::optional<SeqStart> start_sequence_from_sdat(Sequencer& sequencer, const SdatSequence& sequence,
                                                 u32 player_number, u32 fade_in_ticks) {
    auto bank = sequencer.source->bank(sequence.bank);
    if (!bank || !sequence.bytes) return std::nullopt;
    const WaveArchiveKeys keys = sequencer.source->bank_wave_archives(sequence.bank);
    const auto limits = sequencer.source->player_info(player_number);
    // A missing or zero limit still allows one sequence per player number.
    const u32 maximum = limits ? std::max<u32>(limits->max_sequences, 1) : 1;

    // Make room under the player number, oldest start first.
    for (;;) {
        // Each pass counts the players under this player number and stops the one with the
        // smallest start serial. A stop frees a slot, so the loop ends and the empty-slot search
        // below then succeeds.
        u32 count = 0;
        std::optional<u32> oldest;
        for (u32 p = 0; p < seq_player_count; ++p) {
            const auto& player = sequencer.players[p];
            if (!player || player->player_number != player_number) continue;
            ++count;
            if (!oldest || player->start_serial < sequencer.players[*oldest]->start_serial)
                oldest = p;
        }
        if (count < maximum) break;
        stop_player(sequencer, *oldest, true);
    }
    const auto empty = std::find_if(sequencer.players.begin(), sequencer.players.end(),
                                    [](const auto& player) { return !player; });
    // Reached only when nothing was stopped above and every slot holds a player of another number.
    if (empty == sequencer.players.end()) return std::nullopt;

    SeqPlayer started;
    started.wave_archive_keys = keys;
    started.sequence = sequence.bytes;
    started.bank = std::move(bank);
    open_first_tracks(started, sequence.start);
    started.player_number = player_number;
    // The counter is bumped first, so the serial stored here equals the one returned below.
    started.start_serial = ++sequencer.start_serial;
    // Volumes of 154 and up would give 127 or more after *53>>6 (154*53 = 8162, >>6 = 127), so
    // they take decibel(127). Below that, 127*53 = 6731 >> 6 = 105, for example.
    started.fader = sequence.volume < 154 ? decibel(static_cast<u8>((sequence.volume * 53) >> 6))
                                          : decibel(127);
    // A fade-in starts silent and rises by 1/fade_in_ticks, for example 0.05 a tick over 20 ticks.
    // Without one the player starts at full level.
    started.fade_level = fade_in_ticks != 0 ? 0.0f : 1.0f;
    started.fade_step = fade_in_ticks != 0 ? 1.0f / static_cast<float>(fade_in_ticks) : 0.0f;
    // Without player info, all sixteen channel bits are allowed.
    started.channel_mask = limits ? limits->channel_mask : 0xFFFF;
    started.priority = sequence.player_priority;
    *empty = std::move(started);
    return SeqStart{static_cast<u32>(empty - sequencer.players.begin()), sequencer.start_serial};
}

void stop_sequence(Sequencer& sequencer, u32 slot) {
    stop_player(sequencer, slot, true);
}

void fade_out_player(Sequencer& sequencer, u32 slot, u64 serial, u32 frames) {
    // Does nothing for a stale handle. Zero frames stops at once with the voices released rather
    // than faded.
    if (!start_at(sequencer, slot, serial)) return;
    if (frames == 0) {
        stop_player(sequencer, slot, true);
    } else {
        begin_fade_out(*sequencer.players[slot], frames);
    }
}

// Unlike fade_out_player, no serial is checked: every occupied slot fades or stops.
void fade_out_all(Sequencer& sequencer, u32 frames) {
    for (u32 p = 0; p < seq_player_count; ++p) {
        if (!sequencer.players[p]) continue;
        if (frames == 0) {
            stop_player(sequencer, p, true);
        } else {
            begin_fade_out(*sequencer.players[p], frames);
        }
    }
}

bool is_playing(const Sequencer& sequencer, u32 slot, u64 serial) {
    return start_at(sequencer, slot, serial) != nullptr;
}

bool player_in_use(const Sequencer& sequencer, u32 slot) {
    return player_at(sequencer, slot) != nullptr;
}

// Returns zero for an empty slot, the same as a player that has not ticked yet; tick_count_if
// tells these apart.
u64 tick_count_of(const Sequencer& sequencer, u32 slot) {
    const SeqPlayer* player = player_at(sequencer, slot);
    return player ? player->tick_count : 0;
}

std::optional<u64> tick_count_if(const Sequencer& sequencer, u32 slot, u64 serial) {
    const SeqPlayer* player = start_at(sequencer, slot, serial);
    if (!player) return std::nullopt;
    return player->tick_count;
}

u32 players_in_use(const Sequencer& sequencer) {
    return static_cast<u32>(std::count_if(sequencer.players.begin(), sequencer.players.end(),
                                          [](const auto& player) { return player.has_value(); }));
}

std::optional<TrackSnapshot> track_snapshot(const Sequencer& sequencer, u32 slot, u32 track) {
    const SeqPlayer* player = player_at(sequencer, slot);
    // The track index is range-checked here because it indexes the array directly.
    if (!player || track >= seq_track_count || !player->tracks[track]) return std::nullopt;
    const SeqTrack& t = *player->tracks[track];
    return TrackSnapshot{t.program,    t.volume, t.expression, t.pitch_bend,
                         t.bend_range, t.pan,    t.transpose,  t.voices};
}

void mute_tracks(Sequencer& sequencer, u32 slot, u32 track_mask, bool mute) {
    for_tracks(sequencer, slot, track_mask, [&](SeqTrack& track) { track.mute = mute; });
}

void set_allocatable_channels(Sequencer& sequencer, u32 slot, u32 track_mask, u16 channel_mask) {
    for_tracks(sequencer, slot, track_mask,
               [&](SeqTrack& track) { track.channel_mask = channel_mask; });
}

// Offsets 4 to 9 take only the low byte of value. For example, -1 becomes 0xFF, which reads back
// as -1 for the signed pitch_bend, pan and extra_pan but as 255 for volume; 300 becomes 44.
// Offsets 10 and 12 take the whole 16-bit value, and 11 or any other offset changes nothing.
void set_track_param(Sequencer& sequencer, u32 slot, u32 track_mask, u32 offset, i16 value) {
    const auto low = static_cast<u8>(value);
    for_tracks(sequencer, slot, track_mask, [&](SeqTrack& track) {
        switch (offset) {
            case 4:
                track.volume = low;
                break;
            case 5:
                track.expression = low;
                break;
            case 6:
                track.pitch_bend = static_cast<i8>(low);
                break;
            case 7:
                track.bend_range = low;
                break;
            case 8:
                track.pan = static_cast<i8>(low);
                break;
            case 9:
                track.extra_pan = static_cast<i8>(low);
                break;
            case 10:
                track.extra_volume = value;
                break;
            case 12:
                track.extra_pitch = value;
                break;
            default:
                break;
        }
    });
}

// Bit v is set for each active voice v. The mask is 16 bits wide, like the voice masks that
// start_note uses.
u16 active_voice_mask(const Sequencer& sequencer) {
    u16 mask = 0;
    for (u32 v = 0; v < seq_voice_count; ++v) {
        if (sequencer.voices[v].active) mask = static_cast<u16>(mask | 1u << v);
    }
    return mask;
}

u32 active_voice_count(const Sequencer& sequencer) {
    return static_cast<u32>(std::popcount(active_voice_mask(sequencer)));
}

// Ids come from a counter bumped after each use, so each call returns a new id. The id is read
// back from the vector because voice has been moved into it.
u64 add_stream_voice(Sequencer& sequencer, std::shared_ptr<const std::vector<i16>> clip, u32 rate,
                     float left_gain, float right_gain) {
    StreamVoice voice;
    voice.clip = std::move(clip);
    voice.rate = rate;
    voice.id = sequencer.next_stream_id++;
    voice.left_gain = left_gain;
    voice.right_gain = right_gain;
    sequencer.stream_voices.push_back(std::move(voice));
    return sequencer.stream_voices.back().id;
}

// Turns false once the clip has played out, because mix_sequencer erases finished stream voices
// after each buffer.
bool has_stream_voice(const Sequencer& sequencer, u64 id) {
    return std::any_of(sequencer.stream_voices.begin(), sequencer.stream_voices.end(),
                       [&](const StreamVoice& voice) { return voice.id == id; });
}

// An unknown or already removed id leaves the list unchanged.
void remove_stream_voice(Sequencer& sequencer, u64 id) {
    std::erase_if(sequencer.stream_voices,
                  [&](const StreamVoice& voice) { return voice.id == id; });
}

}  // namespace km
