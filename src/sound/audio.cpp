// The stand-alone engine audio player.

#include "sound/audio.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace km {
namespace {

// A loudness setting as the level the game's mixer gives it, 0-127.
double level_scale(u8 level) {
    // Levels 0 to 18 map to 7 * level, so 0 to 126, and 19 and up map to 127. Example: the default
    // level 15 gives 105.
    return level < 19 ? 7.0 * level : 127.0;
}

// The serial check keeps a slot from stopping or re-gaining a player that another sequence has
// taken over since this slot started it.
bool owns_player(const EngineAudio& audio, const SoundSlot& slot) {
    return slot.state != slot_empty && is_playing(audio.sequencer, slot.player, slot.serial);
}

// The fade's value now: between start and target while it runs, else the target.
double fade_value(const SoundSlot& slot) {
    // This test also returns the target for a fade length of 0, before the division can be
    // reached. Example: start 127, target 0, length 10, elapsed 4 gives 127 - 4 * 127 / 10 = 76.2.
    if (slot.elapsed >= slot.fade_length) return slot.fade_target;
    return slot.fade_start + slot.elapsed * (slot.fade_target - slot.fade_start) / slot.fade_length;
}

// The player's fade moves to `gain` by its next tick.
void set_gain(SeqPlayer& player, double gain) {
    // The step is the whole distance, so the player reaches the target within one of its ticks.
    player.fade_target = static_cast<float>(gain);
    player.fade_step = std::fabs(player.fade_target - player.fade_level);
}

void start_in_slot(EngineAudio& audio, SoundSlot& slot, const std::optional<SdatSequence>& sequence,
                   u32 fade_length, i32 music_id) {
    // Ownership is checked before the slot is marked empty. Any player the slot owned is stopped
    // at once, so if no sequence starts, the slot ends up empty and silent.
    const bool owned = owns_player(audio, slot);
    slot.state = slot_empty;
    if (owned) stop_player(audio.sequencer, slot.player, true);
    if (!sequence) return;
    const auto started = start_sequence_from_sdat(audio.sequencer, *sequence, sequence->player, 0);
    if (!started) return;
    // Silent until the next update gives the slot its gain.
    SeqPlayer& player = *audio.sequencer.players[started->slot];
    player.fade_target = 0;
    player.fade_step = std::fabs(player.fade_level);
    // The slot fades from 0 to 127 over at least one update. With a fade length of 0, the first
    // update moves elapsed to 1 and sets full volume.
    slot = SoundSlot{started->slot, started->serial, 0, 127, std::max<u32>(fade_length, 1), 0,
                     music_id,      slot_playing};
}

void stop_slot(EngineAudio& audio, SoundSlot& slot, u32 fade_length) {
    if (slot.state == slot_empty) return;
    const bool owned = owns_player(audio, slot);
    // Fading out starts from the current fade value, so a stop during a fade-in does not jump to
    // full volume first.
    const double from = fade_value(slot);
    slot.state = slot_empty;
    if (fade_length == 0) {
        if (owned) stop_player(audio.sequencer, slot.player, true);
        return;
    }
    slot.fade_start = from;
    slot.fade_target = 0;
    slot.fade_length = fade_length;
    slot.elapsed = 0;
    slot.state = slot_fading_out;
}

void update_slot(EngineAudio& audio, SoundSlot& slot, u8 level) {
    if (slot.state == slot_empty) return;
    // elapsed moves before the value is read, so the first update after a start already applies
    // one step of the fade.
    if (slot.elapsed < slot.fade_length) ++slot.elapsed;
    const double value = fade_value(slot);
    const bool owned = owns_player(audio, slot);
    if (owned) {
        // Both factors are squared. Example: value 127 at the default level 15 gives (105 /
        // 127)^2, about 0.684.
        const double v = value / 127.0;
        const double l = level_scale(level) / 127.0;
        set_gain(*audio.sequencer.players[slot.player], v * v * l * l);
    }
    // A fading-out slot keeps its player until the fade reaches its last update, and only then
    // stops it and empties.
    if (slot.elapsed >= slot.fade_length && slot.state == slot_fading_out) {
        if (owned) stop_player(audio.sequencer, slot.player, true);
        slot.state = slot_empty;
    }
}

// The voice level's gain: 0 for level 0, 1 from level 15 up.
double voice_gain(u8 level) {
    if (level == 0) return 0;
    // Example: level 1 gives d = 500 - 8000 / 30 = 234, q = 234 * 640 / 500 = 299, gain 10^-1.495,
    // about 0.032. Level 15 makes d 0 and the gain 1.
    const i64 d = std::max<i64>(500 - (500 * i64{level} + 7500) / 30, 0);
    const i64 q = d * 640 / 500;
    return std::pow(10.0, static_cast<double>(-q) / 200.0);
}

std::shared_ptr<const SirenClip> find_clip(EngineAudio& audio, u32 index) {
    if (const auto cached = audio.clips.find(index); cached != audio.clips.end())
        return cached->second;
    // Eight bytes a clip; an index past the table gives null. Failures are not cached, so a
    // missing clip is looked up again on each request.
    const u64 entry = 8 * u64{index};
    if (audio.clip_table.size() < entry + 8) return nullptr;
    // The shift by 4 turns the stored sixteenths into bytes. Each value is then below 2^28, so
    // start + length cannot overflow.
    const u64 start = load_u32(audio.clip_table.data() + entry) >> 4;
    const u64 length = load_u32(audio.clip_table.data() + entry + 4) >> 4;
    if (start + length > audio.clip_data.size()) return nullptr;
    auto clip = std::make_shared<const SirenClip>(decode_siren_clip(
        audio.pack, ByteSpan(audio.clip_data).subspan(start, length), 16000, 14000));
    // Decoded clips stay in the cache for the life of the player.
    audio.clips.emplace(index, clip);
    return clip;
}

// The list of one key of the music tables: an entry that is a non-negative integer gives its
// low 8 bits, anything else 0; no list without an array.
std::vector<u8> table_list(const Json& tables, std::string_view key) {
    // Example: [3, -1, "x", 300] gives [3, 0, 0, 44], because 300 keeps only its low byte.
    std::vector<u8> list;
    if (!tables.is_object()) return list;
    const auto found = tables.find(key);
    if (found == tables.end() || !found->is_array()) return list;
    list.reserve(found->size());
    for (const Json& entry : *found) {
        u8 value = 0;
        if (entry.is_number_unsigned()) {
            value = static_cast<u8>(entry.get<u64>());
        } else if (entry.is_number_integer() && entry.get<i64>() >= 0) {
            value = static_cast<u8>(entry.get<i64>());
        }
        list.push_back(value);
    }
    return list;
}

}  // namespace

