/*
 * Tests the static image loader and its readers. load_static_image reads engine/memory_map.json
 * and engine/static.bin from a content folder and checks the static base and size against the
 * file. It loads each overlay file whose map entry gives a base, and keeps bss and sinit data for
 * the other listed overlays. The readers then fetch little-endian bytes, halfwords and words by
 * guest address, stopping the process on addresses outside the image or an overlay. Branch targets
 * and the fixed-point and sine tables are decoded from the same image.
 */
#include <gtest/gtest.h>

#include "content/static_image.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::write_test_file;

std::string as_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A content folder with the given memory map and static image.
struct Content {
    test::TempFolder dir;
    // The image goes through as_text because write_test_file takes text; both files land where
    // load_static_image looks for them.
    Content(const std::string& map, const Bytes& image) {
        write_test_file(dir / "engine/memory_map.json", map);
        write_test_file(dir / "engine/static.bin", as_text(image));
    }
};

// Byte i holds i mod 256, so each read's expected value follows from its offset.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
    return bytes;
}

// Decimal bases: 33554432 is 0x2000000, 35651584 is 0x2200000 and 35717120 is 0x2210000. Keys are
// read as "ov" plus a number, so "ov+7" gives 7 and "ov006" gives 6. "ov", "ov+", "ov8x",
// "ov99999999999" and itcm are dropped, as the ids checked at the end show.
TEST(StaticImage, LoadsImageAndOverlays) {
    Content content(R"({"static": {"base": 33554432, "size": 64},
        "itcm": {"base": 33521664},
        "ov03": {"base": 35651584, "bss": 7, "sinit": [35651600, 35651604]},
        "ov04": {"bss": 9},
        "ov05": {"base": 35717120},
        "ov6": {"base": 1, "sinit": [5]},
        "ov006": {"base": 2},
        "ov+7": {"base": 3},
        "ov": {"base": 4}, "ov+": {"base": 4}, "ov8x": {"base": 4}, "ov99999999999": {"base": 4},
        "ov09": {"base": -1, "bss": "x", "sinit": 3}})",
                    counting(64));
    write_test_file(content.dir / "engine/ov04.bin", "four");  // no base: not loaded
    write_test_file(content.dir / "engine/ov05.bin", "five");
    write_test_file(content.dir / "engine/ov6.bin", "six");
    write_test_file(content.dir / "engine/ov006.bin", "six again");
    write_test_file(content.dir / "engine/ov+7.bin", "seven");
    write_test_file(content.dir / "engine/ov09.bin", "nine");
    const auto image = load_static_image(content.dir.path());
    ASSERT_TRUE(image) << image.error().text;
    EXPECT_EQ(image->base, 0x2000000u);
    EXPECT_EQ(image->bytes, counting(64));
    EXPECT_EQ(image->content_dir, content.dir.path());

    EXPECT_FALSE(image->overlays.contains(3));  // its file is missing
    EXPECT_EQ(image->overlay_info.at(3), (OverlayInfo{7, 35651600, 35651604}));
    EXPECT_FALSE(image->overlays.contains(4));
    EXPECT_EQ(image->overlay_info.at(4), (OverlayInfo{9, 0, 0}));
    EXPECT_EQ(as_text(image->overlays.at(5).bytes), "five");
    EXPECT_EQ(image->overlays.at(5).base, 35717120u);
    // "ov006" and "ov6" name the same overlay; "ov6" comes later in key order and wins.
    EXPECT_EQ(as_text(image->overlays.at(6).bytes), "six");
    // Missing bss reads as 0, and the single sinit value fills the first of the two places, the
    // second staying 0.
    EXPECT_EQ(image->overlay_info.at(6), (OverlayInfo{0, 5, 0}));
    EXPECT_EQ(as_text(image->overlays.at(7).bytes), "seven");
    // ov09's negative base and wrong-typed bss and sinit leave it unloaded, with default info.
    EXPECT_FALSE(image->overlays.contains(9));
    EXPECT_EQ(image->overlay_info.at(9), (OverlayInfo{}));
    std::vector<u32> ids;
    // overlay_info iterates in ascending id order.
    for (const auto& [id, info] : image->overlay_info) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<u32>{3, 4, 5, 6, 7, 9}));
}

