#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "render3d/texture.hpp"
#include "render3d/upscale.hpp"
#include "support/scene3d_gen.hpp"

namespace km {
namespace {

fs::path scratch(const char* name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / "render3d" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

int kmdev(const std::string& arguments, const fs::path& out) {
    const std::string command =
        std::string(KMDEV_PATH) + " " + arguments + " > " + out.string() + " 2>&1";
    return std::system(command.c_str());
}

// The tool drawing on the GPU. The Vulkan driver is unloaded with its instance and leaves
// allocations that the leak checker can then no longer tell from ours, so it is off for these
// runs; the renderer's own tests check for leaks.
int kmdev_gpu(const std::string& arguments, const fs::path& out) {
    const std::string command = "LSAN_OPTIONS=detect_leaks=0 " + std::string(KMDEV_PATH) + " " +
                                arguments + " --gpu > " + out.string() + " 2>&1";
    return std::system(command.c_str());
}

// A scene with an 8 x 8 16-colour texture at texel offset 0x100 (param offset 0x20) whose row t
// holds index t in every texel and eight colours at palette base 1 (offset 16), and two
// triangles: one crossing the near plane, one facing away from the side it asks for.
constexpr const char* kScene = R"({
  "tex_image": [{"offset": 256, "bytes": "0000000011111111222222223333333344444444555555556666666677777777"}],
  "tex_palette": [{"offset": 16, "bytes": "e003e1030004e1030004e1030004e103"}],
  "swap": "0x0",
  "polygons": [
    {"attr": "0x1F0080", "teximage_param": 0, "pltt_base": 0,
     "vertices": [[0, 0, -2, 1, 10, 0, 31, 0, 0], [0.5, 0, 0, 1, 0, 0, 0, 0, 0], [0, 0.5, 0, 1, 20, 0, 0, 0, 0]]},
    {"attr": "0x1F0040", "teximage_param": 0, "pltt_base": 0,
     "vertices": [[0, 0, 0, 1, 0, 0, 0, 0, 0], [0.5, 0, 0, 1, 0, 0, 0, 0, 0], [0, 0.5, 0, 1, 0, 0, 0, 0, 0]]}
  ]
})";

TEST(KmdevScene, DrawList) {
    const fs::path dir = scratch("drawlist");
    ASSERT_TRUE(write_file_whole(dir / "scene.json", std::string_view(kScene)));
    ASSERT_EQ(kmdev("drawlist " + (dir / "scene.json").string() + " --scale 2", dir / "out.txt"),
              0);
    // The second triangle shows its front but asks for its back only: culled.
    EXPECT_EQ(read_text_file(dir / "out.txt").value(),
              "1 polygons\n"
              "polygon 0: attr 0x001f0080 teximage 0x00000000 pltt 0x0\n"
              "  x 320 y 192 depth 0 w 1 s 5 t 0 rgb 0.5 0 0\n"
              "  x 384 y 192 depth 0.5 w 1 s 0 t 0 rgb 0 0 0\n"
              "  x 256 y 96 depth 0.5 w 1 s 20 t 0 rgb 0 0 0\n"
              "  x 256 y 144 depth 0 w 1 s 15 t 0 rgb 0.5 0 0\n");
    EXPECT_NE(kmdev("drawlist " + (dir / "scene.json").string() + " --scale 0", dir / "err.txt"),
              0);
    // Vertices nested a million levels deep are refused as the scene is read.
    ASSERT_TRUE(write_file_whole(dir / "deep.json",
                                 R"({"polygons": [{"vertices": )" + std::string(1000000, '[')));
    EXPECT_NE(kmdev("drawlist " + (dir / "deep.json").string() + " --scale 1", dir / "err.txt"), 0);
    EXPECT_EQ(
        read_text_file(dir / "err.txt").value(),
        (dir / "deep.json").string() + ": line 1, column 281: nested more than 256 levels deep\n");
}

TEST(KmdevScene, TextureAndItsKey) {
    const fs::path dir = scratch("texture");
    ASSERT_TRUE(write_file_whole(dir / "scene.json", std::string_view(kScene)));
    const std::uint32_t param = 0x20 | 3u << 26;  // 8 x 8, 16 colours
    ASSERT_EQ(kmdev("texture " + (dir / "scene.json").string() + " " + std::to_string(param) +
                        " 1 " + (dir / "t.png").string(),
                    dir / "out.txt"),
              0);
    std::vector<std::uint8_t> texels;
    for (std::uint8_t t = 0; t < 8; ++t)
        texels.insert(texels.end(), 4, static_cast<std::uint8_t>(t * 0x11));
    std::vector<std::uint8_t> palette{0xe0, 0x03, 0xe1, 0x03, 0x00, 0x04, 0xe1, 0x03,
                                      0x00, 0x04, 0xe1, 0x03, 0x00, 0x04, 0xe1, 0x03};
    EXPECT_EQ(read_text_file(dir / "out.txt").value(),
              key_hex(texture_key(param, texels, {}, palette)) + "\n");
    const auto image = read_png(dir / "t.png");
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 8u);
    ASSERT_EQ(image->height, 8u);
    // Row 1 holds index 1: colour 0x03e1 = (1, 31, 0).
    EXPECT_EQ(std::vector<std::uint8_t>(image->bytes.begin() + 32, image->bytes.begin() + 36),
              (std::vector<std::uint8_t>{8, 255, 0, 255}));
    // Format 0 has no texture to decode.
    EXPECT_NE(kmdev("texture " + (dir / "scene.json").string() + " 0 1 " + (dir / "x.png").string(),
                    dir / "err.txt"),
              0);
    EXPECT_EQ(read_text_file(dir / "err.txt").value(),
              "the parameter names no texture (format 0)\n");
}

