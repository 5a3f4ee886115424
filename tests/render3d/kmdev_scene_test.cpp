#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "render3d/texture.hpp"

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

}  // namespace
}  // namespace km
