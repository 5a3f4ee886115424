// kmdev's commands for the 2D files: nitro on cells and animations, oam, cell and sheet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;
using test::frame_words;

// Runs the kmdev program at KMDEV_PATH with the given arguments and returns what it exited with
// and printed.
test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

// The printed fields, from the first line that starts with `from`.
std::string printed_from(const std::string& out, const std::string& from) {
    // When `from` is missing, the whole output is returned, so the expectation that follows fails
    // and shows everything kmdev printed.
    const auto at = out.find(from);
    return at == std::string::npos ? out : out.substr(at);
}

TEST(KmdevNitro2d, PrintsCellsAndAnimations) {
    test::TempFolder folder;
    // Two cells: the first with attributes 0x5, bounds -8 -8 8 8 and two objects (the second all
    // zeros); the second with no objects. The leading 1 and 2 come back printed as extended 1 and
    // mapping 2.
    const Data ncer = test::nitro2d_file(
        "NCER", {{"CEBK", test::cebk_block(1, 2,
                                           {{0x5, {-8, -8, 8, 8}, {{0x40F8, 0x81F8, 3}, {0, 0, 0}}},
                                            {0x0, {0, -16, 32, 0}, {}}})}});
    ASSERT_TRUE(write_file_whole(folder / "a.ncer", ncer));
    auto run = kmdev({"nitro", (folder / "a.ncer").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("magic: NCER\n")) << run.out;
    // Attributes print in hex, object attributes as four-digit lower-case hex, and the bounds in
    // the order they were given.
    EXPECT_EQ(printed_from(run.out, "cells:"),
              "cells: 2, mapping 2, extended 1\n"
              "cell 0: attributes 0x5, 2 objects bounds -8 -8 8 8\n"
              "  object 0: 0x40f8 0x81f8 0x0003\n"
              "  object 1: 0x0000 0x0000 0x0000\n"
              "cell 1: attributes 0x0, 0 objects bounds 0 -16 32 0\n");

    // Frame types 0, 1 (rotation 0x4000, scale 1.5 and -0.5, offset -3 9) and 2.
    const Data nanr = test::nitro2d_file(
        "NANR",
        {{"ABNK",
          test::abnk_block({
              {1, 0, 2, 3, {{frame_words({4}), 5}, {frame_words({6}), 7}}},
              {0, 1, 1, 2, {{frame_words({2, 0x4000, 0x1800, 0, 0xF800, 0xFFFF, 0xFFFD, 9}), 1}}},
              {0, 2, 0, 1, {{frame_words({3, 0xAAAA, 0xFFFE, 4}), 2}}},
          })}});
    // The frame-type-1 words give cell 2 and rotation 0x4000 = 16384. The scale pairs join low
    // half first: 0x00001800 = 6144, and 6144 / 4096 = 1.5; 0xFFFFF800 = -2048, which prints as
    // -0.5. The offset 0xFFFD reads as -3. In the frame-type-2 words, 0xAAAA never reaches the
    // output.
    ASSERT_TRUE(write_file_whole(folder / "a.nanr", nanr));
    run = kmdev({"nitro", (folder / "a.nanr").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(printed_from(run.out, "sequences:"),
              "sequences: 3\n"
              "sequence 0: frame type 0, sequence type 2, play mode 3, loop start 1, 2 frames\n"
              "  frame 0: cell 4, duration 5\n"
              "  frame 1: cell 6, duration 7\n"
              "sequence 1: frame type 1, sequence type 1, play mode 2, loop start 0, 1 frames\n"
              "  frame 0: cell 2, duration 1, rotation 16384, scale 1.5 -0.5, offset -3 9\n"
              "sequence 2: frame type 2, sequence type 0, play mode 1, loop start 0, 1 frames\n"
              "  frame 0: cell 3, duration 2, offset -2 4\n");

    // A cut cell bank fails with the reader's text.
    Data cut = ncer;
    // Dropping the last byte leaves the bank one short, so the error is the reader's message with
    // the offset in 0x-prefixed hex: one before the cut file's end.
    cut.pop_back();
    ASSERT_TRUE(write_file_whole(folder / "cut.ncer", cut));
    run = kmdev({"nitro", (folder / "cut.ncer").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, fmt::format("read past end at {:#x}\n", cut.size() - 1));
}

TEST(KmdevNitro2d, DecodesObjectAttributes) {
    // First case: y = 0xC0 = 192 wraps to -64, and x = 0x100 in nine bits wraps to -256. The
    // 0x2005 gives tile 5 and palette 2. In the second case, attribute 0's 0x200 bit is set but
    // hidden stays 0 because affine is on. In the third, 512 sets that bit with affine off, so
    // hidden=1. The 0x10000 is not cut to 16 bits and comes out as size 4.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    } cases[] = {
        {{"0x00C0", "0x0100", "0x2005"},
         0,
         "x=-256 y=-64 w=8 h=8 affine=0 colours_256=0 flip_h=0 flip_v=0 tile=5 priority=0 "
         "palette=2 hidden=0\n",
         ""},
        {{"0x637F", "0x71FF", "0xFFFF"},
         0,
         "x=-1 y=127 w=32 h=8 affine=1 colours_256=1 flip_h=1 flip_v=1 tile=1023 priority=3 "
         "palette=15 hidden=0\n",
         ""},
        {{"512", "0", "0"},
         0,
         "x=0 y=0 w=8 h=8 affine=0 colours_256=0 flip_h=0 flip_v=0 tile=0 priority=0 palette=0 "
         "hidden=1\n",
         ""},
        {{"0xC000", "0", "0"}, 1, "", "invalid OAM shape/size 3/0\n"},
        {{"0", "0x10000", "0"}, 1, "", "invalid OAM shape/size 0/4\n"},
        {{"0", "x1", "0"}, 1, "", "invalid attribute 1: x1\n"},
        {{"0", "0"}, 1, "", "usage: kmdev oam A0 A1 A2\n"},
    };
    for (const auto& c : cases) {
        // Each case's attributes follow the "oam" subcommand, so the two-attribute case hits the
        // usage text.
        std::vector<std::string> args{"oam"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
    }
}

// Four 4-bit tiles, tile t filled with the value t + 1, and a palette of 16 colours.
void write_characters(const test::TempFolder& folder, std::uint16_t width_tiles,
                      std::uint16_t height_tiles, std::size_t tiles) {
    Data characters;
    // t % 15 + 1 keeps every index in 1..15, never 0, and times 0x11 puts it in both 4-bit pixels
    // of each byte. For example, tile 16 gets 16 % 15 + 1 = 2, so its bytes are 0x22.
    for (std::size_t t = 0; t < tiles; ++t)
        characters.insert(characters.end(), 32, static_cast<u8>((t % 15 + 1) * 0x11));
    // char_block takes the height in tiles before the width.
    ASSERT_TRUE(write_file_whole(
        folder / "a.ncgr",
        test::nitro2d_file(
            "NCGR", {{"CHAR", test::char_block(height_tiles, width_tiles, 3, characters)}})));
    std::vector<u16> colours;
    // 0x421 sets bits 0, 5 and 10, putting i into each of the three 5-bit colour fields.
    for (u16 i = 0; i < 16; ++i) colours.push_back(static_cast<u16>(i * 0x421));  // grey i
    ASSERT_TRUE(write_file_whole(
        folder / "a.nclr", test::nitro2d_file("NCLR", {{"PLTT", test::pltt_block(3, colours)}})));
}

TEST(KmdevNitro2d, CellImages) {
    test::TempFolder folder;
    write_characters(folder, 4, 1, 4);
    // Cell 0: one 16 x 16 object at (-8, -8); cell 1: no objects; cell 2: shape 3.
    ASSERT_TRUE(write_file_whole(
        folder / "a.ncer",
        test::nitro2d_file("NCER", {{"CEBK", test::cebk_block(0, 0,
                                                              {{0, {}, {{0xF8, 0x41F8, 0}}},
                                                               {0, {}, {}},
                                                               {0, {}, {{0xC000, 0, 0}}}})}})));
    const auto cell = [&](const std::string& index, const std::string& palette,
                          const std::string& out) {
        // Argument order: cell bank, cell index, characters, palette or "-", output PNG.
        return kmdev({"cell", (folder / "a.ncer").string(), index, (folder / "a.ncgr").string(),
                      palette, (folder / out).string()});
    };
    auto run = cell("0", (folder / "a.nclr").string(), "cell.png");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "left=-8 top=-8 16x16\n");
    // Attribute 0's 0xF8 and attribute 1's 0x1F8 both wrap to -8; shape 0 with size 1 gives the
    // printed 16x16.
    const auto image = read_png(folder / "cell.png").value();
    ASSERT_EQ(image.width, 16u);
    // Tile 1 (value 2) at the top right: colour 2 of the palette is 2 x 255 / 31 = 16.
    const std::size_t top_right = 15 * 4;
    EXPECT_EQ(
        (std::vector<u8>(image.bytes.begin() + top_right, image.bytes.begin() + top_right + 4)),
        (std::vector<u8>{16, 16, 16, 255}));

    // With "-" for the palette the same index 2 prints as grey 2 × 17 = 34, not the palette's 16.
    run = cell("0", "-", "grey.png");
    EXPECT_EQ(run.out, "left=-8 top=-8 16x16\n");
    EXPECT_EQ(read_png(folder / "grey.png").value().bytes[top_right], 34);  // 2 x 17

    run = cell("1", "-", "empty.png");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "empty\n");
    // A cell without objects prints "empty" and still exits 0, but writes no file.
    EXPECT_FALSE(fs::exists(folder / "empty.png"));

    const struct {
        std::string index, err;
    } failures[] = {
        {"2", "invalid OAM shape/size 3/0\n"},
        {"3", "no cell 3 (the file holds 3)\n"},
        {"one", "invalid cell index: one\n"},
    };
    for (const auto& f : failures) {
        run = cell(f.index, "-", "failed.png");
        EXPECT_EQ(run.exit_code, 1) << f.index;
        EXPECT_EQ(run.err, f.err);
        // None of the failures may leave an output file behind.
        EXPECT_FALSE(fs::exists(folder / "failed.png"));
    }
    // A palette file where the characters belong: the reader's text, after the file's name.
    run = kmdev({"cell", (folder / "a.ncer").string(), "0", (folder / "a.nclr").string(), "-",
                 (folder / "failed.png").string()});
    EXPECT_EQ(run.exit_code, 1);
    // The message names the file that lacks the block, not the argument slot it was passed in.
    EXPECT_EQ(run.err, (folder / "a.nclr").string() + ": missing block CHAR\n");
}

TEST(KmdevNitro2d, CharacterSheets) {
    test::TempFolder folder;
    const struct {
        std::uint16_t width_tiles, height_tiles;
        std::size_t tiles;
        std::string out;
        bool written;
    } cases[] = {
        {4, 10, 8, "32x80\n", true},
        {0xFFFF, 0xFFFF, 40, "256x16\n", true},
        {0, 0, 0, "8x0\n", false},  // no pixels: nothing written
    };
    for (const auto& c : cases) {
        write_characters(folder, c.width_tiles, c.height_tiles, c.tiles);
        // Removes the previous case's sheet, so the existence check sees only this run's output.
        fs::remove(folder / "sheet.png");
        const auto run = kmdev({"sheet", (folder / "a.ncgr").string(), (folder / "a.nclr").string(),
                                (folder / "sheet.png").string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(fs::exists(folder / "sheet.png"), c.written) << c.out;
    }

    write_characters(folder, 4, 10, 8);
    auto run = kmdev({"sheet", (folder / "a.ncgr").string(), "-", (folder / "sheet.png").string()});
    const auto image = read_png(folder / "sheet.png").value();
    ASSERT_EQ(image.height, 80u);
    // Byte 3 is the alpha of the top-left pixel.
    EXPECT_EQ(image.bytes[3], 255);                // tile 0 at the top left
    // Eight tiles four across fill pixel rows 0 to 15. Row 16 (32 pixels, 4 bytes each) is
    // therefore transparent.
    EXPECT_EQ(image.bytes[(16 * 32) * 4 + 3], 0);  // row 16 holds no tile

    run = kmdev({"sheet", (folder / "a.ncgr").string(), (folder / "missing.nclr").string(),
                 (folder / "sheet.png").string()});
    EXPECT_EQ(run.exit_code, 1);
    // A missing palette file fails with its path before the reader's text.
    EXPECT_EQ(run.err, (folder / "missing.nclr").string() + ": could not open the file\n");
}

TEST(KmdevNitro2d, ScreenErrors) {
    test::TempFolder folder;
    write_characters(folder, 1, 1, 1);
    // Every run shares one characters file and a screen file built from two zero bytes.
    ASSERT_TRUE(write_file_whole(folder / "a.nscr", test::nscr_file(Data(2, 0))));
    const auto screen = [&](std::vector<std::string> options) {
        std::vector<std::string> args{"screen", (folder / "a.ncgr").string(), "-",
                                      (folder / "a.nscr").string(), (folder / "out.png").string()};
        args.insert(args.end(), options.begin(), options.end());
        return kmdev(args);
    };
    const std::string usage =
        "usage: kmdev screen NCGR NCLR|- NSCR OUT.png [--backdrop | --turned] [--view X Y] "
        "[--rotate]\n";
    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--backdrop", "--turned"}, usage},
        {{"--view", "1"}, usage},
        {{"--spin"}, usage},
        {{"--view", "1", "y"}, "invalid view: 1 y\n"},
    };
    for (const auto& c : cases) {
        const auto run = screen(c.options);
        EXPECT_EQ(run.exit_code, 1) << c.options[0];
        EXPECT_EQ(run.err, c.err) << c.options[0];
    }
    // A cut screen file: the reader's text names it among the three files read.
    Data cut = test::nscr_file(Data(2, 0));
    // Cutting the screen file to 24 bytes must make the error start with that file's path, among
    // the three files read.
    cut.resize(24);
    ASSERT_TRUE(write_file_whole(folder / "cut.nscr", cut));
    const auto cut_run = kmdev({"screen", (folder / "a.ncgr").string(), "-",
                                (folder / "cut.nscr").string(), (folder / "out.png").string()});
    EXPECT_EQ(cut_run.exit_code, 1);
    EXPECT_TRUE(cut_run.err.starts_with((folder / "cut.nscr").string() + ": ")) << cut_run.err;

    auto run = screen({"--turned", "--view", "0", "0", "--rotate"});
    // --turned with --rotate prints 192x256; with no options the screen is 256x256 and the PNG is
    // written that wide.
    EXPECT_EQ(run.out, "192x256\n");
    run = screen({});
    EXPECT_EQ(run.out, "256x256\n");
    EXPECT_EQ(read_png(folder / "out.png").value().width, 256u);
}

}  // namespace
}  // namespace km