Result<EngineAudio> load_engine_audio(const fs::path& content, u32 output_rate) {
    const auto read = [&](std::string_view relative) -> Result<Bytes> {
        auto bytes = read_file_or_reason(content / relative);
        if (!bytes) return fail("{}: {}", relative, error_text(bytes.error()));
        return std::move(*bytes);
    };
    // A file that does not read as its format is named with the reason.
    const auto named = [](std::string_view relative, auto parsed) -> decltype(parsed) {
        if (!parsed) return fail("{}: {}", relative, parsed.error().text);
        return parsed;
    };
    // Files are read and parsed in this order, and the first failure is returned.
    Bytes sdat = KM_TRY(read("assets/sys/sound_data.sdat"));
    auto archive = std::make_shared<const SdatArchive>(
        KM_TRY(named("assets/sys/sound_data.sdat", parse_sdat(std::move(sdat)))));
    const Bytes pack = KM_TRY(read("engine/g7221.pack"));
    auto tables = std::make_shared<const TablePack>(
        KM_TRY(named("engine/g7221.pack", parse_table_pack(pack))));
    const Bytes music_tables = KM_TRY(read("engine/bgm_tables.json"));
    const Json music =
        KM_TRY(named("engine/bgm_tables.json",
                     parse_json(std::string_view(reinterpret_cast<const char*>(music_tables.data()),
                                                 music_tables.size()))));

    // The archive pointer is moved into audio only after the sequencer has been built from it.
    EngineAudio audio{.sequencer = new_sequencer(archive, output_rate)};
    audio.pack = std::move(tables);
    audio.clip_table = KM_TRY(read("assets/sys/Siren14Voice.vtb"));
    audio.clip_data = KM_TRY(read("assets/sys/Siren14Voice.spp"));
    audio.by_slot = table_list(music, "by_slot");
    audio.by_mode = table_list(music, "by_mode");
    audio.stage = table_list(music, "stage");
    audio.archive = std::move(archive);
    audio.output_rate = output_rate;
    return audio;
}

