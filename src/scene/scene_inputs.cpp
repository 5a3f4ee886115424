/*
 * Runs the scene one game frame at a time. scene_inputs_step reads the phase source to find update
 * frames and counts runs of phase 0 for the player's presses. On an update frame it calls update,
 * which first steps the fade and collects the commands the scheduler ran. It then carries them out
 * in two passes, first_pass and second_pass, with the voice, mouth and eyes steps between them. It
 * finishes by advancing motion and building SceneInputs. A voice command does not start at once:
 * it goes into voice_schedule under a later update number, and start_voice plays it when that
 * update comes.
 */
#include "scene/scene_inputs.hpp"

#include <span>

namespace km::scene {
namespace {

// Sub-steps of the fade for each update; fade_ahead_substeps more are run on a copy to give the
// fade's level a little ahead.
constexpr u32 fade_substeps = 3;
constexpr u32 fade_ahead_substeps = 2;
constexpr i32 fade_in_delay = 6;
constexpr i32 default_fade_frames = 10;
// A voice command's clip starts this many updates after the update that ran it.
constexpr u64 voice_delay_updates = 4;
// Updates the mouth keeps its last shape once lip sync yields no shapes, before it returns to
// rest.
constexpr i32 mouth_hold_updates = 20;
constexpr u32 voice_bit_rate = 16'000;
constexpr u32 voice_bandwidth = 14'000;
// Eye value used when the motion has no visible eye node or the node lies beyond the eye map.
constexpr u32 unknown_eye = 9;

// Command ids the scene carries out itself.
enum : u32 {
    // Ids not listed here are ignored by both passes, but their sound effects are still queued.
    set_actor_id = 2,
    camera_preset_id = 6,
    fade_out_id = 13,
    fade_in_id = 14,
    motion_blend_id = 15,
    face_id = 52,
    voice_id = 92,
    motion_queue_id = 93,
    flow_dispatch_id = 302,
    face_after_transition_id = 310,
    lipsync_parameter_id = 435,
};

// Values of the flow-dispatch command's first argument.
constexpr u32 dispatch_outfit = 4;
constexpr u32 dispatch_prop = 10;

// A command the scheduler ran in this update.
struct RunCommand {
    std::vector<i32> args;
    u32 id = 0;
    std::vector<Effect> effects;

