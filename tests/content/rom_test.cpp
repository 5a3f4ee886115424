/*
 * Tests reading a DS ROM's identity and the content folder's bookkeeping. check_rom takes the
 * title from the first 12 bytes up to a zero, converting Latin-1 to UTF-8, and the game code from
 * bytes 12 to 15, plus the size and SHA-1. It refuses dumps that are too small or carry another
 * game code. Also covered are the error texts, manifest.json written and read back, the check that
 * extracted files exist as regular files, and cartridge IDs derived from the header's capacity
 * byte.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "content/rom.hpp"
#include "content/sha1.hpp"
#include "support/cartridge.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;

// A bare header: zeros with the given title and game code bytes.
Data header(const Data& title, std::string_view code, std::size_t size = 0x4000) {
    // The default of 0x4000 bytes is the smallest size check_rom accepts, one byte more than the
    // refused 0x3FFF.
    Data dump(size, 0);
    std::copy(title.begin(), title.end(), dump.begin());
    std::copy(code.begin(), code.end(), dump.begin() + 12);
    return dump;
}

TEST(CheckRom, AcceptsTheGameAndReadsItsIdentity) {
    struct Case {
        Data title;
        std::string expected;
    };
    const Case cases[] = {
        {{'K', 'A', 'L', 'I', 0, 'X'}, "KALI"},  // stops at the zero
        {Data(12, 'A'), "AAAAAAAAAAAA"},         // all 12 bytes
        {{'C', 'A', 'F', 0xE9}, "CAF\xC3\xA9"},  // Latin-1: é
        {{}, ""},
    };
    for (const Case& c : cases) {
        const Data dump = header(c.title, "QMRJ");  // exactly one header: the smallest dump
        const auto info = check_rom(dump);
        ASSERT_TRUE(info) << info.error().display();
        EXPECT_EQ(info->title, c.expected);
        EXPECT_EQ(info->game_code, "QMRJ");
        EXPECT_EQ(info->size, 0x4000u);
        EXPECT_EQ(info->sha1, sha1_hex(dump));
    }
}

TEST(CheckRom, RefusesWithTheReason) {
    struct Case {
        Data dump;
        std::string display;
    };
    // A 0xFF in the game code is not valid UTF-8, so the message shows the replacement character,
    // bytes EF BF BD.
    const Case cases[] = {
        {header({}, "QMRJ", 0x3FFF), "this is not a Kalimora+ ROM (too small for a DS ROM)"},
        {Data{}, "this is not a Kalimora+ ROM (too small for a DS ROM)"},
        {header({}, "AMCE"), "this is not a Kalimora+ ROM (game code AMCE)"},
        {header({}, "QM\xFFJ"), "this is not a Kalimora+ ROM (game code QM\xEF\xBF\xBDJ)"},
    };
    for (const Case& c : cases) {
        const auto info = check_rom(c.dump);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind, ExtractError::Kind::NotOurRom);
        EXPECT_EQ(info.error().display(), c.display);
    }
}

TEST(Sha1, MatchesPublishedVectors) {
    const std::string abc = "abc";
    EXPECT_EQ(sha1_hex(ByteSpan(reinterpret_cast<const u8*>(abc.data()), abc.size())),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(ExtractErrorText, EveryKindShowsItsForm) {
    EXPECT_EQ(ExtractError::io("disk full").display(), "disk full");
    EXPECT_EQ(ExtractError::damaged("voice tables").display(),
              "the ROM looks damaged (voice tables)");
    EXPECT_EQ(ExtractError::not_our_rom("game code AMCE").display(),
              "this is not a Kalimora+ ROM (game code AMCE)");
}

// write_manifest's two counts land as fs.files 12 and archive_entries 34. The expected text fixes
// sorted keys, two-space indentation, version 6 and no trailing newline.
TEST(Manifest, WrittenManifestReadsBack) {
    test::TempFolder dir;
    const RomInfo info{"KALIMORA", "QMRJ", std::string(40, 'a'), 0x4000};
    ASSERT_TRUE(write_manifest(dir.path(), info, 12, 34));
    const auto manifest = read_manifest(dir.path());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->extractor_version, 6u);
    EXPECT_EQ(manifest->rom_sha1, info.sha1);
    std::ifstream in(dir / "manifest.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "{\n  \"extractor_version\": 6,\n  \"rom\": {\n    \"game_code\": \"QMRJ\",\n"
              "    \"sha1\": \"" +
                  info.sha1 +
                  "\",\n    \"size\": 16384,\n    \"title\": \"KALIMORA\"\n  },\n"
                  "  \"stages\": {\n    \"archive_entries\": 34,\n    \"fs\": {\n      \"files\": "
                  "12\n    }\n  }\n}");
}

// The version must be a non-negative JSON integer and rom.sha1 a string. A float, a string, -1, a
// number for sha1, a missing rom, a non-object or broken JSON all read as no manifest. 4294967302
// is 2^32 + 6, which is why it reads as 6.
TEST(Manifest, VersionsAndDigestsThatDoNotCount) {
    struct Case {
        std::string text;
        std::optional<u32> version;  // nothing: no manifest
    };
    const Case cases[] = {
        {R"({"extractor_version": 6, "rom": {"sha1": "ab"}})", 6},
        {R"({"extractor_version": 5, "rom": {"sha1": "ab"}})", 5},  // read, but too old to use
        {R"({"extractor_version": 6.0, "rom": {"sha1": "ab"}})", std::nullopt},
        {R"({"extractor_version": "6", "rom": {"sha1": "ab"}})", std::nullopt},
        {R"({"extractor_version": -1, "rom": {"sha1": "ab"}})", std::nullopt},
        {R"({"extractor_version": 4294967302, "rom": {"sha1": "ab"}})", 6},  // low 32 bits
        {R"({"extractor_version": 6, "rom": {"sha1": 5}})", std::nullopt},
        {R"({"extractor_version": 6})", std::nullopt},
        {R"([6])", std::nullopt},
        {R"({"extractor_version": 6, )", std::nullopt},
    };
    for (const Case& c : cases) {
        test::TempFolder dir;
        test::write_test_file(dir / "manifest.json", c.text);
        const auto manifest = read_manifest(dir.path());
        EXPECT_EQ(manifest.has_value(), c.version.has_value()) << c.text;
        if (manifest && c.version) {
            EXPECT_EQ(manifest->extractor_version, *c.version) << c.text;
        }
    }
    // A folder without manifest.json also reads as none.
    test::TempFolder empty;
    EXPECT_FALSE(read_manifest(empty.path()));
}

// Each of the five files is left out in turn, then replaced by a folder of that name, and both
// forms must fail.
TEST(Manifest, ExtractedFilesMustBeRegularFiles) {
    const char* required[] = {"engine/static.bin", "engine/memory_map.json", "fs/arm9.bin",
                              "fs/fat.bin", "fs/index.json"};
    test::TempFolder dir;
    for (const char* name : required) test::write_test_file(dir / name, "x");
    EXPECT_TRUE(has_extracted_files(dir.path()));
    for (const char* name : required) {
        test::TempFolder partial;
        for (const char* other : required)
            if (other != name) test::write_test_file(partial / other, "x");
        EXPECT_FALSE(has_extracted_files(partial.path())) << name;
        std::filesystem::create_directories(partial / name);  // a folder of that name
        EXPECT_FALSE(has_extracted_files(partial.path())) << name;
    }
}

// Traced for capacity 9: the size is 0x20000 << 9 = 0x4000000, 64 MiB, and the first ID puts 64 -
// 1 = 0x3F above the low byte 0xC2, giving 0x3FC2. The size is computed in 32 bits, so from
// capacity 15 on it wraps to 0, while the MiB count carries on until capacity 25.
TEST(CartridgeIds, FromTheCapacityByte) {
    struct Case {
        std::size_t header_size;
        u8 capacity;
        CartridgeIds ids;
    };
    const Case cases[] = {
        {0x14, 9, {0xC2, 0}},               // too short for the capacity byte
        {0x15, 9, {0x3FC2, 0x4000000}},     // 64 MiB
        {0x15, 0, {0xC2, 0x20000}},         // 128 KiB: under a MiB
        {0x15, 14, {0x7FFC2, 0x80000000}},  // 2 GiB
        {0x15, 15, {0xFFFC2, 0}},           // the size wraps to 0 in 32 bits
        {0x15, 24, {0x1FFFFFC2, 0}},
        {0x15, 25, {0xC2, 0}},    // 0x80 << 25 wraps to 0
        {0x15, 32, {0xC2, 0}},    // shifted by 32 mod 32 = 0: under a MiB
        {0x15, 41, {0x3FC2, 0}},  // 41 mod 32 = 9, size 0 from 32 on
        {0x15, 255, {0xC2, 0}},
    };
    for (const Case& c : cases) {
        Data head(c.header_size, 0);
        // Only headers of 0x15 bytes or more get the capacity byte at offset 0x14.
        if (c.header_size > 0x14) head[0x14] = c.capacity;
        EXPECT_EQ(cartridge_ids(head), c.ids) << int(c.capacity);
    }
}

}  // namespace
}  // namespace km
