/*
 * Runs kmdev's camera and tessellate commands as separate processes and checks their exact stdout,
 * stderr and exit codes. For tessellate it also checks the OBJ file written to disk. read_all and
 * lines_starting read that output back and count lines by prefix, and the failing cases must leave
 * no output file behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/camera_fixture.hpp"
#include "support/machine_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

std::string read_all(const std::filesystem::path& path) {
    // Binary mode keeps the bytes exactly as written, so line counts are not changed by newline
    // translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t lines_starting(const std::string& text, std::string_view start) {
    std::size_t count = 0;
    std::istringstream in(text);
    // The bool adds 0 or 1, counting lines whose text begins with start; getline drops the newline
    // first.
    for (std::string line; std::getline(in, line);) count += line.starts_with(start);
    return count;
}

TEST(KmdevCamera, PrintsThePresetsView) {
    test::TempFolder folder;
    const std::string content = (folder / "content").string();
    test::write_camera_content(content);

    auto run = test::run_program(KMDEV_PATH, {"camera", content, "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Every field of preset 0 is compared as text with four decimals, so a change in formatting or
    // in any value fails the test.
    EXPECT_EQ(run.out,
              "rotation 0.9806 0.0000 0.1961 0.0000 1.0000 0.0000 0.1961 0.0000 -0.9806\n"
              "translation -0.9806 0.0000 4.9029\n"
              "xscale 5.7153\n"
              "aspect 1.3333\n"
              "near 1.0000\n"
              "far 400.0000\n"
              "light0 -0.1961 0.0000 0.9806\n"
              "light1 -0.1961 0.0000 0.9806\n"
              "light2 -0.1961 0.0000 0.9806\n"
              "up 0.0000 1.0000 0.0000\n"
              "neg_right -0.9806 0.0000 -0.1961\n"
              "neg_forward -0.1961 0.0000 0.9806\n"
              "eye 0.0000 0.0000 5.0000\n"
              "scroll=64,32\n");

    // The lift raises the model: the translation's y grows by it.
    run = test::run_program(KMDEV_PATH, {"camera", content, "0", "--lift", "1.5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Only the translation's y changes, from 0 to 1.5; x and z stay as in the unlifted view.
    EXPECT_NE(run.out.find("translation -0.9806 1.5000 4.9029\n"), std::string::npos) << run.out;

    // Preset 9 lies in a folder that is not searched.
    run = test::run_program(KMDEV_PATH, {"camera", content, "9"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "no preset 9\n");
    EXPECT_EQ(run.out, "");

    // Without a preset the command prints its usage on stderr and exits with 1.
    run = test::run_program(KMDEV_PATH, {"camera", content});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "usage: kmdev camera CONTENT PRESET [--lift H]\n");
}

TEST(KmdevCamera, AStaticImageWithoutTheTableGivesNoView) {
    test::TempFolder folder;
    const std::filesystem::path content = folder / "content";
    test::write_camera_content(content);
    // The static image is cut to 1 << 20 bytes, so the camera lookup reads an address past its end
    // and reports it instead of printing a view.
    test::cut_static_image(content, 1 << 20);
    const auto run = test::run_program(KMDEV_PATH, {"camera", content.string(), "0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "address 0x20fc090 outside the static image\n");
    EXPECT_EQ(run.out, "");
}

TEST(KmdevTessellate, SplitsAnObjFile) {
    test::TempFolder folder;
    const std::string in = std::string(TEST_SOURCE_DIR) + "/model/data/octahedron.obj";
    const std::string out = (folder / "o.obj").string();
    auto run = test::run_program(KMDEV_PATH, {"tessellate", in, out, "--level", "4"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The 128 triangles come out as 128 face lines and 384 vertex lines, three vertices of its own
    // per face, under one material.
    EXPECT_EQ(run.out, "triangles=128\n");
    const std::string obj = read_all(out);
    EXPECT_EQ(lines_starting(obj, "f "), 128u);
    EXPECT_EQ(lines_starting(obj, "v "), 384u);
    EXPECT_EQ(lines_starting(obj, "usemtl material0"), 1u);

    // The output reads back in: level 1 with a crease of 0 keeps every triangle.
    run = test::run_program(KMDEV_PATH, {"tessellate", out, (folder / "again.obj").string(),
                                         "--level", "1", "--strength", "0.5", "--crease", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "triangles=128\n");
}

TEST(KmdevTessellate, RefusesWhatItCannotDo) {
    test::TempFolder folder;
    const std::string in = std::string(TEST_SOURCE_DIR) + "/model/data/octahedron.obj";
    const std::string out = (folder / "o.obj").string();
    test::write_test_file(folder / "quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
    test::write_test_file(folder / "far.obj", "v 0 0 0\nf 1 2 1\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string quad = (folder / "quad.obj").string();
    const std::string far = (folder / "far.obj").string();
    const Case cases[] = {
        {{in, out, "--level", "0"}, "the level is a whole number from 1 to 16\n"},
        {{in, out, "--level", "17"}, "the level is a whole number from 1 to 16\n"},
        {{quad, out, "--level", "2"}, quad + ": line 5: only triangles are read\n"},
        {{far, out, "--level", "2"}, far + ": line 2: bad corner 2\n"},
        {{in, out},
         "usage: kmdev tessellate IN.obj OUT.obj --level L [--strength S] "
         "[--crease DEG]\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"tessellate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 1) << c.err;
        EXPECT_EQ(run.err, c.err);
    }
    // Every case fails, so o.obj must never have been written.
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace km
