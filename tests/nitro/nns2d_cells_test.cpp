/*
 * Checks the 2D cell code. parse_ncer and parse_nanr read banks built by the test writer back into
 * cells and animation frames. decode_oam and decode_oams split object attribute words.
 * render_characters lays tiles out as a sheet, and render_cell draws a cell's objects into one
 * image. Each parse failure is checked by its error text, which names the offset of the failing
 * read. Without a palette, a 4-bit value v shows as grey 17 * v.
 */
#include <gtest/gtest.h>

#include "nitro/nns2d_cells.hpp"
#include "support/nitro_writer.hpp"

namespace km {
namespace {

using test::Data;
using test::frame_words;
using Rgba = std::array<u8, 4>;

// Pixels are RGBA, four bytes each, row after row, so (x, y) starts at byte (y * width + x) * 4;
// callers must keep (x, y) inside the image, since the index is not checked.
Rgba pixel(const RgbaImage& image, u64 x, u64 y) {
    const u64 at = (y * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Wraps one CEBK block built from `cells` into an NCER file; `bank_attributes` and `mapping` go
// into the block, and below, attributes 1 reads as the extended form and 2 as the plain one.
Data ncer(u16 bank_attributes, const std::vector<test::CellPlan>& cells, u32 mapping = 0) {
    return test::nitro2d_file("NCER",
                              {{"CEBK", test::cebk_block(bank_attributes, mapping, cells)}});
}

TEST(Cells, ReadsCellBanks) {
    const std::vector<test::CellPlan> cells = {
        {0x11, {1, 2, -16, 4}, {{0x4001, 0x8002, 0x0003}}},
        {0x22, {}, {}},
        {0x33, {0, 0, 0, 0}, {{1, 2, 3}, {4, 5, 6}}},
    };
    // Plain form: the bounds the plan gives are not read, and mapping 7 comes back as written.
    const auto plain = parse_ncer(ncer(2, cells, 7)).value();
    EXPECT_FALSE(plain.extended);
    EXPECT_EQ(plain.mapping, 7u);
    ASSERT_EQ(plain.cells.size(), 3u);
    EXPECT_EQ(plain.cells[0].attributes, 0x11u);
    EXPECT_FALSE(plain.cells[0].bounds);
    // Objects start right after the three 8-byte records.
    EXPECT_EQ(plain.cells[0].oams, (std::vector<std::array<u32, 3>>{{0x4001, 0x8002, 3}}));
    EXPECT_TRUE(plain.cells[1].oams.empty());
    EXPECT_EQ(plain.cells[2].oams, (std::vector<std::array<u32, 3>>{{1, 2, 3}, {4, 5, 6}}));

    // Attributes 1 makes the bounds come back, negative -16 included, while the objects are read
    // as in the plain form.
    const auto extended = parse_ncer(ncer(1, cells)).value();
    EXPECT_TRUE(extended.extended);
    ASSERT_EQ(extended.cells.size(), 3u);
    EXPECT_EQ(extended.cells[0].bounds, (std::array<i32, 4>{1, 2, -16, 4}));
    EXPECT_EQ(extended.cells[2].oams, plain.cells[2].oams);

    // An empty bank parses to no cells, but a file with no CEBK block at all is an error.
    EXPECT_TRUE(parse_ncer(ncer(0, {})).value().cells.empty());
    EXPECT_EQ(parse_ncer(test::nitro2d_file("NCER", {})).error().text, "missing block CEBK");

    // Header 16 + block header 8: the block data starts at 24, the one record at 40, its object
    // at 48; cut before its third word.
    Data cut = ncer(0, {{0, {}, {{1, 2, 3}}}});
    cut.resize(52);
    // The error offset is where the failing read began: object start 48 plus 4 bytes for the first
    // word = 52 = 0x34.
    EXPECT_EQ(parse_ncer(cut).error().text, "read past end at 0x34");
    // The header fields must fit even with no cells.
    Data header = ncer(0, {});
    header.resize(24 + 10);
    // 34 bytes leave only 2 bytes at offset 32, so a header read there fails even though there is
    // no cell to read.
    EXPECT_EQ(parse_ncer(header).error().text, "read past end at 0x20");
}

TEST(Cells, ReadsAnimations) {
    // Plans give loop start, frame type, sequence type and play mode, then frames of words and a
    // duration; type 0 frames hold a cell, type 1 adds rotation, scales and offsets, and types 2
    // and 7 give offsets from their third and fourth words.
    const std::vector<test::SequencePlan> sequences = {
        {1, 0, 2, 3, {{frame_words({4}), 5}, {frame_words({6}), 7}}},
        // rotation 0x100, scale x 0x1800 (1.5), scale y -2048 (-0.5), offsets -3, 9
        {0, 1, 0, 0, {{frame_words({2, 0x100, 0x1800, 0, 0xF800, 0xFFFF, 0xFFFD, 9}), 1}}},
        {0, 2, 0, 0, {{frame_words({3, 0xAAAA, 0xFFFE, 4}), 2}}},
        {0, 7, 0, 0, {{frame_words({8, 0, 1, 0xFFFF}), 3}}},
    };
    const Data file = test::nitro2d_file("NANR", {{"ABNK", test::abnk_block(sequences)}});
    const auto bank = parse_nanr(file).value();
    ASSERT_EQ(bank.sequences.size(), 4u);

    const auto& plain = bank.sequences[0];
    EXPECT_EQ(plain.loop_start, 1u);
    EXPECT_EQ(plain.frame_type, 0u);
    EXPECT_EQ(plain.sequence_type, 2u);
    EXPECT_EQ(plain.play_mode, 3u);
    ASSERT_EQ(plain.frames.size(), 2u);
    EXPECT_EQ(plain.frames[1].cell, 6u);
    EXPECT_EQ(plain.frames[1].duration, 7u);
    EXPECT_FALSE(plain.frames[1].rotation);
    EXPECT_FALSE(plain.frames[1].offset_x);

    const auto& full = bank.sequences[1].frames.at(0);
    EXPECT_EQ(full.cell, 2u);
    // Scales are 4096ths, so 6144 / 4096 = 1.5; scale y is built from its low half 0xF800 and high
    // half 0xFFFF.
    EXPECT_EQ(full.rotation, 0x100u);
    EXPECT_EQ(full.scale_x, 1.5);
    EXPECT_EQ(full.scale_y, -0.5);
    EXPECT_EQ(full.offset_x, -3);
    EXPECT_EQ(full.offset_y, 9);

    // Types 2 and 7 carry no rotation or scale; the 0xAAAA word of sequence 2 is not read as
    // either.
    for (std::size_t s : {2u, 3u}) {
        const auto& moved = bank.sequences[s].frames.at(0);
        EXPECT_FALSE(moved.rotation);
        EXPECT_FALSE(moved.scale_x);
    }
    // Offsets are signed 16-bit: 0xFFFE is -2, 0xFFFF is -1.
    EXPECT_EQ(bank.sequences[2].frames[0].offset_x, -2);
    EXPECT_EQ(bank.sequences[2].frames[0].offset_y, 4);
    EXPECT_EQ(bank.sequences[3].frames[0].offset_x, 1);
    EXPECT_EQ(bank.sequences[3].frames[0].offset_y, -1);

    // The last frame's data (type 7) is the file's last 8 bytes; its offset y is cut off.
    Data cut = file;
    cut.resize(cut.size() - 2);
    // The failing read starts exactly at the cut, so the error offset equals the shortened size.
    EXPECT_EQ(parse_nanr(cut).error().text, fmt::format("read past end at {:#x}", cut.size()));
    EXPECT_EQ(parse_nanr(test::nitro2d_file("NANR", {})).error().text, "missing block ABNK");
}

TEST(Cells, DecodesObjectAttributes) {
    // Attribute 0's low byte is a signed y (0xC0 = -64), attribute 1's low 9 bits a signed x
    // (0x100 = -256), attribute 2 has tile in bits 0-9 and palette in bits 12-15 (0x2005: tile 5,
    // palette 2); shape 0 size 0 is 8 x 8.
    const auto o = decode_oam(0x00C0, 0x0100, 0x2005).value();
    EXPECT_EQ(o.x, -256);
    EXPECT_EQ(o.y, -64);
    EXPECT_EQ(o.width, 8u);
    EXPECT_EQ(o.height, 8u);
    EXPECT_EQ(o.tile, 5u);
    EXPECT_EQ(o.palette, 2u);
    EXPECT_FALSE(o.hidden);

    // Every field at its top: bit 13 of attribute 0 picks 256 colours, bits 12 and 13 of attribute
    // 1 flip, attribute 2 gives tile 0x3FF, priority 3 and palette 15; x 0x1FF is -1, y 0x7F is
    // 127.
    const auto all = decode_oam(0x237F, 0x31FF, 0xFFFF).value();
    EXPECT_EQ(all.x, -1);
    EXPECT_EQ(all.y, 127);
    EXPECT_EQ(all.colours_256, 1u);
    EXPECT_EQ(all.affine, 1u);
    EXPECT_EQ(all.flip_h, 1u);
    EXPECT_EQ(all.flip_v, 1u);
    EXPECT_EQ(all.tile, 0x3FFu);
    EXPECT_EQ(all.priority, 3u);
    EXPECT_EQ(all.palette, 15u);
    EXPECT_FALSE(all.hidden);  // bit 9 with bit 8 set is a double-size affine object
    // Bit 9 without the affine bit 8 hides the object.
    EXPECT_TRUE(decode_oam(0x0200, 0, 0).value().hidden);
    EXPECT_EQ(decode_oam(0x0300, 0, 0).value().affine, 1u);
    EXPECT_EQ(decode_oam(0x0080, 0, 0).value().y, -128);

    struct Size {
        u32 a0, a1, width, height;
    };
    // Shape is attribute 0 bits 14 and up, size attribute 1 bits 14 and up; e.g. shape 1 (0x4000)
    // size 0 is 16 x 8, shape 2 (0x8000) size 1 is 8 x 32.
    for (const Size s :
         {Size{0x0000, 0xC000, 64, 64}, Size{0x4000, 0x0000, 16, 8}, Size{0x4000, 0xC000, 64, 32},
          Size{0x8000, 0x4000, 8, 32}, Size{0x8000, 0xC000, 32, 64}}) {
        const auto d = decode_oam(s.a0, s.a1, 0).value();
        EXPECT_EQ(d.width, s.width) << s.a0 << " " << s.a1;
        EXPECT_EQ(d.height, s.height) << s.a0 << " " << s.a1;
    }

    EXPECT_EQ(decode_oam(0xC000, 0, 0).error().text, "invalid OAM shape/size 3/0");
    // Shape and size keep all bits from 14 up, so 0x10000 gives 4, which is rejected rather than
    // wrapping to 0.
    EXPECT_EQ(decode_oam(0x10000, 0, 0).error().text, "invalid OAM shape/size 4/0");
    EXPECT_EQ(decode_oam(0, 0x10000, 0).error().text, "invalid OAM shape/size 0/4");
    // High bits of attribute 2 do not make the decode fail.
    EXPECT_TRUE(decode_oam(0, 0, 0xFFFFFFFF));
    // decode_oams reports the first bad object, the shape 3 one, not the later size 4 one.
    EXPECT_EQ(decode_oams({{0, 0, 1}, {0xC000, 0, 0}, {0, 0x10000, 0}}).error().text,
              "invalid OAM shape/size 3/0");
    EXPECT_EQ(decode_oams({{0, 0, 1}, {0, 0, 2}}).value().at(1).tile, 2u);
}

// `bytes` bytes all set to `fill`; with 0x11 every 4-bit pixel is value 1.
NitroCharacters characters(u32 bits, u64 bytes, u8 fill, u32 width = 0, u32 height = 0) {
    NitroCharacters c;
    c.bits_per_pixel = bits;
    c.data.assign(bytes, fill);
    c.width_tiles = width;
    c.height_tiles = height;
    return c;
}

TEST(CharacterSheets, SizesAndValueZero) {
    // Stated 0xFFFF sizes are not taken: the sheet is 32 tiles (256 pixels) wide, 100 tiles need 4
    // rows (32 pixels), and tile 99 is row 3, column 3, at (24, 24).
    const auto sheet = render_characters(characters(4, 100 * 32, 0x11, 0xFFFF, 0xFFFF), nullptr);
    EXPECT_EQ(sheet.width, 256u);
    EXPECT_EQ(sheet.height, 32u);
    EXPECT_EQ(pixel(sheet, 8 * 3, 24), (Rgba{17, 17, 17, 255}));  // tile 99
    EXPECT_EQ(pixel(sheet, 8 * 4, 24)[3], 0);                     // place 100 is empty

    // A stated 4 x 2 is used as given, so only 8 of the 100 tiles fit and they fill the sheet to
    // its last pixel.
    const auto fixed = render_characters(characters(4, 100 * 32, 0x11, 4, 2), nullptr);
    EXPECT_EQ(fixed.width, 32u);
    EXPECT_EQ(fixed.height, 16u);
    EXPECT_EQ(pixel(fixed, 31, 15)[3], 255);

    // Stated sizes hold beyond the tiles there are, each up to 512 tiles; the places without a
    // tile stay transparent.
    struct Stated {
        u64 tiles;
        u32 width_tiles, height_tiles, width, height;
    };
    // 0xFFFE is capped at 512 tiles (4096 pixels) while 500 stays 4000 pixels; with no tiles the
    // sheet still has its stated size.
    for (const Stated s : {Stated{8, 4, 10, 32, 80}, Stated{3, 2, 0xFFFE, 16, 4096},
                           Stated{0, 2, 500, 16, 4000}, Stated{1, 0xFFFE, 0xFFFE, 4096, 4096}}) {
        const auto stated = render_characters(
            characters(4, s.tiles * 32, 0x11, s.width_tiles, s.height_tiles), nullptr);
        ASSERT_EQ(stated.width, s.width) << s.width_tiles;
        ASSERT_EQ(stated.height, s.height) << s.height_tiles;
        u64 opaque = 0;
        for (u64 i = 3; i < stated.pixels.size(); i += 4) opaque += stated.pixels[i] == 255;
        // Fill 0x11 makes every drawn pixel opaque, so opaque pixels / 64 counts the tiles drawn.
        EXPECT_EQ(opaque, s.tiles * 64) << s.width_tiles;
        if (s.tiles > 0) {
            EXPECT_EQ(pixel(stated, 0, 0), (Rgba{17, 17, 17, 255}));
            EXPECT_EQ(pixel(stated, 7, 7)[3], 255);
        }
    }
    // 4 x 10 over 8 tiles: the tiles fill rows 0-15, rows 16-79 are empty.
    const auto four_by_ten = render_characters(characters(4, 8 * 32, 0x11, 4, 10), nullptr);
    EXPECT_EQ(pixel(four_by_ten, 31, 15)[3], 255);
    EXPECT_EQ(pixel(four_by_ten, 0, 16)[3], 0);

    const auto empty = render_characters(characters(4, 0, 0), nullptr);
    EXPECT_EQ(empty.width, 8u);
    EXPECT_EQ(empty.height, 0u);

    // Value 0 is drawn only without a palette at 8 bits per pixel.
    NitroPalette colours;
    colours.colours = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(pixel(render_characters(characters(8, 64, 0), &colours), 0, 0)[3], 0);
    EXPECT_EQ(pixel(render_characters(characters(8, 64, 0), nullptr), 0, 0), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(pixel(render_characters(characters(4, 32, 0), nullptr), 0, 0)[3], 0);
    EXPECT_EQ(pixel(render_characters(characters(8, 64, 1), &colours), 0, 0), (Rgba{4, 5, 6, 255}));
}

// A 4-bit tile whose pixels all have `value`.
Bytes solid_tile(u8 value) {
    // Both nibbles of all 32 bytes hold `value`, so `value` must be below 16.
    return Bytes(32, static_cast<u8>(value | (value << 4)));
}

TEST(CellImages, PlacesObjects) {
    // A 16 x 16 object at (-8, -8), mapping 1, tile 3: its first tile starts at byte 192.
    NitroCharacters chars = characters(4, 192 + 4 * 32, 0);
    for (u8 t = 0; t < 4; ++t) {
        const Bytes tile = solid_tile(static_cast<u8>(t + 1));
        std::copy(tile.begin(), tile.end(), chars.data.begin() + 192 + 32 * t);
    }
    // 0xF8 is -8 as the signed y byte; in attribute 1, 0x1F8 is -8 as the 9-bit x and 0x4000 is
    // size 1, which with shape 0 makes 16 x 16.
    const u32 at_minus_8 = 0xF8;
    // The outer value() fails on a decode error; the inner optional holds the image, whose box
    // starts at the object's corner.
    const auto cell =
        render_cell({{at_minus_8, 0x4000 | 0x1F8, 3}}, 1, chars, nullptr).value().value();
    EXPECT_EQ(cell.left, -8);
    EXPECT_EQ(cell.top, -8);
    ASSERT_EQ(cell.image.width, 16u);
    ASSERT_EQ(cell.image.height, 16u);
    // Tiles fill the object row by row: value 1 (17) top left, 2 (34) right of it, 3 (51) below, 4
    // (68) bottom right.
    EXPECT_EQ(pixel(cell.image, 0, 0)[0], 17);
    EXPECT_EQ(pixel(cell.image, 8, 0)[0], 34);
    EXPECT_EQ(pixel(cell.image, 0, 8)[0], 51);
    EXPECT_EQ(pixel(cell.image, 15, 15)[0], 68);

    // With no objects the inner optional is empty.
    EXPECT_FALSE(render_cell({}, 0, chars, nullptr).value());
    EXPECT_EQ(render_cell({{0, 0, 0}, {0xC000, 0, 0}}, 0, chars, nullptr).error().text,
              "invalid OAM shape/size 3/0");
}

TEST(CellImages, OrderHidingAndFlips) {
    NitroCharacters chars = characters(4, 4 * 32, 0);
    for (u8 t = 0; t < 4; ++t) {
        const Bytes tile = solid_tile(static_cast<u8>(t + 1));
        std::copy(tile.begin(), tile.end(), chars.data.begin() + 32 * t);
    }
    // Two 8 x 8 objects overlapping at (4, 0): the first listed (tile 0) covers the second.
    const auto both = render_cell({{0, 4, 0}, {0, 0, 1}}, 0, chars, nullptr).value().value();
    EXPECT_EQ(both.left, 0);
    EXPECT_EQ(both.image.width, 12u);
    EXPECT_EQ(pixel(both.image, 0, 0)[0], 34);
    EXPECT_EQ(pixel(both.image, 4, 0)[0], 17);

    // A hidden object draws nothing but widens the box.
    const auto hidden = render_cell({{0, 0, 0}, {0x0210, 0, 1}}, 0, chars, nullptr).value().value();
    EXPECT_EQ(hidden.image.height, 24u);
    EXPECT_EQ(pixel(hidden.image, 0, 16)[3], 0);
    EXPECT_EQ(pixel(hidden.image, 0, 0)[3], 255);

    // A horizontally flipped 32 x 8 object shows its fourth tile, mirrored, at its left end.
    chars.data[3 * 32] = 0x01;  // tile 3, pixel (0, 0) = 1, (1, 0) = 0
    // Shape 1 size 1 is 32 x 8 and 0x1000 flips horizontally: tile order reverses and each tile
    // mirrors, so tile 3's source x lands at image x 7 - x.
    const auto flipped = render_cell({{0x4000, 0x5000, 0}}, 0, chars, nullptr).value().value();
    ASSERT_EQ(flipped.image.width, 32u);
    // Source (0, 0) of tile 3, value 1, lands at x 7; source (1, 0), value 0, at x 6, transparent.
    EXPECT_EQ(pixel(flipped.image, 7, 0)[0], 17);
    EXPECT_EQ(pixel(flipped.image, 6, 0)[3], 0);
    EXPECT_EQ(pixel(flipped.image, 0, 0)[0], 68);
    EXPECT_EQ(pixel(flipped.image, 31, 0)[0], 17);

    // The object's palette picks the bank at 4 bits per pixel.
    NitroPalette colours;
    for (u8 i = 0; i < 40; ++i) colours.colours.push_back({i, 0, 0});
    // Palette 2 makes value 1 colour 2 * 16 + 1 = 33, whose red is 33.
    const auto banked = render_cell({{0, 0, 0x2000}}, 0, chars, &colours).value().value();
    EXPECT_EQ(pixel(banked.image, 0, 0)[0], 33);
}

}  // namespace
}  // namespace km
