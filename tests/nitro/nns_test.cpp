/*
 * Checks the Nitro readers against files built in memory by the test writer helpers. The 2D part
 * covers the block walk and the CHAR, PLTT and screen parsers. The 3D part covers the block table,
 * name dictionaries and the TEX0 texture set. Most cases patch one byte at a known offset to push
 * a size, offset or tag out of range. Each case then compares either the parsed fields or the
 * exact error text.
 */
#include <gtest/gtest.h>

#include "nitro/nns2d.hpp"
#include "nitro/nns3d.hpp"
#include "support/nitro_writer.hpp"

namespace km {
namespace {

using test::Data;

TEST(Nitro2d, BlockWalk) {
    // Fifteen zero bytes are rejected as a whole before any block is looked at.
    EXPECT_EQ(read_nitro_blocks(Data(15, 0)).error().text, "too short");
    Data empty = test::nitro2d_file("NCGR", {});
    const auto table = read_nitro_blocks(empty).value();
    EXPECT_EQ(table.magic, "NCGR");
    EXPECT_TRUE(table.blocks.empty());
    EXPECT_EQ(parse_ncgr(empty).error().text, "missing block CHAR");

    Data bad = test::nitro2d_file("NCGR", {{"CHAR", {}}});
    // Byte 20 lies in the first block's size field, just after the four tag bytes at 16.
    bad[20] = 4;  // block size 4
    EXPECT_EQ(read_nitro_blocks(bad).error().text, "bad block size");
    // With 22 bytes the 4-byte size at 0x14 cannot be read in full, so the walk stops there and
    // names that offset.
    Data cut(bad.begin(), bad.begin() + 22);
    EXPECT_EQ(read_nitro_blocks(cut).error().text, "read past end at 0x14");

    // Two CHAR blocks: the second is read. An NCLR file has no CHAR, whatever its magic.
    const Data twice =
        test::nitro2d_file("NCGR", {{"CHAR", test::char_block(1, 1, 3, Data(32, 1))},
                                    {"CHAR", test::char_block(2, 2, 4, Data(64, 2))}});
    // The second CHAR block wins, so every field comes from it: width 2 tiles, depth code 4 giving
    // 8 bits, and its 64 bytes of data.
    const auto characters = parse_ncgr(twice).value();
    EXPECT_EQ(characters.width_tiles, 2u);
    EXPECT_EQ(characters.bits_per_pixel, 8u);
    EXPECT_EQ(characters.data, Data(64, 2));
    const Data palette = test::nitro2d_file("NCLR", {{"PLTT", test::pltt_block(3, {0x7FFF})}});
    EXPECT_EQ(parse_ncgr(palette).error().text, "missing block CHAR");
    // A tag byte of 0x80 or above never equals an ASCII tag.
    Data high = twice;
    // Byte 16 becomes the tag's last character, so tag bytes are stored in reverse. The byte 0xD2
    // comes back as the two UTF-8 bytes C3 92. Only the first block's tag changes, so the second
    // still reads as CHAR.
    high[16] = 0xD2;
    EXPECT_EQ(read_nitro_blocks(high)->blocks.count("CHA\xC3\x92"), 1u);
}

TEST(Nitro2d, Readers) {
    // Depth codes: 3 is 4 bits per pixel, anything else 8.
    for (auto [depth, bits] : {std::pair{3u, 4u}, {4u, 8u}, {0u, 8u}})
        EXPECT_EQ(parse_ncgr(test::ncgr_file(Data(32), depth))->bits_per_pixel, bits);

    // The character data offset past the end gives no data; a size past the end is cut.
    Data block = test::char_block(1, 1, 3, Data(8, 7));
    // An out-of-range data offset is not an error; it just yields empty data.
    block[20] = 0xFF, block[21] = 0xFF;  // data offset
    EXPECT_TRUE(parse_ncgr(test::nitro2d_file("NCGR", {{"CHAR", block}}))->data.empty());
    block = test::char_block(1, 1, 3, Data(8, 7), 5, 0x101);
    // The size field claims 200 bytes where only 8 follow, and the data is cut to those 8.
    block[16] = 200;  // data size
    const auto cut = parse_ncgr(test::nitro2d_file("NCGR", {{"CHAR", block}})).value();
    EXPECT_EQ(cut.data, Data(8, 7));
    // The extra writer arguments 5 and 0x101 come back as the mapping value and a set layout flag.
    EXPECT_EQ(cut.mapping, 5u);
    EXPECT_TRUE(cut.layout_flag);

    // 33 bytes of colours: 16 colours, the odd byte dropped.
    Data pltt = test::pltt_block(4, {0x7FFF, 0x8000, 1, 16, 0x3E0});
    // The PLTT size field says 33 bytes, and the block is padded so those bytes exist after its
    // 16-byte header. 33 / 2 gives 16 colours.
    pltt[8] = 33;
    pltt.resize(16 + 33, 0);
    const auto colours = parse_nclr(test::nitro2d_file("NCLR", {{"PLTT", pltt}})).value();
    ASSERT_EQ(colours.colours.size(), 16u);
    // Each channel is 5 bits scaled to 0..255 and rounded down, with red in the low bits. So 1
    // gives 1*255/31 = 8.2, i.e. 8, and 16 gives 131.6, i.e. 131. 0x3E0 is green 31, giving 255,
    // and the top bit of 0x8000 is ignored.
    EXPECT_EQ(colours.colours[0], (std::array<u8, 3>{255, 255, 255}));
    EXPECT_EQ(colours.colours[1], (std::array<u8, 3>{0, 0, 0}));
    EXPECT_EQ(colours.colours[2], (std::array<u8, 3>{8, 0, 0}));
    EXPECT_EQ(colours.colours[3], (std::array<u8, 3>{131, 0, 0}));
    EXPECT_EQ(colours.colours[4], (std::array<u8, 3>{0, 255, 0}));

    const auto screen = parse_nscr(test::nscr_file(Data(2048, 3))).value();
    EXPECT_EQ(screen.width, 256u);
    EXPECT_EQ(screen.data.size(), 2048u);
}

TEST(Nitro3d, BlocksAndDictionaries) {
    // Three bytes fail the length check. Thirteen pass it, but the read at offset 12 runs off the
    // end.
    EXPECT_EQ(read_nitro_3d_blocks(Data(3)).error().text, "short file");
    EXPECT_EQ(read_nitro_3d_blocks(Data(13)).error().text, "read past end at 0xc");
    EXPECT_TRUE(read_nitro_3d_blocks(test::nitro3d_file("BTX0", {}))->empty());

    const Data first = {'T', 'E', 'X', '0', 8, 0, 0, 0};
    const Data second = {'T', 'E', 'X', '0', 0xFF, 0xFF, 0, 0};  // size past the end is kept
    // Both entries carry the tag TEX0, and the later one replaces the earlier in the map.
    const auto blocks = read_nitro_3d_blocks(test::nitro3d_file("BTX0", {first, second})).value();
    EXPECT_EQ(blocks.at("TEX0").offset, 32u);  // the later of the two
    EXPECT_EQ(blocks.at("TEX0").size, 0xFFFFu);

    Data near_end = test::nitro3d_file("BTX0", {first});
    // Byte 16 is overwritten with the block's offset. Pointing it 2 bytes before the end fails the
    // block check. Pointing it 4 bytes before lets the tag be read, but the size read then starts
    // exactly at the file's end.
    near_end[16] = static_cast<u8>(near_end.size() - 2);
    EXPECT_EQ(read_nitro_3d_blocks(near_end).error().text, "block past end");
    near_end[16] = static_cast<u8>(near_end.size() - 4);
    EXPECT_EQ(read_nitro_3d_blocks(near_end).error().text,
              fmt::format("read past end at {:#x}", near_end.size()));

    // The writer's first argument is the per-entry data size, 2 bytes here. The 17-character name
    // is cut to 16. The Latin-1 byte E9 is returned as UTF-8 C3 A9.
    const Data dict = test::nitro_dictionary(
        2, {{"abcdefghijklmnopq", {1, 2}}, {std::string("caf\xE9"), {3, 4}}});
    const auto entries = read_nitro_dictionary(dict, 0).value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "abcdefghijklmnop");
    EXPECT_EQ(entries[1].name, "caf\xC3\xA9");
    EXPECT_EQ(entries[1].data, (Data{3, 4}));
    // A data size of 0 still produces the entry, with empty data.
    EXPECT_EQ(read_nitro_dictionary(test::nitro_dictionary(0, {{"a", {}}}), 0)->at(0).data.size(),
              0u);
    EXPECT_TRUE(read_nitro_dictionary(test::nitro_dictionary(4, {}), 0)->empty());
    // Dropping the last byte cuts the final name, and the whole read fails rather than returning a
    // shorter list.
    Data cut_names(dict.begin(), dict.end() - 1);
    EXPECT_EQ(read_nitro_dictionary(cut_names, 0).error().text, "dictionary name past end");
}

TEST(Nitro3d, TextureSet) {
    test::Tex0Plan plan;
    // The low bits give the texel offset in 8-byte units: 0x40 * 8 = 512. The size codes at bits
    // 20 and 23 give 8 << 3 = 64 wide and 8 << 2 = 32 high. Bits 26 up give the format, and bit 29
    // marks colour 0 transparent.
    const u32 param = 0x40 | (3u << 20) | (2u << 23) | (3u << 26) | (1u << 29);
    plan.textures = {{"wall", param}, {"sky", 7u << 26}};
    plan.palettes = {{"wall_pl", 2}};
    plan.texture_data = Data(16, 1);
    plan.palette_data = Data(32, 2);
    const Data block = test::tex0_block(plan);
    const auto file = std::make_shared<const Bytes>(test::nitro3d_file("BMD0", {block}));
    const auto blocks = read_nitro_3d_blocks(*file).value();
    const auto set = parse_tex0(file, blocks.at("TEX0").offset).value();
    ASSERT_EQ(set.textures.size(), 2u);
    const NitroTexture& wall = set.textures[0];
    EXPECT_EQ(wall.texel_offset, 512u);
    EXPECT_EQ(wall.width, 64u);
    EXPECT_EQ(wall.height, 32u);
    EXPECT_EQ(wall.format, 3u);
    EXPECT_TRUE(wall.colour0_transparent);
    EXPECT_EQ(set.textures[1].format, 7u);
    ASSERT_EQ(set.palettes.size(), 1u);
    // Palette offsets use the same 8-byte units: 2 * 8 = 16.
    EXPECT_EQ(set.palettes[0].offset, 16u);
    // texture_data and palette_data are absolute positions in the whole file, not offsets within
    // the block.
    EXPECT_EQ((*file)[set.texture_data], 1);
    EXPECT_EQ((*file)[set.palette_data], 2);
    // The set holds the same shared buffer it was given, not a copy.
    EXPECT_EQ(set.file.get(), file.get());
}

}  // namespace
}  // namespace km
