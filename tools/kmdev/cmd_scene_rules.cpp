// The ported game rules on a content folder's static image, and the frame phases of a scene's
// reference record.

#include <limits>
#include <map>
#include <optional>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "scene/game_rules.hpp"
#include "scene/scene_image.hpp"
#include "scene/scene_record.hpp"
#include "scene_options.hpp"

namespace {

// Declared ahead so the command objects below can point at them before their bodies appear.
int run_scene_rules(const kmdev::Args& args);
int run_scene_record(const kmdev::Args& args);

const kmdev::Command scene_rules_command{
    "scene-rules", "CONTENT --month M --hour H [--block B] [--level L]", run_scene_rules};
const kmdev::Command scene_record_command{"scene-record", "FILE --frames A..B", run_scene_record};

// "--name value" pairs after the first argument, each a signed number within [low, high].
std::optional<std::map<std::string, std::int64_t>> read_options(
    const kmdev::Args& args,
    const std::map<std::string, std::pair<std::int64_t, std::int64_t>>& known) {
    // Arguments are read in pairs from index 1, because index 0 is the positional CONTENT. The
    // function fails on an unknown name, a name with no value after it, a name given twice, an
    // unparseable value or a value outside [low, high]. For example, "--level 300" fails because
    // 300 > 255.
    std::map<std::string, std::int64_t> values;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const auto option = known.find(args[i]);
        std::int64_t value = 0;
        if (option == known.end() || i + 1 >= args.size() || values.contains(args[i]) ||
            !kmdev::parse_i64(args[i + 1], value) || value < option->second.first ||
            value > option->second.second)
            return std::nullopt;
        values[args[i]] = value;
    }
    return values;
}

int run_scene_rules(const kmdev::Args& args) {
    // The bounds are kept in 64 bits so that both the full i32 range and the u32 range of --hour
    // fit. Because read_options has already range-checked every value, the narrowing casts further
    // down cannot change a value.
    constexpr std::int64_t i32_low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t i32_high = std::numeric_limits<std::int32_t>::max();
    if (args.empty()) return kmdev::usage(scene_rules_command);
    const auto options =
        read_options(args, {{"--month", {i32_low, i32_high}},
                            {"--hour", {0, std::numeric_limits<std::uint32_t>::max()}},
                            {"--block", {i32_low, i32_high}},
                            {"--level", {0, 255}}});
    // Only --month and --hour are required; --block and --level each add their own lines when
    // present.
    if (!options || !options->contains("--month") || !options->contains("--hour"))
        return kmdev::usage(scene_rules_command);
    const auto image = km::load_static_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    if (const auto checked = km::scene::check_scene_tables(*image); !checked)
        return kmdev::fail(checked.error().text);

    const auto month = static_cast<std::int32_t>(options->at("--month"));
    const auto hour = static_cast<std::uint32_t>(options->at("--hour"));
    fmt::print("day_phase_by_month={}\n", km::scene::day_phase_by_month(*image, month, hour));
    fmt::print("day_phase_by_hour={}\n", km::scene::day_phase_by_hour(*image, hour));
    fmt::print("season_of_month={}\n", km::scene::season_of_month(*image, month));
    // When block_file_number gives no number, the line reads "none" instead of a number.
    if (options->contains("--block")) {
        const auto number = km::scene::block_file_number(
            *image, static_cast<std::int32_t>(options->at("--block")), 0);
        fmt::print("block_file_number={}\n", number ? std::to_string(*number) : "none");
    }
    if (options->contains("--level")) {
        const auto level = static_cast<std::uint8_t>(options->at("--level"));
        fmt::print("volume_step={}\n", km::scene::volume_step(level));
        fmt::print("volume_attenuation={}\n", km::scene::volume_attenuation(level));
    }
    return 0;
}

int run_scene_record(const kmdev::Args& args) {
    if (args.size() != 3 || args[1] != "--frames") return kmdev::usage(scene_record_command);
    const std::string& range = args[2];
    // The search starts at index 1 so that the first bound cannot be empty. For "-3..4", dots is
    // 2, first is -3 and last is 4. For "..4" no ".." is found from index 1, so the usage is
    // printed.
    const auto dots = range.find("..", 1);
    std::int64_t first = 0, last = 0;
    if (dots == std::string::npos || !kmdev::parse_i64(range.substr(0, dots), first) ||
        !kmdev::parse_i64(range.substr(dots + 2), last) || last < first)
        return kmdev::usage(scene_record_command);
    const auto record = kmdev::read_record_file(args[0]);
    if (!record) return kmdev::fail(record.error().text);
    const km::scene::PhaseSource phases(*record);
    std::string line;
    // The end test comes after the phase is appended, so the range includes last, a range with
    // first == last prints one phase, and ++frame never runs past a last of INT64_MAX.
    for (std::int64_t frame = first;; ++frame) {
        if (!line.empty()) line += ' ';
        line += std::to_string(phases.phase(frame));
        if (frame == last) break;
    }
    fmt::print("{}\n", line);
    return 0;
}

// Constructing these registrations at static initialisation adds both commands to the tool.
const kmdev::Register registered_scene_rules[] = {kmdev::Register(scene_rules_command),
                                                  kmdev::Register(scene_record_command)};

}  // namespace