// A missing or unparsable map, a missing static.bin, or a bad static entry each fails with a
// message of the given prefix.
TEST(StaticImage, LoadFailures) {
    struct Case {
        std::string map;  // empty: no memory_map.json
        bool with_static;
        std::string starts_with;
    };
    // The base must be a non-negative JSON integer. The size must equal static.bin's 4 bytes
    // exactly, so a missing size, a string, and 4294967300 (2^32 + 4) are all refused rather than
    // cut to 32 bits.
    const Case cases[] = {
        {"", true, "memory_map.json: "},
        {"{", true, "line 1, column"},
        {R"({"static": {"base": 33554432}})", false, "static.bin: "},
        {R"({"static": {}})", false, "static.bin: "},  // the file is looked at before the base
        {R"({"static": {}})", true, "memory_map: static.base"},
        {R"({"static": {"base": -5}})", true, "memory_map: static.base"},
        {R"({"static": {"base": 1.5}})", true, "memory_map: static.base"},
        {R"({"static": 5})", true, "memory_map: static.base"},
        {R"([1])", true, "memory_map: static.base"},
        // The image goes where the machine copies it, and the map describes this file.
        {R"({"static": {"base": 33558528, "size": 4}})", true,
         "engine/memory_map.json: static.base 0x2001000 is not the ARM9 load address 0x2000000"},
        {R"({"static": {"base": 33554432}})", true,
         "engine/memory_map.json: static.size is not the size of static.bin (4 bytes)"},
        {R"({"static": {"base": 33554432, "size": 5}})", true,
         "engine/memory_map.json: static.size is not the size of static.bin (4 bytes)"},
        {R"({"static": {"base": 33554432, "size": 4294967300}})", true,
         "engine/memory_map.json: static.size is not the size of static.bin (4 bytes)"},
        {R"({"static": {"base": 33554432, "size": "4"}})", true,
         "engine/memory_map.json: static.size is not the size of static.bin (4 bytes)"},
    };
    for (const Case& c : cases) {
        test::TempFolder dir;
        if (!c.map.empty()) write_test_file(dir / "engine/memory_map.json", c.map);
        if (c.with_static) write_test_file(dir / "engine/static.bin", "abcd");
        const auto image = load_static_image(dir.path());
        ASSERT_FALSE(image) << c.map;
        EXPECT_TRUE(image.error().text.starts_with(c.starts_with)) << image.error().text;
    }
    // The base's low 32 bits.
    Content big(R"({"static": {"base": 4328521728, "size": 4}})", Bytes(4));
    // 4328521728 is 2^32 + 0x2000000, so its low 32 bits are the load address.
    EXPECT_EQ(load_static_image(big.dir.path()).value().base, 0x2000000u);
}

// Builds an image in memory, with no content folder and no overlays.
StaticImage image_of(Bytes bytes, u32 base = 0x2000000) {
    StaticImage image;
    image.bytes = std::move(bytes);
    image.base = base;
    return image;
}

// Reads are little-endian at address minus base. collect_static_bytes and collect_static_words
// take an index range with the end left out: bytes 2 to 4 for 2..5, and words 1 and 2 for 1..3. A
// read of zero bytes at the end address is allowed.
TEST(StaticImage, ReadsByGuestAddress) {
    const StaticImage image = image_of(counting(64));
    EXPECT_EQ(static_read_u8(image, 0x2000005), 5);
    EXPECT_EQ(static_read_u16(image, 0x2000004), 0x0504);
    EXPECT_EQ(static_read_u32(image, 0x2000000 + 60), 0x3F3E3D3Cu);
    EXPECT_EQ(static_read_bytes(image, 0x2000010, 3), (Bytes{16, 17, 18}));
    EXPECT_EQ(static_read_words(image, 0x2000000, 2), (std::vector<u32>{0x03020100, 0x07060504}));
    EXPECT_EQ(collect_static_bytes(image, 0x2000000, 2, 5), (Bytes{2, 3, 4}));
    EXPECT_EQ(collect_static_words(image, 0x2000000, 1, 3),
              (std::vector<u32>{0x07060504, 0x0B0A0908}));
    EXPECT_TRUE(static_read_bytes(image, 0x2000040, 0).empty());
}

