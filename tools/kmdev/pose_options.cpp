/*
 * Reads the command line shared by the commands that pose a heroine, then loads the files it
 * names. parse_pose_options sorts each argument: words without "--" become positional, the
 * command's own switches and valued options go to `flags` and `values`, every --layer is appended,
 * and the remaining options are set on the PoseRequest. load_pose_inputs is called afterwards, on
 * the parsed options: it reads the face tables, puts the --block model into the request and loads
 * the heroine from CONTENT/assets/arc.
 */
#include "pose_options.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "nitro/nns3d_model.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace kmdev {
namespace {

// Exactly N comma-separated values, each read by `read`.
template <std::size_t N, class T, class Read>
bool parse_list(std::string_view text, std::array<T, N>& values, Read read) {
    // Every value but the last must end at a comma and the last must hold none: with N = 3, "1,2"
    // fails at its second value and "1,2,3,4" fails at its third, while an empty item fails in
    // `read`.
    for (std::size_t i = 0; i < N; ++i) {
        const auto comma = text.find(',');
        const bool last = i + 1 == N;
        if (last != (comma == std::string_view::npos)) return false;
        if (!read(text.substr(0, comma), values[i])) return false;
        if (!last) text.remove_prefix(comma + 1);
    }
    return true;
}

bool read_u64(std::string_view text, std::uint64_t& value) {
    return parse_number(text, value);
}

bool read_double(std::string_view text, double& value) {
    return parse_float(text, value);
}

// Sets one pose option from its value; false when the value does not read.
bool set_pose_option(std::string_view name, std::string_view value, PoseOptions& options) {
    km::model::PoseRequest& r = options.request;
    // The file names are only stored here; load_pose_inputs reads them.
    if (name == "--face") return options.face = std::string(value), true;
    if (name == "--block") return options.block = std::string(value), true;
    // These four go through parse_whole and so take decimal only, while --mood and --mouth go
    // through parse_number and also take 0x.
    if (name == "--outfit") return parse_whole(value, r.outfit_block);
    if (name == "--base") return parse_whole(value, r.base_block);
    if (name == "--period") return parse_whole(value, r.period);
    if (name == "--eye") return parse_whole(value, r.eye_cell);
    if (name == "--mood") return parse_number(value, r.mood);
    if (name == "--mouth") return parse_number(value, r.mouth);
    if (name == "--placement") return parse_list(value, r.block_placement, read_double);
    if (name == "--hands") {
        std::array<std::uint64_t, 2> hands{};
        if (!parse_list(value, hands, read_u64)) return false;
        r.left_hand = hands[0], r.right_hand = hands[1];
        return true;
    }
    return false;
}

bool named(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// Errors are prefixed with the path, and a file without models fails; only the first model is
// kept.
km::Result<km::NitroModel> read_first_model(const std::string& path) {
    auto bytes = KM_TRY(km::read_file(path));
    auto file = km::parse_mdl0(std::make_shared<const km::Bytes>(std::move(bytes)));
    if (!file) return km::fail("{}: {}", path, file.error().text);
    if (file->models.empty()) return km::fail("{}: no model", path);
    return std::move(file->models.front());
}

}  // namespace

std::optional<km::model::MotionLayer> parse_layer(std::string_view text) {
    // The weight follows the last colon and the frame the one before it, so "walk:a:12:0.5" gives
    // motion "walk:a", frame 12 and weight 0.5; a colon at position 0 is rejected before the
    // search below would step back from it, and an empty motion name is accepted.
    const auto weight_colon = text.rfind(':');
    if (weight_colon == std::string_view::npos || weight_colon == 0) return std::nullopt;
    const auto frame_colon = text.rfind(':', weight_colon - 1);
    if (frame_colon == std::string_view::npos) return std::nullopt;
    km::model::MotionLayer layer;
    layer.motion = std::string(text.substr(0, frame_colon));
    if (!parse_number(text.substr(frame_colon + 1, weight_colon - frame_colon - 1), layer.frame) ||
        !parse_float(text.substr(weight_colon + 1), layer.weight))
        return std::nullopt;
    return layer;
}

std::optional<PoseOptions> parse_pose_options(const Args& args,
                                              std::span<const std::string_view> valued,
                                              std::span<const std::string_view> switches,
                                              std::size_t operands) {
    PoseOptions options;
    std::vector<std::string> positional;
    // Every option name but --layer is recorded, so repeating a switch, a command option or a pose
    // option fails.
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Only arguments beginning with "--" are options; a value that follows an option is taken
        // by the ++i below before this test could see it.
        if (!name.starts_with("--")) {
            positional.push_back(name);
            continue;
        }
        if (name != "--layer" && !seen.insert(name).second) return std::nullopt;
        if (named(switches, name)) {
            options.flags.insert(name);
            continue;
        }
        // Switches were handled above, so any other option given last lacks its value.
        if (i + 1 == args.size()) return std::nullopt;
        const std::string& value = args[++i];
        // The command's own valued names are checked before the pose names, so a command that
        // lists a pose option such as --face in `valued` receives it in `values` instead.
        if (named(valued, name)) {
            options.values.emplace(name, value);
        } else if (name == "--layer") {
            auto layer = parse_layer(value);
            if (!layer) return std::nullopt;
            options.request.layers.push_back(std::move(*layer));
        } else if (!set_pose_option(name, value, options)) {
            return std::nullopt;
        }
    }
    // Exactly CONTENT, PREFIX and the command's own number of operands, in that order.
    if (positional.size() != 2 + operands) return std::nullopt;
    options.content = positional[0];
    options.prefix = positional[1];
    // An unknown option name fails the whole parse, since parse_pose_options hands every option it
    // does not otherwise place to this function.
    options.operands.assign(positional.begin() + 2, positional.end());
    return options;
}

km::Result<PoseInputs> load_pose_inputs(PoseOptions& options) {
    PoseInputs inputs;
    // Without --face the tables stay default-constructed.
    if (options.face) {
        const std::string text = KM_TRY(km::read_text_file(*options.face));
        const auto json = km::parse_json(text);
        if (!json) return km::fail("{}: {}", *options.face, json.error().text);
        inputs.tables = KM_TRY(km::model::load_face_tables(*json));
    }
    if (options.block) {
        // The model is shared as const in the request, together with the file it came from.
        options.request.model_block =
            std::make_shared<const km::NitroModel>(KM_TRY(read_first_model(*options.block)));
        options.request.model_block_file = *options.block;
    }
    // The heroine is always loaded, whether or not --face or --block was given.
    inputs.heroine =
        km::model::load_heroine(km::fs::path(options.content) / "assets" / "arc", options.prefix);
    return inputs;
}

}  // namespace kmdev
