// The planes index and the presenter's plane keys agree: screen and character files indexed by
// asset_index, their data placed at a text background's bases, are named by kmdev planes.

#include <gtest/gtest.h>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/scene_writer.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;

TEST(PlaneNames, KmdevNamesTheIndexedFiles) {
    test::TempFolder folder;
    const auto content = folder / "content";
    // Two screen files with the same screen data, each after its own character file.
    Data entries(2048), chars_one(512), chars_two(512);
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i] = static_cast<u8>(i % 2 ? 0 : i % 13);
    for (std::size_t i = 0; i < chars_one.size(); ++i) chars_one[i] = static_cast<u8>(i * 5 + 1);
    for (std::size_t i = 0; i < chars_two.size(); ++i) chars_two[i] = static_cast<u8>(i * 3 + 2);
    const auto put = [&](const std::string& name, const Data& bytes) {
        std::filesystem::create_directories((content / "assets" / name).parent_path());
        ASSERT_TRUE(write_file_whole(content / "assets" / name, bytes));
    };
    put("bg/one.NCGR", test::ncgr_file(chars_one));
    put("bg/one.NSCR", test::nscr_file(entries));
    put("menu/two.ncgr", test::ncgr_file(chars_two));
    put("menu/two.nscr", test::nscr_file(entries));
    const auto indexed = test::run_program(ASSET_INDEX_PATH, {content.string()});
    ASSERT_EQ(indexed.exit_code, 0) << indexed.err;

    // Engine A BG1: characters at 0x4000, the map at 0x10000 + 2 * 0x800 (DISPCNT moves it by
    // 64 KiB). Engine B BG2: the same map with characters no file holds.
    const Data other_chars(256, 7);
    const std::string scene = test::SceneWriter()
                                  .u8(0x4000240, 0x81)
                                  .u8(0x4000242, 0x84)
                                  .u32(0x4000000, 0x10200 | 1u << 27)
                                  .u16(0x400000A, 1 << 2 | 2 << 8)
                                  .bytes(0x6011000, entries)
                                  .bytes(0x6004000, chars_two)
                                  .u32(0x4001000, 0x10400)
                                  .u16(0x400100C, 2 << 2 | 4 << 8)
                                  .bytes(0x6202000, entries)
                                  .bytes(0x6208000, other_chars)
                                  .text();
    test::write_test_file(folder / "scene.json", scene);
    const auto run = test::run_program(
        KMDEV_PATH, {"planes", (folder / "scene.json").string(), "--index", content.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(run.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 8u) << run.out;
    // The pair whose character key matches; without a match, the first pair of the screen key.
    EXPECT_TRUE(lines[1].ends_with(" | name menu/two")) << lines[1];
    EXPECT_TRUE(lines[6].ends_with(" | name bg/one")) << lines[6];
    EXPECT_EQ(lines[0], "engine A BG 0: off");
}

}  // namespace
}  // namespace km
