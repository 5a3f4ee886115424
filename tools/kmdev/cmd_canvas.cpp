// The window's canvas from two screen images.

#include "app/canvas.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"

namespace {

int run_canvas(const kmdev::Args& args);
const kmdev::Command canvas_command{"canvas", "TOP.png BOTTOM.png OUT.png", run_canvas};

int run_canvas(const kmdev::Args& args) {
    // Exactly three arguments: the top image, the bottom image and the output file.
    if (args.size() != 3) return kmdev::usage(canvas_command);
    // The reader's errors name the file.
    const auto top = km::read_png(args[0]);
    if (!top) return kmdev::fail(top.error().text);
    const auto bottom = km::read_png(args[1]);
    if (!bottom) return kmdev::fail(bottom.error().text);
    // The scale `r` is the top width divided by 256, and it must fit exactly. For example, 512 ×
    // 384 gives r = 2; 500 × 384 gives r = 1 but 256 ≠ 500, so it fails; a width under 256 gives r
    // = 0 and fails.
    const std::uint32_t r = top->width / 256;
    if (r == 0 || top->width != 256 * r || top->height != 192 * r) {
        return kmdev::fail(fmt::format("{}: a screen is 256r × 192r pixels, not {} × {}", args[0],
                                       top->width, top->height));
    }
    // The bottom image must match the top image's size exactly; only the top is checked against
    // the screen shape.
    if (bottom->width != top->width || bottom->height != top->height) {
        return kmdev::fail(fmt::format("{}: the screens differ in size ({} × {}, not {} × {})",
                                       args[1], bottom->width, bottom->height, top->width,
                                       top->height));
    }
    const auto canvas = km::app::compose_canvas(top->bytes, bottom->bytes, r);
    // The PNG's size comes from the canvas helpers for the same `r` used to compose it.
    const auto png =
        km::encode_png_rgba8(km::app::canvas_width(r), km::app::canvas_height(r), canvas);
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(args[2], *png); !written) {
        return kmdev::fail(written.error().text);
    }
    return 0;
}

const kmdev::Register registered_canvas{canvas_command};

}  // namespace
