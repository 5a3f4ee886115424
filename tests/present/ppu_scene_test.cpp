// Test scenes: the JSON description, and kmdev render2d against the golden images of the
// scenes in scenes/, whose pixels are worked out by hand in the *.golden.json files.

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "present/ppu_rig.hpp"
#include "present/ppu_scene.hpp"
#include "render3d/image_png.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// Parsing must apply the writes in list order. Values may be hex strings or plain numbers,
// `repeat` lays the same bytes again right after the first copy, and a plane3d rectangle may reach
// past the screen's right and bottom edges without failing the parse.
TEST(PpuScene, WritesInOrder) {
    const auto scene = parse_scene_2d(R"({
        "writes": [
            {"address": "0x4000240", "u8": ["0x81"]},
            {"address": "0x6000000", "u16": ["0x1234", 5], "repeat": 2},
            {"address": "0x6000010", "hex": "a0 0B"},
            {"address": 83886080, "u32": ["0x7FFF001F"]},
            {"address": "0x4000000", "u32": [65536]}
        ],
        "plane3d": [{"x": 250, "y": 190, "w": 10, "h": 10, "colour": "0x801F"}]
    })");
    // The parse returns a result that holds either the scene or an error, and the error's text is
    // printed when the parse fails.
    ASSERT_TRUE(scene) << scene.error().text;
    const MemoryBus& bus = scene->bus;
    // The halfwords 0x1234 and 5 are laid out little-endian, so they read back as the word
    // 0x00051234. With repeat 2, the same four bytes appear again at 0x6000004.
    EXPECT_EQ(bus_read(bus, 0x6000000, 4), 0x00051234u);
    EXPECT_EQ(bus_read(bus, 0x6000004, 4), 0x00051234u);
    // The hex text "a0 0B" gives the bytes 0xA0 then 0x0B, so mixed case and a space between pairs
    // are accepted. Read as a halfword, they give 0x0BA0.
    EXPECT_EQ(bus_read(bus, 0x6000010, 2), 0x0BA0u);
    // A numeric address is taken as decimal: 83886080 is 0x5000000, the start of the palette.
    EXPECT_EQ(bus_read(bus, 0x5000000, 4), 0x7FFF001Fu);
    EXPECT_EQ(bus_read(bus, 0x4000000, 4), 0x10000u);
    ASSERT_TRUE(scene->plane_3d);
    // The plane is 256 wide and indexed y * 256 + x. The rectangle from (250, 190) covers (255,
    // 191), while row 189 lies above it and stays 0.
    EXPECT_EQ((*scene->plane_3d)[191 * 256 + 255], 0x801F);
    EXPECT_EQ((*scene->plane_3d)[189 * 256 + 255], 0);
    // Without a "plane3d" key the scene has no 3D plane at all, rather than an all-zero one.
    EXPECT_FALSE(parse_scene_2d("{}")->plane_3d);
    // An empty write writes nothing at once, however often it is repeated.
    EXPECT_TRUE(parse_scene_2d(
        R"({"writes": [{"address": 0, "u8": [], "repeat": "0xFFFFFFFFFFFFFFFF"}]})"));
}

