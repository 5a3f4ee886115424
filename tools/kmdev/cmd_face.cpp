// kmdev eyes CONTENT --mood M --updates N [--random S] [--eye E]: the eye simulation from a
// scene's start, `{cell} {eye} {mode} {phase}` per update, then its notice, if any. E is the eye
// the first transition moves to (0 unless given).
// kmdev lipsync CONTENT --peaks LIST [--shapes LIST] [--threshold T] [--hold H] --updates N: a
// clip with these peaks and authored shapes (comma-separated) starting at frame 0, stepped on
// the update frames 1, 5, 9, ... with the speaking time added as a scene adds it; per update the
// shapes given (`-` for none), then `active` or `inactive`.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "scene/sim/eyes.hpp"
#include "scene/sim/lipsync.hpp"

namespace {

struct Range {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// The text of the first byte of the ranges that the image lacks, or none.
std::optional<std::string> missing_table(const km::StaticImage& image,
                                         std::initializer_list<Range> ranges) {
    for (const Range& range : ranges) {
        if (km::static_contains(image, range.address, range.size)) continue;
        const std::uint64_t end = std::uint64_t{image.base} + image.bytes.size();
        const std::uint32_t first =
            range.address < image.base
                ? range.address
                : static_cast<std::uint32_t>(std::max<std::uint64_t>(range.address, end));
        return fmt::format("address {:#x} outside the static image", first);
    }
    return std::nullopt;
}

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

// Options given as `--name VALUE`; a name not in the list, or one without a value, is refused.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> named;

    const std::string* find(std::string_view name) const {
        for (const auto& [key, value] : named)
            if (key == name) return &value;
        return nullptr;
    }
};

std::optional<Options> read_options(const kmdev::Args& args,
                                    std::initializer_list<std::string_view> names) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            options.positional.push_back(arg);
            continue;
        }
        if (std::find(names.begin(), names.end(), arg) == names.end() || i + 1 >= args.size())
            return std::nullopt;
        options.named.emplace_back(arg, args[++i]);
    }
    if (options.positional.size() != 1) return std::nullopt;
    return options;
}

std::optional<km::StaticImage> load_image(const std::string& content) {
    auto image = km::load_static_image(content);
    if (!image) {
        kmdev::fail(image.error().text);
        return std::nullopt;
    }
    return std::move(*image);
}

int run_eyes(const kmdev::Args& args);
const kmdev::Command eyes_command{"eyes", "CONTENT --mood M --updates N [--random S] [--eye E]",
                                  run_eyes};
const kmdev::Register eyes{eyes_command};

int run_eyes(const kmdev::Args& args) {
    const auto options = read_options(args, {"--mood", "--updates", "--random", "--eye"});
    if (!options) return kmdev::usage(eyes_command);
    const std::string* mood_text = options->find("--mood");
    const std::string* updates_text = options->find("--updates");
    if (!mood_text || !updates_text) return kmdev::usage(eyes_command);
    std::int32_t mood = 0;
    if (!kmdev::parse_i32(*mood_text, mood))
        return kmdev::fail(fmt::format("invalid mood: {}", *mood_text));
    std::uint64_t updates = 0;
    if (!kmdev::parse_number(*updates_text, updates))
        return kmdev::fail(fmt::format("invalid update count: {}", *updates_text));
    std::optional<std::uint64_t> random;
    if (const std::string* text = options->find("--random")) {
        std::uint64_t value = 0;
        if (!kmdev::parse_number(*text, value))
            return kmdev::fail(fmt::format("invalid random state: {}", *text));
        random = value;
    }
    std::optional<std::int32_t> eye;
    if (const std::string* text = options->find("--eye")) {
        std::int32_t value = 0;
        if (!kmdev::parse_i32(*text, value))
            return kmdev::fail(fmt::format("invalid eye: {}", *text));
        eye = value;
    }

    const auto image = load_image(options->positional[0]);
    if (!image) return 1;
    if (const auto missing =
            missing_table(*image, {{km::scene::eye_closing_address, 40},
                                   {km::scene::eye_cells_address, km::scene::eye_cells_size}}))
        return kmdev::fail(*missing);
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
    const auto options =
        read_options(args, {"--peaks", "--shapes", "--threshold", "--hold", "--updates"});
    if (!options) return kmdev::usage(lipsync_command);
    const std::string* peaks_text = options->find("--peaks");
    const std::string* updates_text = options->find("--updates");
    if (!peaks_text || !updates_text) return kmdev::usage(lipsync_command);
    std::vector<std::uint32_t> peaks;
    if (!parse_list(*peaks_text, peaks, kmdev::parse_u32))
        return kmdev::fail(fmt::format("invalid peaks: {}", *peaks_text));
    std::vector<std::uint32_t> shape_values;
    if (const std::string* text = options->find("--shapes")) {
        const auto parse_byte = [](std::string_view item, std::uint32_t& value) {
            return kmdev::parse_u32(item, value) && value <= 0xFF;
        };
        if (!parse_list(*text, shape_values, parse_byte))
            return kmdev::fail(fmt::format("invalid shapes: {}", *text));
    }
    std::uint64_t updates = 0;
    if (!kmdev::parse_number(*updates_text, updates))
        return kmdev::fail(fmt::format("invalid update count: {}", *updates_text));
    km::scene::LipSyncState state;
    for (const auto& [name, field] :
         {std::pair{"--threshold", &state.threshold}, std::pair{"--hold", &state.hold}}) {
        const std::string* text = options->find(name);
        if (text && !kmdev::parse_i32(*text, *field))
            return kmdev::fail(fmt::format("invalid {}: {}", name + 2, *text));
    }

    const std::string& content = options->positional[0];
    const auto image = load_image(content);
    if (!image) return 1;
    if (const auto missing = missing_table(*image, {{km::scene::lipsync_shape_table_address, 64}}))
        return kmdev::fail(*missing);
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