// The tool's GPU layer of a generated scene, after the adapter's name, is the layer it draws on
// the CPU with the same options (to one 5-bit step, widened to 8 bits).
TEST(KmdevScene, GpuLayerAsTheRasteriserDrawsIt) {
    const fs::path dir = scratch("gpu");
    const test::Scene3d scene = test::make_agreement_scene(11, 1u << 3 | 1u << 5, 31);
    ASSERT_TRUE(write_file_whole(dir / "scene.json", std::string_view(test::scene3d_json(scene))));
    const std::string options = " --scale 2 --aa --outline 2 --filter --toon";
    ASSERT_EQ(kmdev_gpu("render3d " + (dir / "scene.json").string() + " " +
                            (dir / "gpu.png").string() + options,
                        dir / "gpu.txt"),
              0);
    const std::string text = read_text_file(dir / "gpu.txt").value();
    EXPECT_TRUE(text.starts_with("adapter: ")) << text;
    EXPECT_TRUE(text.ends_with("\n512 x 384\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    ASSERT_EQ(kmdev("render3d " + (dir / "scene.json").string() + " " + (dir / "cpu.png").string() +
                        options,
                    dir / "cpu.txt"),
              0);
    const auto gpu = read_png(dir / "gpu.png");
    const auto cpu = read_png(dir / "cpu.png");
    ASSERT_TRUE(gpu && cpu);
    ASSERT_EQ(gpu->bytes.size(), 512u * 384 * 4);
    ASSERT_EQ(gpu->bytes.size(), cpu->bytes.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < gpu->bytes.size(); ++i) {
        const int limit = i % 4 == 3 ? 0 : 9;
        differing += std::abs(gpu->bytes[i] - cpu->bytes[i]) > limit;
    }
    EXPECT_EQ(differing, 0u);
}

// On the GPU the texture spaces are read from the banks the scene's VRAMCNT bytes map.
TEST(KmdevScene, GpuReadsTexturesThroughTheBankMapping) {
    const fs::path dir = scratch("vramcnt");
    // An 8 x 8 16-colour texture of index 1 everywhere, colour 1 red, colour 0 black.
    constexpr const char* kMapped = R"({{
  "tex_image": [{{"offset": 0, "bytes": "{}"}}],
  "tex_palette": [{{"offset": 0, "bytes": "00001f00"}}],
  {}
  "polygons": [
    {{"attr": "0x1F00C0", "teximage_param": "0x0C000000", "pltt_base": 0,
     "vertices": [[-1, 1, 0, 1, 0, 0, 31, 31, 31], [-0.9375, 1, 0, 1, 8, 0, 31, 31, 31],
                  [-0.9375, 0.91666667, 0, 1, 8, 8, 31, 31, 31], [-1, 0.91666667, 0, 1, 0, 8, 31, 31, 31]]}}
  ]
}})";
    struct Case {
        const char* vramcnt;
        std::uint8_t red;
    };
    const Case cases[] = {
        {"", 255},                                                  // A to D, E by default
        {R"("vramcnt": [139, 131, 0, 0, 131, 0, 0, 0, 0],)", 255},  // B as slot 0
        {R"("vramcnt": [139, 0, 0, 0, 131, 0, 0, 0, 0],)", 0},      // no bank at slot 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vramcnt);
        ASSERT_TRUE(write_file_whole(dir / "scene.json",
                                     fmt::format(kMapped, std::string(64, '1'), c.vramcnt)));
        ASSERT_EQ(kmdev_gpu("render3d " + (dir / "scene.json").string() + " " +
                                (dir / "out.png").string(),
                            dir / "out.txt"),
                  0);
        const auto image = read_png(dir / "out.png");
        ASSERT_TRUE(image);
        const std::size_t at = (4 * 256 + 4) * 4;
        EXPECT_EQ(
            std::vector<std::uint8_t>(image->bytes.begin() + at, image->bytes.begin() + at + 4),
            (std::vector<std::uint8_t>{c.red, 0, 0, 255}));
    }
    ASSERT_TRUE(write_file_whole(dir / "bad.json", std::string_view(R"({"vramcnt": [1, 2]})")));
    EXPECT_NE(kmdev_gpu("render3d " + (dir / "bad.json").string() + " " + (dir / "x.png").string(),
                        dir / "bad.txt"),
              0);
    EXPECT_EQ(read_text_file(dir / "bad.txt").value(),
              (dir / "bad.json").string() + ": vramcnt: nine 8-bit numbers\n");
}

