#include "scene/player.hpp"

#include <utility>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "scene/event_runner.hpp"
#include "scene/game_rules.hpp"
#include "scene/resources.hpp"
#include "scene/save_fields.hpp"
#include "scene/save_image.hpp"

namespace km::scene {
namespace {

constexpr u32 default_month = 4;
constexpr u32 default_hour = 12;

// What the scene takes from a save, or its defaults without one.
struct SaveTake {
    SaveSummary summary{.volumes = {15, 15, 15}, .text_speed = 1};
    std::optional<Bytes> profile;  // the game-state struct, the player's profile record
    std::optional<HeroineSaveState> state;
};

Result<SaveTake> take_save(const std::filesystem::path& path, const SaveMaps* maps, u32 heroine) {
    const SaveImage bytes = KM_TRY(read_save_file(path));
    const SaveBlocks blocks =
        maps ? KM_TRY(load_save_blocks(*maps, bytes)) : KM_TRY(load_save_blocks(bytes));
    SaveTake take;
    if (const auto& game_state = blocks.slot(BlockKind::B, 0)) take.profile = *game_state;
    take.summary = KM_TRY(save_summary(blocks));
    take.state = KM_TRY(fill_heroine_save_state(blocks, 1, heroine));
    return take;
}

// The name option under keys 0, 26, 27 and 28; without it, a profile's names stay, and without
// a profile either the default name is used.
void set_player_name(TextMap& texts, const std::optional<std::string>& option, bool has_profile,
                     u32 heroine) {
    if (!option && has_profile) return;
    const std::string name = option ? *option : std::string(default_player_name);
    texts[0] = texts[27] = texts[28] = name;
    texts[26] = name + std::string(address_suffix(heroine));
}

// The backdrop's time period: by the month's hours with the calendar flag, else by the hour.
u32 backdrop_period(const StaticImage& image, u8 calendar_flag, u32 month, u32 hour) {
    u32 r = 1;
    if (calendar_flag != 0) {
        r = day_phase_by_month(image, static_cast<i32>(month), hour);
    } else {
        const u8 i = day_phase_by_hour(image, hour);
        r = i == 3 ? 2 : i == 4 || i == 5 ? 0 : 1;
    }
    constexpr std::array<u32, 3> periods{2, 0, 1};
    return periods[r];
}

Result<model::FaceTables> read_face_tables(const std::filesystem::path& content) {
    const Bytes bytes = KM_TRY(read_content_file(content, face_tables_path));
    const Json json = KM_TRY(parse_json(as_chars(bytes)));
    return model::load_face_tables(json);
}

Result<ScenePlayer> build(const std::filesystem::path& content, u32 event, PlayerOptions options,
                          const HeroineConfig& config, const SaveMaps* maps) {
    auto image = std::make_shared<const StaticImage>(KM_TRY(load_static_image(content)));
    auto machine = std::make_shared<const ScriptMachine>(KM_TRY(ScriptMachine::load(content)));
    const auto heroine = heroine_of_event(event);
    if (!heroine) return fail("event {:08x} names no heroine", event);
    const SaveTake save =
        options.save ? KM_TRY(take_save(*options.save, maps, *heroine)) : SaveTake{};
    const SaveSummary& summary = save.summary;
    const u32 month = options.month.value_or(default_month);
    const u32 hour = options.hour.value_or(default_hour);

    const auto profile = save.profile ? std::optional<ByteSpan>(*save.profile) : std::nullopt;
    TextMap texts = KM_TRY(load_text_map(content, *image, profile, *heroine));
    set_player_name(texts, options.player_name, save.profile.has_value(), *heroine);

    const SceneRecord* record = options.record ? &*options.record : nullptr;
    const i64 start_frame = record ? record->first_frame : 0;
    SceneSetup setup{.image = image,
                     .machine = std::move(machine),
                     .content = content,
                     .random_state = options.random_state,
                     .save_state = save.state,
                     .previous_preset = record ? record->previous_preset : std::nullopt,
                     .phases = record ? PhaseSource(*record) : PhaseSource(),
                     .answers = ScriptedAnswers(options.answers),
                     .texts = std::move(texts),
                     .first_frame = start_frame,
                     .script_start_update = record ? record->script_start_update : 0,
                     .event = event,
                     .month = month,
                     .hour = hour,
                     .text_speed = summary.text_speed,
                     .calendar_flag = summary.calendar_flag,
                     .hair_first = summary.hair_first,
                     .hair_second = summary.hair_second,
                     .config = config};
    SceneState scene = KM_TRY(load_scene_state(std::move(setup)));

    const std::filesystem::path arc = content / "assets/arc";
    auto presets = model::load_camera_presets(arc);
    const u32 period = backdrop_period(*image, summary.calendar_flag, month, hour);
    auto backdrop = select_backdrop(content, event, month, period);
    const auto look = model::parse_look(options.look);
    if (!look) return fail("unknown look {}", options.look);
    model::FaceTables face_tables = KM_TRY(read_face_tables(content));
    const Bytes font_file = KM_TRY(read_content_file(content, subtitle_font_path));
    Font font = KM_TRY(load_nftr(font_file));
    const double lift = static_fx32_table_entry(*image, *heroine);
    model::HeroineModel heroine_model = model::load_heroine(arc, config.model_prefixes[*heroine]);

    return ScenePlayer{.scene = std::move(scene),
                       .look = *look,
                       .options = std::move(options),
                       .framing = std::nullopt,
                       .model = std::move(heroine_model),
                       .face_tables = std::move(face_tables),
                       .font = std::move(font),
                       .effect_log = {},
                       .camera_effect_log = {},
                       .arc_folder = arc,
                       .camera = {},
                       .previous_inputs = std::nullopt,
                       .current_inputs = std::nullopt,
                       .backdrop = std::move(backdrop),
                       .image = std::move(image),
                       .texture_cache = {},
                       .camera_presets = std::move(presets),
                       .pending_presses = 0,
                       .camera_lift = lift,
                       .start_frame = start_frame,
                       .model_block = std::nullopt,
                       .last_backdrop_scroll = std::nullopt,
                       .heroine = *heroine,
                       .tessellation_level = look->tessellation_level,
                       .frames_since_update = 0,
                       .subtitle_shown = false,
                       .volumes = summary.volumes};
}

}  // namespace

Result<ScenePlayer> ScenePlayer::create(const std::filesystem::path& content, u32 event,
                                        PlayerOptions options, const HeroineConfig& config) {
    return build(content, event, std::move(options), config, nullptr);
}

Result<ScenePlayer> ScenePlayer::create(const std::filesystem::path& content, u32 event,
                                        PlayerOptions options, const HeroineConfig& config,
                                        const SaveMaps& maps) {
    return build(content, event, std::move(options), config, &maps);
}

}  // namespace km::scene
