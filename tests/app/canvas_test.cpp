/*
 * Checks compose_canvas, which lays the top and bottom screens of resolution r side by side on a
 * 384r × 256r RGBA canvas, each turned a quarter turn counterclockwise. Every vector path is
 * compared against a plain per-pixel reference; then come images of the wrong size, reuse of a
 * buffer, and the developer tool doing the same over PNG files.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/canvas.hpp"
#include "render3d/image_png.hpp"
#include "support/png_write.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Seeded, so each seed always gives the same 256r × 192r RGBA bytes; each byte keeps the low 8
// bits of a draw.
Bytes random_screen(std::uint32_t r, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(std::size_t{256 * r} * 192 * r * 4);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// The canvas by the rule, one pixel at a time.
Bytes expected_canvas(const Bytes& top, const Bytes& bottom, std::uint32_t r) {
    // Pixel (x, y) lands in canvas row w − 1 − x and column y, the bottom screen h columns further
    // right; the canvas is 2h wide and w tall, 384 × 256 for r = 1, so screen column 0 ends on the
    // last row.
    const std::uint32_t w = 256 * r, h = 192 * r, cw = 384 * r;
    Bytes canvas(std::size_t{cw} * 256 * r * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint32_t c = 0; c < 4; ++c) {
                const std::size_t from = (std::size_t{y} * w + x) * 4 + c;
                const std::size_t row = std::size_t{w - 1 - x} * cw;
                canvas[(row + y) * 4 + c] = top[from];
                canvas[(row + h + y) * 4 + c] = bottom[from];
            }
        }
    }
    return canvas;
}

std::uint32_t pixel(const Bytes& image, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    // Reads four bytes little-endian, red lowest; the last byte is cast first because 255 shifted
    // 24 places as an int would overflow.
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
           static_cast<std::uint32_t>(image[at + 3]) << 24;
}

// On every path the processor runs (the widest, then limited to narrower ones).
TEST(Canvas, TurnsBothScreensAQuarterTurn) {
    struct Restore {
        // Puts the widest path back even when an ASSERT leaves the test early, so later tests do
        // not run limited.
        ~Restore() { limit_canvas_path(VectorPath::Avx512); }
    } restore;
    for (VectorPath path : {VectorPath::Avx512, VectorPath::Avx2, VectorPath::Plain}) {
        limit_canvas_path(path);
        for (std::uint32_t r : {1u, 2u, 3u, 4u}) {
            const Bytes top = random_screen(r, r);
            const Bytes bottom = random_screen(r, 100 + r);
            const Bytes canvas = compose_canvas(top, bottom, r);
            ASSERT_EQ(canvas.size(), std::size_t{384 * r} * 256 * r * 4);
            EXPECT_TRUE(canvas == expected_canvas(top, bottom, r))
                << "r = " << r << " path " << static_cast<int>(canvas_path());
        }
    }
    // The corners named for resolution 2.
    const Bytes top = random_screen(2, 7), bottom = random_screen(2, 8);
    const Bytes canvas = compose_canvas(top, bottom, 2);
    // For r = 2, top (0, 0) lands at canvas (0, 511) and bottom (511, 383) at (767, 0).
    EXPECT_EQ(pixel(canvas, 768, 0, 511), pixel(top, 512, 0, 0));
    EXPECT_EQ(pixel(canvas, 768, 767, 0), pixel(bottom, 512, 511, 383));
}

TEST(Canvas, AnImageOfAnotherSizeLeavesItsHalfBlack) {
    const Bytes top = random_screen(1, 1);
    // One pixel short, so this screen counts as absent and its half is all zeros, not partly
    // filled.
    const Bytes short_bottom(256 * 192 * 4 - 4, 0xFF);
    const Bytes expected = expected_canvas(top, Bytes(256 * 192 * 4, 0), 1);
    EXPECT_TRUE(compose_canvas(top, short_bottom, 1) == expected);
    // Into a used buffer: every byte written.
    Bytes used(384 * 256 * 4, 0xAA);
    // The 0xAA in the buffer is overwritten everywhere, black half included.
    compose_canvas_into(used, top, short_bottom, 1);
    EXPECT_TRUE(used == expected);
    compose_canvas_into(used, short_bottom, top, 1);
    EXPECT_TRUE(used == expected_canvas(Bytes(256 * 192 * 4, 0), top, 1));
    // A buffer of another size is left alone.
    Bytes small(16, 0xAA);
    compose_canvas_into(small, top, top, 1);
    EXPECT_EQ(small, Bytes(16, 0xAA));
    // Resolution 0 makes an empty canvas.
    EXPECT_TRUE(compose_canvas(top, top, 0).empty());
}

TEST(KmdevCanvas, WritesTheCanvasOfTwoPngs) {
    const test::TempFolder folder;
    auto write = [&](const std::string& name, std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
        const Bytes png = test::write_png({.width = w, .height = h, .rows = rgba});
        test::write_test_file(folder / name, std::string(png.begin(), png.end()));
        return (folder / name).string();
    };
    const Bytes top = random_screen(2, 3), bottom = random_screen(2, 4);
    const std::string top_png = write("top.png", 512, 384, top);
    const std::string bottom_png = write("bottom.png", 512, 384, bottom);
    const std::string small_png = write("small.png", 256, 192, random_screen(1, 5));
    const std::string out = (folder / "out.png").string();

    // The size follows the PNGs: 512 × 384 screens give a 768 × 512 canvas.
    const auto run = test::run_program(KMDEV_PATH, {"canvas", top_png, bottom_png, out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto written = read_png(out);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(written->width, 768u);
    EXPECT_EQ(written->height, 512u);
    EXPECT_TRUE(written->bytes == expected_canvas(top, bottom, 2));

    // The second file is named, with its size and the size it should have.
    const auto mixed = test::run_program(KMDEV_PATH, {"canvas", top_png, small_png, out});
    EXPECT_EQ(mixed.exit_code, 1);
    EXPECT_EQ(mixed.err, small_png + ": the screens differ in size (256 × 192, not 512 × 384)\n");
    // A file that is no PNG is named once.
    test::write_test_file(folder / "not.png", "text");
    const auto not_png =
        test::run_program(KMDEV_PATH, {"canvas", (folder / "not.png").string(), bottom_png, out});
    EXPECT_EQ(not_png.exit_code, 1);
    EXPECT_EQ(not_png.err, (folder / "not.png").string() + ": not a PNG file\n");
    const auto usage = test::run_program(KMDEV_PATH, {"canvas", top_png});
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_EQ(usage.err, "usage: kmdev canvas TOP.png BOTTOM.png OUT.png\n");
}

}  // namespace
}  // namespace km::app
