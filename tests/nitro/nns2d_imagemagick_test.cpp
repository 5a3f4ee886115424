// Turns and flips of the 2D image builders, judged by ImageMagick's convert on the same pictures.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "nitro/nns2d_cells.hpp"
#include "nitro/nns2d_images.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "support/nitro_writer.hpp"
#include "support/png_write.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// The tests run convert as a separate program and fail with its error output when it cannot run.
const std::string kConvert = "/usr/bin/convert";

// Copies the decoded PNG's size and bytes into an RgbaImage for comparison with the builders'
// output.
Result<RgbaImage> read_image(const fs::path& path) {
    const Rgba8Image png = KM_TRY(read_png(path));
    return RgbaImage{png.width, png.height, png.bytes};
}

// The image after `convert IN OPERATIONS PNG32:OUT`; the input is written by the test's own
// PNG writer, the output read back with the decoder.
RgbaImage converted(const fs::path& in, const std::vector<std::string>& operations) {
    // The output goes beside the input, its extension replaced by .converted.png;
    // replace_extension changes a copy, not `in`.
    const fs::path out = fs::path(in).replace_extension(".converted.png");
    std::vector<std::string> args{in.string()};
    args.insert(args.end(), operations.begin(), operations.end());
    // The PNG32: prefix makes convert write 8-bit RGBA, so the bytes read back line up with
    // RgbaImage's layout.
    args.push_back("PNG32:" + out.string());
    const auto run = test::run_program(kConvert, args);
    EXPECT_EQ(run.exit_code, 0) << "ImageMagick's convert is needed (scripts/test.sh installs it) "
                                << run.err;
    const auto image = read_image(out);
    EXPECT_TRUE(image) << image.error().text;
    // On failure an empty image is returned, so the later comparison fails on size instead of
    // reading missing pixels.
    return image.value_or(RgbaImage{});
}

RgbaImage converted(const test::TempFolder& folder, const RgbaImage& image,
                    const std::vector<std::string>& operations) {
    const fs::path in = folder / "in.png";
    // Bit depth 8 and PNG colour type 6, truecolour with alpha, keep all four channels; each call
    // overwrites in.png.
    const auto written =
        write_file_whole(in, test::write_png({image.width, image.height, 8, 6, image.pixels}));
    EXPECT_TRUE(written);
    return converted(in, operations);
}

::testing::AssertionResult same_image(const RgbaImage& ours, const RgbaImage& theirs) {
    // Sizes are checked first so both buffers can be walked alike; only the first differing
    // channel is reported, with its pixel's x and y.
    if (ours.width != theirs.width || ours.height != theirs.height)
        return ::testing::AssertionFailure() << "ours " << ours.width << "x" << ours.height
                                             << ", theirs " << theirs.width << "x" << theirs.height;
    for (std::size_t i = 0; i < ours.pixels.size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c)
            if (ours.pixels[i + c] != theirs.pixels[i + c]) {
                const std::size_t p = i / 4;
                return ::testing::AssertionFailure()
                       << "pixel (" << p % ours.width << ", " << p / ours.width << ") channel " << c
                       << ": ours " << int(ours.pixels[i + c]) << ", theirs "
                       << int(theirs.pixels[i + c]);
            }
    return ::testing::AssertionSuccess();
}

