/*
 * Builds a ScenePlayer from the content folder, an event, options and an optional save, then
 * drives it one scene frame at a time and turns its state into pictures. build loads the static
 * image, script machine, texts and scene state, along with the heroine model, font, face tables
 * and camera presets. step feeds presses to scene_inputs_step, drains the scene's events into the
 * two effect logs, applies camera preset effects and swaps in a model block when the inputs
 * dispatch a new one. It shifts current inputs to previous only on frames that produce inputs.
 * compose_frame and backdrop_image read those inputs and the camera to pose the heroine, blend
 * fades and subtitles, and resample the backdrop.
 */
#include "scene/player.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "model/heroine_pose.hpp"
#include "nitro/nns2d_images.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "scene/event_runner.hpp"
#include "scene/game_rules.hpp"
#include "scene/resources.hpp"
#include "scene/save_fields.hpp"
#include "scene/save_image.hpp"
#include "scene/scene_image.hpp"
#include "scene/scene_inputs.hpp"
#include "scene/subtitle.hpp"

namespace km::scene {
namespace {

// Used when the options give no month or hour.
constexpr u32 default_month = 4;
constexpr u32 default_hour = 12;

// What the scene takes from a save, or its defaults without one.
struct SaveTake {
    // Without a save, all three volumes are 15 and the text speed is 1; profile and state stay
    // empty.
    SaveSummary summary{.volumes = {15, 15, 15}, .text_speed = 1};
    std::optional<Bytes> profile;  // the game-state struct, the player's profile record
    std::optional<HeroineSaveState> state;
};

Result<SaveTake> take_save(const std::filesystem::path& path, const SaveMaps* maps, u32 heroine) {
    const SaveImage bytes = KM_TRY(read_save_file(path));
    // With save maps, the blocks are read through them; otherwise the overload without maps is
    // used. Any read or parse failure ends the whole take.
    const SaveBlocks blocks =
        maps ? KM_TRY(load_save_blocks(*maps, bytes)) : KM_TRY(load_save_blocks(bytes));
    SaveTake take;
    // An empty game-state slot leaves the profile unset, which lets set_player_name fall back to
    // the default name.
    if (const auto& game_state = blocks.slot(BlockKind::B, 0)) take.profile = *game_state;
    take.summary = KM_TRY(save_summary(blocks));
    // The heroine state is filled for the event's heroine, which build resolves before reading the
    // save.
    take.state = KM_TRY(fill_heroine_save_state(blocks, 1, heroine));
    return take;
}

// The name option under keys 0, 26, 27 and 28; without it, a profile's names stay, and without
// a profile either the default name is used.
void set_player_name(TextMap& texts, const std::optional<std::string>& option, bool has_profile,
                     u32 heroine) {
    // An explicit name option wins over the profile. Key 26 also carries the heroine's address
    // suffix.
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
        // Uses the same folding as day_period without its flags: hour phase 3 gives 2, 4 and 5
        // give 0, and the rest give 1. Hour phase 4, for example, ends as period 2.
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
    // The text map below reads its tables from the image: a short image fails here, by name.
    KM_CHECK(check_scene_tables(*image));
    auto machine = std::make_shared<const ScriptMachine>(KM_TRY(ScriptMachine::load(content)));
    // The heroine decides the save state, the player name's suffix, the model prefix and the
    // camera lift, so an event without one fails here.
    const auto heroine = heroine_of_event(event);
    if (!heroine) return fail("event {:08x} names no heroine", event);
    // Without a save option, the SaveTake defaults apply.
    const SaveTake save =
        options.save ? KM_TRY(take_save(*options.save, maps, *heroine)) : SaveTake{};
    const SaveSummary& summary = save.summary;
    const u32 month = options.month.value_or(default_month);
    const u32 hour = options.hour.value_or(default_hour);

    // A view of the save's profile bytes; none when no save was given or it had no game-state
    // slot.
    const auto profile = save.profile ? std::optional<ByteSpan>(*save.profile) : std::nullopt;
    TextMap texts = KM_TRY(load_text_map(content, *image, profile, *heroine));
    set_player_name(texts, options.player_name, save.profile.has_value(), *heroine);

    const SceneRecord* record = options.record ? &*options.record : nullptr;
    // A recorded scene starts at the record's first frame, so advance measures time from there;
    // otherwise time runs from frame 0.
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
    // The backdrop's period uses the save's calendar flag with the chosen month and hour.
    const u32 period = backdrop_period(*image, summary.calendar_flag, month, hour);
    auto backdrop = select_backdrop(content, event, month, period);
    const auto look = model::parse_look(options.look);
    // An unrecognised look name fails the build after the scene state has already been loaded.
    if (!look) return fail("unknown look {}", options.look);
    model::FaceTables face_tables = KM_TRY(read_face_tables(content));
    const Bytes font_file = KM_TRY(read_content_file(content, subtitle_font_path));
    Font font = KM_TRY(load_nftr(font_file));
    // The camera lift is read per heroine from a table in the static image.
    const double lift = static_fx32_table_entry(*image, *heroine);
    model::HeroineModel heroine_model = model::load_heroine(arc, config.model_prefixes[*heroine]);

    // The player starts with no inputs, framing, model block or cached subtitle. These fill in as
    // step and compose_frame run.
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
                       .volumes = summary.volumes,
                       .subtitle_cache = std::nullopt};
}

// A frame count difference that wraps rather than overflows at the ends of the 64-bit range.
i64 frames_between(i64 from, i64 to) {
    // For ordinary values this is plain subtraction: frames_between(100, 160) is 60.
    return static_cast<i64>(static_cast<u64>(to) - static_cast<u64>(from));
}

// File `number` of the block archive below the arc folder.
std::filesystem::path block_file_path(const std::filesystem::path& arc, i32 number) {
    // Numbers are zero-padded to four digits, so 202 names 0202.bin.
    return arc / "block3d.arc" / fmt::format("{:04}.bin", number);
}

// File `number` of the block archive; none when it cannot be read.
std::optional<Bytes> read_block_file(const std::filesystem::path& arc, i32 number) {
    auto file = read_file(block_file_path(arc, number));
    return file ? std::optional(std::move(*file)) : std::nullopt;
}

// The first model of the block's first file, with that file's path; none when the block has
// no file number or the file is missing, does not parse or holds no model.
std::optional<std::pair<std::shared_ptr<const NitroModel>, std::string>> block_model(
    const StaticImage& image, const std::filesystem::path& arc, u32 block) {
    // extra 0 gives the model file; step asks for extra 1 to find the block's texture file.
    const auto number = block_file_number(image, static_cast<i32>(block), 0);
    if (!number) return std::nullopt;
    auto file = read_block_file(arc, *number);
    if (!file) return std::nullopt;
    auto parsed = parse_mdl0(std::make_shared<const Bytes>(std::move(*file)));
    // A parse failure and an empty model list are treated alike.
    if (!parsed || parsed->models.empty()) return std::nullopt;
    return std::pair{std::make_shared<const NitroModel>(std::move(parsed->models.front())),
                     block_file_path(arc, *number).string()};
}

// The camera at `fraction` of a frame past the last stepped one, and its view.
struct SceneCameraView {
    model::CameraPreset camera;
    model::CameraView view;
};

std::optional<SceneCameraView> camera_and_view(const ScenePlayer& player, double fraction) {
    model::CameraPreset camera;
    // Without a running camera move, the preset named by the current inputs is used as it is. With
    // no inputs yet, preset -1 is looked up.
    if (!player.camera.running()) {
        const i32 preset = player.current_inputs ? player.current_inputs->camera_preset : -1;
        const auto found = player.camera_presets.find(preset);
        if (found == player.camera_presets.end()) return std::nullopt;
        camera = found->second;
    } else {
        // scene.frame - 1 is the last stepped frame, so fraction 0.5 at scene.frame 10 samples
        // time 9.5.
        camera = camera_at(player.camera, fraction + static_cast<double>(player.scene.frame) - 1.0);
    }
    auto view = model::camera_view(camera.words, *player.image, player.camera_lift);
    if (!view) return std::nullopt;
    return SceneCameraView{std::move(camera), *view};
}

// The key of the text on screen: speaker, 0x01 and body, and its revealed characters; an empty
// text and 0 without one.
SubtitleKey subtitle_key(const EventScheduler& scheduler, u32 width, u32 height) {
    if (!scheduler.text_display) return {.width = width, .height = height};
    const TextDisplay& display = *scheduler.text_display;
    // The 0x01 separator makes the key change when text moves between speaker and body.
    return {.text = display.speaker + '\x01' + display.body,
            .revealed = display.revealed,
            .width = width,
            .height = height};
}

// The colour of the sky at t (0 the top, 1 the bottom) for one channel.
float sky_channel(float t, float c1, float c2, float c3) {
    // Runs linearly from c1 at the top to c2 at 0.6 of the height, then on to c3 at the bottom. t
    // 0.3 lies midway between c1 and c2.
    return t < 0.6f ? c1 + t * (c2 - c1) / 0.6f : c2 + (t - 0.6f) * (c3 - c2) / 0.4f;
}

// One axis of the cover: the two source pixels a target pixel mixes, and their weights.
struct CoverTap {
    u32 first = 0;
    u32 second = 0;
    double first_weight = 1;   // 1 - f
    double second_weight = 0;  // f
};

std::vector<CoverTap> cover_taps(u32 target, u32 source, double scale, double offset) {
    std::vector<CoverTap> taps(target);
    const double last = static_cast<double>(source - 1);
    for (u32 i = 0; i < target; ++i) {
        // Target pixel centres map back into the source through scale and offset, clamped to the
        // first and last source pixel. With target 4, source 2, scale 2 and offset 0, the
        // positions are -0.25 (clamped to 0), 0.25, 0.75 and 1.25 (clamped to 1).
        const double at =
            std::clamp((static_cast<double>(i) + 0.5 + offset) / scale - 0.5, 0.0, last);
        const double first = std::floor(at);
        const u32 index = static_cast<u32>(first);
        const double f = at - first;
        // The second tap is clamped too, so at the last source pixel both taps match. Callers pass
        // a non-zero source.
        taps[i] = {index, std::min(index + 1, source - 1), 1 - f, f};
    }
    return taps;
}

// Two channels of a pixel worked on together: red and green, or blue and alpha.
using Double2 = double __attribute__((vector_size(16)));
using Long2 = i64 __attribute__((vector_size(16)));
using Int2 = i32 __attribute__((vector_size(8)));

// Two mixes of values 0 to 255 rounded half away from zero: the whole parts and the fractions
// are exact, and one is added where the fraction is a half or more.
Int2 round_pair(Double2 mix) {
    // Conversion truncates toward zero, which is the floor for the non-negative mixes here: 127.5
    // gives whole 127 and fraction 0.5, so the result is 128.
    const Int2 whole = __builtin_convertvector(mix, Int2);
    const Long2 half_or_more = mix - __builtin_convertvector(whole, Double2) >= 0.5;
    return whole - __builtin_convertvector(half_or_more, Int2);  // true is -1
}

}  // namespace

