/*
 * Tests the ROM code extraction: the parameter block search, reading the ARM9 static image whether
 * plain or compressed, splitting out autoload blocks, and write_code_images, which writes the
 * static, autoload and overlay images plus memory_map.json and a pack copied from the static image
 * into an engine folder. Each test builds a dump with CartridgeBuilder, patches single header or
 * table words with put32 to damage it, and checks the result or the exact ExtractError text. The
 * damage cases each patch a fresh copy, so they do not affect one another.
 */
#include <gtest/gtest.h>

#include <functional>

#include "content/code_images.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/cartridge.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::CartridgeBuilder;
using test::Data;

// Writes value little-endian, low byte first, into bytes[at] to bytes[at + 3]. The caller must
// keep at + 4 within the buffer, because nothing here checks it.
void put32(Data& bytes, std::size_t at, u32 value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<u8>(value >> (8 * k));
}

// A failed read records a non-fatal failure and returns an empty buffer, so the caller's
// comparison fails instead of dereferencing an empty result.
Data read_all(const fs::path& path) {
    auto bytes = read_file(path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : Data{};
}

// A missing or unparsable memory_map.json gives a null Json, so every lookup in the calling test
// fails visibly instead of throwing.
Json read_map(const fs::path& engine) {
    auto text = read_text_file(engine / "memory_map.json");
    EXPECT_TRUE(text);
    return text ? parse_json(*text).value_or(Json()) : Json();
}

// The magic is only accepted where the 28 bytes before it, which hold the fields read below, still
// lie inside the image. At 8, the block would start at -20.
TEST(ModuleParams, FoundOnlyWhenTheBlockLiesInTheImage) {
    Data image(200, 0);
    put32(image, 8, 0xDEC00621);  // too close to the start for its block
    EXPECT_FALSE(find_module_params(image));
    put32(image, 100, 0xDEC00621);
    // Fields sit at fixed negative offsets from the magic: -28 list start, -24 list end, -20 data
    // start, -8 compressed static end.
    put32(image, 100 - 28, 0x02000040);
    put32(image, 100 - 24, 0x0200004C);
    put32(image, 100 - 20, 0x02000030);
    put32(image, 100 - 8, 0x02000099);
    // position reports the magic's offset, 100, and not the block's start at 72.
    const auto params = find_module_params(image);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->position, 100u);
    EXPECT_EQ(params->autoload_list_start, 0x02000040u);
    EXPECT_EQ(params->autoload_list_end, 0x0200004Cu);
    EXPECT_EQ(params->autoload_data_start, 0x02000030u);
    EXPECT_EQ(params->compressed_static_end, 0x02000099u);
    // At exactly 28 bytes in, the block starts at the image's first byte.
    Data edge(32, 0);
    // 28 - 28 = 0, the smallest position that passes the check above.
    put32(edge, 28, 0xDEC00621);
    EXPECT_TRUE(find_module_params(edge));
}

// Runs once with the ARM9 area stored plain and once compressed. The autoload block gives the
// image content that the compression must carry.
TEST(Arm9Static, PlainAndCompressedDecodeToTheSameImage) {
    for (bool compressed : {false, true}) {
        const auto cart = CartridgeBuilder()
                              .compressed_arm9(compressed)
                              .autoload(0x01FF8000, Data(64, 3))
                              .build();
        // This proves the compressed case really shrank, so the decoding path is exercised and not
        // the plain one.
        if (compressed) {
            EXPECT_LT(cart.arm9.size(), cart.static_image.size());
        }
        // Both paths must yield the builder's expected static image byte for byte.
        const auto image = read_arm9_static(cart.rom);
        ASSERT_TRUE(image) << image.error().display();
        EXPECT_TRUE(*image == cart.static_image) << "compressed " << compressed;
    }
    // Module parameters with a compressed end of 0: the ARM9 area as it is.
    const auto plain = CartridgeBuilder().module_params(true).build();
    EXPECT_TRUE(read_arm9_static(plain.rom).value() == plain.arm9);
    // A tiny ARM9 area comes back unchanged.
    auto tiny = CartridgeBuilder().module_params(false).static_size(3).build();
    EXPECT_EQ(read_arm9_static(tiny.rom).value(), (Data(tiny.arm9)));
}

