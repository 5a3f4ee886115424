/*
 * Exercises the texture replacement layer end to end: working out where a replacement or dump PNG
 * for a texture key and optional name lives, loading replacements in lookup order, dumping float
 * images as RGBA8 PNGs once and without leftovers, decoding many PNG kinds, and bilinear resizing
 * to BGR555. Tests that touch disk each start from their own emptied scratch folder. Directory
 * contents are checked by raw entry counts, so any stray staging file fails them. The final test
 * runs the kmdev tool as a child process and checks its output PNG and log line.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "render3d/replace.hpp"
#include "support/png_write.hpp"

namespace km {
namespace {

// Removes and recreates the folder, so counts from entries() see only what the current test made.
fs::path scratch(const char* name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / "render3d" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A 1 x 1 RGBA PNG of one colour, from the test-side writer.
std::vector<std::uint8_t> dot_png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return test::write_png({1, 1, 8, 6, {r, g, b, 255}, {}, {}});
}

// ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test.
void put(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_whole(path, bytes));
}

FloatImage two_pixels() {
    return {{{1.0f, 0.5f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 0.25f}}, 2, 1};
}

// Counts both directories and files at every depth below dir, not including dir itself.
std::size_t entries(const fs::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(dir)) ++count;
    return count;
}

// The key is written as 16 zero-padded lowercase hex digits. A usable name gives its own path
// first, and the key path comes second.
TEST(ReplacementPaths, NamedThenKeyAndUnsafeNamesLeftOut) {
    const fs::path folder = "mods";
    EXPECT_EQ(replacement_paths(folder, "sprites", 0xabc, std::nullopt),
              std::vector<fs::path>{"mods/sprites/0000000000000abc.png"});
    EXPECT_EQ(replacement_paths(folder, "textures", 0x0123456789abcdefull, "chr/face_a"),
              (std::vector<fs::path>{"mods/textures/chr/face_a.png",
                                     "mods/textures/0123456789abcdef.png"}));
    // Names that climb out, are absolute or are empty give no named path, leaving only the key
    // path.
    for (const char* name : {"../escape", "a/../../b", "/abs/name", "", ".."})
        EXPECT_EQ(replacement_paths(folder, "planes", 1, name).size(), 1u) << name;
}

TEST(Replacement, NamedFileFirstThenKeyFile) {
    const fs::path dir = scratch("lookup");
    const TextureKey key = 0x00000000deadbeefull;
    EXPECT_FALSE(replacement_exists(dir, "textures", key, "obj/box"));
    EXPECT_FALSE(load_replacement_png(dir, "textures", key, "obj/box").has_value());

    // With no named file present, lookup falls back to the key file.
    put(dir / "textures" / "00000000deadbeef.png", dot_png(1, 2, 3));
    EXPECT_TRUE(replacement_exists(dir, "textures", key, "obj/box"));
    EXPECT_EQ(load_replacement_png(dir, "textures", key, "obj/box")->bytes,
              (std::vector<std::uint8_t>{1, 2, 3, 255}));

    // Once the named file exists it wins over the key file.
    put(dir / "textures" / "obj" / "box.png", dot_png(9, 8, 7));
    EXPECT_EQ(load_replacement_png(dir, "textures", key, "obj/box")->bytes,
              (std::vector<std::uint8_t>{9, 8, 7, 255}));

    // A named file that is not a PNG falls through to the key file.
    put(dir / "textures" / "obj" / "box.png", {'n', 'o', 't'});
    EXPECT_EQ(load_replacement_png(dir, "textures", key, "obj/box")->bytes,
              (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

TEST(Replacement, AFolderIsNoReplacementAndBlocksTheDump) {
    const fs::path dir = scratch("folder");
    // A directory sits exactly where the key PNG would go.
    fs::create_directories(dir / "planes" / "00000000000000ff.png");
    EXPECT_FALSE(replacement_exists(dir, "planes", 0xff, std::nullopt));
    EXPECT_FALSE(load_replacement_png(dir, "planes", 0xff, std::nullopt).has_value());
    dump_texture_png(dir, "planes", 0xff, std::nullopt, two_pixels());
    EXPECT_TRUE(fs::is_directory(dir / "planes" / "00000000000000ff.png"));
    // The two entries are planes and the blocking directory.
    EXPECT_EQ(entries(dir), 2u);  // nothing staged is left beside it
}

TEST(Dump, WritesOnceToTheFirstPathAsRgba8) {
    const fs::path dir = scratch("dump");
    const TextureKey key = 0x1234;
    // A key dump already there does not stop the named dump.
    dump_texture_png(dir, "textures", key, std::nullopt, two_pixels());
    // Both dumps take the first path for their arguments: the key path when there is no name, and
    // the named path when there is one.
    dump_texture_png(dir, "textures", key, "bg/room/wall", two_pixels());
    const fs::path named = dir / "textures" / "bg" / "room" / "wall.png";
    const auto image = read_png(named);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->bytes, (std::vector<std::uint8_t>{255, 128, 0, 255, 0, 0, 255, 64}));
    // The file is a plain 8-bit RGBA, non-interlaced PNG: IHDR depth 8, colour type 6.
    const auto bytes = read_file(named).value();
    // Offsets follow from the 8-byte signature and the 8-byte IHDR length and type. The data
    // starts at 16, so 24 is bit depth, 25 colour type and 28 interlace method.
    EXPECT_EQ(bytes[24], 8);
    EXPECT_EQ(bytes[25], 6);
    EXPECT_EQ(bytes[28], 0);

    // A second dump of another picture leaves the first file untouched.
    dump_texture_png(dir, "textures", key, "bg/room/wall", FloatImage{{{0, 0, 0, 0}}, 1, 1});
    EXPECT_EQ(read_file(named).value(), bytes);
    EXPECT_EQ(entries(dir), 5u);  // textures, the key file, bg, room, wall.png

    // A name leading out of the folder dumps under the key.
    const fs::path inner = dir / "inner";
    // inner did not exist beforehand, so the dump also creates its folders.
    dump_texture_png(inner, "sprites", 0x77, "../../outside", two_pixels());
    EXPECT_TRUE(fs::is_regular_file(inner / "sprites" / "0000000000000077.png"));
    EXPECT_FALSE(fs::exists(dir / "outside.png"));
}

TEST(Dump, ConcurrentDumpsLeaveOneWholeFile) {
    const fs::path dir = scratch("race");
    // Every thread writes the same picture to the same key path.
    FloatImage image{RgbaPixels(64 * 64, Rgba{0.2f, 0.4f, 0.6f, 1.0f}), 64, 64};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { dump_texture_png(dir, "textures", 5, std::nullopt, image); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(read_png(dir / "textures" / "0000000000000005.png").has_value());
    // Only textures and the one PNG may remain, with no partial or staged files from the losing
    // threads.
    EXPECT_EQ(entries(dir), 2u);
}

TEST(Png, DecodesTheUsualKinds) {
    struct Case {
        const char* what;
        test::PngPicture picture;
        std::vector<std::uint8_t> expected;
    };
    // The 16-bit case keeps the high byte of each sample, e.g. 0x1234 becomes 0x12. In the palette
    // case, index 2 has no tRNS entry and so gets alpha 255. In the 2-bit case the byte 0b00011011
    // holds samples 0, 1, 2 plus an unused padding sample, scaled by 85.
    const Case cases[] = {
        {"16-bit RGBA",
         {2,
          1,
          16,
          6,
          {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00, 0xFE, 0xFF, 0x01,
           0x00},
          {},
          {}},
         {0x12, 0x56, 0x9A, 0xFF, 0x00, 0x80, 0xFE, 0x01}},
        {"palette with transparency",
         {3, 1, 8, 3, {0, 1, 2}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 128}},
         {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
        {"grey", {2, 1, 8, 0, {7, 200}, {}, {}}, {7, 7, 7, 255, 200, 200, 200, 255}},
        {"2-bit grey",
         {3, 1, 2, 0, {0b00011011}, {}, {}},
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255}},
        {"grey with alpha", {1, 1, 8, 4, {90, 30}, {}, {}}, {90, 90, 90, 30}},
        {"RGB", {1, 1, 8, 2, {1, 2, 3}, {}, {}}, {1, 2, 3, 255}},
    };
    for (const Case& t : cases) {
        const auto image = decode_png(test::write_png(t.picture));
        ASSERT_TRUE(image.has_value()) << t.what << ": " << image.error().text;
        EXPECT_EQ(image->width, t.picture.width) << t.what;
        EXPECT_EQ(image->bytes, t.expected) << t.what;
    }
    EXPECT_FALSE(decode_png(std::vector<std::uint8_t>{1, 2, 3}).has_value());
    // Cut short inside the image data.
    auto cut = test::write_png({4, 4, 8, 6, std::vector<std::uint8_t>(64, 9), {}, {}});
    // Removing 30 bytes drops IEND and the end of IDAT.
    cut.resize(cut.size() - 30);
    EXPECT_FALSE(decode_png(cut).has_value());
    // A header promising more than 64 MiB of pixels is refused before any is read, and before
    // libpng makes rows for a huge width.
    const std::pair<std::uint32_t, std::uint32_t> huge_sizes[] = {{16384, 16384}, {0x10000000, 1}};
    // Each size needs 1 GiB at 4 bytes per pixel (16384 * 16384 * 4, and 0x10000000 * 4), well
    // above the limit.
    for (const auto& [width, height] : huge_sizes) {
        auto huge = test::write_png({1, 1, 8, 6, {1, 2, 3, 4}, {}, {}});
        for (int k = 0; k < 4; ++k) {
            // Width and height are big-endian at offsets 16 and 20.
            huge[16 + k] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
            huge[20 + k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
        }
        // The CRC covers the chunk type at 12 plus 13 data bytes and is stored at 29. Without it
        // the decoder would fail on the CRC instead of on the size.
        const auto crc = static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17));
        for (int k = 0; k < 4; ++k) huge[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
        const auto image = decode_png(huge);
        ASSERT_FALSE(image.has_value()) << width;
        EXPECT_EQ(image.error().text, "the image needs more than 64 MiB") << width;
    }
}

TEST(Resize, BilinearToBgr555) {
    // A 1 x 1 source fills the target.
    const std::vector<std::uint8_t> dot{255, 0, 128, 255};
    const auto filled = resize_rgba_to_bgr555(1, 1, dot, 3, 2);
    // Each channel maps as round(v * 31 / 255), with red in bits 0 to 4, blue in bits 10 to 14 and
    // opacity in bit 15. So 255 gives 31, 128 gives 16, and green 0 gives 0.
    EXPECT_EQ(filled, std::vector<std::uint32_t>(6, 31u | 16u << 10 | 0x8000));
    // Alpha: exactly 0.5 after resampling is opaque, 127/255 alone is not.
    const std::vector<std::uint8_t> pair{0, 0, 0, 255, 0, 0, 0, 0};
    // Averaging alpha 255 with alpha 0 gives exactly 0.5, which counts as opaque.
    EXPECT_EQ(resize_rgba_to_bgr555(2, 1, pair, 1, 1), std::vector<std::uint32_t>{0x8000});
    EXPECT_EQ(resize_rgba_to_bgr555(1, 1, std::vector<std::uint8_t>{0, 0, 0, 127}, 1, 1),
              std::vector<std::uint32_t>{0});
    EXPECT_EQ(resize_rgba_to_bgr555(1, 1, std::vector<std::uint8_t>{0, 0, 0, 128}, 1, 1),
              std::vector<std::uint32_t>{0x8000});
    // 2 x 1 to 4 x 1: centres aligned, so the outer pixels stay and the inner ones mix 3:1.
    const std::vector<std::uint8_t> ramp{0, 0, 0, 255, 248, 0, 0, 255};
    // The target centres map to source x -0.25, 0.25, 0.75 and 1.25, clamped to 0 and 1. Red
    // becomes 0, 62, 186 and 248, which quantise to 0, 8, 23 and 30.
    const auto wide = resize_rgba_to_bgr555(2, 1, ramp, 4, 1);
    EXPECT_EQ(wide, (std::vector<std::uint32_t>{0x8000, 0x8000 | 8, 0x8000 | 23, 0x8000 | 30}));
    // A zero target dimension yields no pixels at all.
    EXPECT_TRUE(resize_rgba_to_bgr555(1, 1, dot, 0, 5).empty());
}

TEST(KmdevFsr, UpscalesAPng) {
    const fs::path dir = scratch("kmdev");
    std::vector<std::uint8_t> rows;
    // Red runs 0, 20, … 220 across the 12 pixels so the image is not flat.
    for (int i = 0; i < 4 * 3; ++i)
        rows.insert(rows.end(), {static_cast<std::uint8_t>(i * 20), 100, 50, 255});
    put(dir / "in.png", test::write_png({4, 3, 8, 6, rows, {}, {}}));
    const std::string command = std::string(KMDEV_PATH) + " fsr " + (dir / "in.png").string() +
                                " " + (dir / "out.png").string() +
                                " --scale 3 --sharpness 0.5 --denoise 0 --wrap 0x10001 > " +
                                (dir / "log.txt").string();
    // The tool's stdout goes to log.txt, which is checked below.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto out = read_png(dir / "out.png");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, 12u);
    EXPECT_EQ(out->height, 9u);
    EXPECT_EQ(read_text_file(dir / "log.txt").value(), "4 x 3 -> 12 x 9\n");
    // With only --scale given, the tool is expected to exit nonzero. Its stderr is discarded.
    const std::string missing = std::string(KMDEV_PATH) + " fsr " + (dir / "in.png").string() +
                                " " + (dir / "x.png").string() + " --scale 2 2> /dev/null";
    EXPECT_NE(std::system(missing.c_str()), 0);
}

}  // namespace
}  // namespace km
