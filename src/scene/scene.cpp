/*
 * Builds the running state of one heroine scene from its setup. load_scene_state checks that the
 * code image holds the fixed tables, then works out the heroine, the save state and the camera
 * preset the previous event left, which find_previous_preset finds by running that event's script
 * with default answers. It then starts the event under a script host, loads the voice, eye, motion
 * and lip-sync data and gathers everything into one SceneState with fresh counters.
 */
#include "scene/scene.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "scene/event_runner.hpp"
#include "scene/scene_image.hpp"

namespace km::scene {
namespace {

constexpr u32 command_thresholds_address = 0x2101E63;
constexpr u32 command_rows_address = 0x2101E62;
constexpr u32 previous_preset_steps = 20'000;
constexpr u32 camera_preset_command = 6;

// Reads N bytes and converts each to T, so for i8 a byte above 127 becomes negative (0xFE gives
// -2). The image must hold the range, which check_scene_tables ensures before a scene reads it.
template <std::size_t N, class T>
std::array<T, N> read_table(const StaticImage& image, u32 address) {
    const Bytes bytes = static_read_bytes(image, address, N);
    std::array<T, N> table{};
    std::ranges::transform(bytes, table.begin(), [](u8 b) { return static_cast<T>(b); });
    return table;
}

// A missing pack file fails with its relative name and the system's reason, while parse and voice
// file errors pass through unchanged. Peaks start empty, and the codec tables sit behind a shared
// pointer so copies of the bank share them.
Result<VoiceBank> load_voice_bank(const std::filesystem::path& content) {
    auto pack_file = read_file_or_reason(content / voice_pack_path);
    if (!pack_file) return fail("{}: {}", voice_pack_path, error_text(pack_file.error()));
    VoiceBank bank;
    bank.pack = std::make_shared<const TablePack>(KM_TRY(parse_table_pack(*pack_file)));
    bank.table = KM_TRY(read_voice_file(content, voice_table_path));
    bank.samples = KM_TRY(read_voice_file(content, voice_data_path));
    return bank;
}

}  // namespace

u32 SceneEvent::number() const {
    if (const auto* effect = std::get_if<Effect>(&kind))
        return static_cast<u32>(effect->kind.index());
    return std::holds_alternative<SchedulerItem>(kind) ? scheduler_item_event : voice_start_event;
}

// The rows start one byte before the thresholds, so threshold k is row byte k + 1 read unsigned.
CommandTables read_command_tables(const StaticImage& image) {
    return {read_table<16, u8>(image, command_thresholds_address),
            read_table<48, i8>(image, command_rows_address)};
}

std::optional<i32> find_previous_preset(std::shared_ptr<const ScriptMachine> machine, u32 event,
                                        const HeroineSaveState& state,
                                        const HeroineConfig& config) {
    auto run = start_event(machine, event - 1);
    if (!run) return std::nullopt;
    // The host takes the machine only after the run has been started from it.
    ScriptHost host(std::move(machine), state, config);
    DefaultAnswers answers;
    std::optional<i32> preset;
    std::optional<i32> resume;
    for (u32 n = 0; n < previous_preset_steps; ++n) {
        // exchange hands each resume value to a single step and clears it.
        RunStep step = run->step(std::exchange(resume, std::nullopt));
        if (const auto* command = std::get_if<RunStep::Command>(&step.kind)) {
            const CommandResult result =
                model_command(host, command->id, command->args, command->texts, answers);
            if (result.value) resume = static_cast<i32>(*result.value);
            if (command->id == camera_preset_command) {
                // The last camera preset command wins, and one without arguments leaves no preset.
                preset = command->args.empty() ? std::nullopt : std::optional(command->args[0]);
            }
        } else if (const auto* text = std::get_if<RunStep::Text>(&step.kind)) {
            if (text->id && *text->id >= 2 && *text->id <= 5) resume = 1;
        } else if (step.stops()) {
            break;
        }
        // Yields, returns, calls and hand-overs go on without a resume value.
    }
    return preset;
}

Result<SceneState> load_scene_state(SceneSetup setup) {
    const StaticImage& image = *setup.image;
    // The game tables below are read at fixed addresses; an image that lacks one is an error
    // here rather than a fault in the middle of the reads.
    KM_CHECK(check_scene_tables(image));
    const auto heroine = heroine_of_event(setup.event);
    if (!heroine) return fail("event id names no heroine");
    const HeroineSaveState save_state =
        setup.save_state ? *setup.save_state : default_heroine_save_state(1);
    // A preset given by the setup wins; otherwise the previous event is run, and -1 means none was
    // found.
    const i32 previous_preset =
        setup.previous_preset
            ? *setup.previous_preset
            : find_previous_preset(setup.machine, setup.event, save_state, setup.config)
                  .value_or(-1);

    ScriptHost host(setup.machine, save_state, setup.config);
    host.command_tables = read_command_tables(image);
    // Setup texts replace any host text with the same key.
    for (auto& [key, text] : setup.texts) host.texts[key] = std::move(text);
    EventRun run = KM_TRY(start_event(setup.machine, setup.event));

    std::array<i32, 5> speeds{};
    std::ranges::transform(read_text_speeds(image), speeds.begin(),
                           [](u32 speed) { return static_cast<i32>(speed); });

    const auto key = [](u8 byte) { return static_cast<i8>(byte); };
    // The second hair key counts only when the calendar flag is set; both keys are bytes read as
    // signed, so 0xFF gives -1.
    const i8 second_key = setup.calendar_flag != 0 ? key(setup.hair_second[*heroine]) : i8{0};
    const i32 hair =
        KM_TRY(hair_label(setup.content, *heroine, key(setup.hair_first[*heroine]), second_key));
    const std::filesystem::path arc = setup.content / "assets/arc";
    const std::string& prefix = setup.config.model_prefixes[*heroine];
    // A negative hair label is looked up as 0.
    const u32 base_block =
        KM_TRY(base_block_number(arc, prefix, static_cast<u32>(std::max(hair, 0)), true));

    VoiceBank voices = KM_TRY(load_voice_bank(setup.content));
    EyeTables eye_tables = load_eye_tables(image);
    MotionTables motion_tables = KM_TRY(load_motion_tables(setup.content, image));
    EyeState eyes = start_eye_state(eye_tables, setup.random_state);
    LipSyncTables lipsync_tables = KM_TRY(load_lipsync_tables(setup.content, image));
    // The day phase picks the period through this table: phase 0 gives 2, phase 1 gives 0 and
    // phase 2 gives 1.
    constexpr std::array<u32, 3> periods{2, 0, 1};
    const u32 period =
        periods[day_phase_by_month(image, static_cast<i32>(setup.month), setup.hour)];

    MotionState motion;
    motion.heroine = *heroine;
    // The scene starts at its first frame with update 0 and phase_runs -1; hands, outfit and prop
    // blocks start empty, and the camera preset is the previous event's.
    return SceneState{
        .scheduler = EventScheduler{.run = std::move(run),
                                    .host = std::move(host),
                                    .answers = std::move(setup.answers),
                                    .text_speeds = speeds,
                                    .speed_index = setup.text_speed},
        .eyes = std::move(eyes),
        .eye_tables = std::move(eye_tables),
        .lipsync = {},
        .lipsync_tables = std::move(lipsync_tables),
        .voices = std::move(voices),
        .voice_schedule = {},
        .motion_tables = std::move(motion_tables),
        .motion = motion,
        .events = {},
        .previous = std::nullopt,
        .lhand = std::nullopt,
        .rhand = std::nullopt,
        .block = std::nullopt,
        .dispatch = std::nullopt,
        .phases = std::move(setup.phases),
        .frame = setup.first_frame,
        .update = 0,
        .phase_runs = -1,
        .image = std::move(setup.image),
        .first_frame = setup.first_frame,
        .script_start_update = setup.script_start_update,
        .fade = FadeState{},
        .mouth = resting_mouth,
        .mouth_hold = 0,
        .last_seen = std::nullopt,
        .camera_preset = previous_preset,
        .heroine = *heroine,
        .base_block = base_block,
        .period = period,
    };
}

}  // namespace km::scene
