// Sequencer voices: allocation, envelopes, sweeps, modulation, and the mixer that runs the ticks.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "sound/seq.hpp"
#include "sound/seq_internal.hpp"

namespace km {
namespace {

// At their base key PSG and noise voices take 16,756,991 / 8,006 steps a second.
constexpr double psg_clock = 16756991.0;
constexpr double psg_base_rate = 8006.0;

// Walk of the voices when a note looks for one.
constexpr std::array<u8, seq_voice_count> allocation_order = {4, 5, 6,  7,  2,  0,  3,  1,
                                                              8, 9, 10, 11, 14, 12, 15, 13};

// Built once, on the first call. Entry i is 400·log10(i/127), rounded and floored at -722.
// update_voices turns a sum of these into a level by 10^(sum/200), so each entry is the square of
// i/127 as a gain: i = 64 gives -119, a gain near 0.254. Entry 0 is -32768 so that volume 0 is
// silent in any sum.
const std::array<i32, 128>& decibel_table() {
    static const std::array<i32, 128> table = [] {
        std::array<i32, 128> t{};
        t[0] = -32768;
        for (u32 i = 1; i < 128; ++i) {
            const double db = 400.0 * std::log10(i / 127.0);
            t[i] = std::max(-722, static_cast<i32>(std::lround(db)));
        }
        return t;
    }();
    return table;
}

// The modulation's sine over 128 phase steps, scaled to 127.
const std::array<i32, 128>& modulation_sine() {
    static const std::array<i32, 128> table = [] {
        std::array<i32, 128> t{};
        for (i32 i = 0; i < 128; ++i) {
            // x rises from 0 to 32 and falls back within each half cycle, so sin(x·π/64) peaks at
            // 127 when i is 32. The second half (i ≥ 64) is negated, so entry 96 is -127.
            const i32 x = i < 32 ? i : i < 64 ? 64 - i : i < 96 ? i - 64 : 128 - i;
            const i32 w = static_cast<i32>(std::lround(std::sin(x * std::numbers::pi / 64) * 127));
            t[static_cast<std::size_t>(i)] = i < 64 ? w : -w;
        }
        return t;
    }();
    return table;
}

// trunc(level * 4096), saturating to 32 bits, NaN as 0.
i64 loudness(float level) {
    // start_note compares levels as these integers, so differences below 1/4096 count as equal.
    // For example, 0.5 gives 2048.
    const double scaled = std::trunc(static_cast<double>(level) * 4096.0);
    if (std::isnan(scaled)) return 0;
    return static_cast<i64>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}

i32 saturate_i32(i64 value) {
    return static_cast<i32>(
        std::clamp<i64>(value, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
}

// Null once the owning slot or track has been reset, for example by stop_player, so callers skip
// the list removal.
SeqTrack* owner_track(Sequencer& sequencer, const SeqOwner& owner) {
    auto& player = sequencer.players[owner.player];
    if (!player) return nullptr;
    auto& track = player->tracks[owner.track];
    return track ? &*track : nullptr;
}

// A voice that has run out ends: it leaves its track's list, so a track waiting for its voices
// goes on.
void end_voice(Sequencer& sequencer, u8 index) {
    SeqVoice& voice = sequencer.voices[index];
    voice.active = false;
    // Priority 0 makes an ended voice the first pick in start_note.
    voice.priority = 0;
    if (voice.owner) {
        if (SeqTrack* track = owner_track(sequencer, *voice.owner)) track->voices.remove(index);
        voice.owner.reset();
    }
}

}  // namespace

i32 decibel(u8 volume) {
    // The mask keeps the index in 0..127, so 128 wraps to silence.
    return decibel_table()[volume & 0x7F];
}

// update_voices keeps rate/256 of the envelope's distance below 0 each update. A value below 109
// gives 255-a, a slow climb. Values 109 to 127 read the table backwards, down to 0 at 127, which
// ends the attack in one update.
u8 attack_rate_of(u8 value) {
    static constexpr std::array<u8, 19> fast = {0,  1,   5,   14,  26,  38,  51,  63,  73, 84,
                                                92, 100, 109, 116, 123, 127, 132, 137, 143};
    const u8 a = std::min<u8>(value, 127);
    return a < 109 ? static_cast<u8>(255 - a) : fast[127 - a];
}

// The result is subtracted from the envelope each update in decay or release. Worked values: 49
// gives 99, 50 gives 7680/76 = 101, 100 gives 7680/26 = 295, 126 gives 15360 and 127 gives 65535.
u16 fall_rate_of(u8 value) {
    const u32 a = std::min<u8>(value, 127);
    if (a == 127) return 65535;
    if (a == 126) return 15360;
    if (a >= 50) return static_cast<u16>(7680 / (126 - a));
    return static_cast<u16>(2 * a + 1);
}

void apply_note_settings(SeqVoice& voice, const SeqTrack& track, u8 key, i32 length) {
    // An override of 255 keeps the region's own envelope value.
    if (track.attack_override != 255) voice.attack_rate = attack_rate_of(track.attack_override);
    if (track.decay_override != 255) voice.decay_rate = fall_rate_of(track.decay_override);
    if (track.sustain_override != 255) voice.sustain = track.sustain_override;
    if (track.release_override != 255) voice.release_rate = fall_rate_of(track.release_override);

    // 64 pitch units make one key (768 per octave in update_voices). A portamento starts the voice
    // at portamento_key, and the sweep fades this offset to zero; from key 60 to 62 the offset is
    // -128.
    const i32 glide = track.portamento ? (track.portamento_key - key) * 64 : 0;
    voice.sweep_pitch = glide + track.sweep_pitch;
    if (track.portamento_time != 0) {
        const i64 time = track.portamento_time;
        // The glide length grows with the square of portamento_time and with the distance; time 10
        // over 128 units gives 100·128 >> 11 = 6 updates. A result of 0 causes no division,
        // because update_voices sweeps only while the counter is below the length.
        voice.sweep_length =
            static_cast<i32>((time * time * std::abs(i64{voice.sweep_pitch})) >> 11);
        voice.auto_sweep = true;
    } else {
        // Without a portamento time the sweep spans the note's length, or the largest i32 for a
        // note with no length. With auto_sweep off, update_voices does not advance the counter.
        voice.sweep_length = length < 1 ? 2147483647 : length;
        voice.auto_sweep = false;
    }
    voice.sweep_counter = 0;
}

// Returns the voice index, or nothing when the slot, track, region or wave is missing, or when
// every allowed voice outranks the note.
std::optional<u8> start_note(Sequencer& sequencer, u32 player_index, u32 track_index, u16 program,
                             u8 key, u8 velocity, i32 length) {
    if (player_index >= seq_player_count || track_index >= seq_track_count) return std::nullopt;
    auto& player_slot = sequencer.players[player_index];
    if (!player_slot || !player_slot->tracks[track_index]) return std::nullopt;
    SeqPlayer& player = *player_slot;
    SeqTrack& track = *player.tracks[track_index];

    const auto region = find_region(*player.bank, program, key);
    // Only kinds 1 to 4 play: 2 is PSG, 3 is noise, and 1 and 4 take the PCM branch below.
    if (!region || region->kind < 1 || region->kind > 4) return std::nullopt;
    const u8 priority = static_cast<u8>(std::min(track.priority + player.priority, 255));

    // A usable voice must be allowed by the player and the track and not locked by the sequencer.
    u16 allowed = player.channel_mask & track.channel_mask & ~sequencer.locked_channels;
    if (region->kind == 2) allowed &= 0x3F00;  // PSG: voices 8-13
    if (region->kind == 3) allowed &= 0xC000;  // noise: voices 14 and 15

    std::optional<u8> chosen;
    // Picks the lowest-priority allowed voice, with the quieter one winning a tie. On a full tie,
    // the voice earlier in allocation_order stays chosen.
    for (const u8 v : allocation_order) {
        if (!(allowed >> v & 1)) continue;
        if (!chosen) {
            chosen = v;
            continue;
        }
        const SeqVoice& candidate = sequencer.voices[*chosen];
        const SeqVoice& other = sequencer.voices[v];
        if (other.priority < candidate.priority ||
            (other.priority == candidate.priority &&
             loudness(other.level) < loudness(candidate.level)))
            chosen = v;
    }
    // A note of equal priority may take the voice; a lower one may not.
    if (!chosen || priority < sequencer.voices[*chosen].priority) return std::nullopt;

    SeqVoice& voice = sequencer.voices[*chosen];
    // The taken voice leaves its old track's list before it is overwritten, so no track keeps a
    // voice it no longer drives.
    if (voice.owner) {
        if (SeqTrack* previous = owner_track(sequencer, *voice.owner))
            previous->voices.remove(*chosen);
    }
    voice = SeqVoice{};
    voice.owner = SeqOwner{static_cast<u8>(player_index), static_cast<u8>(track_index)};
    voice.active = true;
    voice.priority = priority;
    voice.key = key;
    voice.base_key = region->base_key;
    voice.velocity = velocity;
    // Region pan is stored centred on 64: 64 becomes 0 and 0 becomes -64.
    voice.region_pan = region->pan - 64;
    voice.phase = seq_attack;
    voice.fade_gain = player.fade_level;
    voice.sustain = region->sustain;
    voice.attack_rate = attack_rate_of(region->attack);
    voice.decay_rate = fall_rate_of(region->decay);
    // A release of 255 gives a release rate of 0, so the envelope does not fall in release. Such a
    // note also gets a length of -1, so its length never forces a release.
    voice.release_rate = region->release == 255 ? 0 : fall_rate_of(region->release);
    voice.length = length < 1 || region->release == 255 ? -1 : length;

    switch (region->kind) {
        case 2:
            voice.kind = seq_psg;
            voice.duty = region->wave_index & 7;
            voice.base_rate = psg_base_rate;
            break;
        case 3:
            voice.kind = seq_noise;
            voice.base_rate = psg_base_rate;
            break;
        default: {
            voice.kind = seq_pcm;
            // Only archive slots 0 to 3 are looked up; a higher index or an empty key gives no
            // wave.
            const auto& key_slot = region->wave_archive < 4
                                       ? player.wave_archive_keys[region->wave_archive]
                                       : std::nullopt;
            if (key_slot) voice.wave = sequencer.source->wave(*key_slot, region->wave_index);
            if (!voice.wave) {
                // The voice is left reset, inactive and ownerless, so a note with no wave still
                // frees the voice it took.
                voice = SeqVoice{};
                return std::nullopt;
            }
            break;
        }
    }
    // The newest voice goes to the front of the track's list.
    track.voices.push_front(*chosen);
    apply_note_settings(voice, track, key, length);
    return chosen;
}

void release_track_voices(Sequencer& sequencer, SeqTrack& track) {
    for (const u8 v : track.voices) {
        SeqVoice& voice = sequencer.voices[v];
        // Without an owner, the voice no longer follows track updates and end_voice has no list to
        // touch. Priority 1 ranks releasing voices just after ended ones in start_note's pick.
        voice.owner.reset();
        voice.phase = seq_release;
        voice.priority = 1;
    }
    track.voices.clear();
}

void stop_player(Sequencer& sequencer, u32 player, bool release) {
    if (player >= seq_player_count) return;
    auto& slot = sequencer.players[player];
    if (!slot) return;
    for (auto& track : slot->tracks) {
        if (!track) continue;
        // Released voices fade out. Otherwise the voices only lose their owner and keep their
        // phase, so they play on under no track.
        if (release) {
            release_track_voices(sequencer, *track);
        } else {
            for (const u8 v : track->voices) sequencer.voices[v].owner.reset();
        }
    }
    // Owners are cleared before the slot is reset. When a later start reuses this slot, ending or
    // taking these voices then cannot remove them from the new player's track lists.
    slot.reset();
}

void update_track_voices(Sequencer& sequencer, const SeqPlayer& player, const SeqTrack& track) {
    // A pan_range of 127 passes pan through unchanged; otherwise pan is scaled by pan_range/128
    // and rounded. Pan 64 at range 64 gives (4096+64)>>7 = 32.
    const i32 pan_base =
        track.pan_range == 127 ? track.pan : (track.pan * track.pan_range + 64) >> 7;
    const i32 pan = std::clamp(pan_base + track.extra_pan, -128, 127);
    i32 volume = decibel(player.volume) + decibel(track.volume) + decibel(track.expression) +
                 track.extra_volume;
    // Sums below -32767 pin to -32768, which update_voices treats as silent when it adds volume
    // modulation.
    if (volume < -32767) volume = -32768;
    // Half of bend times range, in 64ths of a key: bend 64 at range 2 gives 64, one key.
    const i32 pitch = track.extra_pitch + ((track.pitch_bend * track.bend_range) >> 1);

    for (const u8 v : track.voices) {
        SeqVoice& voice = sequencer.voices[v];
        voice.fader = player.fader;
        // Voices in release keep the settings they had when released and only follow the fader and
        // fade.
        if (voice.phase != seq_release) {
            voice.track_volume = volume;
            voice.track_pitch = pitch;
            voice.track_pan = pan;
            voice.pan_range = track.pan_range;
            voice.mod_type = track.mod_type;
            voice.mod_speed = track.mod_speed;
            voice.mod_depth = track.mod_depth;
            voice.mod_range = track.mod_range;
            voice.mod_delay = track.mod_delay;
            // A length that has counted down to zero moves the voice into release.
            if (voice.length == 0) {
                voice.phase = seq_release;
                voice.priority = 1;
            }
        }
        voice.fade_gain = player.fade_level;
    }
}

void update_voices(Sequencer& sequencer) {
    for (u8 index = 0; index < seq_voice_count; ++index) {
        SeqVoice& voice = sequencer.voices[index];
        if (!voice.active) continue;

        switch (voice.phase) {
            case seq_attack:
                // Each update keeps attack_rate/256 of the envelope's distance below 0, so -1000
                // at rate 200 becomes -781. Decay begins when it reaches 0.
                voice.envelope =
                    static_cast<i32>(-((-i64{voice.envelope} * voice.attack_rate) >> 8));
                if (voice.envelope == 0) voice.phase = seq_decay;
                break;
            case seq_decay: {
                // The envelope is in 128ths of decibel units, so the floor is the sustain level's
                // decibel value times 128. Sustain 127 gives a floor of 0, so decay ends at once.
                const i32 floor = decibel(voice.sustain) * 128;
                voice.envelope = saturate_i32(i64{voice.envelope} - voice.decay_rate);
                if (voice.envelope <= floor) {
                    voice.envelope = floor;
                    voice.phase = seq_sustain;
                }
                break;
            }
            case seq_release:
                // Release has no floor; the voice ends below once its total volume passes -722.
                voice.envelope = saturate_i32(i64{voice.envelope} - voice.release_rate);
                break;
            default:
                break;
        }

        i64 sweep = 0;
        if (voice.sweep_pitch != 0 && voice.sweep_counter < voice.sweep_length) {
            // The sweep falls linearly from sweep_pitch to 0 across sweep_length; 128 over 4
            // updates gives 128, 96, 64 and 32. The counter test also keeps the divisor non-zero.
            sweep = i64{voice.sweep_pitch} * (voice.sweep_length - voice.sweep_counter) /
                    voice.sweep_length;
            if (voice.auto_sweep) ++voice.sweep_counter;
        }

        // Envelope, velocity, track volume and fader are summed in the same decibel units.
        i64 volume =
            (voice.envelope >> 7) + i64{decibel(voice.velocity)} + voice.track_volume + voice.fader;
        i64 pitch = sweep + voice.track_pitch + (voice.key - voice.base_key) * 64;

        i32 pan_offset = 0;
        if (voice.mod_depth != 0 && voice.mod_counter >= voice.mod_delay) {
            // The phase has 15 bits, and its top 7 pick one of the 128 sine steps.
            const i32 w = modulation_sine()[(voice.mod_phase >> 8) & 0x7F];
            const i32 m = w * voice.mod_depth * voice.mod_range;
            if (m != 0) {
                // d is m·64/16384 (m·60/16384 for volume); w 127, depth 10 and range 1 give
                // 1270·64 >> 14 = 4. Type 0 bends pitch, type 1 changes volume unless it is
                // already silent, and any other type moves pan.
                const i32 d = voice.mod_type == 1 ? (m * 60) >> 14 : (m * 64) >> 14;
                if (voice.mod_type == 0) {
                    pitch += d;
                } else if (voice.mod_type == 1) {
                    if (volume >= -32767) volume += d;
                } else {
                    pan_offset = d;
                }
            }
        }
        if (voice.mod_counter < voice.mod_delay) {
            ++voice.mod_counter;
        } else {
            // Each update advances the phase by speed·64 over a 0x8000 cycle, so speed 1 takes 512
            // updates per wave.
            voice.mod_phase = static_cast<u16>((voice.mod_phase + voice.mod_speed * 64) & 0x7FFF);
        }

        // A releasing voice ends once its volume falls below the decibel table's -722 floor.
        if (voice.phase == seq_release && volume < -722) {
            end_voice(sequencer, index);
            continue;
        }

        // Region pan plus pan modulation is scaled by pan_range like the track pan. The track pan
        // is then added, and the result is centred on 64 and clamped to 0..127.
        const i32 r = pan_offset + voice.region_pan;
        const i32 scaled = voice.pan_range == 127 ? r : (r * voice.pan_range + 64) >> 7;
        voice.final_pan = static_cast<u8>(std::clamp(scaled + voice.track_pan + 64, 0, 127));

        // Volume is clamped to -723 and capped at 0, then level = 10^(volume/200)·127/128. Volume
        // 0 gives 0.992 and -200 gives 0.0992.
        if (volume < -722) volume = -723;
        const double level =
            std::min(std::pow(10.0, static_cast<double>(std::min<i64>(volume, 0)) / 200.0), 1.0);
        voice.level = static_cast<float>(level * 127.0 / 128.0);

        // Pitch is in 768ths of an octave: 768 doubles the step and -768 halves it. A PCM step is
        // in samples per second at the wave's rate, and the mixer multiplies it by 1/rate.
        const double ratio = std::exp2(static_cast<double>(pitch) / 768.0);
        if (voice.kind == seq_pcm) {
            voice.step = voice.wave ? ratio * voice.wave->rate : 0.0;
        } else {
            voice.step = ratio * psg_clock / voice.base_rate;
        }
    }
}

namespace {

// Longest run of frames the mixer renders between two looks at the tick countdown.
constexpr std::size_t mix_run = 256;

// The voice's frames of one run are added to `out` (interleaved stereo, `frames` frames).
void mix_psg(SeqVoice& voice, float* out, std::size_t frames, double c, float left, float right) {
    const double increment = voice.step * c;
    double position = voice.position;
    // Steps 0 to `duty` of the eight are high.
    const double high = voice.duty + 1.0;
    // Duty 7 would make all eight steps high, a constant output, so it adds nothing while its
    // position still advances.
    const bool silent = voice.duty > 6;
    for (std::size_t k = 0; k < frames; ++k) {
        // position mod 8: after the first frame a position is rarely past 16.
        const double g = position < 8.0    ? position
                         : position < 16.0 ? position - 8.0
                                           : std::fmod(position, 8.0);
        position = g + increment;
        if (silent) continue;
        const float e = g < high ? 0.5f : -0.5f;
        out[2 * k] += e * left;
        out[2 * k + 1] += e * right;
    }
    voice.position = position;
}

u16 noise_shift(u16 state) {
    // A 15-bit shift register: bit 0 xor bit 1 feeds bit 14 as the rest shifts right. The mixer
    // outputs bit 0.
    return static_cast<u16>((((state >> 1) ^ state) & 1) << 14 | state >> 1);
}

void mix_noise(SeqVoice& voice, float* out, std::size_t frames, double c, float left, float right) {
    const double increment = voice.step * c;
    double position = voice.position;
    u16 state = voice.noise_state;
    for (std::size_t k = 0; k < frames; ++k) {
        position += increment;
        if (position >= 1.0) {
            // Whole shifts at once; the register repeats itself every 32,767 shifts.
            const double whole = std::floor(position);
            position -= whole;
            const double shifts = whole < 32767.0 ? whole : std::fmod(whole, 32767.0);
            for (u32 n = static_cast<u32>(shifts); n > 0; --n) state = noise_shift(state);
        }
        const float e = state & 1 ? -0.5f : 0.5f;
        out[2 * k] += e * left;
        out[2 * k + 1] += e * right;
    }
    voice.position = position;
    voice.noise_state = state;
}

// The sample at `position`, between sample `i` (a) and its partner b, as a float of full scale 1.
float interpolate(i32 a, i32 b, double position, u64 i) {
    const auto fraction = static_cast<float>(position - static_cast<double>(i));
    return (static_cast<float>(a) + static_cast<float>(b - a) * fraction) * (1.0f / 32768.0f);
}

// False when the voice ran past its wave.
bool mix_pcm(SeqVoice& voice, float* out, std::size_t frames, double c, float left, float right) {
    const Wave* wave = voice.wave.get();
    if (!wave) return false;
    const i16* samples = wave->samples.data();
    const u64 n = wave->samples.size();
    // loop_end is clamped to the sample count, and the loop wraps only when it is non-empty. A
    // wrap subtracts the loop's length and keeps the fraction; with start 100 and end 400,
    // position 400.3 becomes 100.3.
    const u64 loop_end = std::min<u64>(n, wave->loop_end);
    const bool wraps = wave->looped && wave->loop_start < loop_end;
    const double wrap_at = static_cast<double>(loop_end);
    const double wrap_by = static_cast<double>(loop_end - std::min(wave->loop_start, loop_end));
    // The sample after the last one: the loop's start for a looped wave.
    const i32 after_last = n == 0         ? 0
                           : wave->looped ? samples[std::min<u64>(n - 1, wave->loop_start)]
                                          : samples[n - 1];
    const double end = static_cast<double>(n);
    const double increment = voice.step * c;
    double position = voice.position;
    for (std::size_t k = 0; k < frames; ++k) {
        // Past the end, or on an empty wave where 0 is not below 0, the run stops and the caller
        // ends the voice. Frames already added stay in the mix.
        if (!(position < end)) {
            voice.position = position;
            return false;
        }
        const u64 i = static_cast<u64>(position);
        const float e =
            interpolate(samples[i], i + 1 < n ? samples[i + 1] : after_last, position, i);
        out[2 * k] += e * left;
        out[2 * k + 1] += e * right;
        position += increment;
        if (wraps && position >= wrap_at) position -= wrap_by;
    }
    voice.position = position;
    return true;
}

u64 clip_length(const StreamVoice& stream) {
    return stream.clip ? stream.clip->size() : 0;
}

void mix_stream(StreamVoice& stream, float* out, std::size_t frames, double c) {
    const u64 n = clip_length(stream);
    if (n == 0) return;
    const i16* samples = stream.clip->data();
    const double end = static_cast<double>(n);
    const double increment = stream.rate * c;
    double position = stream.position;
    // Streams do not loop: rendering stops at the clip's end, and mix_sequencer erases the stream
    // after the buffer.
    for (std::size_t k = 0; k < frames && position < end; ++k) {
        const u64 i = static_cast<u64>(position);
        // The last sample pairs with itself, so it holds flat.
        const float e =
            interpolate(samples[i], i + 1 < n ? samples[i + 1] : samples[i], position, i);
        out[2 * k] += e * stream.left_gain;
        out[2 * k + 1] += e * stream.right_gain;
        position += increment;
    }
    stream.position = position;
}

// Adds one run of frames, during which no tick falls due, to `out`.
void mix_run_of(Sequencer& sequencer, float* out, std::size_t frames, double c) {
    // Voices and streams are summed here before sequencer.gain scales them. frames must not exceed
    // mix_run, which mix_sequencer ensures.
    std::array<float, 2 * mix_run> sum{};
    for (u8 index = 0; index < seq_voice_count; ++index) {
        SeqVoice& voice = sequencer.voices[index];
        // Voices of zero or NaN level are skipped, and their positions do not advance during the
        // run.
        if (!voice.active || !(voice.level > 0)) continue;
        const float gain = voice.level * voice.fade_gain;
        // Linear pan: final_pan 0 is all left, 127 all right, and 64 nearly even.
        const float left = gain * static_cast<float>(127 - voice.final_pan) / 127.0f;
        const float right = gain * static_cast<float>(voice.final_pan) / 127.0f;
        switch (voice.kind) {
            case seq_psg:
                mix_psg(voice, sum.data(), frames, c, left, right);
                break;
            case seq_noise:
                mix_noise(voice, sum.data(), frames, c, left, right);
                break;
            default:
                if (!mix_pcm(voice, sum.data(), frames, c, left, right))
                    end_voice(sequencer, index);
                break;
        }
    }
    for (StreamVoice& stream : sequencer.stream_voices) mix_stream(stream, sum.data(), frames, c);
    const float gain = sequencer.gain;
    for (std::size_t k = 0; k < 2 * frames; ++k) out[k] += sum[k] * gain;
}

}  // namespace

void mix_sequencer(Sequencer& sequencer, std::span<float> buffer) {
    // A trailing odd float is left untouched.
    const std::size_t frames = buffer.size() / 2;
    const double c = 1.0 / sequencer.rate;
    std::size_t done = 0;
    while (done < frames) {
        // A tick runs before the first frame that finds the countdown at or below zero. Adding the
        // tick length, rather than setting it, carries the overshoot, so ticks do not drift.
        if (sequencer.tick_countdown <= 0) {
            sequencer_tick(sequencer);
            sequencer.tick_countdown += seq_tick_seconds;
        }
        sequencer.tick_countdown -= c;
        // The frames that follow before the next tick falls due.
        std::size_t run = 1;
        const std::size_t limit = std::min(frames - done, mix_run);
        // Each extra frame takes 1/rate off the countdown until it runs out, or the run reaches
        // mix_run or the buffer's end. A countdown worth 240 frames gives a run of 240, with the
        // tick before frame 241.
        while (run < limit && sequencer.tick_countdown > 0) {
            sequencer.tick_countdown -= c;
            ++run;
        }
        mix_run_of(sequencer, buffer.data() + 2 * done, run, c);
        done += run;
    }
    // Finished streams are removed only after the whole buffer, so has_stream_voice stays true
    // until then.
    std::erase_if(sequencer.stream_voices, [](const StreamVoice& stream) {
        return stream.position >= static_cast<double>(clip_length(stream));
    });
}

}  // namespace km