// Each frame's snapshot is the bus after that frame's writes and gx lines, built on the previous
// frame's state. The scene's own bus ends at the last frame's state.
TEST(PpuScene, FramesAreDisplayCopiesInTurn) {
    // Frame 0 sends a triangle through the command FIFO as gx lines; frame 1 clears POWCNT1
    // bit 15 and sends one through the command ports, one word a write.
    const auto scene = parse_scene_2d(R"({
        "writes": [{"address": "0x4000304", "u16": ["0x8000"]}],
        "frames": [
            {"gx": ["29 1F00C0", "40 0", "23 0 0", "23 1000 0", "23 10000000 0", "50 0"]},
            {"writes": [
                {"address": "0x4000304", "u16": [0]},
                {"address": "0x40004A4", "u32": ["0x1F00C0"]},
                {"address": "0x4000500", "u32": [0]},
                {"address": "0x400048C", "u32": [0]}, {"address": "0x400048C", "u32": [0]},
                {"address": "0x400048C", "u32": ["0x800"]}, {"address": "0x400048C", "u32": [0]},
                {"address": "0x400048C", "u32": [0]}, {"address": "0x400048C", "u32": [0]},
                {"address": "0x4000540", "u32": [0]}
            ]}
        ]
    })");
    ASSERT_TRUE(scene) << scene.error().text;
    ASSERT_EQ(scene->frames.size(), 2u);
    // These are references into `scene`, so they stay valid only while `scene` lives.
    const MemoryBus& first = scene->frames[0].snapshot;
    const MemoryBus& second = scene->frames[1].snapshot;
    // The top-level write sets POWCNT1 to 0x8000 before frame 0, and frame 1 clears it to 0 on top
    // of that state.
    EXPECT_EQ(bus_read(first, 0x4000304, 2), 0x8000u);
    EXPECT_EQ(bus_read(second, 0x4000304, 2), 0u);
    // list_identity goes up by one for each polygon list that is sent: 1 after frame 0, 2 after
    // frame 1.
    EXPECT_EQ(first.gx.list_identity, 1u);
    EXPECT_EQ(second.gx.list_identity, 2u);
    ASSERT_EQ(first.gx.list.polygons.size(), 1u);
    ASSERT_EQ(second.gx.list.polygons.size(), 1u);
    // Vertex 1's x is written as 0x1000 in frame 0's gx line and as 0x800 in frame 1's port
    // writes. These read back as 1.0 and 0.5, that is, 4096 to one.
    EXPECT_EQ(first.gx.list.polygons[0].vertices[1].x, 1.0);
    EXPECT_EQ(second.gx.list.polygons[0].vertices[1].x, 0.5);
    // The attribute written to 0x40004A4 before the vertices is carried on the polygon.
    EXPECT_EQ(second.gx.list.polygons[0].polygon_attr, 0x1F00C0u);
    // The scene's bus carries frame 1's list, the last one sent.
    EXPECT_EQ(scene->bus.gx.list_identity, 2u);
    EXPECT_TRUE(parse_scene_2d("{}")->frames.empty());
}

// Each malformed scene must fail with exactly this message. Frames are counted from 0 and gx lines
// from 1. The byte limit is 67108864, and 100000000 repeats of one u32 would write 400000000
// bytes. A u16 at 0xFFFFFFFF would need one byte beyond the 32-bit address space.
TEST(PpuScene, Errors) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[]", "scene: not a JSON object"},
        {R"({"writes": [{"u8": [1]}]})", "scene: missing \"address\""},
        {R"({"writes": [{"address": 0}]})",
         "scene: a write needs \"u8\", \"u16\", \"u32\" or \"hex\""},
        {R"({"writes": [{"address": 0, "u8": [256]}]})", "scene: u8 value out of range: 256"},
        {R"({"writes": [{"address": "0x", "u8": [1]}]})", "scene: address is not a number: \"0x\""},
        {R"({"writes": [{"address": -1, "u8": [1]}]})", "scene: address is not a number: -1"},
        {R"({"writes": [{"address": 0, "hex": "abc"}]})", "scene: odd number of hex digits"},
        {R"({"writes": [{"address": 0, "u32": [1], "repeat": 100000000}]})",
         "scene: more than 67108864 bytes written"},
        {R"({"writes": [{"address": "0xFFFFFFFF", "u16": [1]}]})",
         "scene: a write runs past the end of the address space"},
        {R"({"plane3d": [{"x": 0, "y": 0, "w": 1, "h": 1, "colour": 65536}]})",
         "scene: colour out of range: 65536"},
        {R"({"frames": 1})", "scene: \"frames\" is not a list"},
        {R"({"frames": [{}, 2]})", "scene: frame 1 is not an object"},
        {R"({"frames": [{"writes": [{"u8": [1]}]}]})", "scene: missing \"address\""},
        {R"({"frames": [{"gx": "50 0"}]})", "scene: frame 0: \"gx\" is not a list"},
        {R"({"frames": [{"gx": [80]}]})", "scene: frame 0: a gx line is not a string"},
        {R"({"frames": [{}, {"gx": ["50 0", "12 zz"]}]})",
         "scene: frame 1: gx line 2: not a hexadecimal word: zz"},
        {R"({"frames": [{"gx": ["50"]}]})",
         "scene: frame 0: gx line 1: command 0x50 takes 1 parameters, not 0"},
    };
    // ASSERT_FALSE stops the test before error() is read on a scene that parsed.
    for (const auto& c : cases) {
        const auto scene = parse_scene_2d(c.text);
        ASSERT_FALSE(scene) << c.text;
        EXPECT_EQ(scene.error().text, c.message);
    }
    // One frame plus 256 more makes 257, one past the limit of 256 frames.
    std::string many = R"({"frames": [{})";
    for (int i = 0; i < 256; ++i) many += ", {}";
    many += "]}";
    const auto scene = parse_scene_2d(many);
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error().text, "scene: more than 256 frames");
    // A value nested a million levels deep, which an error text would write out.
    const auto deep =
        parse_scene_2d(R"({"writes": [{"address": )" + std::string(1000000, '[') + "}]}");
    ASSERT_FALSE(deep);
    // The prefix `{"writes": [{"address": ` already opens three levels and ends at column 24. The
    // brackets therefore open levels 4 onward from column 25, and level 257 opens at column 25 +
    // 253 = 278.
    EXPECT_EQ(deep.error().text, "line 1, column 278: nested more than 256 levels deep");
}

