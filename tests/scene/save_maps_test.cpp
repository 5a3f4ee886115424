/*
 * Checks how save block maps are parsed and used. A maps text gives each block kind bit runs that
 * move bits between a packed block and its struct, in both directions, plus constant starting
 * bytes for each side. fixture_maps parses the test maps text once, and most tests share that
 * result. The tests cover parse errors that name the block letter and key, bit-level unpacking and
 * packing, and storing and loading blocks in a save image with per-copy serials. They also check
 * that a store whose payload overflows leaves the image unchanged, and that every entry point
 * gives one error when the build has no maps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "scene/save_maps.hpp"
#include "scene/save_maps_builtin.hpp"
#include "support/save_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

const SaveMaps& fixture_maps() {
    // The static is built on the first call only. If parsing fails, the EXPECT fails in whichever
    // test calls first, and an empty SaveMaps is shared from then on.
    static const SaveMaps maps = [] {
        auto parsed = parse_save_maps(test::save_maps_text());
        EXPECT_TRUE(parsed) << parsed.error().text;
        return std::move(parsed).value_or(SaveMaps{});
    }();
    return maps;
}

bool bit_of(ByteSpan bytes, u64 bit) {
    // Bits count from the least significant bit of each byte, so bit 130 is bit 2 of byte 16.
    // There is no bounds check, so the caller must keep bit below 8 times the span's size.
    return (bytes[bit / 8] >> (bit % 8)) & 1;
}

// Each slot goes through set_block, so a struct of the wrong size fails the calling test's
// expectation and that slot is left out.
SaveBlocks blocks_with(std::initializer_list<std::tuple<BlockKind, u32, Bytes>> slots) {
    SaveBlocks blocks;
    for (const auto& [kind, index, bytes] : slots)
        EXPECT_TRUE(set_block(blocks, kind, index, bytes));
    return blocks;
}

TEST(SaveMaps, ReadsTheMapsFile) {
    const SaveMaps& maps = fixture_maps();
    const BlockMap& a = maps.of(BlockKind::A);
    // A run reads as (destination bit, source bit, count). Unpacking takes packed bits 128 to 160
    // into struct bits 0 to 32, and the pack run mirrors it.
    EXPECT_EQ(a.unpack.front(), (BitRun{0, 128, 33}));
    EXPECT_EQ(a.pack.front(), (BitRun{128, 0, 33}));
    EXPECT_EQ(a.struct_size, 504u);
    EXPECT_EQ(a.packed_size, 780u);
    EXPECT_EQ(a.unpack_const.size(), 504u);
    EXPECT_EQ(a.unpack_const[400], 0x5A);
    // The header words 37, "RVSD", 1, 780, from digits of both cases.
    EXPECT_EQ(Bytes(a.pack_const.begin(), a.pack_const.begin() + 16),
              (Bytes{37, 0, 0, 0, 'R', 'V', 'S', 'D', 1, 0, 0, 0, 0x0C, 0x03, 0, 0}));
    // Flag runs count bytes, not bits: 167 packed bytes from 16850 go to struct bytes from 14680.
    EXPECT_EQ(maps.of(BlockKind::B).unpack_bools, (std::vector<BitRun>{{14680, 16850, 167}}));
    // The sizes in the maps must agree with the built-in per-kind sizes for every kind.
    for (const BlockKind kind : block_kinds) {
        EXPECT_EQ(maps.of(kind).struct_size, block_struct_size(kind));
        EXPECT_EQ(maps.of(kind).pack_const.size(), block_packed_size(kind));
    }
}

TEST(SaveMaps, MalformedMapsAreRefusedNamingLetterAndKey) {
    using Change = std::function<void(Json&)>;
    const std::pair<Change, std::string> cases[] = {
        {[](Json& m) {
             // A already has three unpack runs, so this one is run 3. Its source, 6230, plus 11
             // reaches bit 6241, past the 6240 bits of a 780-byte block.
             m["A"]["unpack"].push_back({0, 780 * 8 - 10, 11});
         },
         R"(save maps: A "unpack": run 3 lies outside the block)"},
        {[](Json& m) {
             // The destination is 4000, and 4000 + 33 = 4033 is one bit past the struct's 4032
             // bits.
             m["A"]["unpack"][0] = {504 * 8 - 32, 128, 33};
         },
         R"(save maps: A "unpack": run 0 lies outside the block)"},
        // Flag runs count bytes: 15,400 + 100 bytes is past the struct, though not in bits.
        {[](Json& m) {
             m["B"]["unpack_bools"].push_back({15400, 0, 100});
         },
         R"(save maps: B "unpack_bools": run 1 lies outside the block)"},
        {[](Json& m) {
             // C packs into 486 bytes, or 3888 bits, and 3880 + 9 = 3889.
             m["C"]["pack"][0] = {486 * 8 - 8, 0, 9};
         },
         R"(save maps: C "pack": run 0 lies outside the block)"},
        {[](Json& m) {
             // The source 32776 plus 9 passes D's struct of 4098 bytes, or 32784 bits.
             m["D"]["pack"][0] = {160, 4098 * 8 - 8, 9};
         },
         R"(save maps: D "pack": run 0 lies outside the block)"},
        {[](Json& m) {
             // Start plus count wraps a u64 around to 1, and the run must still be refused.
             m["D"]["pack"][0] = {0xFFFFFFFFFFFFFFFFu, 0, 2};
         },
         R"(save maps: D "pack": run 0 lies outside the block)"},
        // A map writes each bit (byte, for flag runs) once: runs writing more than the block
        // holds, or more runs than that, would cost work without bound.
        {[](Json& m) {
             // The run alone stays in bounds at 0 + 1568. With E's other runs, though, the total
             // passes 1568 bits.
             m["E"]["unpack"].push_back({0, 0, 196 * 8});
         },
         R"(save maps: E "unpack": the runs write more than the block's 1568 bits)"},
        {[](Json& m) {
             // 15448 bytes plus the existing 167-byte run passes the struct's 15448 bytes.
             m["B"]["unpack_bools"].push_back({0, 0, 15448});
         },
         R"(save maps: B "unpack_bools": the runs write more than the block's 15448 bytes)"},
        {[](Json& m) {
             // These 3888 zero-length runs write nothing, but the number of runs is limited too.
             for (int i = 0; i < 486 * 8; ++i) m["C"]["pack"].push_back({0, 0, 0});
         },
         R"(save maps: C "pack": more runs than the block's 3888 bits)"},
        {[](Json& m) {
             // A short array, a negative number and a fraction all give the same message.
             m["E"]["unpack"][0] = {1, 2};
         },
         R"(save maps: E "unpack": run 0 is not three non-negative integers)"},
        {[](Json& m) {
             m["E"]["unpack"][0] = {1, -2, 3};
         },
         R"(save maps: E "unpack": run 0 is not three non-negative integers)"},
        {[](Json& m) {
             m["E"]["unpack"][0] = {1, 2.5, 3};
         },
         R"(save maps: E "unpack": run 0 is not three non-negative integers)"},
        {[](Json& m) { m["F"]["pack"] = "runs"; }, R"(save maps: F "pack": not an array of runs)"},
        {[](Json& m) { m["F"].erase("unpack_bools"); }, R"(save maps: F "unpack_bools": missing)"},
        {[](Json& m) { m["C"]["struct_size"] = 243; },
         R"(save maps: C "struct_size": 243, expected 244)"},
        {[](Json& m) { m["B"]["packed_size"] = "17660"; },
         R"(save maps: B "packed_size": not a non-negative integer)"},
        {[](Json& m) { m["A"]["unpack_const"] = m["A"]["unpack_const"].get<std::string>() + "00"; },
         R"(save maps: A "unpack_const": 1010 digits, expected 1008)"},
        {[](Json& m) {
             // The first two digits are replaced, so only the characters are wrong, not the
             // length.
             m["A"]["pack_const"] = "zz" + m["A"]["pack_const"].get<std::string>().substr(2);
         },
         R"(save maps: A "pack_const": not hexadecimal digits)"},
        {[](Json& m) { m["E"]["pack_const"] = 5; }, R"(save maps: E "pack_const": not a text)"},
        {[](Json& m) { m.erase("F"); }, "save maps: F: not an object"},
        {[](Json& m) { m["D"] = Json::array(); }, "save maps: D: not an object"},
        {[](Json& m) { m = Json::array(); }, "save maps: not an object"},
    };
    // Each case starts from a fresh copy of the fixture document, so each change is tested alone.
    // The parse must fail with exactly the listed text.
    for (const auto& [change, error] : cases) {
        Json document = test::save_maps_document();
        change(document);
        const auto maps = parse_save_maps(json_text(document, JsonStyle::Compact));
        ASSERT_FALSE(maps) << error;
        EXPECT_EQ(maps.error().text, error);
    }
    // Only the prefix is checked, because the rest of the message depends on the JSON parser.
    const auto broken = parse_save_maps("{");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text.starts_with("save maps: line 1")) << broken.error().text;

    // Hexadecimal digits of either case give the same bytes; "unpack_untouched" is not read.
    for (const std::string digits : {"Ab", "aB", "AB"}) {
        Json document = test::save_maps_document();
        document["A"]["unpack_const"] =
            digits + document["A"]["unpack_const"].get<std::string>().substr(2);
        // A key the parser does not read must not make parsing fail.
        document["C"]["unpack_untouched"] = "anything";
        const auto maps = parse_save_maps(json_text(document, JsonStyle::Compact));
        ASSERT_TRUE(maps) << maps.error().text;
        EXPECT_EQ(maps->of(BlockKind::A).unpack_const[0], 0xAB) << digits;
    }
}

TEST(SaveMaps, UnpackingAndPacking) {
    const SaveMaps& maps = fixture_maps();
    // Packed bits 128 to 160 of A set: struct bits 0 to 32.
    Bytes packed(780, 0);
    // The loop is inclusive, so it sets 33 bits, one A run's length. On unpacking, struct bytes 0
    // to 3 fill and byte 4 gets its bit 0.
    for (u64 bit = 128; bit <= 160; ++bit) packed[bit / 8] |= static_cast<u8>(1 << (bit % 8));
    const auto unpacked = unpack_block(maps, BlockKind::A, packed);
    ASSERT_TRUE(unpacked);
    ASSERT_EQ(unpacked->size(), 504u);
    EXPECT_EQ(Bytes(unpacked->begin(), unpacked->begin() + 6),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0}));
    EXPECT_EQ((*unpacked)[400], 0x5A);  // from the struct's starting bytes
    // And back: the mirror run, onto the packed starting bytes with their header.
    const auto repacked = pack_block(maps, BlockKind::A, *unpacked);
    ASSERT_TRUE(repacked);
    // Each repacked bit must be set when it lies in the carried run or when it is set in
    // pack_const. Every other bit must be clear.
    for (u64 bit = 0; bit < 780 * 8; ++bit)
        ASSERT_EQ(bit_of(*repacked, bit),
                  (bit >= 128 && bit <= 160) || bit_of(maps.of(BlockKind::A).pack_const, bit))
            << bit;

    // Packed and struct sizes must match exactly: one byte short is refused for either direction.
    const auto short_block = unpack_block(maps, BlockKind::A, Bytes(779, 0));
    ASSERT_FALSE(short_block);
    EXPECT_EQ(short_block.error().text, "save: A block of 779 bytes, expected 780");
    const auto short_struct = pack_block(maps, BlockKind::C, Bytes(243, 0));
    ASSERT_FALSE(short_struct);
    EXPECT_EQ(short_struct.error().text, "save: C struct of 243 bytes, expected 244");

    // B's flag bytes: any non-zero packed byte is 1, and 1 packs back as 1.
    Bytes game_state(17660, 0);
    // A set high bit alone still counts as non-zero and unpacks to 1.
    game_state[16850] = 0x80;
    game_state[16851] = 0x01;
    game_state[17016] = 0xFF;
    // 17017 is 16850 + 167, the first byte after the run. It must stay 0 in both directions.
    game_state[17017] = 0xFF;  // past the run
    const auto b = unpack_block(maps, BlockKind::B, game_state);
    ASSERT_TRUE(b);
    EXPECT_EQ(Bytes(b->begin() + 14680, b->begin() + 14683), (Bytes{1, 1, 0}));
    EXPECT_EQ((*b)[14846], 1);
    EXPECT_EQ((*b)[14847], 0);
    const auto b_packed = pack_block(maps, BlockKind::B, *b);
    ASSERT_TRUE(b_packed);
    EXPECT_EQ(Bytes(b_packed->begin() + 16850, b_packed->begin() + 16853), (Bytes{1, 1, 0}));
    EXPECT_EQ((*b_packed)[17016], 1);
    EXPECT_EQ((*b_packed)[17017], 0);
    // The struct's first bytes go into the header's bytes 8 to 15.
    EXPECT_EQ(Bytes(b_packed->begin() + 4, b_packed->begin() + 16),
              (Bytes{'R', 'V', 'G', 'D', 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
}

TEST(SaveMaps, LoadingAndStoring) {
    const SaveMaps& maps = fixture_maps();
    // A new image has no copy of any entry, so every slot loads empty.
    const auto blank = load_save_blocks(maps, new_save_image());
    ASSERT_TRUE(blank) << blank.error().text;
    for (const BlockKind kind : block_kinds)
        for (u32 i = 0; i < block_layout(kind).entries; ++i) EXPECT_FALSE(blank->slot(kind, i));

    // Blocks of every kind stored into a blank image, and loaded again.
    SaveBlocks blocks;
    // The fixed seeds make the random struct bytes the same on every run.
    std::mt19937 rng(5);
    // These are six entries, one per kind, at indexes 0 to 99.
    const std::pair<BlockKind, u32> entries[] = {{BlockKind::A, 0},  {BlockKind::B, 1},
                                                 {BlockKind::C, 0},  {BlockKind::D, 0},
                                                 {BlockKind::E, 99}, {BlockKind::F, 2}};
    for (const auto& [kind, index] : entries) {
        // Struct bytes that survive a round trip: those the map carries both ways.
        Bytes struct_bytes(block_struct_size(kind), 0);
        for (u8& byte : struct_bytes) byte = static_cast<u8>(rng());
        const Bytes packed = pack_block(maps, kind, struct_bytes).value();
        // The random bytes are packed and unpacked before being kept. This leaves only the bits
        // the map carries, so the blocks can later be compared whole with what loading gives back.
        ASSERT_TRUE(set_block(blocks, kind, index, unpack_block(maps, kind, packed).value()));
    }
    SaveImage image = new_save_image();
    ASSERT_TRUE(store_save_blocks(maps, blocks, image));
    const auto loaded = load_save_blocks(maps, image);
    ASSERT_TRUE(loaded) << loaded.error().text;
    std::vector<u16> serials;
    for (const BlockKind kind : block_kinds) {
        for (u32 i = 0; i < block_layout(kind).entries; ++i) {
            EXPECT_EQ(loaded->slot(kind, i), blocks.slot(kind, i)) << block_letter(kind) << i;
            // Entries with no copy add nothing, so six serials of 1 means exactly the six stored
            // entries got a first copy.
            if (const auto copy = newest_copy(image, kind, i)) serials.push_back(copy->serial);
        }
    }
    EXPECT_EQ(serials, std::vector<u16>(6, 1));
    // Stored again: one copy more each, one serial newer, the other entries untouched.
    ASSERT_TRUE(store_save_blocks(maps, *loaded, image));
    for (const auto& [kind, index] : entries) {
        EXPECT_EQ(newest_copy(image, kind, index)->serial, 2) << block_letter(kind);
        EXPECT_EQ(list_copies(image, kind, index).size(), 2u);
    }
    EXPECT_TRUE(list_copies(image, BlockKind::B, 0).empty());
    EXPECT_EQ(load_save_bytes(maps, image)->slot(BlockKind::E, 99), blocks.slot(BlockKind::E, 99));
}

TEST(SaveMaps, AStoreThatCannotFitWritesNothing) {
    // Maps whose B fills its whole packed form after the header from the struct, bit for bit:
    // random fields do not compress.
    Json document = test::save_maps_document();
    // B's two pack runs fill the packed block from byte 16 to its end with struct bits. The second
    // run starts from struct bit 0 again for the remaining 17660 - 16 - 15448 = 2196 bytes.
    document["B"]["pack"] =
        Json::array({Json::array({128, 0, 15448 * 8}),
                     Json::array({128 + 15448 * 8, 0, (17660 - 16 - 15448) * 8})});
    const SaveMaps maps = parse_save_maps(json_text(document, JsonStyle::Compact)).value();
    std::mt19937 rng(8);
    Bytes game_state(15448);
    for (u8& byte : game_state) byte = static_cast<u8>(rng());
    const SaveBlocks blocks =
        blocks_with({{BlockKind::A, 0, Bytes(504, 1)}, {BlockKind::B, 0, game_state}});
    SaveImage image = new_save_image();
    // A copy of the image lets the failed store be compared against the image before it.
    const SaveImage before = image;
    const Status stored = store_save_blocks(maps, blocks, image);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text, "save: B payload of 17660 bytes does not fit its slot of 16384");
    EXPECT_EQ(image, before);  // not even A, which comes first
}

TEST(SaveMaps, SetBlockAndFileErrors) {
    SaveBlocks blocks;
    // A struct one byte short is refused, and the slot stays empty.
    const Status wrong = set_block(blocks, BlockKind::E, 3, Bytes(195, 0));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "save: E struct of 195 bytes, expected 196");
    EXPECT_FALSE(blocks.slot(BlockKind::E, 3));
    ASSERT_TRUE(set_block(blocks, BlockKind::E, 3, Bytes(196, 4)));
    EXPECT_EQ(blocks.slot(BlockKind::E, 3), Bytes(196, 4));

    test::TempFolder dir;
    const auto missing = load_save_file(fixture_maps(), dir / "none.sav");
    ASSERT_FALSE(missing);
    // A missing file gives the same error text as read_save_file itself.
    EXPECT_EQ(missing.error().text, read_save_file(dir / "none.sav").error().text);
    ASSERT_TRUE(write_save_file(dir / "s.sav", test::fixture_save_image({})));
    const auto loaded = load_save_file(fixture_maps(), dir / "s.sav");
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_TRUE(loaded->slot(BlockKind::A, 0));
    EXPECT_TRUE(loaded->slot(BlockKind::B, 0));
    EXPECT_FALSE(loaded->slot(BlockKind::B, 1));
}

TEST(SaveMaps, TheBuiltInMaps) {
    // This build carries maps only when it was configured with KM_SAVE_MAPS_FILE.
    const auto maps = save_maps();
    // This is evaluated before the branch so that, without maps, its error can be checked below.
    const auto packed = pack_block(BlockKind::E, Bytes(196, 0));
    if (builtin_save_maps_text()) {
        EXPECT_TRUE(maps);
        EXPECT_EQ(save_maps().value(), maps.value());  // built once
        return;
    }
    // Every call that takes no maps argument must fail with this one message.
    const std::string none = "save: this build has no save block maps";
    ASSERT_FALSE(maps);
    EXPECT_EQ(maps.error().text, none);
    EXPECT_EQ(packed.error().text, none);
    EXPECT_EQ(unpack_block(BlockKind::E, Bytes(210, 0)).error().text, none);
    EXPECT_EQ(load_save_blocks(new_save_image()).error().text, none);
    EXPECT_EQ(load_save_bytes(new_save_image()).error().text, none);
    EXPECT_EQ(load_save_file("none.sav").error().text, none);
    SaveImage image = new_save_image();
    EXPECT_EQ(store_save_blocks(SaveBlocks{}, image).error().text, none);
}

}  // namespace
}  // namespace km::scene