Viewport portrait_viewport(u32 width, u32 height) {
    u64 w = 0, h = 0;
    // Compares aspect ratios without division: a window narrower than 3:4 fits the width,
    // otherwise the height. 1920 by 1080 gives 810 by 1080, offset 555 across.
    if (u64{4} * width < u64{3} * height) {
        w = width;
        h = u64{4} * width / 3;
    } else {
        h = height;
        w = u64{3} * height / 4;
    }
    // The box is at least one pixel each way, even for a zero-sized window.
    w = std::max<u64>(w, 1);
    h = std::max<u64>(h, 1);
    // The centring offset is zero when the box fills that axis.
    const auto half_rest = [](u64 whole, u64 part) -> u32 {
        return whole > part ? static_cast<u32>((whole - part) / 2) : 0;
    };
    return {static_cast<u32>(w), static_cast<u32>(h), half_rest(width, w), half_rest(height, h)};
}

RgbaImage sky_gradient(u32 width, u32 height) {
    constexpr std::array<float, 3> c1{86, 118, 190}, c2{170, 160, 190}, c3{214, 170, 150};
    RgbaImage image{width, height, Bytes(u64{width} * height * 4)};
    for (u32 r = 0; r < height; ++r) {
        // Each row shares one colour, with t running from 0 on the top row to just under 1 on the
        // last. Alpha is opaque.
        const float t = static_cast<float>(r) / static_cast<float>(height);
        std::array<u8, 4> pixel{0, 0, 0, 255};
        for (std::size_t c = 0; c < 3; ++c)
            pixel[c] =
                static_cast<u8>(std::clamp(sky_channel(t, c1[c], c2[c], c3[c]), 0.0f, 255.0f));
        u8* row = image.pixels.data() + u64{r} * width * 4;
        for (u32 x = 0; x < width; ++x) std::copy(pixel.begin(), pixel.end(), row + u64{x} * 4);
    }
    return image;
}