void play_bgm(EngineAudio& audio, u32 music_id, bool fade, u32 fade_length, u32 slot_number,
              u32 mode) {
    u32 id = music_id;
    // An id of 1000 or 1001 whose table entry does not exist is played as that literal sequence
    // number. Example: slot 2 with mode 1 reads by_mode[5].
    if (id == 1000 && slot_number < audio.by_slot.size()) {
        id = audio.by_slot[slot_number];
    } else if (id == 1001) {
        const u64 entry = u64{slot_number} * 2 + mode;
        if (entry < audio.by_mode.size()) id = audio.by_mode[entry];
    }
    const auto music = static_cast<i32>(id);
    // The same id still playing is not restarted; a different id, or the same one while fading
    // out, starts again from silence.
    if (audio.music.state == slot_playing && audio.music.music_id == music &&
        owns_player(audio, audio.music))
        return;
    // Without fade, the length passed is 0, which start_in_slot turns into a one-update fade-in.
    start_in_slot(audio, audio.music, sdat_sequence(*audio.archive, id), fade ? fade_length : 0,
                  music);
}

void stop_bgm(EngineAudio& audio, u32 fade_length) {
    stop_slot(audio, audio.music, fade_length);
}

void stop_ambient(EngineAudio& audio, u32 fade_length) {
    stop_slot(audio, audio.ambient, fade_length);
}

void play_ambient(EngineAudio& audio, u32 archive, u32 index, u32 fade_length) {
    start_in_slot(audio, audio.ambient, sdat_archive_sequence(*audio.archive, archive, index),
                  fade_length, -1);
}

// Effects take no slot. Their gain comes from effect_level once at the start, and later level
// changes do not reach them.
void play_se(EngineAudio& audio, u32 archive, u32 index) {
    const auto sequence = sdat_archive_sequence(*audio.archive, archive, index);
    if (!sequence) return;
    const auto started = start_sequence_from_sdat(audio.sequencer, *sequence, sequence->player, 0);
    if (!started) return;
    const double l = level_scale(audio.effect_level) / 127.0;
    set_gain(*audio.sequencer.players[started->slot], l * l);
}

std::shared_ptr<const SirenClip> play_voice(EngineAudio& audio, u32 index) {
    // The previous clip stops even when the new index cannot be found.
    if (audio.voice_active) {
        remove_stream_voice(audio.sequencer, audio.voice_id);
        audio.voice_active = false;
    }
    auto clip = find_clip(audio, index);
    if (!clip) return nullptr;
    const double gain = voice_gain(audio.voice_level);
    // The aliasing pointer shares ownership with the clip, so the samples stay alive while the
    // sequencer streams them.
    audio.voice_id = add_stream_voice(
        audio.sequencer, std::shared_ptr<const std::vector<i16>>(clip, &clip->samples), 32000,
        static_cast<float>(gain * 0.984375), static_cast<float>(gain));
    audio.voice_active = true;
    return clip;
}

bool voice_playing(const EngineAudio& audio) {
    // This turns false once the sequencer no longer has the stream voice, not only when a clip is
    // replaced.
    return audio.voice_active && has_stream_voice(audio.sequencer, audio.voice_id);
}

void apply_sound_effect(EngineAudio& audio, const SoundEvent& event, u32 slot_number) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, MusicEvent>) {
                // Music from the event list always uses mode 0 for id 1001.
                play_bgm(audio, e.id, e.fade, e.fade_length, slot_number, 0);
            } else if constexpr (std::is_same_v<E, SoundEffectEvent>) {
                play_se(audio, e.archive, e.index);
            } else if constexpr (std::is_same_v<E, AmbientEvent>) {
                play_ambient(audio, e.archive, e.index, e.fade_length);
            } else if constexpr (std::is_same_v<E, StopSequenceEvent>) {
                stop_bgm(audio, e.fade_length);
            } else if constexpr (std::is_same_v<E, StopAmbientEvent>) {
                stop_ambient(audio, e.fade_length);
            }
        },
        event);
}

void update_engine_audio(EngineAudio& audio) {
    update_slot(audio, audio.music, audio.music_level);
    update_slot(audio, audio.ambient, audio.effect_level);
}