    // Example: with args {5}, arg(1, 15) gives 15, so a short argument list falls back per
    // position.
    i32 arg(std::size_t index, i32 fallback) const {
        return index < args.size() ? args[index] : fallback;
    }
};

// Frames wrap rather than overflow at the ends of the 64-bit range.
i64 frame_after(i64 t, i64 n) {
    // The sum is formed in u64, so it is modular: frame_after(INT64_MIN, -1) gives INT64_MAX.
    return static_cast<i64>(static_cast<u64>(t) + static_cast<u64>(n));
}

// Only these five effect kinds reach the event list from first_pass; other effects of a command
// are dropped here.
bool is_sound_effect(const Effect& effect) {
    return std::holds_alternative<Effect::Bgm>(effect.kind) ||
           std::holds_alternative<Effect::SePlayer>(effect.kind) ||
           std::holds_alternative<Effect::AmbientPlayer>(effect.kind) ||
           std::holds_alternative<Effect::StopSequence>(effect.kind) ||
           std::holds_alternative<Effect::StopAmbient>(effect.kind);
}

// An outfit change to label `label`: the outfit block of the label's bundle, and the label's
// second value for the motion's lookups. A label file that cannot be read (or is too short for
// the value) leaves the motion's label as it was.
void change_outfit(SceneState& s, u32 label) {
    const std::filesystem::path& arc = s.motion_tables.arc_folder;
    // The model prefix is chosen by the current heroine.
    const std::string& prefix = s.scheduler.host.config.model_prefixes[s.heroine];
    const auto block = base_block_number(arc, prefix, label, false);
    // A failed block lookup clears the block, while a failed label read below keeps the old label.
    s.block = block ? std::optional(*block) : std::nullopt;
    if (const auto second = model_label_second(arc, label)) s.motion.label = *second;
}

void set_lipsync_parameter(LipSyncState& lipsync, std::span<const i32> args) {
    // No arguments resets only the threshold; hold is left as it was.
    if (args.empty()) {
        lipsync.threshold = 0;
        return;
    }
    // With one argument it is the selector and the value is 0. With more, args[1] selects and
    // args[0] is the value: {30, 1} sets hold to 30, {1} sets hold to 0. Other selectors change
    // nothing.
    const bool single = args.size() == 1;
    const i32 selector = single ? args[0] : args[1];
    const i32 value = single ? 0 : args[0];
    if (selector == 0) lipsync.threshold = value;
    if (selector == 1) lipsync.hold = value;
}

// Fades, voices, outfit changes and lip-sync parameters, before the voice, lips and eyes step.
void first_pass(SceneState& s, const std::vector<RunCommand>& commands, u64 u) {
    for (const RunCommand& c : commands) {
        switch (c.id) {
            case fade_out_id:
                start_fade_out(s.fade, c.arg(0, default_fade_frames));
                break;
            case fade_in_id:
                start_fade_in(s.fade, c.arg(0, default_fade_frames), fade_in_delay);
                break;
            case voice_id:
                if (!c.args.empty() && c.args[0] >= 0)
                    s.voice_schedule[u + voice_delay_updates] = c.args[0];
                break;
            case flow_dispatch_id: {
                // A missing argument reads as 0, which matches neither dispatch kind.
                const u32 kind = static_cast<u32>(c.arg(0, 0));
                if (kind == dispatch_prop) s.dispatch = static_cast<u32>(c.arg(1, 0));
                if (kind == dispatch_outfit) change_outfit(s, static_cast<u32>(c.arg(1, 0)));
                break;
            }
            case lipsync_parameter_id:
                set_lipsync_parameter(s.lipsync, c.args);
                break;
            default:
                break;
        }
        // Sound effects are queued for every command, whatever its id, after the command itself is
        // handled.
        for (const Effect& effect : c.effects)
            if (is_sound_effect(effect)) s.events.push_back({effect});
    }
}

// The loudness peaks of clip `c`: one per 20 ms of the decoded clip, none when its entry or its
// bytes lie outside the voice files.
std::shared_ptr<const std::vector<u32>> clip_peaks(VoiceBank& bank, u32 clip) {
    // A cached result is returned as is, including an empty one, so a clip that failed to decode
    // is never retried.
    if (const auto cached = bank.peaks.find(clip); cached != bank.peaks.end())
        return cached->second;
    std::vector<u32> peaks;
    // Each clip has an 8-byte entry of two 32-bit words, offset then length, each shifted right by
    // 4; clip 3's entry starts at byte 24.
    const u64 entry = u64{8} * clip;
    if (fits(bank.table.size(), entry, 8)) {
        const u32 offset = load_u32(bank.table.data() + entry) >> 4;
        const u32 length = load_u32(bank.table.data() + entry + 4) >> 4;
        if (fits(bank.samples.size(), offset, length)) {
            const SirenClip decoded =
                decode_siren_clip(bank.pack, ByteSpan(bank.samples).subspan(offset, length),
                                  voice_bit_rate, voice_bandwidth);
            peaks = chunk_peaks(decoded.samples, voice_chunk_samples);
        }
    }
    auto shared = std::make_shared<const std::vector<u32>>(std::move(peaks));
    // The result is cached even when empty.
    bank.peaks.emplace(clip, shared);
    return shared;
}

void start_voice(SceneState& s, u64 u, i64 t) {
    // Only a clip due at exactly this update starts; it is erased so it plays once.
    const auto scheduled = s.voice_schedule.find(u);
    if (scheduled == s.voice_schedule.end()) return;
    const u32 clip = static_cast<u32>(scheduled->second);
    s.voice_schedule.erase(scheduled);
    const auto peaks = clip_peaks(s.voices, clip);
    // Lip sync restarts from the frame before this one, with the clip's mouth shapes and loudness
    // peaks.
    restart_lipsync(s.lipsync, lipsync_clip_shapes(s.lipsync_tables, clip), *peaks,
                    frame_after(t, -1));
    s.events.push_back({SceneEvent::VoiceStart{t, clip}});
}

void step_mouth(SceneState& s, i64 t) {
    // When several shapes come in one frame, the last one is shown.
    const std::vector<i32> shapes = lipsync_step(s.lipsync, t, s.lipsync_tables.shape_table);
    if (!shapes.empty()) {
        s.mouth = shapes.back();
        // The hold then counts down by one for each update without shapes. After it is set to 20,
        // twenty empty updates bring it to 0 and the twenty-first shows the resting mouth.
        s.mouth_hold = mouth_hold_updates;
    } else if (s.mouth_hold > 0) {
        --s.mouth_hold;
    } else {
        s.mouth = resting_mouth;
    }
}

void set_face(MotionState& motion, i32 mood, i32 delay) {
    // A face applies at once only with no delay and no motion transition pending. mood_changes
    // counts applied changes, and update uses it to reset the eyes. Otherwise the mood waits as
    // pending, replacing any mood already pending.
    if (delay < 1 && !motion.transition_pending) {
        motion.mood = mood;
        ++motion.mood_changes;
    } else {
        motion.pending_mood = mood;
        motion.pending_delay = delay;
    }
}

// Actors, camera presets, motions and faces, after the eyes step.
void second_pass(SceneState& s, const std::vector<RunCommand>& commands) {
    MotionState& motion = s.motion;
    const MotionTables& tables = s.motion_tables;
    for (const RunCommand& c : commands) {
        switch (c.id) {
            case set_actor_id:
                // set_actor reads the camera preset as it stands at this point in the list, so a
                // preset command earlier in the same update takes effect.
                set_actor(motion, tables, s.camera_preset);
                break;
            case camera_preset_id:
                if (!c.args.empty()) s.camera_preset = c.args[0];
                break;
            case motion_blend_id:
                // Arguments in order, with defaults 0, 15 and 0.
                motion_blend(motion, tables, c.arg(0, 0), c.arg(1, 15), c.arg(2, 0));
                break;
            case face_id:
                set_face(motion, c.arg(0, 0), c.arg(1, 0));
                break;
            case motion_queue_id:
                // Argument 0 is the motion, 1 the timeout (default 8) and 2 the blend (default
                // 15); the timeout count starts over.
                motion.queued_motion = c.arg(0, 0);
                motion.queued_blend = c.arg(2, 15);
                motion.timeout = c.arg(1, 8);
                motion.timeout_count = 0;
                motion.queued = true;
                break;
            case face_after_transition_id:
                motion.after_transition_mood = c.arg(0, 0);
                break;
            default:
                break;
        }
    }
}

// The eye and hands the motion shows at its current frame.
void read_motion_channels(SceneState& s) {
    const MotionTables& tables = s.motion_tables;
    // The eye node is mapped through eye_map; an index beyond the map gives unknown_eye.
    if (const auto node = visible_node(s.motion, tables, "eye00", 0, true)) {
        const u32 eye = *node < tables.eye_map.size() ? tables.eye_map[*node] : unknown_eye;
        set_eye_target(s.eyes, static_cast<i32>(eye));
    } else {
        set_eye_target(s.eyes, unknown_eye);
    }
    // A hand with no visible node keeps its previous value.
    if (const auto node = visible_node(s.motion, tables, "lhand", 3, false)) s.lhand = *node;
    if (const auto node = visible_node(s.motion, tables, "rhand", 3, false)) s.rhand = *node;
}

SceneInputs update(SceneState& s, i64 t) {
    // The count before the increment, so the scene's first update is 0.
    const u64 u = s.update++;
    // The fade moves before this update's commands, so a fade started now first moves on the next
    // update.
    step_fade(s.fade, fade_substeps);

    std::vector<RunCommand> commands;
    // Before the script's start update the scheduler is not run, and neither pass has commands.
    if (u >= s.script_start_update) {
        for (SchedulerItem& item : scheduler_update(s.scheduler, u, t, s.fade)) {
            // Every scheduler item goes to the event list; commands are also copied for the two
            // passes.
            if (const auto* command = std::get_if<SchedulerItem::Command>(&item.kind))
                commands.push_back({command->args, command->id, command->effects});
            s.events.push_back({std::move(item)});
        }
    }
    first_pass(s, commands, u);
    start_voice(s, u, t);
    add_speaking_time(s.lipsync, s.last_seen, t);
    step_mouth(s, t);
    // The eyes step sees the mood from before second_pass, so a face command in this update
    // reaches the eyes on a later update.
    eye_step(s.eyes, s.eye_tables, s.motion.mood);
    second_pass(s, commands);

    motion_update(s.motion, s.motion_tables);
    // Any mood applied this update, through set_face or motion_update, puts the eyes into mood
    // mode with their target at the current eye.
    if (s.motion.mood_changes != 0) {
        s.eyes.mode = eye_mode_mood;
        s.eyes.transition_step = 0;
        s.eyes.target_eye = s.eyes.eye;
        s.motion.mood_changes = 0;
    }
    // Eye and hand channels are read only while motion slot 0 is active.
    if (s.motion.slots[0].active) read_motion_channels(s);
    advance_layers(s.motion, s.motion_tables);

    // A copy is stepped so the fade in the state stays unchanged.
    FadeState ahead = s.fade;
    step_fade(ahead, fade_ahead_substeps);
    SceneInputs inputs{.channels = motion_channels(s.motion, s.motion_tables),
                       .block = s.block,
                       .lhand = s.lhand,
                       .rhand = s.rhand,
                       .dispatch = s.dispatch,
                       .update = u,
                       .frame = t,
                       .heroine = s.heroine,
                       .base_block = s.base_block,
                       .period = s.period,
                       .mood = s.motion.mood,
                       .eye_cell = s.eyes.cell,
                       .eye = s.eyes.eye,
                       .eye_mode = s.eyes.mode,
                       .mouth = s.mouth,
                       .fade = s.fade.level,
                       .fade_ahead = ahead.level,
                       .camera_preset = s.camera_preset};
    s.previous = inputs;
    return inputs;
}

}  // namespace

// Each sub-step moves the fade once. An ending sub-step returns early, skipping the rest, and an
// idle fade returns at once. Fading in, for example, from level -30 with step 10 past the delay:
// -20, -10, then 0 and idle.
void step_fade(FadeState& fade, u32 count) {
    for (u32 n = 0; n < count; ++n) {
        if (fade.mode == fade_mode_out) {
            const i64 level = i64{fade.level} + fade.step;
            if (level <= fade_black) {
                fade.level = fade_black;
                fade.mode = fade_mode_idle;
                return;
            }
            fade.level = static_cast<i32>(level);
        } else if (fade.mode == fade_mode_in) {
            // The counter goes up through u32, so it wraps instead of overflowing; sub-steps
            // before the delay limit only count.
            fade.counter = static_cast<i32>(static_cast<u32>(fade.counter) + 1);
            if (fade.counter < fade.delay_limit) continue;
            const i64 level = i64{fade.level} + fade.step;
            // A non-negative step ends once the level reaches 0 or more, and a negative step once
            // it reaches 0 or less.
            if ((level >= 0 && fade.step >= 0) || (fade.step < 0 && level <= 0)) {
                fade.level = 0;
                fade.mode = fade_mode_idle;
                return;
            }
            fade.level = static_cast<i32>(level);
        } else {
            return;
        }
    }
}

std::optional<SceneInputs> scene_inputs_step(SceneState& s, u64 presses) {
    const i64 t = s.frame;
    const u8 phase = s.phases.phase(t);
    // A run of phase 0 starts on the scene's first frame or after a frame of nonzero phase;
    // presses are handled with the count of runs so far.
    if (phase == 0 && (t == s.first_frame || s.phases.phase(frame_after(t, -1)) != 0))
        ++s.phase_runs;
    std::optional<SceneInputs> inputs;
    // The update frame is the last phase-0 frame of a run; with the default cycle 0, 1, 2, 2, that
    // is every fourth frame.
    if (phase == 0 && s.phases.phase(frame_after(t, 1)) != 0) inputs = update(s, t);
    // Text is revealed on every frame, after any update.
    scheduler_text_step(s.scheduler, t, s.phases);
    for (u64 n = 0; n < presses; ++n) scheduler_press(s.scheduler, t, s.phase_runs);
    s.frame = frame_after(t, 1);
    return inputs;
}

}  // namespace km::scene