RgbaImage cover_resample(const RgbaImage& image, u32 width, u32 height) {
    // A zero-sized target gives an image with no pixels.
    if (width == 0 || height == 0) return {width, height, {}};
    const u32 sw = image.width, sh = image.height;
    // A source that is empty, or has fewer bytes than its size claims, is replaced by the sky
    // gradient.
    if (sw == 0 || sh == 0 || image.pixels.size() < u64{sw} * sh * 4)
        return sky_gradient(width, height);
    // The larger scale makes the image cover the whole target, and the offsets crop the excess
    // equally from both sides. For example, 256 by 192 into 300 by 400 scales by about 2.083 and
    // crops about 116.7 pixels from each side.
    const double scale =
        std::max(static_cast<double>(width) / sw, static_cast<double>(height) / sh);
    const double ox = (sw * scale - width) / 2;
    const double oy = (sh * scale - height) / 2;
    const std::vector<CoverTap> columns = cover_taps(width, sw, scale, ox);
    const std::vector<CoverTap> rows = cover_taps(height, sh, scale, oy);
    // The source's colours as reals, converted once: (red, green) and (blue, 0) of a pixel.
    std::vector<std::array<Double2, 2>> colours(u64{sw} * sh);
    for (u64 i = 0; i < colours.size(); ++i) {
        const u8* pixel = image.pixels.data() + 4 * i;
        const auto real = [&](int c) { return static_cast<double>(pixel[c]); };
        // Source alpha is not read; every output pixel is written opaque.
        colours[i] = {Double2{real(0), real(1)}, Double2{real(2), 0}};
    }

    RgbaImage out{width, height, Bytes(u64{width} * height * 4)};
    for (u32 y = 0; y < height; ++y) {
        const CoverTap& row = rows[y];
        const auto* top = colours.data() + u64{row.first} * sw;
        const auto* bottom = colours.data() + u64{row.second} * sw;
        u8* target = out.pixels.data() + u64{y} * width * 4;
        for (u32 x = 0; x < width; ++x) {
            const CoverTap& column = columns[x];
            // The weights (1 - fx)(1 - fy), fx(1 - fy), (1 - fx)fy and fx fy.
            const double w00 = column.first_weight * row.first_weight;
            const double w10 = column.second_weight * row.first_weight;
            const double w01 = column.first_weight * row.second_weight;
            const double w11 = column.second_weight * row.second_weight;
            const auto& p00 = top[column.first];
            const auto& p10 = top[column.second];
            const auto& p01 = bottom[column.first];
            const auto& p11 = bottom[column.second];
            u8* pixel = target + u64{x} * 4;
            // Half 0 mixes red and green into bytes 0 and 1. Half 1 mixes blue and the zero lane
            // into bytes 2 and 3, and byte 3 is then set to 255.
            for (int half = 0; half < 2; ++half) {
                const Double2 mix =
                    p00[half] * w00 + p10[half] * w10 + p01[half] * w01 + p11[half] * w11;
                const Int2 rounded = round_pair(mix);
                pixel[2 * half] = static_cast<u8>(rounded[0]);
                pixel[2 * half + 1] = static_cast<u8>(rounded[1]);
            }
            pixel[3] = 255;
        }
    }
    return out;
}

