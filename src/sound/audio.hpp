#pragma once
// The stand-alone engine audio player: background music, ambient loops, sound effects and voice
// clips played straight from the content folder on a sequencer over the SDAT archive, without a
// guest machine. It plays live on the default output device or renders a timed list of sound
// events offline.
//
// Two fading slots, one for the music and one for the ambient loop, follow the engine's update
// rate of 59.8261 a second of output; sound effects take no slot and voice clips play as the
// sequencer's stream voices.

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "content/bytes.hpp"
#include "platform/audio_output.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "sound/sdat.hpp"
#include "sound/seq.hpp"
#include "sound/siren.hpp"

namespace km {

inline constexpr double engine_update_rate = 59.8261;  // updates a second

// The sound events of a scene, as the player takes them.
struct MusicEvent {
    u32 id = 0;
    bool fade = false;
    u32 fade_length = 0;  // updates, used when `fade` is set
};
struct SoundEffectEvent {
    u32 archive = 0;  // sequence archive
    u32 index = 0;
};
struct AmbientEvent {
    u32 archive = 0;
    u32 index = 0;
    u32 fade_length = 0;
};
struct StopSequenceEvent {
    u32 fade_length = 0;
};
struct StopAmbientEvent {
    u32 fade_length = 0;
};
struct VoiceClipEvent {
    u32 clip = 0;
};

using SoundEvent = std::variant<MusicEvent, SoundEffectEvent, AmbientEvent, StopSequenceEvent,
                                StopAmbientEvent, VoiceClipEvent>;

// An event that takes effect at an engine update.
struct TimedSoundEvent {
    u64 update = 0;
    SoundEvent event;
};

inline constexpr u8 slot_playing = 0;  // or fading in
inline constexpr u8 slot_fading_out = 1;
inline constexpr u8 slot_empty = 2;

// What plays in one fading slot. The fade runs in 0..127 over whole updates.
struct SoundSlot {
    u32 player = 0;
    u64 serial = 0;  // of the start this slot made
    double fade_start = 0;
    double fade_target = 0;
    u32 fade_length = 0;
    u32 elapsed = 0;
    i32 music_id = -1;  // -1 in the ambient slot
    u8 state = slot_empty;
};

struct EngineAudio {
    bool voice_active = false;  // a clip was started and not replaced
    u64 voice_id = 0;           // its stream voice
    Sequencer sequencer;
    std::shared_ptr<const TablePack> pack;
    Bytes clip_table;  // 8 bytes a clip: start and length in sixteenths of a byte
    Bytes clip_data;   // 40-byte frames at 16,000 bit/s
    std::vector<u8> by_slot, by_mode, stage;
    SoundSlot music;
    SoundSlot ambient;
    std::shared_ptr<const SdatArchive> archive;
    std::map<u32, std::shared_ptr<const SirenClip>> clips;  // decoded so far
    double countdown = 0;                                   // frames to the next update
    u32 output_rate = 0;
    u8 music_level = 15;
    u8 effect_level = 15;  // sound effects and the ambient slot
    u8 voice_level = 15;
};

// Reads the archive, the voice table pack, the music tables and the voice clips of the content
// folder. "{path}: {reason}" for a file that cannot be read; a reader's own message for one that
// is malformed.
Result<EngineAudio> load_engine_audio(const fs::path& content, u32 output_rate);

// Music id 1000 stands for by_slot[slot_number] and 1001 for by_mode[slot_number * 2 + mode]
// where that entry exists. The music already playing is left alone unless it is fading out.
void play_bgm(EngineAudio& audio, u32 music_id, bool fade, u32 fade_length, u32 slot_number,
              u32 mode);
// Stop at once (0) or fade out over the given number of updates.
void stop_bgm(EngineAudio& audio, u32 fade_length);
void stop_ambient(EngineAudio& audio, u32 fade_length);
void play_ambient(EngineAudio& audio, u32 archive, u32 index, u32 fade_length);
void play_se(EngineAudio& audio, u32 archive, u32 index);

// Replaces the playing clip with clip `index`; the clip, or nothing when it cannot be found.
std::shared_ptr<const SirenClip> play_voice(EngineAudio& audio, u32 index);
bool voice_playing(const EngineAudio& audio);

// Every event but a voice clip; those go to play_voice.
void apply_sound_effect(EngineAudio& audio, const SoundEvent& event, u32 slot_number);

// One engine update: the slots' fades move on and set their players' gains.
void update_engine_audio(EngineAudio& audio);

// Adds the next buffer.size() / 2 frames of output to the interleaved stereo buffer, running the
// engine updates as they fall due.
void render_engine_audio(EngineAudio& audio, std::span<float> buffer);

// Renders `count` updates from update `first`, applying each event when its update comes (the
// list in update order). Interleaved stereo, two silent frames after the rendered ones.
std::vector<float> render_event_list(EngineAudio& audio, std::span<const TimedSoundEvent> events,
                                     u64 first, u64 count, u32 slot_number);

// The player as the live stream shares it: the owner's commands and the stream's buffers take
// the lock in turn.
struct SharedEngineAudio {
    std::mutex lock;
    EngineAudio audio;
};

// One output buffer of `channels` channels from the shared player, through the stereo work
// buffer `work`: silence when the owner holds the lock; the left sample alone on one channel,
// silence beyond two.
void fill_engine_output(SharedEngineAudio& shared, std::vector<float>& work,
                        std::span<float> output, u32 channels);

struct EngineAudioStream {
    std::shared_ptr<SharedEngineAudio> shared;
    u32 rate = 0;
    AudioOutput output;  // last, so that the stream stops first
};

// Plays the content folder's player live on the default output device.
Result<EngineAudioStream> start_engine_audio(const fs::path& content);

}  // namespace km