void render_engine_audio(EngineAudio& audio, std::span<float> buffer) {
    const std::size_t frames = buffer.size() / 2;
    // Example: at 48000 Hz an update falls every 48000 / 59.8261, about 802.33 frames; the
    // fraction carries over in countdown.
    const double frames_per_update = audio.output_rate / engine_update_rate;
    std::size_t done = 0;
    while (done < frames) {
        if (audio.countdown <= 0) {
            update_engine_audio(audio);
            audio.countdown += frames_per_update;
        }
        // The chunk is rounded up and is at least 1 frame, so the loop always advances. Example:
        // countdown 802.33 mixes 803 frames and leaves -0.67, and the next update adds 802.33
        // back.
        const auto due = static_cast<std::size_t>(std::max(std::ceil(audio.countdown), 1.0));
        const std::size_t n = std::min(frames - done, due);
        mix_sequencer(audio.sequencer, buffer.subspan(2 * done, 2 * n));
        audio.countdown -= static_cast<double>(n);
        done += n;
    }
}

std::vector<float> render_event_list(EngineAudio& audio, std::span<const TimedSoundEvent> events,
                                     u64 first, u64 count, u32 slot_number) {
    const double frames_per_update = audio.output_rate / engine_update_rate;
    const auto end_of = [&](u64 updates) {
        return static_cast<std::size_t>(
            std::floor(static_cast<double>(updates) * frames_per_update));
    };
    // Frame ends come from the floor of the running update count times the rate, so rounding never
    // builds up over many updates. The 4 extra floats are the two silent frames.
    const std::size_t total = end_of(count);
    std::vector<float> out(2 * total + 4, 0.0f);
    std::size_t next = 0;
    std::size_t rendered = 0;
    for (u64 i = 0; i < count; ++i) {
        // Events due at or before this update are applied, including any dated before `first`,
        // which all fall on the first update.
        for (; next < events.size() && events[next].update <= first + i; ++next) {
            if (const auto* voice = std::get_if<VoiceClipEvent>(&events[next].event)) {
                play_voice(audio, voice->clip);
            } else {
                apply_sound_effect(audio, events[next].event, slot_number);
            }
        }
        const std::size_t target = std::min(end_of(i + 1), total);
        // An update shorter than one frame renders nothing and leaves its frames to the next one.
        if (target <= rendered) continue;
        render_engine_audio(audio, std::span(out).subspan(2 * rendered, 2 * (target - rendered)));
        rendered = target;
    }
    return out;
}

void fill_engine_output(SharedEngineAudio& shared, std::vector<float>& work,
                        std::span<float> output, u32 channels) {
    if (channels == 0) return;
    const std::size_t frames = output.size() / channels;
    // Zero-filled each call, so a skipped render leaves silence.
    work.assign(2 * frames, 0.0f);
    {
        // try_to_lock keeps the output callback from waiting on the owner; while the owner holds
        // the lock, this buffer plays silence.
        const std::unique_lock lock(shared.lock, std::try_to_lock);
        if (lock.owns_lock()) render_engine_audio(shared.audio, work);
    }
    for (std::size_t f = 0; f < frames; ++f) {
        float* frame = output.data() + f * channels;
        // Samples are clamped to [-1, 1] only here; the mix itself can go past that range.
        frame[0] = std::clamp(work[2 * f], -1.0f, 1.0f);
        if (channels < 2) continue;
        frame[1] = std::clamp(work[2 * f + 1], -1.0f, 1.0f);
        std::fill(frame + 2, frame + channels, 0.0f);
    }
}

Result<EngineAudioStream> start_engine_audio(const fs::path& content) {
    // The device is opened first so the player is loaded at its actual rate.
    AudioOutput output = KM_TRY(AudioOutput::open_default());
    const u32 rate = output.config().rate;
    auto shared = std::make_shared<SharedEngineAudio>();
    shared->audio = KM_TRY(load_engine_audio(content, rate));
    output.start(
        [shared, work = std::vector<float>()](std::span<float> samples, u32 channels) mutable {
            fill_engine_output(*shared, work, samples, channels);
        },
        [](std::string_view text) { fmt::print(stderr, "audio stream error: {}\n", text); });
    return EngineAudioStream{std::move(shared), rate, std::move(output)};
}

}  // namespace km