// Every case patches one header or ARM9 word in a fresh copy of the same compressed cartridge and
// expects its specific damage text.
TEST(Arm9Static, DamagedImages) {
    auto cart = CartridgeBuilder().compressed_arm9(true).build();
    struct Case {
        std::size_t at;
        u32 value;
        std::string text;
    };
    const Case cases[] = {
        {0x2C, static_cast<u32>(cart.rom.size()), "ARM9 outside the image"},  // size past the end
        {0x20, 0xFFFFFFF0, "ARM9 outside the image"},                         // offset near 4 GiB
        {0x28, 0x03000000, "BLZ stream"},  // compressed end below the RAM address
        {0x4000 + cart.layout.arm9_size - 4, 0x7FFFFFFF, "BLZ stream"},  // growth past any bound
    };
    // The copy keeps each case independent of the patches made by earlier cases.
    for (const Case& c : cases) {
        Data rom = cart.rom;
        put32(rom, c.at, c.value);
        const auto image = read_arm9_static(rom);
        ASSERT_FALSE(image) << c.text;
        EXPECT_EQ(image.error(), ExtractError::damaged(c.text));
    }
}

// Autoloads at the two known addresses are named itcm and dtcm. Any other address is named by its
// eight-digit hex form. The list keeps the order the blocks have in the image.
TEST(Autoloads, NamedByAddressAndCutFromTheData) {
    const Data itcm = test::pattern_bytes(100, 5), dtcm = test::pattern_bytes(40, 6), other(8, 9);
    const auto cart = CartridgeBuilder()
                          .autoload(0x01FF8000, itcm, 0x20)
                          .autoload(0x02400000, other)
                          .autoload(0x027E0000, dtcm, 0x400)
                          .build();
    // Blocks are cut from the static image in order: the 100 itcm bytes, then 8 bytes for
    // 02400000, then 40 dtcm bytes. The bss size is carried separately from the bytes.
    const auto autoloads = read_autoloads(cart.rom, cart.static_image);
    ASSERT_TRUE(autoloads);
    ASSERT_EQ(autoloads->size(), 3u);
    EXPECT_EQ((*autoloads)[0].name, "itcm");
    EXPECT_EQ((*autoloads)[0].bytes, itcm);
    EXPECT_EQ((*autoloads)[0].bss, 0x20u);
    EXPECT_EQ((*autoloads)[1].name, "02400000");
    EXPECT_EQ((*autoloads)[1].bytes, other);
    EXPECT_EQ((*autoloads)[2].name, "dtcm");
    EXPECT_EQ((*autoloads)[2].bytes, dtcm);
    EXPECT_EQ((*autoloads)[2].load_address, 0x027E0000u);

    EXPECT_TRUE(read_autoloads(cart.rom, Data(64, 0)).value().empty());  // no module parameters
    // A block that would run past the image.
    Data image = cart.static_image;
    // Rewrites the data start slot, 20 bytes before the magic as in the ModuleParams test, to 10
    // bytes before the image's end. The 148 bytes of listed blocks can no longer fit.
    put32(image, 0x800 - 20, 0x02000000 + static_cast<u32>(image.size()) - 10);
    EXPECT_EQ(read_autoloads(cart.rom, image).error(),
              ExtractError::damaged("autoloads outside the image"));
}

