// The translation file and the game's fonts: kmdev apply-translation, translation-summary and
// font-draw.

#include <algorithm>

#include "content/font.hpp"
#include "content/patchfile.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"

namespace {

// Declared ahead so that the Command constants below can point at the functions before their
// bodies.
int run_apply(const kmdev::Args& args);
int run_translation_summary(const kmdev::Args& args);
int run_font_draw(const kmdev::Args& args);

const kmdev::Command apply_command{"apply-translation", "CONTENT FILE OUT", run_apply};
const kmdev::Command summary_command{"translation-summary", "FILE", run_translation_summary};
const kmdev::Command font_command{"font-draw", "NFTR TEXT OUT.png [--scale N]", run_font_draw};

// FILE is read here; CONTENT and OUT go to apply_translation as paths, with a progress callback
// that ignores its three arguments.
int run_apply(const kmdev::Args& args) {
    if (args.size() != 3) return kmdev::usage(apply_command);
    const auto file = km::read_file(args[1]);
    if (!file) return kmdev::fail(file.error().text);
    const auto applied =
        km::apply_translation(args[0], *file, args[2], [](std::string_view, km::u64, km::u64) {});
    if (!applied) return kmdev::fail(applied.error().text);
    return 0;
}

// Reads only the file's summary and prints its rom_sha1 and files fields, one per line.
int run_translation_summary(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(summary_command);
    const auto file = km::read_file(args[0]);
    if (!file) return kmdev::fail(file.error().text);
    const auto summary = km::read_translation_summary(*file);
    if (!summary) return kmdev::fail(summary.error().text);
    fmt::print("rom_sha1: {}\nfiles: {}\n", summary->rom_sha1, summary->files);
    return 0;
}

// The text in black on white, in an image just large enough for it.
int run_font_draw(const kmdev::Args& args) {
    // Either three arguments, or five with "--scale" exactly in fourth place; every other shape
    // prints the usage line.
    if (args.size() != 3 && !(args.size() == 5 && args[3] == "--scale"))
        return kmdev::usage(font_command);
    std::uint64_t scale = 1;
    // parse_number also takes a 0x prefix, so "--scale 0x10" is accepted as 16.
    if (args.size() == 5 && (!kmdev::parse_number(args[4], scale) || scale < 1 || scale > 16))
        return kmdev::fail("--scale needs a number from 1 to 16");
    const auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    const auto font = km::load_nftr(*bytes);
    if (!font) return kmdev::fail(font.error().text);

    // Draw on a canvas wide enough for any glyph run, then keep the columns up to the last
    // one drawn, black on white.
    const std::string& text = args[1];
    const auto n = static_cast<km::i64>(scale);
    // With a line feed the height is line_feed + height, otherwise cell_height + 1, never below 1;
    // for example, line_feed 0 and cell_height 11 give 12 rows a line, 24 at scale 2.
    const km::i64 line_height = std::max<km::i64>(
        font->line_feed != 0 ? font->line_feed + font->height : font->cell_height + 1, 1);
    // One line more than the number of newlines, so text without a newline is one line.
    const km::i64 lines = 1 + std::ranges::count(text, '\n');
    // Each character is allowed at least 256 columns, or the cell width if larger; "Hi" at scale 1
    // gives a canvas of (2 + 1) * 256 = 768 columns, and both sides are capped at 8192.
    const km::i64 step = std::max<km::i64>({font->cell_width, 1, 2 * 128});
    km::RgbaImage image{static_cast<km::u32>(std::min<km::i64>(
                            (static_cast<km::i64>(text.size()) + 1) * step * n, 8192)),
                        static_cast<km::u32>(std::min<km::i64>(lines * line_height * n, 8192)),
                        {}};
    // Every pixel starts with alpha 0, so after drawing a nonzero alpha marks exactly the drawn
    // pixels.
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    km::draw_text(*font, image, text, 0, 0, static_cast<km::u32>(scale), 0x000000, 0xFFFFFFFF);
    // Starting at 1 keeps the image one column wide when nothing is drawn, instead of zero.
    km::u32 used = 1;
    // Finds the rightmost column holding any pixel with nonzero alpha, over all rows.
    for (km::u32 y = 0; y < image.height; ++y)
        for (km::u32 x = 0; x < image.width; ++x)
            if (image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3] != 0)
                used = std::max(used, x + 1);
    km::Bytes out(static_cast<std::size_t>(used) * image.height * 4);
    for (km::u32 y = 0; y < image.height; ++y)
        for (km::u32 x = 0; x < used; ++x) {
            const km::u8* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
            km::u8* q = &out[(static_cast<std::size_t>(y) * used + x) * 4];
            // Composites the pixel over white: 255 - a + c * a / 255, so a = 0 gives 255, and a =
            // 255 with c = 0 gives 0; a = 128 with c = 0 gives 127.
            for (int c = 0; c < 3; ++c) q[c] = static_cast<km::u8>(255 - p[3] + p[c] * p[3] / 255);
            // The written image is fully opaque.
            q[3] = 255;
        }
    // The width changes only after the copy, which still needed the old width as its row stride.
    image.width = used;
    image.pixels = std::move(out);
    const auto png = km::encode_png_rgba8(image.width, image.height, image.pixels);
    if (!png) return kmdev::fail(png.error().text);
    if (const auto written = km::write_file_whole(args[2], *png); !written)
        return kmdev::fail(written.error().text);
    return 0;
}

// One array registers all three subcommands during static initialization.
const kmdev::Register registered_translation[] = {kmdev::Register(apply_command),
                                                  kmdev::Register(summary_command),
                                                  kmdev::Register(font_command)};

}  // namespace