// The golden image of one screen: rectangles of one colour, later ones over earlier ones.
std::vector<u8> golden_image(const Json& rects) {
    // The image starts zero-filled, so any pixel no rectangle covers is expected to be 0, 0, 0, 0.
    std::vector<u8> image(256 * 192 * 4, 0);
    for (const Json& r : rects) {
        // Each rectangle is filled in list order, so a later rectangle overwrites an earlier one
        // wherever they overlap.
        const u32 x0 = r["x"], y0 = r["y"], w = r["w"], h = r["h"];
        for (u32 y = y0; y < y0 + h; ++y)
            for (u32 x = x0; x < x0 + w; ++x)
                for (u32 c = 0; c < 4; ++c) image[(y * 256 + x) * 4 + c] = r["rgba"][c];
    }
    return image;
}

// The size check runs first, so the loop only ever indexes a 256 x 192 image, the same size as a
// golden image. The message gives the first differing pixel with both RGBA values, and an empty
// string means the images match.
std::string first_difference(const Rgba8Image& got, const std::vector<u8>& expected) {
    if (got.width != 256 || got.height != 192) return "wrong size";
    for (std::size_t i = 0; i < expected.size(); i += 4) {
        if (std::equal(expected.begin() + i, expected.begin() + i + 4, got.bytes.begin() + i))
            continue;
        return fmt::format("pixel ({}, {}): {} {} {} {}, expected {} {} {} {}", i / 4 % 256,
                           i / 4 / 256, got.bytes[i], got.bytes[i + 1], got.bytes[i + 2],
                           got.bytes[i + 3], expected[i], expected[i + 1], expected[i + 2],
                           expected[i + 3]);
    }
    return "";
}

// For each scene, kmdev render2d writes a top and a bottom PNG. Each PNG is then compared with the
// rectangles under the matching key of the scene's golden file.
TEST(PpuScene, Render2dDrawsTheGoldenImages) {
    const fs::path scenes = fs::path(TEST_SOURCE_DIR) / "present" / "scenes";
    const fs::path out = fs::path(TEST_BINARY_DIR) / "render2d";
    fs::create_directories(out);
    for (const char* name : {"layers", "plane3d"}) {
        const fs::path top = out / (std::string(name) + "_top.png");
        const fs::path bottom = out / (std::string(name) + "_bottom.png");
        // run_program gives the child's exit code and its error output, which is printed if the
        // run fails.
        const auto run = test::run_program(
            KMDEV_PATH, {"render2d", (scenes / (std::string(name) + ".json")).string(),
                         top.string(), bottom.string()});
        ASSERT_EQ(run.exit_code, 0) << name << ": " << run.err;
        const auto golden_text = read_text_file(scenes / (std::string(name) + ".golden.json"));
        ASSERT_TRUE(golden_text);
        const Json golden = *parse_json(*golden_text);
        for (const auto& [file, key] : {std::pair{top, "top"}, {bottom, "bottom"}}) {
            const auto image = read_png(file);
            ASSERT_TRUE(image) << image.error().text;
            EXPECT_EQ(first_difference(*image, golden_image(golden[key])), "")
                << name << " " << key;
        }
    }
}

