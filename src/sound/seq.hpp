#pragma once
// The sequencer: sixteen sequence players whose tracks interpret the game's sequence commands and
// drive sixteen voices (PCM waves, PSG square waves and noise) with envelopes, pitch sweeps and
// modulation, mixed to stereo with the sequencer's ticks falling due inside the mixer.
//
// Units: volumes in tenths of a decibel (0 = full level), pitches in 1/64 semitone, time in ticks
// of 64 * 2,728 bus cycles (about 192 a second).

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "content/bytes.hpp"
#include "sound/sdat.hpp"
#include "sound/snd.hpp"
#include "sound/source.hpp"

namespace km {

// Seconds between two ticks: 64 * 2,728 / 33,513,982.
inline constexpr double seq_tick_seconds = 0.005209527175851559;

inline constexpr u32 seq_player_count = 16;
inline constexpr u32 seq_track_count = 16;
inline constexpr u32 seq_voice_count = 16;

// What one track may do in one tick, whatever the tempo: far more than any music needs, and
// little enough that any sequence plays a hundred times faster than it sounds. A track that
// runs this many commands without waiting or starting a note loops without end and is
// stopped; one that reaches either bound otherwise goes on in the next tick.
inline constexpr u32 seq_commands_per_tick = 256;
inline constexpr u32 seq_notes_per_tick = 8;

// Sequence variables read -1 until they are written.
constexpr std::array<i16, 16> unset_seq_vars() {
    std::array<i16, 16> vars{};
    vars.fill(-1);
    return vars;
}

// The voices a track started, newest first. A voice is listed by at most one track (the one
// that owns it), so sixteen places always suffice.
class VoiceList {
  public:
    const u8* begin() const { return items_.data(); }
    const u8* end() const { return items_.data() + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    u8 front() const { return items_[0]; }
    void clear() { count_ = 0; }
    void push_front(u8 voice);
    void remove(u8 voice);

    friend bool operator==(const VoiceList& a, const VoiceList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    std::array<u8, seq_voice_count> items_{};
    u8 count_ = 0;
};

struct SeqTrack {
    bool running = false;  // allocated tracks wait for an open-track command
    u64 position = 0;      // while running: the next command byte in the player's sequence
    VoiceList voices;
    std::array<u64, 3> stack{};  // return positions for calls and loops
    u64 depth = 0;               // stack entries in use (0-3)
    // Envelope values that replace the instrument's; 255 = none.
    u8 attack_override = 255, decay_override = 255, sustain_override = 255, release_override = 255;
    i32 wait = 0;         // steps to wait before the next command
    u16 program = 0;      // instrument number in the bank
    i16 sweep_pitch = 0;  // pitch offset that sweeps back to 0 over a note
    u16 mod_delay = 0;    // modulation delay in ticks
    u8 mod_type = 0;      // 0 pitch, 1 volume, other pan
    u8 mod_speed = 16;
    u8 mod_depth = 0;  // 0 = no modulation
    u8 mod_range = 1;
    u16 channel_mask = 0xFFFF;  // voices this track's notes may take
    i16 extra_volume = 0;
    i16 extra_pitch = 0;
    bool note_wait = true;  // after a note, wait for its length
    bool tie = false;       // a new note re-keys the newest voice instead of starting one
    bool portamento = false;
    bool condition = true;  // result of the last comparison
    bool mute = false;
    bool wait_for_voices = false;  // wait until the voice list is empty
    u8 volume = 127;
    u8 expression = 127;
    i8 pitch_bend = 0;
    u8 bend_range = 2;  // semitones at full bend
    i8 pan = 0;         // -64 (left) to +63 (right)
    u8 pan_range = 127;
    i8 extra_pan = 0;
    u8 priority = 64;  // added to the player's priority for voice allocation
    i8 transpose = 0;
    u8 portamento_key = 60;
    u8 portamento_time = 0;           // 0 = the sweep lasts the whole note
    std::array<u8, 3> loop_counts{};  // remaining repetitions per loop level; 0 = endless
};

struct SeqPlayer {
    WaveArchiveKeys wave_archive_keys;
    std::array<std::optional<SeqTrack>, seq_track_count> tracks;
    std::shared_ptr<const Bytes> sequence;  // track positions index it
    std::shared_ptr<const Bank> bank;
    u64 tick_count = 0;  // sequence steps executed
    std::array<i16, 16> local_vars = unset_seq_vars();
    u64 player_number = 0;
    u64 start_serial = 0;  // identifies this start
    i32 fader = 0;         // extra attenuation, volume unit
    float fade_level = 1.0f;
    float fade_target = 1.0f;
    float fade_step = 0.0f;  // change of the fade level per tick
    u16 tempo = 120;
    u16 tempo_ratio = 256;  // in 1/256
    u16 tempo_counter = 240;
    u16 channel_mask = 0xFFFF;  // voices the player's notes may take
    bool paused = false;
    bool prepared = false;  // started, waiting to be let go
    bool stop_after_fade = false;
    u8 volume = 127;
    u8 priority = 64;
};

struct SeqOwner {
    u8 player = 0;
    u8 track = 0;

    friend bool operator==(const SeqOwner&, const SeqOwner&) = default;
};

// Envelope phases.
inline constexpr u8 seq_attack = 0, seq_decay = 1, seq_sustain = 2, seq_release = 3;
// Voice kinds.
inline constexpr u8 seq_pcm = 0, seq_psg = 1, seq_noise = 2;

// One voice; voice i stands for hardware channel i. The defaults are the idle state.
struct SeqVoice {
    std::optional<SeqOwner> owner;     // the track that started the note
    std::shared_ptr<const Wave> wave;  // PCM voices only
    double base_rate = 0;              // PSG and noise: 8006
    double step = 0;                   // samples (PCM) or waveform steps (PSG, noise) per second
    double position = 0;   // PCM: sample; PSG: place in the 8-step cycle; noise: part of a shift
    i32 region_pan = 0;    // the region's pan - 64
    i32 track_pan = 0;     // -128 to 127
    i32 track_pitch = 0;   // 1/64 semitone
    i32 track_volume = 0;  // volume unit
    i32 fader = 0;
    i32 envelope = -92544;  // 1/128 volume unit; -723 * 128 is silence
    i32 sweep_counter = 0;
    i32 sweep_length = 0;
    i32 sweep_pitch = 0;  // pitch offset at the start of the sweep
    i32 length = 0;       // remaining note length in steps; -1 = endless
    float level = 0;      // linear gain, computed each tick
    float fade_gain = 1.0f;
    u16 decay_rate = 0;
    u16 release_rate = 0;
    u16 mod_delay = 0;
    u16 mod_counter = 0;
    u16 mod_phase = 0;  // 15 bits
    u8 mod_type = 0, mod_speed = 16, mod_depth = 0, mod_range = 1;
    u16 noise_state = 0x7FFF;  // 15-bit shift register
    bool active = false;
    bool auto_sweep = true;  // the sweep advances every tick, else every step of the track
    u8 kind = seq_pcm;
    u8 phase = seq_attack;
    u8 priority = 0;
    u8 key = 60;
    u8 base_key = 60;
    u8 velocity = 127;
    u8 pan_range = 127;
    u8 attack_rate = 0;  // multiplier per tick, in 1/256
    u8 sustain = 127;
    u8 duty = 0;        // PSG, 0-7
    u8 final_pan = 64;  // 0-127
};

// A decoded clip played beside the sequences.
struct StreamVoice {
    std::shared_ptr<const std::vector<i16>> clip;
    double rate = 0;      // Hz
    double position = 0;  // samples
    u64 id = 0;
    float left_gain = 0;
    float right_gain = 0;
};

struct Sequencer {
    std::array<SeqVoice, seq_voice_count> voices;
    std::array<std::optional<SeqPlayer>, seq_player_count> players;
    std::vector<StreamVoice> stream_voices;
    std::shared_ptr<const SoundSource> source;  // banks and waves
    std::array<i16, 16> global_vars = unset_seq_vars();
    u64 start_serial = 0;       // counts sequence starts
    double tick_countdown = 0;  // seconds until the next tick
    double rate = 0;            // output frames per second
    u64 next_stream_id = 1;
    u32 random = 0x12345678;  // random generator state
    float gain = 1.0f;        // applied to the whole output
    u16 locked_channels = 0;  // voices new notes may not take
};

Sequencer new_sequencer(std::shared_ptr<const SoundSource> source, u32 rate);

// Starts `sequence` at `start` on player slot `player` with the bank `bank_key` of the source;
// whatever played there is stopped with release first. False (and an empty slot) when the player
// number is above 15 or the bank cannot be found.
bool start_sequence(Sequencer& sequencer, u32 player, std::shared_ptr<const Bytes> sequence,
                    u64 start, u32 bank_key, bool prepared);

// Reads one command argument of `kind` (0 byte, 1 u16, 2 variable length, 3 random between an
// i16 minimum and maximum, 4 variable) at the track's position and advances it. 0 for a player
// or track that does not exist.
i32 read_track_arg(Sequencer& sequencer, u32 player, u32 track, u8 kind);

// One tick: fades, sequence steps at the players' tempos, voice parameters, envelopes.
void sequencer_tick(Sequencer& sequencer);

// Advances the random generator; the result is its top 16 bits.
u32 draw_random(Sequencer& sequencer);

// Empties player slot `player`: its voices lose their owner and, with `release`, enter the
// release phase; without it they sound on as they are.
void stop_player(Sequencer& sequencer, u32 player, bool release);

// Adds buffer.size() / 2 stereo frames of output to the interleaved buffer, running ticks as they
// fall due.
void mix_sequencer(Sequencer& sequencer, std::span<float> buffer);

// The attenuation of a 7-bit volume (the low 7 bits of `volume`), in tenths of a decibel.
i32 decibel(u8 volume);

// Envelope rates of the instrument values: the attack's multiplier in 1/256, and the decay's or
// release's fall per tick.
u8 attack_rate_of(u8 value);
u16 fall_rate_of(u8 value);

// Starts a note on a free or stolen voice; the voice's index, or nothing when the note plays
// nothing (no region, no allowed voice, a lower priority than every candidate, a missing wave).
std::optional<u8> start_note(Sequencer& sequencer, u32 player, u32 track, u16 program, u8 key,
                             u8 velocity, i32 length);

// The track's envelope overrides and the pitch sweep of a note of `key` and `length`.
void apply_note_settings(SeqVoice& voice, const SeqTrack& track, u8 key, i32 length);

// Operations for a host that drives the sequencer directly. A start is named by its player slot
// and serial; an operation given a serial acts only while the slot still holds that start. Slots
// and tracks that do not exist make the setters do nothing and the queries answer false, 0 or
// nothing.

struct SeqStart {
    u32 slot = 0;
    u64 serial = 0;

    friend bool operator==(const SeqStart&, const SeqStart&) = default;
};

// Starts an archive's sequence under the archive's player number `player_number`: while as many
// starts as the number's limit play under it, the oldest of them is stopped with release; the
// sequence then takes the lowest empty slot. Its volume sets the player's fader. With a fade-in
// of `fade_in_ticks` the player rises from silence by 1 / ticks a tick. Nothing when the bank is
// missing or every slot is taken.
std::optional<SeqStart> start_sequence_from_sdat(Sequencer& sequencer, const SdatSequence& sequence,
                                                 u32 player_number, u32 fade_in_ticks);

// Stops the slot's player with release.
void stop_sequence(Sequencer& sequencer, u32 slot);

// Fades the start out over `frames` sixtieths of a second (at least one tick), then stops it with
// release; 0 frames stops it at once.
void fade_out_player(Sequencer& sequencer, u32 slot, u64 serial, u32 frames);
void fade_out_all(Sequencer& sequencer, u32 frames);

bool is_playing(const Sequencer& sequencer, u32 slot, u64 serial);
bool player_in_use(const Sequencer& sequencer, u32 slot);
u64 tick_count_of(const Sequencer& sequencer, u32 slot);
std::optional<u64> tick_count_if(const Sequencer& sequencer, u32 slot, u64 serial);
u32 players_in_use(const Sequencer& sequencer);

struct TrackSnapshot {
    u16 program = 0;
    u8 volume = 0;
    u8 expression = 0;
    i8 pitch_bend = 0;
    u8 bend_range = 0;
    i8 pan = 0;
    i8 transpose = 0;
    VoiceList voices;

    friend bool operator==(const TrackSnapshot&, const TrackSnapshot&) = default;
};

std::optional<TrackSnapshot> track_snapshot(const Sequencer& sequencer, u32 slot, u32 track);

// The setters act on the slot's tracks whose bit is set in `track_mask`.
void mute_tracks(Sequencer& sequencer, u32 slot, u32 track_mask, bool mute);
void set_allocatable_channels(Sequencer& sequencer, u32 slot, u32 track_mask, u16 channel_mask);
// Offsets: 4 volume, 5 expression, 6 pitch bend, 7 bend range, 8 pan, 9 extra pan (the low 8
// bits of the value each), 10 extra volume, 12 extra pitch; any other offset does nothing.
void set_track_param(Sequencer& sequencer, u32 slot, u32 track_mask, u32 offset, i16 value);

u16 active_voice_mask(const Sequencer& sequencer);
u32 active_voice_count(const Sequencer& sequencer);

// Plays a clip from its first sample beside the sequences; it is removed once it has played to
// its end. The result names it for the two operations after.
u64 add_stream_voice(Sequencer& sequencer, std::shared_ptr<const std::vector<i16>> clip, u32 rate,
                     float left_gain, float right_gain);
bool has_stream_voice(const Sequencer& sequencer, u64 id);
void remove_stream_voice(Sequencer& sequencer, u64 id);

}  // namespace km
