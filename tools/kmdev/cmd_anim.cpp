// kmdev anim FILE MODEL [--anim N] --frame F: the pose of MODEL's first model under joint
// animation N (the first when absent) of FILE at frame F, one line per node.
// kmdev vis FILE [--anim N] --frame F --node I: whether node I shows at frame F under
// visibility animation N of FILE: "visible" or "hidden".

#include <algorithm>
#include <map>
#include <memory>

#include "kmdev.hpp"
#include "nitro/nns3d_anim.hpp"
#include "platform/files.hpp"

namespace {

// Six decimals, without the sign of a negative zero.
std::string fixed6(double value) {
    // Adding positive zero turns -0.0 into +0.0 under default rounding, so a value of -0.0 prints
    // as "0.000000" rather than "-0.000000".
    return fmt::format("{:.6f}", value + 0.0);
}

// Joins the values with single spaces and no leading or trailing space; an empty span gives an
// empty string.
std::string fixed6_list(std::span<const double> values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + fixed6(values[i]);
    return text;
}

// Positional arguments and the numeric options among `names`, each given at most once.
struct Options {
    std::vector<std::string> positional;
    // The comparator is transparent, so `contains("--frame")` looks up a string literal without
    // building a key string.
    std::map<std::string, std::uint64_t, std::less<>> numbers;
};

// Every argument starting with "--" must be one of `names` and be followed by its value. Anything
// else is positional, in order. For example, `FILE --frame 7 MODEL` gives positional [FILE, MODEL]
// and numbers {--frame: 7}. The result is false on an unknown option, a missing value, an
// unparsable or too large value, or a repeated option.
bool parse_options(const kmdev::Args& args, std::initializer_list<std::string_view> names,
                   Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i].starts_with("--")) {
            options.positional.push_back(args[i]);
            continue;
        }
        if (std::ranges::find(names, args[i]) == names.end() || i + 1 == args.size()) return false;
        std::uint64_t value = 0;
        // Values are kept within 32 bits, so the later `static_cast<km::u32>` in the commands
        // never drops bits.
        if (!kmdev::parse_number(args[i + 1], value) || value > 0xFFFFFFFF) return false;
        // `emplace` does not replace an existing key, so a second `--frame` is caught here.
        if (!options.numbers.emplace(args[i], value).second) return false;
        // Skips the value just consumed.
        ++i;
    }
    return true;
}

// On a read error the error is reported here and nullopt is returned, so the caller only has to
// return 1. The bytes are moved into a shared, read-only buffer for the parsers.
std::optional<km::SharedBytes> read_shared(const std::string& path) {
    auto bytes = km::read_file(path);
    if (!bytes) {
        kmdev::fail(bytes.error().text);
        return std::nullopt;
    }
    return std::make_shared<const km::Bytes>(std::move(*bytes));
}

// Declared first because `anim_command` names `run_anim`, and `run_anim` uses `anim_command` for
// its usage text.
int run_anim(const kmdev::Args& args);
const kmdev::Command anim_command{"anim", "FILE MODEL [--anim N] --frame F", run_anim};

int run_anim(const kmdev::Args& args) {
    Options options;
    // Exactly two positionals are needed: the animation file first, then the model file.
    if (!parse_options(args, {"--anim", "--frame"}, options) || options.positional.size() != 2 ||
        !options.numbers.contains("--frame"))
        return kmdev::usage(anim_command);
    const auto animation_file = read_shared(options.positional[0]);
    // Returns 1 without its own message because `read_shared` has already reported the error.
    if (!animation_file) return 1;
    const auto model_file = read_shared(options.positional[1]);
    if (!model_file) return 1;
    const auto animations = km::parse_jnt0(*animation_file);
    // Parse errors are prefixed with the path of the file that failed.
    if (!animations)
        return kmdev::fail(fmt::format("{}: {}", options.positional[0], animations.error().text));
    const auto models = km::parse_mdl0(*model_file);
    if (!models)
        return kmdev::fail(fmt::format("{}: {}", options.positional[1], models.error().text));
    // Only the first model's nodes are posed, so a file without models cannot be used.
    if (models->models.empty()) return kmdev::fail("no model");
    // `operator[]` only runs after `contains` has confirmed the key, so it never inserts a
    // default. The frame at the sampling call was confirmed by the usage check.
    const std::uint64_t index = options.numbers.contains("--anim") ? options.numbers["--anim"] : 0;
    if (index >= animations->size()) return kmdev::fail(fmt::format("no animation {}", index));

    // The frame's cast is exact because `parse_options` rejected values above 32 bits.
    const auto pose = km::sample_joint_animation((*animations)[index], models->models[0].nodes,
                                                 static_cast<km::u32>(options.numbers["--frame"]));
    if (!pose) return kmdev::fail(pose.error().text);
    for (const km::NitroNode& node : *pose) {
        // The rotation is printed as three groups of three values, taken from offsets 0, 3 and 6,
        // separated by " / ".
        const std::span<const double> r = node.rotation;
        fmt::print("{}: translation {}, rotation {} / {} / {}, scale {}\n", node.name,
                   fixed6_list(node.translation), fixed6_list(r.subspan(0, 3)),
                   fixed6_list(r.subspan(3, 3)), fixed6_list(r.subspan(6, 3)),
                   fixed6_list(node.scale));
    }
    return 0;
}

int run_vis(const kmdev::Args& args);
const kmdev::Command vis_command{"vis", "FILE [--anim N] --frame F --node I", run_vis};

int run_vis(const kmdev::Args& args) {
    Options options;
    // Exactly one positional (the file) is needed, and both `--frame` and `--node` are required.
    if (!parse_options(args, {"--anim", "--frame", "--node"}, options) ||
        options.positional.size() != 1 || !options.numbers.contains("--frame") ||
        !options.numbers.contains("--node"))
        return kmdev::usage(vis_command);
    const auto bytes = km::read_file(options.positional[0]);
    // Unlike `anim`, read and parse errors here are printed without the file's path.
    if (!bytes) return kmdev::fail(bytes.error().text);
    const auto animations = km::parse_vis0(*bytes);
    if (!animations) return kmdev::fail(animations.error().text);
    const std::uint64_t index = options.numbers.contains("--anim") ? options.numbers["--anim"] : 0;
    // The animation index is checked against the number parsed before it is used in
    // `(*animations)[index]`.
    if (index >= animations->size()) return kmdev::fail(fmt::format("no animation {}", index));
    const bool visible =
        km::is_node_visible((*animations)[index], static_cast<km::u32>(options.numbers["--frame"]),
                            static_cast<km::u32>(options.numbers["--node"]));
    fmt::print("{}\n", visible ? "visible" : "hidden");
    return 0;
}

// Registration runs when this file's static objects are initialised, adding both commands to
// kmdev's list.
const kmdev::Register registered_anim{anim_command};
const kmdev::Register registered_vis{vis_command};

}  // namespace