// Three overlays cover the stored forms: plain with bss and a static initializer range, compressed
// with no length in its flags, and compressed with the default flags. Each must be written back
// decompressed.
TEST(CodeImages, WritesImagesMapAndPack) {
    const Data ov_plain = test::pattern_bytes(0x300, 11), ov_whole = test::pattern_bytes(0x900, 12),
               ov_sized = test::pattern_bytes(0x700, 13);
    const auto cart =
        CartridgeBuilder()
            .compressed_arm9(true)
            .autoload(0x01FF8000, Data(32, 1), 0x10)
            .autoload(0x027E0000, Data(16, 2), 0x20)
            .autoload(0x02400000, Data(8, 3))
            .overlay({.id = 6,
                      .ram_address = 0x02200000,
                      .bytes = ov_plain,
                      .bss = 0x40,
                      .sinit_start = 0x02200100,
                      .sinit_end = 0x02200104})
            .overlay({.id = 12,
                      .ram_address = 0x02210000,
                      .bytes = ov_whole,
                      .compressed = true,
                      .length_in_flags = false})
            .overlay({.id = 123, .ram_address = 0x02220000, .bytes = ov_sized, .compressed = true})
            .build();
    test::TempFolder dir;
    const fs::path engine = dir / "engine";
    // The engine folder does not exist beforehand, so write_code_images must create it.
    const auto written = write_code_images(cart.rom, engine);
    ASSERT_TRUE(written) << written.error().display();

    EXPECT_TRUE(read_all(engine / "static.bin") == cart.static_image);
    EXPECT_EQ(read_all(engine / "itcm.bin"), Data(32, 1));
    EXPECT_EQ(read_all(engine / "dtcm.bin"), Data(16, 2));
    EXPECT_EQ(read_all(engine / "ov06.bin"), ov_plain);
    // Both compressed overlays come back at their full 0x900 and 0x700 bytes.
    EXPECT_EQ(read_all(engine / "ov12.bin"), ov_whole);
    EXPECT_EQ(read_all(engine / "ov123.bin"), ov_sized);
    // The autoload at 02400000 is only split out. It gets neither a file nor a map entry.
    EXPECT_FALSE(fs::exists(engine / "02400000.bin"));

    // Each map entry records base address, size, optional bss and sinit, and the SHA-1 of the
    // bytes written.
    const Json map = read_map(engine);
    const Json expected_static = {{"base", 0x2000000},
                                  {"size", cart.static_image.size()},
                                  {"sha1", sha1_hex(cart.static_image)}};
    EXPECT_EQ(map["static"], expected_static);
    EXPECT_EQ(
        map["itcm"],
        (Json{{"base", 0x01FF8000}, {"size", 32}, {"bss", 0x10}, {"sha1", sha1_hex(Data(32, 1))}}));
    EXPECT_EQ(map["dtcm"]["base"], 0x027E0000);
    EXPECT_EQ(map["ov06"], (Json{{"base", 0x02200000},
                                 {"size", 0x300},
                                 {"bss", 0x40},
                                 {"sinit", {0x02200100, 0x02200104}},
                                 {"sha1", sha1_hex(ov_plain)}}));
    EXPECT_EQ(map["ov123"]["size"], 0x700);
    // Iteration order shows the map keys sorted as strings, so ov12 comes before ov123 and static
    // comes last.
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"dtcm", "itcm", "ov06", "ov12", "ov123", "static"}));

    // The pack: header, then the tables as the static image holds them.
    const Data pack = read_all(engine / "g7221.pack");
    // 0x3698 = 24 header bytes + 0x80 table bytes + 0x3600 table bytes.
    ASSERT_EQ(pack.size(), 0x3698u);
    // These 24 header bytes are compared exactly as listed.
    const Data head{'K',  'M', 'T', 'B', 2,    0,    0,    0,    0x00, 0xBC, 0x0F, 0x02,
                    0x80, 0,   0,   0,   0x00, 0x2E, 0x11, 0x02, 0x00, 0x36, 0,    0};
    EXPECT_EQ(Data(pack.begin(), pack.begin() + 24), head);
    // The first table is 0x98 - 24 = 0x80 bytes, taken from static image offset 0xFBC00.
    EXPECT_TRUE(
        std::equal(pack.begin() + 24, pack.begin() + 0x98, cart.static_image.begin() + 0xFBC00));
    // The second table runs to the pack's end, 0x3600 bytes from 0x112E00. Its end, 0x116400, is
    // the smallest static size that works.
    EXPECT_TRUE(std::equal(pack.begin() + 0x98, pack.end(), cart.static_image.begin() + 0x112E00));
}