Bytes random_bytes(std::size_t count, unsigned seed) {
    // A fixed seed gives the same bytes on every run; each byte is the low 8 bits of one generator
    // output.
    std::mt19937 rng(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

NitroPalette random_palette(std::size_t count, unsigned seed) {
    // Three bytes per colour: red, green, blue.
    const Bytes bytes = random_bytes(3 * count, seed);
    NitroPalette palette;
    for (std::size_t i = 0; i < count; ++i)
        palette.colours.push_back({bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]});
    return palette;
}

TEST(ImageMagick, QuarterTurn) {
    test::TempFolder folder;
    RgbaImage image = new_image(5, 3);
    for (u8 y = 0; y < 3; ++y)
        for (u8 x = 0; x < 5; ++x)
            put_pixel(image, x, y, {static_cast<u8>(40 * x), static_cast<u8>(80 * y), 7});
    // rotate_image must match convert's -rotate -90, a quarter turn counter-clockwise.
    EXPECT_TRUE(same_image(rotate_image(image), converted(folder, image, {"-rotate", "-90"})));
}

TEST(ImageMagick, TurnedScreenIsTheTopOfTheScreenTurned) {
    test::TempFolder folder;
    // 8 bits per pixel, so that both builders draw value 0; entries name 64 tiles with every
    // flip, and some name tiles that do not exist and stay transparent.
    NitroCharacters characters;
    characters.bits_per_pixel = 8;
    characters.data = random_bytes(64 * 64, 1);
    // Zeroing every fifth byte makes value 0 appear all through the tiles.
    for (std::size_t i = 0; i < characters.data.size(); i += 5) characters.data[i] = 0;
    const NitroPalette palette = random_palette(256, 2);
    const Bytes words = random_bytes(768 * 2, 3);
    NitroScreen screen;
    screen.width = 256;
    screen.height = 192;
    // 768 entries make a 32 x 24 tile screen, 256 x 192 pixels.
    for (std::size_t i = 0; i < 768; ++i) {
        const u16 word = static_cast<u16>(words[2 * i] | (words[2 * i + 1] << 8));
        // Every 41st entry names a tile from 64 up, past the 64 tiles there are; the others take
        // the low 6 bits, and 0xFC00 keeps the random flip and palette bits.
        const u16 tile = i % 41 == 0 ? 64 + (word & 0xFF) : word & 63;
        const u16 entry = static_cast<u16>((word & 0xFC00) | tile);
        screen.data.push_back(static_cast<u8>(entry));
        screen.data.push_back(static_cast<u8>(entry >> 8));
    }
    // The turned builder shows the top 168 rows turned; convert gets the same by cropping 256 x
    // 168, dropping the page offset with +repage, then turning.
    const RgbaImage turned = render_screen_turned(screen, characters, &palette);
    const RgbaImage theirs = converted(folder, render_screen(screen, characters, &palette),
                                       {"-crop", "256x168+0+0", "+repage", "-rotate", "-90"});
    EXPECT_TRUE(same_image(turned, theirs));
}

TEST(ImageMagick, FlippedObjectIsTheObjectMirrored) {
    test::TempFolder folder;
    // One 32 x 16 object (shape 1, size 2) over eight 4-bit tiles with value-0 holes.
    NitroCharacters characters;
    characters.bits_per_pixel = 4;
    characters.data = random_bytes(8 * 32, 4);
    // Clearing the low nibble of every third byte makes transparency move with the flips too.
    for (std::size_t i = 0; i < characters.data.size(); i += 3) characters.data[i] &= 0xF0;
    // Palette 2 at 4 bits per pixel uses colours 32 to 47, hence 48 colours.
    const NitroPalette palette = random_palette(48, 5);
    // Attribute 0 0x4000 is shape 1 and attribute 1 0x8000 size 2, together 32 x 16.
    const u32 a0 = 0x4000, a1 = 0x8000, a2 = 0x2000;  // palette 2
    const auto plain = render_cell({{a0, a1, a2}}, 0, characters, &palette).value().value();
    ASSERT_EQ(plain.image.width, 32u);
    ASSERT_EQ(plain.image.height, 16u);
    const struct {
        u32 flips;
        std::vector<std::string> operations;
    } cases[] = {
        {0x1000, {"-flop"}},
        {0x2000, {"-flip"}},
        {0x3000, {"-flip", "-flop"}},
    };
    // Bits 12 and 13 of attribute 1 must match convert's -flop (mirror left to right) and -flip
    // (top to bottom); flipping leaves the box at (0, 0).
    for (const auto& c : cases) {
        const auto flipped =
            render_cell({{a0, a1 | c.flips, a2}}, 0, characters, &palette).value().value();
        EXPECT_EQ(flipped.left, 0);
        EXPECT_EQ(flipped.top, 0);
        EXPECT_TRUE(same_image(flipped.image, converted(folder, plain.image, c.operations)))
            << c.operations.front();
    }
}

TEST(ImageMagick, KmdevBackdropViewTurned) {
    test::TempFolder folder;
    // A backdrop of 48 x 32 four-bit tiles, 16 palettes of colours and 2048 entries with flips.
    const auto write = [&](const std::string& name, const test::Data& bytes) {
        ASSERT_TRUE(write_file_whole(folder / name, bytes));
    };
    // 1536 tiles of 32 bytes, 48 x 32 four-bit tiles.
    write("bd.ncgr",
          test::nitro2d_file("NCGR",
                             {{"CHAR", test::char_block(32, 48, 3, random_bytes(1536 * 32, 6))}}));
    const Bytes colour_bytes = random_bytes(512, 7);
    std::vector<u16> colours;
    // 256 colour words, low byte first: 16 palettes of 16.
    for (std::size_t i = 0; i < 256; ++i)
        colours.push_back(static_cast<u16>(colour_bytes[2 * i] | (colour_bytes[2 * i + 1] << 8)));
    write("bd.nclr", test::nitro2d_file("NCLR", {{"PLTT", test::pltt_block(3, colours)}}));
    // 4096 bytes are 2048 two-byte entries.
    write("bd.nscr", test::nitro2d_file(
                         "NSCR", {{"SCRN", test::scrn_block(384, 256, random_bytes(4096, 8))}}));

    // Runs kmdev's screen command with --backdrop on the three files and returns what it prints,
    // the written image's size.
    const auto screen = [&](const std::string& out, std::vector<std::string> options) {
        std::vector<std::string> args{"screen",
                                      (folder / "bd.ncgr").string(),
                                      (folder / "bd.nclr").string(),
                                      (folder / "bd.nscr").string(),
                                      (folder / out).string(),
                                      "--backdrop"};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out;
    };
    EXPECT_EQ(screen("whole.png", {}), "384x256\n");
    // --view 200 0 cuts a 256 x 192 window from column 200; --rotate turns it to 192 x 256.
    EXPECT_EQ(screen("view.png", {"--view", "200", "0"}), "256x192\n");
    EXPECT_EQ(screen("turned.png", {"--view", "200", "0", "--rotate"}), "192x256\n");

    const auto view = read_image(folder / "view.png");
    const auto turned = read_image(folder / "turned.png");
    ASSERT_TRUE(view && turned);
    // Columns 184-255 of the view lie past the backdrop's 384 columns and stay transparent.
    EXPECT_EQ(view->pixels[(183 * 4) + 3], 255);
    EXPECT_EQ(view->pixels[(184 * 4) + 3], 0);
    // convert writes its turned copy to view.converted.png beside the view.
    EXPECT_TRUE(same_image(*turned, converted(folder / "view.png", {"-rotate", "-90"})));
}

}  // namespace
}  // namespace km