// An unnamed 8 x 8 texture at 0x1000 with only banks A and B mapped, drawn twice by one
// renderer at four times the size: prepared and logged once, drawn from its upscaled texels and
// dumped at the DS size.
TEST(KmdevScene, GpuEnhancedTexturesPreparedOnce) {
    const fs::path dir = scratch("enhanced");
    test::Scene3d scene;
    const std::uint32_t param = 0x1000 / 8 | 7u << 26;  // 8 x 8 direct colour
    for (std::uint32_t i = 0; i < 64; ++i) {
        const std::uint32_t v = 0x8000 | ((i * 0x2F3B + (i >> 3) * 0x1111) & 0x7FFF);
        scene.tex_image[0x1000 + 2 * i] = static_cast<std::uint8_t>(v);
        scene.tex_image[0x1000 + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    scene.list.polygons.push_back(test::polygon(
        test::attr(0, 31, 0),
        {test::at(0, 0, 0.5, 31, 31, 31, 0, 0), test::at(8, 0, 0.5, 31, 31, 31, 8, 0),
         test::at(8, 8, 0.5, 31, 31, 31, 8, 8), test::at(0, 8, 0.5, 31, 31, 31, 0, 8)},
        param));
    std::string json = test::scene3d_json(scene);
    json.insert(1, "\n  \"vramcnt\": [131, 139, 0, 0, 0, 0, 0, 0, 0],");
    ASSERT_TRUE(write_file_whole(dir / "scene.json", std::string_view(json)));

    const std::string run = "KM_TEX_LOG=1 ";
    ASSERT_EQ(std::system((run + "LSAN_OPTIONS=detect_leaks=0 " + KMDEV_PATH + " render3d " +
                           (dir / "scene.json").string() + " " + (dir / "out.png").string() +
                           " --gpu --enhanced-textures --frames 2 --scale 4 --dump " +
                           (dir / "dump").string() + " > " + (dir / "out.txt").string() + " 2>&1")
                              .c_str()),
              0);
    const std::string text = read_text_file(dir / "out.txt").value();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (text.compare(at, 8, "texture ") == 0) lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 1u) << text;
    const TextureVram vram{scene.tex_image, scene.tex_palette};
    const TextureKey key = texture_bytes(vram.image, vram.palette, param, 0).value();
    // The time masked: digits, a point and two decimals.
    std::string masked = lines[0];
    const std::size_t from = masked.find(" in ") + 4, to = masked.find(" ms;");
    ASSERT_LT(from, to);
    const std::string time = masked.substr(from, to - from);
    const std::size_t point = time.find('.');
    EXPECT_TRUE(point != std::string::npos && point > 0 && time.size() == point + 3 &&
                time.find_first_not_of("0123456789.") == std::string::npos)
        << time;
    masked.replace(from, to - from, "T");
    EXPECT_EQ(masked, fmt::format("texture {} (unnamed): -> 32x32 in T ms; at 0x1000 (slot 0), "
                                  "banks [TexImage(0), TexImage(1), Off, Off], captured 0b0",
                                  key_hex(key)));

    const FloatImage texels = decode_texture_rgba(vram.view(), param, 0);
    const std::vector<std::uint8_t> upscaled =
        collect_rgba8_bytes(fsr_upscale_rgba(texels, param, 1.0f, 0.5f));
    const auto image = read_png(dir / "out.png");
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 1024u);
    std::size_t unlike_ds = 0;
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x)
            for (std::uint32_t c = 0; c < 3; ++c) {
                const long got = std::lround(image->bytes[(y * 1024 + x) * 4 + c] * 31 / 255.0);
                const long want = std::lround(upscaled[(y * 32 + x) * 4 + c] * 31 / 255.0);
                const long ds = std::lround(texels.at(x / 4, y / 4)[c] * 31);
                EXPECT_LE(std::abs(got - want), 1) << x << ", " << y << " channel " << c;
                unlike_ds += std::abs(got - ds) > 1;
            }
    EXPECT_GT(unlike_ds, 300u);

    const auto dumped = read_png(dir / "dump" / "textures" / (key_hex(key) + ".png"));
    ASSERT_TRUE(dumped);
    EXPECT_EQ(dumped->width, 8u);
    EXPECT_EQ(dumped->height, 8u);
}

}  // namespace
}  // namespace km