// Every call writes to the same top.png and bottom.png in `out`, so each call overwrites the
// previous call's files. If either PNG cannot be read, an empty image is returned, and the
// caller's size and byte checks then fail.
Rgba8Image run_render2d(const fs::path& scene, const fs::path& out,
                        const std::vector<std::string>& options) {
    std::vector<std::string> args = {"render2d", scene.string(), (out / "top.png").string(),
                                     (out / "bottom.png").string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = test::run_program(KMDEV_PATH, args);
    // This uses EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a
    // function that returns void.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto top = read_png(out / "top.png");
    auto bottom = read_png(out / "bottom.png");
    if (!top || !bottom) return {};
    // Both screens side by side in one picture's bytes is enough to compare them.
    top->bytes.insert(top->bytes.end(), bottom->bytes.begin(), bottom->bytes.end());
    return *top;
}

// The options are compared against each other rather than against golden files. No option must
// match --scale 1, and --scale 3 must match each screen of --scale 1 enlarged three times.
TEST(PpuScene, Render2dAtAScale) {
    const fs::path scenes = fs::path(TEST_SOURCE_DIR) / "present" / "scenes";
    const fs::path out = fs::path(TEST_BINARY_DIR) / "render2d_scale";
    fs::create_directories(out);
    // Scenes without 3D or with plane3d rectangles: --scale 3 is --scale 1 enlarged, and
    // --scale 1 is the console's resolution.
    for (const char* name : {"layers", "plane3d"}) {
        const fs::path scene = scenes / (std::string(name) + ".json");
        const Rgba8Image plain = run_render2d(scene, out, {});
        const Rgba8Image one = run_render2d(scene, out, {"--scale", "1"});
        const Rgba8Image three = run_render2d(scene, out, {"--scale", "3"});
        ASSERT_EQ(three.width, 768u) << name;
        ASSERT_EQ(three.height, 576u) << name;
        EXPECT_EQ(one.bytes, plain.bytes) << name;
        // The helper joins both screens into one buffer, so it is split back into halves here.
        const std::size_t half = one.bytes.size() / 2;
        const std::vector<u8> top(one.bytes.begin(), one.bytes.begin() + half);
        const std::vector<u8> bottom(one.bytes.begin() + half, one.bytes.end());
        // enlarge reads exactly 192 rows of 256 pixels. Each screen must therefore be enlarged on
        // its own and the two results joined again.
        std::vector<u8> expected = test::enlarge(top, 3, 4);
        const std::vector<u8> expected_bottom = test::enlarge(bottom, 3, 4);
        expected.insert(expected.end(), expected_bottom.begin(), expected_bottom.end());
        EXPECT_TRUE(three.bytes == expected) << name;
    }
    // The polygon list at the scale, anti-aliased: engine A (bottom, POWCNT1 bit 15 clear) shows
    // the white triangle over its red backdrop.
    const Rgba8Image aa = run_render2d(scenes / "frames.json", out, {"--scale", "2", "--aa"});
    ASSERT_EQ(aa.width, 512u);
    // At scale 2 each screen is 512 x 384 pixels of 4 bytes, so the bottom screen starts at this
    // byte offset.
    const std::size_t bottom = 512 * 384 * 4;
    const auto at = [&](u32 x, u32 y) {
        const std::size_t i = bottom + (std::size_t{y} * 512 + x) * 4;
        return std::array<u8, 4>{aa.bytes[i], aa.bytes[i + 1], aa.bytes[i + 2], aa.bytes[i + 3]};
    };
    // (280, 160) lies inside the white triangle, while (120, 300) shows the red backdrop 0x001F.
    EXPECT_EQ(at(280, 160), test::rgba_of(0x7FFF));
    EXPECT_EQ(at(120, 300), test::rgba_of(0x001F));
}

// Passing --gpu must change no byte of the scale-3 output, so the CPU run serves as the reference.
TEST(PpuScene, Render2dOnTheGpu) {
    // The GPU compositor draws the scenes without a polygon list as the CPU does; the plane3d
    // rectangles are written into the GPU renderer's layer.
    const fs::path scenes = fs::path(TEST_SOURCE_DIR) / "present" / "scenes";
    const fs::path out = fs::path(TEST_BINARY_DIR) / "render2d_gpu";
    fs::create_directories(out);
    // The Vulkan driver keeps allocations until the process ends; the tool does not hold its
    // libraries loaded for the leak report as the tests do.
    const test::ScopedEnv no_leak_report("LSAN_OPTIONS", "detect_leaks=0");
    for (const char* name : {"layers", "plane3d"}) {
        const fs::path scene = scenes / (std::string(name) + ".json");
        const Rgba8Image cpu = run_render2d(scene, out, {"--scale", "3"});
        const Rgba8Image gpu = run_render2d(scene, out, {"--scale", "3", "--gpu"});
        ASSERT_EQ(gpu.width, 768u) << name;
        EXPECT_TRUE(gpu.bytes == cpu.bytes) << name;
    }
    // Beyond what the device can hold, with nothing written.
    const fs::path top = out / "big_top.png";
    const auto run = test::run_program(
        KMDEV_PATH, {"render2d", (scenes / "layers.json").string(), top.string(),
                     (out / "big_bottom.png").string(), "--scale", "16", "--gpu"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("2D on the GPU: "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(top));
}

TEST(PpuScene, Render2dErrors) {
    const fs::path dir = fs::path(TEST_BINARY_DIR) / "render2d_errors";
    fs::create_directories(dir);
    // "writes" holds a number rather than a list, so the JSON is valid but the scene is not.
    ASSERT_TRUE(write_file_whole(dir / "bad.json", std::string_view(R"({"writes": 3})")));
    auto run = test::run_program(KMDEV_PATH, {"render2d", (dir / "bad.json").string(),
                                              (dir / "t.png").string(), (dir / "b.png").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, (dir / "bad.json").string() + ": scene: \"writes\" is not a list\n");
    // A scene error must stop the tool before any PNG is written.
    EXPECT_FALSE(fs::exists(dir / "t.png"));
    // Text that is not JSON: the file, the place and the reason in plain words, without the
    // bytes the reader last read.
    ASSERT_TRUE(write_file_whole(dir / "utf8.json", std::string_view("{\"assTJ\xff\": 1}")));
    for (const char* command : {"render2d", "planes"}) {
        run = test::run_program(KMDEV_PATH, {command, (dir / "utf8.json").string(),
                                             (dir / "t.png").string(), (dir / "b.png").string()});
        // planes takes only the scene path, so it is run again with just that argument, and the
        // first run's result is discarded.
        if (std::string_view(command) == "planes")
            run = test::run_program(KMDEV_PATH, {command, (dir / "utf8.json").string()});
        EXPECT_EQ(run.exit_code, 1) << command;
        EXPECT_EQ(run.err, (dir / "utf8.json").string() +
                               ": line 1, column 8: a byte that is not UTF-8 in a text\n")
            << command;
    }
    // Running without both output paths is a usage error.
    run = test::run_program(KMDEV_PATH, {"render2d", (dir / "bad.json").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("usage: kmdev render2d SCENE.json TOP.png BOTTOM.png"),
              std::string::npos);
    const fs::path scene = fs::path(TEST_SOURCE_DIR) / "present" / "scenes" / "layers.json";
    const std::string t = (dir / "t.png").string(), b = (dir / "b.png").string();
    // Scale must be a number from 1 to 16. --gpu and --aa are only allowed after --scale N, and
    // --scale with no value is a usage error.
    for (const auto& [options, error] :
         {std::pair<std::vector<std::string>, std::string>{{"--scale", "0"}, "invalid scale: 0\n"},
          {{"--scale", "17"}, "invalid scale: 17\n"},
          {{"--scale", "x"}, "invalid scale: x\n"},
          {{"--gpu"},
           "usage: kmdev render2d SCENE.json TOP.png BOTTOM.png [--scale N [--aa] [--gpu]]\n"},
          {{"--aa"},
           "usage: kmdev render2d SCENE.json TOP.png BOTTOM.png [--scale N [--aa] [--gpu]]\n"},
          {{"--scale"},
           "usage: kmdev render2d SCENE.json TOP.png BOTTOM.png [--scale N [--aa] [--gpu]]\n"}}) {
        std::vector<std::string> args = {"render2d", scene.string(), t, b};
        args.insert(args.end(), options.begin(), options.end());
        run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 1) << options[0];
        EXPECT_EQ(run.err, error) << options[0];
    }
    // None of the failing runs above creates the top PNG.
    EXPECT_FALSE(fs::exists(dir / "t.png"));
}

}  // namespace
}  // namespace km