void ScenePlayer::advance(double seconds) {
    // A scene waiting for a press never reaches an infinite time.
    if (std::isinf(seconds)) return;
    const auto elapsed = [&] {
        // Time is measured from the player's start frame, so a recorded scene starting at frame
        // 300 reports 0 there.
        return static_cast<double>(frames_between(start_frame, scene.frame)) / scene_frame_rate;
    };
    // Steps until the scene time reaches the requested seconds; a request at or before the current
    // time steps nothing.
    for (double at = elapsed(); seconds > at; at = elapsed()) {
        // An ended scheduler stops stepping, but only once the first frame has been taken.
        if (at > 0 && scene.scheduler.state == SchedulerState::Ended) return;
        step();
    }
}

void ScenePlayer::step() {
    const i64 f = scene.frame;
    if (options.record) {
        // With a record, each release logged at this frame adds one press, and duplicates count
        // separately.
        pending_presses += static_cast<u64>(std::ranges::count(options.record->releases, f));
    } else if (options.auto_advance != 0 && scene.scheduler.text_display) {
        const TextDisplay& display = *scene.scheduler.text_display;
        if (!display.release && display.completed && f >= *display.completed &&
            static_cast<u64>(f) - static_cast<u64>(*display.completed) >=
                options.auto_advance_delay)
            ++pending_presses;
    }

    // The presses go to this frame's inputs step, and the count restarts at 0.
    const u64 presses = std::exchange(pending_presses, 0);
    std::optional<SceneInputs> inputs = scene_inputs_step(scene, presses);

    // The scene's events are taken out, so each is logged only once.
    for (SceneEvent& event : std::exchange(scene.events, {})) {
        if (auto* item = std::get_if<SchedulerItem>(&event.kind)) {
            if (const auto* command = std::get_if<SchedulerItem::Command>(&item->kind)) {
                // A camera preset command is timed at the frame of the current inputs when those
                // were built for the same update; otherwise it is timed at this frame.
                const i64 at = current_inputs && current_inputs->update == command->update
                                   ? current_inputs->frame
                                   : f;
                for (const Effect& effect : command->effects)
                    if (std::holds_alternative<Effect::CameraPreset>(effect.kind))
                        apply_camera_effect(camera, static_cast<u64>(at), effect, camera_presets);
            }
            // Every scheduler item lands in the camera effect log, whether or not it carried
            // camera effects.
            camera_effect_log.push_back(std::move(*item));
        } else if (const auto* voice = std::get_if<SceneEvent::VoiceStart>(&event.kind)) {
            // Voice starts keep their own frame; other effects are stamped with this frame.
            effect_log.push_back({voice->frame, *voice});
        } else {
            effect_log.push_back({f, std::move(std::get<Effect>(event.kind))});
        }
    }

    // Frames without new inputs keep the current and previous inputs and only lengthen the blend.
    if (!inputs) {
        ++frames_since_update;
        return;
    }
    // A dispatch loads a block only when it differs from the block already in place.
    if (const auto b = inputs->dispatch; b && (!model_block || model_block->number != *b)) {
        auto prop = block_model(*image, arc_folder, *b);
        const auto placement = block_placement(arc_folder, *b, heroine);
        // Both the model and the placement are needed. Otherwise the old block stays, and the same
        // dispatch is tried again the next time it comes.
        if (prop && placement) {
            // The block's texture file is added to the heroine model before the block replaces the
            // old one. A missing texture file does not stop the swap.
            if (const auto textures = block_file_number(*image, static_cast<i32>(*b), 1))
                if (auto file = read_block_file(arc_folder, *textures))
                    model::add_texture_file(model, std::move(*file));
            model_block =
                ModelBlock{std::move(prop->first), *b, *placement, std::move(prop->second)};
        }
    }
    // The old current inputs become the previous ones, so blending runs from the last two updates.
    previous_inputs = std::exchange(current_inputs, std::move(inputs));
    frames_since_update = 0;
}