TEST(CodeImages, DamagedDumps) {
    // The builder is kept unbuilt so that each case's build() makes a fresh dump with overlay 3 in
    // it.
    const auto base = CartridgeBuilder().overlay({.id = 3, .bytes = Data(64, 1)});
    struct Case {
        std::string name;
        std::function<Data()> dump;
        std::string text;
    };
    const Case cases[] = {
        {"overlay end below its start",
         [&] {
             auto cart = base.build();
             // Overlay 3's file is patched through the first allocation record. Its end becomes
             // fat_offset while its start becomes fat_offset + 1.
             put32(cart.rom, cart.layout.fat_offset + 4, cart.layout.fat_offset);
             put32(cart.rom, cart.layout.fat_offset, cart.layout.fat_offset + 1);
             return cart.rom;
         },
         "overlay 3 outside the image"},
        {"overlay end past the dump",
         [&] {
             auto cart = base.build();
             // An end one byte past the dump must fail, even though the start is still valid.
             put32(cart.rom, cart.layout.fat_offset + 4, static_cast<u32>(cart.rom.size() + 1));
             return cart.rom;
         },
         "overlay 3 outside the image"},
        {"overlay file id past the dump",
         [&] {
             auto cart = base.build();
             // Word 24 of the overlay's 32-byte record holds its file id. 0x40000000 points far
             // past the allocation table.
             put32(cart.rom, cart.layout.ovt_offset + 24, 0x40000000);
             return cart.rom;
         },
         "overlay 3 outside the image"},
        {"overlay table past the dump",
         [&] {
             auto cart = base.build();
             // Moves the overlay table to 16 bytes before the dump's end, too few for even one
             // 32-byte record.
             put32(cart.rom, 0x50, static_cast<u32>(cart.rom.size() - 16));
             return cart.rom;
         },
         "overlay table outside the image"},
        {"more overlays than files can exist",
         [&] {
             auto cart = base.build();
             // A size of 0xF001 records of 32 bytes each is rejected for its count before any
             // record is read.
             put32(cart.rom, 0x54, 32 * 0xF001);
             return cart.rom;
         },
         "overlay table too large"},
        {"static one byte short of the voice tables",
         [] { return CartridgeBuilder().module_params(false).static_size(0x1163FF).build().rom; },
         "voice tables"},
        {"static short of the first table",
         [] { return CartridgeBuilder().module_params(false).static_size(0xFBC7F).build().rom; },
         "voice tables"},
    };
    // Each case writes into its own temporary folder, and the error must match exactly.
    for (const Case& c : cases) {
        test::TempFolder dir;
        const auto written = write_code_images(c.dump(), dir / "engine");
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), ExtractError::damaged(c.text)) << c.name;
    }
    test::TempFolder dir;
    // 0x116400 is the end of the second table (0x112E00 + 0x3600), so this static image just fits.
    // 0x1163FF is one byte short, and 0xFBC7F ends before the first table's 0xFBC80.
    EXPECT_TRUE(write_code_images(
        CartridgeBuilder().module_params(false).static_size(0x116400).build().rom, dir / "engine"));
}

TEST(CodeImages, OverlayNames) {
    // Ids below 10 are zero-padded to two digits. Larger ones print in full, up to the u32
    // maximum.
    const std::pair<u32, std::string> cases[] = {
        {0, "ov00"}, {6, "ov06"}, {12, "ov12"}, {123, "ov123"}, {4294967295u, "ov4294967295"}};
    for (const auto& [id, name] : cases) EXPECT_EQ(overlay_name(id), name);
}

}  // namespace
}  // namespace km
