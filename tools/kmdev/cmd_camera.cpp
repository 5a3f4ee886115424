// kmdev camera CONTENT PRESET [--lift H]: the view of one of the content folder's camera presets
// and the background scroll that goes with it.

#include <charconv>

#include "kmdev.hpp"
#include "model/camera.hpp"

namespace {

// The whole text must be a valid 32-bit integer. "-3" passes, while "3x", "+3" and an empty string
// fail.
bool parse_preset_number(std::string_view text, std::int32_t& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

int run_camera(const kmdev::Args& args);
const kmdev::Command camera_command{"camera", "CONTENT PRESET [--lift H]", run_camera};
const kmdev::Register registered_camera{camera_command};

int run_camera(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    std::int32_t number = 0;
    double lift = 0;
    // Needs the content folder and the preset number; `--lift` is optional and defaults to 0.
    if (!kmdev::parse_options(args, {"--lift"}, parsed) || parsed.positional.size() != 2 ||
        !parse_preset_number(parsed.positional[1], number))
        return kmdev::usage(camera_command);
    // `--lift` is read as a float, so it is parsed separately from the preset number.
    if (const auto found = parsed.options.find("--lift"); found != parsed.options.end())
        if (!kmdev::parse_float(found->second, lift)) return kmdev::usage(camera_command);

    const std::filesystem::path content = parsed.positional[0];
    // Presets come from the folder's `assets/arc` and are keyed by number, so a missing number is
    // reported by value.
    const auto presets = km::model::load_camera_presets(content / "assets/arc");
    const auto preset = presets.find(number);
    if (preset == presets.end()) return kmdev::fail(fmt::format("no preset {}", number));
    // The static image is also loaded because `camera_view` needs it alongside the preset's words.
    const auto image = km::load_static_image(content);
    if (!image) return kmdev::fail(image.error().text);
    const auto view = km::model::camera_view(preset->second.words, *image, lift);
    if (!view) return kmdev::fail(view.error().text);

    using kmdev::fixed;
    using kmdev::fixed_list;
    fmt::print("rotation {}\n", fixed_list(view->rotation));
    fmt::print("translation {}\n", fixed_list(view->translation));
    fmt::print("xscale {}\naspect {}\n", fixed(view->x_scale), fixed(view->aspect));
    fmt::print("near {}\nfar {}\n", fixed(view->near_plane), fixed(view->far_plane));
    // Three light vectors are printed, one line each, as light0 to light2.
    for (std::size_t i = 0; i < 3; ++i) fmt::print("light{} {}\n", i, fixed_list(view->lights[i]));
    fmt::print("up {}\n", fixed_list(view->up));
    fmt::print("neg_right {}\n", fixed_list(view->neg_right));
    fmt::print("neg_forward {}\n", fixed_list(view->neg_forward));
    fmt::print("eye {}\n", fixed_list(view->eye));
    // The scroll is worked out from the computed view and the same preset words.
    const auto scroll = km::model::backdrop_scroll(*view, preset->second.words);
    fmt::print("scroll={},{}\n", scroll.x, scroll.y);
    return 0;
}

}  // namespace
