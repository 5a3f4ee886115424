// kmdev backdrop CONTENT EVENT --month M --period P [--png OUT]: the backdrop of an event in
// month M (0-based) and time-of-day period P (0 to 2): "archive {a} index {i} number {b}
// threshold {t}", or "none" when the event has none; with --png the rendered image is written
// to OUT.

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "scene/backdrop.hpp"

namespace {

int run_backdrop(const kmdev::Args& args);

const kmdev::Command backdrop_command{"backdrop", "CONTENT EVENT --month M --period P [--png OUT]",
                                      run_backdrop};
const kmdev::Register backdrop{backdrop_command};

int run_backdrop(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    std::uint32_t event = 0, month = 0, period = 0;
    if (!kmdev::parse_options(args, {"--month", "--period", "--png"}, parsed) ||
        parsed.positional.size() != 2 || !kmdev::parse_u32(parsed.positional[1], event) ||
        !parsed.options.contains("--month") || !parsed.options.contains("--period") ||
        !kmdev::parse_u32(parsed.options.at("--month"), month) ||
        !kmdev::parse_u32(parsed.options.at("--period"), period) || period > 2)
        return kmdev::usage(backdrop_command);

    const auto chosen = km::scene::select_backdrop(parsed.positional[0], event, month, period);
    if (!chosen) {
        fmt::print("none\n");
        return 0;
    }
    const km::scene::BackdropChoice& choice = chosen->choice;
    fmt::print("archive {} index {} number {} threshold {}\n", choice.archive, choice.index,
               choice.number, choice.threshold);
    if (const auto out = parsed.options.find("--png"); out != parsed.options.end()) {
        const auto png =
            km::encode_png_rgba8(chosen->image.width, chosen->image.height, chosen->image.pixels);
        if (!png) return kmdev::fail(png.error().text);
        if (const auto written = km::write_file_whole(out->second, *png); !written)
            return kmdev::fail(written.error().text);
    }
    return 0;
}

}  // namespace
