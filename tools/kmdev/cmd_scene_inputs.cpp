// kmdev scene-inputs CONTENT EVENT --frames N [--record FILE] [--random S] [--prefixes abc]:
// steps the scene of EVENT for N frames, without a save and with an empty text map, and prints
// one line per update: "{frame} {update} {fade} {fade_ahead} {mouth} {eye_cell} {mood}
// {camera}" and " {stem}:{frame}:{weight}" for each motion layer; the eyes' notice, if any, last.
// With a record the releases it lists press on their frames.

#include <algorithm>
#include <memory>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "scene/scene_inputs.hpp"
#include "scene_options.hpp"

namespace {

using namespace km;
using namespace km::scene;

// Declared ahead because scene_inputs_command names it before its definition.
int run_scene_inputs(const kmdev::Args& args);

const kmdev::Command scene_inputs_command{
    "scene-inputs", "CONTENT EVENT --frames N [--record FILE] [--random S] [--prefixes abc]",
    run_scene_inputs};
const kmdev::Register registered_scene_inputs{scene_inputs_command};

// The eight scalar fields come first, then one " stem:frame:weight" for each motion channel, in
// channel order.
std::string inputs_line(const SceneInputs& in) {
    std::string line = fmt::format("{} {} {} {} {} {} {} {}", in.frame, in.update, in.fade,
                                   in.fade_ahead, in.mouth, in.eye_cell, in.mood, in.camera_preset);
    for (const MotionChannel& channel : in.channels)
        line += fmt::format(" {}:{}:{}", channel.stem, channel.frame, channel.weight);
    return line;
}

// Exactly two positionals are required, CONTENT and EVENT, and --frames must be present and
// numeric. Any failure prints the usage.
int run_scene_inputs(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    u32 event = 0;
    u64 frames = 0;
    if (!kmdev::parse_options(args, {"--frames", "--record", "--random", "--prefixes"}, parsed) ||
        parsed.positional.size() != 2 || !kmdev::parse_u32(parsed.positional[1], event) ||
        !parsed.options.contains("--frames") ||
        !kmdev::parse_number(parsed.options.at("--frames"), frames))
        return kmdev::usage(scene_inputs_command);
    const std::string& content = parsed.positional[0];

    SceneSetup setup{.content = content, .event = event};
    // random_state is set only when --random is given; otherwise SceneSetup keeps its own default.
    if (const auto random = parsed.options.find("--random"); random != parsed.options.end()) {
        u64 state = 0;
        if (!kmdev::parse_number(random->second, state)) return kmdev::usage(scene_inputs_command);
        setup.random_state = state;
    }
    if (const auto prefixes = parsed.options.find("--prefixes"); prefixes != parsed.options.end()) {
        auto config = kmdev::parse_prefixes(prefixes->second);
        if (!config) return kmdev::usage(scene_inputs_command);
        setup.config = std::move(*config);
    }
    std::optional<SceneRecord> record;
    // The record's phases, previous preset, first frame and script start update all seed the
    // setup. The record itself stays in this scope because its release list is counted again on
    // every step.
    if (const auto file = parsed.options.find("--record"); file != parsed.options.end()) {
        auto read = kmdev::read_record_file(file->second);
        if (!read) return kmdev::fail(read.error().text);
        record = std::move(*read);
        setup.phases = PhaseSource(*record);
        setup.previous_preset = record->previous_preset;
        setup.first_frame = record->first_frame;
        setup.script_start_update = record->script_start_update;
    }

    // The static image and the script machine both come from the content folder and are shared as
    // const before load_scene_state takes the setup.
    auto image = load_static_image(content);
    if (!image) return kmdev::fail(image.error().text);
    setup.image = std::make_shared<const StaticImage>(std::move(*image));
    auto machine = ScriptMachine::load(content);
    if (!machine) return kmdev::fail(machine.error().text);
    setup.machine = std::make_shared<const ScriptMachine>(std::move(*machine));
    auto scene = load_scene_state(std::move(setup));
    if (!scene) return kmdev::fail(scene.error().text);

    std::string out;
    // The number of presses is how often the scene's current frame appears in the releases, read
    // before stepping. For example, releases [10, 10, 12] give 2 presses at frame 10 and none at
    // frame 11.
    for (u64 n = 0; n < frames; ++n) {
        const u64 presses =
            record ? static_cast<u64>(std::ranges::count(record->releases, scene->frame)) : 0;
        // A step that yields no inputs prints nothing, so there can be fewer lines than frames.
        if (const auto inputs = scene_inputs_step(*scene, presses))
            out += inputs_line(*inputs) + "\n";
    }
    // The eyes' notice is read once after all steps, so it comes last.
    if (scene->eyes.notice) out += *scene->eyes.notice + "\n";
    fmt::print("{}", out);
    return 0;
}

}  // namespace