TEST(StaticImageDeathTest, AddressesOutsideStop) {
    const StaticImage image = image_of(counting(64));
    // A 4-byte read at offset 61 needs bytes 61 to 64 of a 64-byte image, so it stops, naming the
    // start address.
    EXPECT_DEATH(static_read_u32(image, 0x2000000 + 61),
                 "address 0x200003d outside the static image");
    EXPECT_DEATH(static_read_u32(image, 0x2000000 - 4),
                 "address 0x1fffffc outside the static image");
    EXPECT_DEATH(static_read_u8(image, 0x2000040), "address 0x2000040 outside the static image");
    // The 2-byte read at 0x200003F names 0x2000040, the first byte outside, rather than its start.
    EXPECT_DEATH(static_read_bytes(image, 0x200003F, 2),
                 "address 0x2000040 outside the static image");
    EXPECT_DEATH(overlay_read_u32(image, 4, 0), "overlay 4 not extracted");
    StaticImage with_overlay = image;
    // The overlay at 0x2200000 holds 5 bytes, so a word fits at +1 but not at +2.
    with_overlay.overlays[4] = {0x2200000, Bytes{1, 2, 3, 4, 5}};
    EXPECT_EQ(overlay_read_u32(with_overlay, 4, 0x2200001), 0x05040302u);
    EXPECT_EQ(overlay_read_u16(with_overlay, 4, 0x2200000), 0x0201u);
    EXPECT_DEATH(overlay_read_u32(with_overlay, 4, 0x2200002),
                 "address 0x2200002 outside overlay 4");
}

// Each word that is an unconditional ARM branch yields its address + 8 + its signed 24-bit offset
// times 4, and other words give nothing. Traced: 0xEAFFFFFE has offset -2, so 0x2000000 + 8 - 8
// lands on itself, and 0xEA000010 at 0x2000008 reaches 0x2000008 + 8 + 64.
TEST(StaticImage, BranchTargets) {
    Bytes bytes(16, 0);
    const auto put = [&](std::size_t at, u32 v) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<u8>(v >> (8 * k));
    };
    put(0, 0xEAFFFFFE);   // b . (offset -2)
    put(4, 0xEBFFFFFE);   // bl: not an unconditional branch
    put(8, 0xEA000010);   // forward by 16 words
    put(12, 0xEA800000);  // the most negative offset: the sum wraps in 32 bits
    const StaticImage image = image_of(bytes);
    const auto targets = static_branch_targets(image, 0x2000000, 0, 4);
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0], 0x2000000u);
    EXPECT_EQ(targets[1], std::nullopt);
    EXPECT_EQ(targets[2], 0x2000008u + 8 + 64);
    EXPECT_EQ(targets[3], static_cast<u32>(0x200000Cu + 8 - 0x2000000u));
    // Word indices 2 up to 3 select only the third word, the forward branch at 0x2000008.
    EXPECT_EQ(static_branch_targets(image, 0x2000000, 2, 3),
              (std::vector<std::optional<u32>>{0x2000050u}));
}

// Fixed-point values use 4096 for 1.0, so -6144 reads as -1.5, and the table entry is reached
// through the pointer stored at 0x0207D95C. Each sine-table word packs sin in its low signed half
// and cos in its high half. The angle's top 12 bits pick the entry: 0x4000 >> 4 = 1024, and 0xFFFF
// >> 4 = 4095, whose low half 0xF000 is -4096, that is -1.0.
TEST(StaticImage, GameTables) {
    // The static image around the fixed-point table pointer and the sine table.
    Bytes bytes(0x110000, 0);
    const auto put32 = [&](u32 address, u32 v) {
        for (int k = 0; k < 4; ++k) bytes[address - 0x2000000 + k] = static_cast<u8>(v >> (8 * k));
    };
    put32(0x0207D95C, 0x02080000);
    put32(0x02080000 + 4 * 3, static_cast<u32>(-6144));  // -1.5
    put32(0x020FC090 + 4 * 1024, 0x00001000);            // sin 1.0, cos 0.0
    put32(0x020FC090 + 4 * 4095, 0x0FFFF000);            // sin -1.0, cos 4095/4096
    const StaticImage image = image_of(bytes);
    EXPECT_DOUBLE_EQ(static_fx32_table_entry(image, 3), -1.5);
    EXPECT_DOUBLE_EQ(static_fx32_table_entry(image, 0), 0.0);
    const SinCos quarter = static_sin_cos(image, 0x4000);
    EXPECT_DOUBLE_EQ(quarter.sin, 1.0);
    EXPECT_DOUBLE_EQ(quarter.cos, 0.0);
    // 0x400F still reads entry 1024.
    EXPECT_DOUBLE_EQ(static_sin_cos(image, 0x400F).sin, 1.0);
    const SinCos last = static_sin_cos(image, 0xFFFF);
    EXPECT_DOUBLE_EQ(last.sin, -1.0);
    EXPECT_DOUBLE_EQ(last.cos, 4095.0 / 4096.0);
}

}  // namespace
}  // namespace km
