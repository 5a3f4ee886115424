// kmdev planes: the eight lines of a scene with a background of each kind, the PNG pictures,
// and its errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "support/run.hpp"
#include "support/scene_writer.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// FNV-1a 64 over the whole byte run, used to build the key values the program must print for each
// text plane.
u64 reference_fnv(const std::vector<u8>& bytes) {
    u64 h = 14695981039346656037ull;
    for (u8 b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Engine A in BG mode 4: BG0 the 3D layer, BG1 a 64 x 32 16-colour text map, BG2 affine, BG3 a
// 256-colour bitmap. Engine B in mode 5: BG0 a 32 x 64 256-colour text map, BG1 off, BG2
// extended tiles, BG3 a direct-colour bitmap.
std::string kinds_scene() {
    // BG1's control gives character base 1 (0x4000) and screen base 16 (0x8000) at size 1, so the
    // two map writes land on the first cell of each 0x800-byte block and tile 1 starts 32 bytes
    // past the character base; engine B's BG0 uses the same screen base with 256-colour tiles, so
    // its tile 1 starts 64 bytes in.
    return test::SceneWriter()
        .u8(0x4000240, 0x81)  // A: engine A backgrounds
        .u8(0x4000242, 0x84)  // C: engine B backgrounds
        .u32(0x4000000, 0x10F0C)
        .u16(0x400000A, 1 << 2 | 16 << 8 | 1 << 14)
        .u16(0x400000E, 0x80 | 1 << 14)
        .u16(0x4000020, 256)
        .u16(0x4000026, 256)
        .u16(0x6008000, 1 | 2 << 12)  // map cell (0, 0) and the first cell of the second block
        .u16(0x6008800, 1 | 2 << 12)
        .fill(0x6004020, 0x21, 32)  // tile 1: indices 1, 2, 1, 2 ...
        .u16(0x5000042, 0x001F)
        .u16(0x5000044, 0x03E0)
        .u32(0x4001000, 0x10D05)
        .u16(0x4001008, 0x80 | 1 << 2 | 16 << 8 | 2 << 14)
        .u16(0x4001020, 256)
        .u16(0x4001026, 256)
        .u16(0x400100E, 0x84)
        .u16(0x4001030, 256)
        .u16(0x4001036, 256)
        .u16(0x6208000, 1)
        .fill(0x6204040, 5, 64)  // 256-colour tile 1: index 5
        .u16(0x500040A, 0x7C00)
        .text();
}

// Reads four RGBA bytes of a row-major image with no bounds check, so callers keep (x, y) inside
// the picture.
std::array<u8, 4> pixel(const Rgba8Image& image, u32 x, u32 y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 4;
    return {image.bytes[i], image.bytes[i + 1], image.bytes[i + 2], image.bytes[i + 3]};
}

// Runs the program on the kinds scene with --png and checks the printed lines byte for byte, then
// the written pictures.
TEST(KmdevPlanes, EightLinesAndPictures) {
    test::TempFolder folder;
    test::write_test_file(folder / "kinds.json", kinds_scene());
    const auto run = test::run_program(KMDEV_PATH, {"planes", (folder / "kinds.json").string(),
                                                    "--png", (folder / "out").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // The screen key covers 512 bytes from the map base and the character key 256 bytes from the
    // character base; engine A's first cell is 0x2001 stored little-endian as 0x01, 0x20, and its
    // second block at 0x800 falls outside the run.
    std::vector<u8> screen_a(512, 0), chars_a(256, 0), screen_b(512, 0), chars_b(256, 0);
    screen_a[0] = 0x01;
    screen_a[1] = 0x20;
    for (u32 i = 32; i < 64; ++i) chars_a[i] = 0x21;
    screen_b[0] = 0x01;
    for (u32 i = 64; i < 128; ++i) chars_b[i] = 5;
    // BG0 of engine A keeps control 0, so both of its runs start at VRAM offset 0, which the scene
    // leaves zero.
    const u64 zeros_512 = reference_fnv(std::vector<u8>(512)),
              zeros_256 = reference_fnv(std::vector<u8>(256));
    EXPECT_EQ(run.out,
              fmt::format("engine A BG 0: 3D | keys {:016x} {:016x}\n"
                          "engine A BG 1: text 512x256, 16 colours | plane 512x256 | keys {:016x} "
                          "{:016x}\n"
                          "engine A BG 2: affine tiles\n"
                          "engine A BG 3: 256-colour bitmap 256x256, scaled\n"
                          "engine B BG 0: text 256x512, 256 colours | plane 256x512 | keys {:016x} "
                          "{:016x}\n"
                          "engine B BG 1: off\n"
                          "engine B BG 2: extended tiles\n"
                          "engine B BG 3: direct-colour bitmap 128x128\n",
                          zeros_512, zeros_256, reference_fnv(screen_a), reference_fnv(chars_a),
                          reference_fnv(screen_b), reference_fnv(chars_b)));

    // Sorted because directory_iterator gives no order; only the two text planes that print a
    // plane line are expected to have a picture.
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "out"))
        written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"A1.png", "B0.png"}));

    const auto a1 = read_png(folder / "out" / "A1.png");
    ASSERT_TRUE(a1) << a1.error().text;
    EXPECT_EQ(a1->width, 512u);
    EXPECT_EQ(a1->height, 256u);
    using Rgba = std::array<u8, 4>;
    // The cells name palette 2, whose entries 1 and 2 are the red and green written at 0x5000042
    // and 0x5000044; even x takes the low nibble 1 and odd x the high nibble 2, x 8 is tile 0 and
    // clear, and x 257 is in the second block.
    EXPECT_EQ(pixel(*a1, 0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*a1, 1, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixel(*a1, 8, 0), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(pixel(*a1, 257, 7), (Rgba{0, 255, 0, 255}));
    const auto b0 = read_png(folder / "out" / "B0.png");
    ASSERT_TRUE(b0) << b0.error().text;
    EXPECT_EQ(b0->width, 256u);
    EXPECT_EQ(b0->height, 512u);
    // Every texel of engine B's tile 1 is index 5, the blue at 0x500040A; row 8 reads cell 0 of
    // the next map row, which is tile 0.
    EXPECT_EQ(pixel(*b0, 7, 7), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(pixel(*b0, 0, 8), (Rgba{0, 0, 0, 0}));
}

TEST(KmdevPlanes, Errors) {
    test::TempFolder folder;
    test::write_test_file(folder / "kinds.json", kinds_scene());
    const std::string scene = (folder / "kinds.json").string();
    const std::string usage = "usage: kmdev planes SCENE.json [--index CONTENT] [--png DIR]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Missing arguments, a repeated or unknown option, and an index folder without
    // index/planes.json; each must exit 1 with only this text on stderr.
    const Case cases[] = {
        {{"planes"}, usage},
        {{"planes", scene, "--png"}, usage},
        {{"planes", scene, "--png", "a", "--png", "b"}, usage},
        {{"planes", scene, "--names", "x"}, usage},
        {{"planes", scene, "--index", folder.path().string()},
         fmt::format("no planes index: {}\n", (folder / "index" / "planes.json").string())},
    };
    for (const Case& c : cases) {
        const auto run = test::run_program(KMDEV_PATH, c.args);
        EXPECT_EQ(run.exit_code, 1) << c.args.size();
        EXPECT_EQ(run.err, c.err) << c.args.size();
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace km
