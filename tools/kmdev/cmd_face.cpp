// kmdev eyes CONTENT --mood M --updates N [--random S] [--eye E]: the eye simulation from a
// scene's start, `{cell} {eye} {mode} {phase}` per update, then its notice, if any. E is the eye
// the first transition moves to (0 unless given).
// kmdev lipsync CONTENT --peaks LIST [--shapes LIST] [--threshold T] [--hold H] --updates N: a
// clip with these peaks and authored shapes (comma-separated) starting at frame 0, stepped on
// the update frames 1, 5, 9, ... with the speaking time added as a scene adds it; per update the
// shapes given (`-` for none), then `active` or `inactive`.

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "scene/scene_image.hpp"
#include "scene/sim/eyes.hpp"
#include "scene/sim/lipsync.hpp"

namespace {

// Comma-separated values; the empty text is the empty list.
template <class T, class Parse>
bool parse_list(std::string_view text, std::vector<T>& values, Parse parse) {
    values.clear();
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        T value{};
        if (!parse(item, value)) return false;
        values.push_back(value);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return false;
    }
    return true;
}

// The code image of the content folder, checked for the scene's tables; none after printing
// the failure.
std::optional<km::StaticImage> load_image(const std::string& content) {
    auto image = km::load_static_image(content);
    if (!image) {
        kmdev::fail(image.error().text);
        return std::nullopt;
    }
    if (const auto checked = km::scene::check_scene_tables(*image); !checked) {
        kmdev::fail(checked.error().text);
        return std::nullopt;
    }
    return std::move(*image);
}

// The value given for an option, or none.
const std::string* option(const kmdev::Parsed& parsed, const std::string& name) {
    const auto found = parsed.options.find(name);
    return found == parsed.options.end() ? nullptr : &found->second;
}

int run_eyes(const kmdev::Args& args);
const kmdev::Command eyes_command{"eyes", "CONTENT --mood M --updates N [--random S] [--eye E]",
                                  run_eyes};
const kmdev::Register eyes{eyes_command};

int run_eyes(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    if (!kmdev::parse_options(args, {"--mood", "--updates", "--random", "--eye"}, parsed) ||
        parsed.positional.size() != 1 || !option(parsed, "--mood") || !option(parsed, "--updates"))
        return kmdev::usage(eyes_command);
    std::int32_t mood = 0;
    if (!kmdev::parse_i32(*option(parsed, "--mood"), mood))
        return kmdev::fail(fmt::format("invalid mood: {}", *option(parsed, "--mood")));
    std::uint64_t updates = 0;
    if (!kmdev::parse_number(*option(parsed, "--updates"), updates))
        return kmdev::fail(fmt::format("invalid update count: {}", *option(parsed, "--updates")));
    std::optional<std::uint64_t> random;
    if (const std::string* text = option(parsed, "--random")) {
        std::uint64_t value = 0;
        if (!kmdev::parse_number(*text, value))
            return kmdev::fail(fmt::format("invalid random state: {}", *text));
        random = value;
    }
    std::optional<std::int32_t> eye;
    if (const std::string* text = option(parsed, "--eye")) {
        std::int32_t value = 0;
        if (!kmdev::parse_i32(*text, value))
            return kmdev::fail(fmt::format("invalid eye: {}", *text));
        eye = value;
    }

    const auto image = load_image(parsed.positional[0]);
    if (!image) return 1;
    const km::scene::EyeTables tables = km::scene::load_eye_tables(*image);
    km::scene::EyeState state = km::scene::start_eye_state(tables, random);
    if (eye) state.target_eye = *eye;
    for (std::uint64_t i = 0; i < updates; ++i) {
        km::scene::eye_step(state, tables, mood);
        fmt::print("{} {} {} {}\n", state.cell, state.eye, state.mode, state.blink_phase);
    }
    if (state.notice) fmt::print("{}\n", *state.notice);
    return 0;
}

int run_lipsync(const kmdev::Args& args);
const kmdev::Command lipsync_command{
    "lipsync", "CONTENT --peaks LIST [--shapes LIST] [--threshold T] [--hold H] --updates N",
    run_lipsync};
const kmdev::Register lipsync{lipsync_command};

int run_lipsync(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    if (!kmdev::parse_options(args, {"--peaks", "--shapes", "--threshold", "--hold", "--updates"},
                              parsed) ||
        parsed.positional.size() != 1 || !option(parsed, "--peaks") || !option(parsed, "--updates"))
        return kmdev::usage(lipsync_command);
    std::vector<std::uint32_t> peaks;
    if (!parse_list(*option(parsed, "--peaks"), peaks, kmdev::parse_u32))
        return kmdev::fail(fmt::format("invalid peaks: {}", *option(parsed, "--peaks")));
    std::vector<std::uint32_t> shape_values;
    if (const std::string* text = option(parsed, "--shapes")) {
        const auto parse_byte = [](std::string_view item, std::uint32_t& value) {
            return kmdev::parse_u32(item, value) && value <= 0xFF;
        };
        if (!parse_list(*text, shape_values, parse_byte))
            return kmdev::fail(fmt::format("invalid shapes: {}", *text));
    }
    std::uint64_t updates = 0;
    if (!kmdev::parse_number(*option(parsed, "--updates"), updates))
        return kmdev::fail(fmt::format("invalid update count: {}", *option(parsed, "--updates")));
    km::scene::LipSyncState state;
    for (const auto& [name, field] :
         {std::pair{"--threshold", &state.threshold}, std::pair{"--hold", &state.hold}}) {
        const std::string* text = option(parsed, name);
        if (text && !kmdev::parse_i32(*text, *field))
            return kmdev::fail(fmt::format("invalid {}: {}", name + 2, *text));
    }

    const std::string& content = parsed.positional[0];
    const auto image = load_image(content);
    if (!image) return 1;
    const auto tables = km::scene::load_lipsync_tables(content, *image);
    if (!tables) return kmdev::fail(tables.error().text);

    km::scene::restart_lipsync(state, km::Bytes(shape_values.begin(), shape_values.end()),
                               std::move(peaks), 0);
    std::optional<std::int64_t> last_seen;
    for (std::uint64_t i = 0; i < updates; ++i) {
        const auto frame = static_cast<std::int64_t>(1 + 4 * i);
        km::scene::add_speaking_time(state, last_seen, frame);
        const std::vector<std::int32_t> shapes =
            km::scene::lipsync_step(state, frame, tables->shape_table);
        fmt::print("{} {}\n", shapes.empty() ? "-" : fmt::format("{}", fmt::join(shapes, " ")),
                   state.active ? "active" : "inactive");
    }
    return 0;
}

}  // namespace