double ScenePlayer::blend_factor(double fraction) const {
    if (!options.interpolate || !previous_inputs) return 1.0;
    // Blending ramps over four frames after an update: 1 frame plus fraction 0.5 gives 0.375. With
    // interpolation off, or with only one update so far, it is 1 at once.
    return std::clamp((frames_since_update + fraction) * 0.25, 0.0, 1.0);
}

std::vector<model::MotionLayer> ScenePlayer::motion_layers(double blend) const {
    std::vector<model::MotionLayer> layers;
    const auto add = [&](const SceneInputs& inputs, double share) {
        for (const MotionChannel& channel : inputs.channels) {
            // Channel weights carry 12 fraction bits, so 2048 at share 1 gives 0.5.
            const double weight = channel.weight * 0x1p-12 * share;
            // Channels with zero weight, or with a motion the model lacks, are dropped. Negative
            // frames start at 0.
            if (weight > 0 && model.motions.contains(channel.stem))
                layers.push_back(
                    {channel.stem, static_cast<u64>(std::max(channel.frame, 0)), weight});
        }
    };
    if (current_inputs) add(*current_inputs, blend);
    // The previous inputs' layers fill the rest of the weight until the blend reaches 1.
    if (blend < 1 && previous_inputs) add(*previous_inputs, 1 - blend);
    return layers;
}

float ScenePlayer::frame_fade(double blend) const {
    if (!current_inputs) return 0;
    const i32 a = current_inputs->fade_ahead;
    const i32 b = previous_inputs ? previous_inputs->fade_ahead : a;
    // When interpolating, the two fade_ahead values are blended and scaled by -1/65536, so -65536
    // gives 1. Otherwise a is first divided by 4096 with truncation: -32768 gives -8, then 0.5.
    const double fade = options.interpolate ? (blend * (static_cast<double>(a) - b) + b) * -0x1p-16
                                            : (a / 4096) * -0.0625;
    return static_cast<float>(std::clamp(fade, 0.0, 1.0));
}

std::optional<model::CameraView> ScenePlayer::scene_camera(double fraction) const {
    auto camera = camera_and_view(*this, fraction);
    return camera ? std::optional(camera->view) : std::nullopt;
}

Result<SceneFrame> ScenePlayer::compose_frame(u32 width, u32 height, double fraction) {
    // Posing needs at least one stepped frame that produced inputs.
    if (!current_inputs) return fail("no update simulated yet");
    const SceneInputs& in = *current_inputs;
    const double blend = blend_factor(fraction);

    // Negative moods count as 0, and the mouth is held to 0..5.
    model::PoseRequest request{.layers = motion_layers(blend),
                               .mood = static_cast<u64>(std::max(in.mood, 0)),
                               .mouth = static_cast<u64>(std::clamp(in.mouth, 0, 5)),
                               .left_hand = in.lhand.value_or(0),
                               .right_hand = in.rhand.value_or(0),
                               .outfit_block = static_cast<i32>(in.block.value_or(0)),
                               .base_block = static_cast<i32>(in.base_block),
                               .period = static_cast<i32>(in.period),
                               .eye_cell = in.eye_cell};
    if (model_block) {
        request.model_block = model_block->model;
        request.model_block_file = model_block->file;
        std::ranges::copy(model_block->placement, request.block_placement.begin());
    }
    request.tessellation_level = tessellation_level;
    const model::PosedHeroine posed = KM_TRY(model::pose_heroine(model, request, face_tables));

    // The framing is fitted once, to the first posed frame, and kept for every later frame.
    if (!framing) framing = model::fit_view(posed.triangles, std::numbers::pi, 0, {});
    SceneFrame frame{.view = *framing, .model_prefix = model.prefix};
    frame.view.camera = scene_camera(fraction);

    std::optional<model::TessellationOptions> tessellation;
    // Tessellation options are passed only for levels 2 and up.
    if (tessellation_level >= 2)
        tessellation = model::TessellationOptions{
            .level = tessellation_level, .strength = 1.0, .crease_degrees = 50.0};
    frame.draw_list =
        model::build_draw_list(posed.triangles, posed.materials, posed.toon, posed.outline,
                               model.textures, texture_cache, tessellation);
    frame.fade = frame_fade(blend);

    SubtitleKey key = subtitle_key(scene.scheduler, width, height);
    // The subtitle is redrawn only when its text, revealed count or size changes. Otherwise the
    // frame carries neither a subtitle nor a clear.
    if (subtitle_cache != key) {
        std::optional<RgbaImage> image;
        if (const auto& display = scene.scheduler.text_display) {
            image = RgbaImage{width, height, Bytes(u64{width} * height * 4)};
            // A failed draw counts as no subtitle.
            if (!draw_subtitle(*image, display->speaker, display->body, display->revealed, font))
                image.reset();
        }
        if (image) {
            frame.subtitle = std::move(image);
            subtitle_shown = true;
        } else {
            // A clear is asked for only when a subtitle was shown before.
            frame.clear_subtitle = std::exchange(subtitle_shown, false);
        }
        subtitle_cache = std::move(key);
    }
    return frame;
}

std::optional<RgbaImage> ScenePlayer::backdrop_image(u32 width, u32 height) {
    const auto camera = camera_and_view(*this, 0);
    if (!camera) return std::nullopt;
    const model::BackdropScroll scroll = model::backdrop_scroll(camera->view, camera->camera.words);
    // An unchanged scroll returns none, so an image is produced only when the camera moves the
    // backdrop. The scroll is remembered even when there is no backdrop.
    if (last_backdrop_scroll == scroll) return std::nullopt;
    last_backdrop_scroll = scroll;
    if (!backdrop) return sky_gradient(width, height);
    const RgbaImage view =
        cut_screen_view(backdrop->image, static_cast<u64>(scroll.x), static_cast<u64>(scroll.y));
    return cover_resample(rotate_image(view), width, height);
}

Result<ScenePlayer> ScenePlayer::create(const std::filesystem::path& content, u32 event,
                                        PlayerOptions options, const HeroineConfig& config) {
    // Without save maps, build reads any save through the loader that takes no maps.
    return build(content, event, std::move(options), config, nullptr);
}

Result<ScenePlayer> ScenePlayer::create(const std::filesystem::path& content, u32 event,
                                        PlayerOptions options, const HeroineConfig& config,
                                        const SaveMaps& maps) {
    return build(content, event, std::move(options), config, &maps);
}

}  // namespace km::scene
