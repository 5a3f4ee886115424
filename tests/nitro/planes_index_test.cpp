/*
 * Tests the planes index pieces: FNV-1a 64 hashing, hex key parsing and formatting, and the path
 * helpers. It then builds an index from a fixture content folder and looks up names by screen key
 * plus character key. Last, it checks the JSON writer against exact text and the loader against
 * malformed input, which it skips piece by piece instead of failing.
 */
#include <gtest/gtest.h>

#include "assets_fixture.hpp"
#include "nitro/assetindex.hpp"
#include "platform/files.hpp"
#include "support/nitro_writer.hpp"

namespace km {
namespace {

using test::Data;

// FNV-1a 64 computed here independently of the index code.
u64 reference_fnv(const Data& bytes, std::size_t count) {
    // These are the standard FNV-1a 64 offset basis and prime. Each byte is XORed in before the
    // multiply, and the product wraps modulo 2^64.
    u64 h = 14695981039346656037ull;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

using PlanesIndexTest = test::AssetsFixture;

TEST(AssetIndexBasics, Fnv1a64AndHexKeys) {
    EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ull);
    const std::string a = "a", foobar = "foobar";
    EXPECT_EQ(fnv1a64(ByteSpan(reinterpret_cast<const u8*>(a.data()), 1)), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64(ByteSpan(reinterpret_cast<const u8*>(foobar.data()), 6)),
              0x85944171f73967e8ull);

    struct Case {
        const char* text;
        std::optional<u64> value;
    };
    // The cases cover an optional leading plus sign, either letter case, and leading zeros beyond
    // 16 digits. Seventeen significant digits overflow and give no value. A 0x prefix, a minus
    // sign, spaces, an empty string and a bare sign are all rejected.
    const Case cases[] = {{"+00ff", 0xff},
                          {"FF", 0xff},
                          {"00000000000000000001", 1},
                          {"ffffffffffffffff", ~0ull},
                          {"1ffffffffffffffff", std::nullopt},
                          {"0x00ff", std::nullopt},
                          {"-ff", std::nullopt},
                          {"+", std::nullopt},
                          {"", std::nullopt},
                          {" 1", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_hex_key(c.text), c.value) << c.text;
    // Keys are written as exactly 16 lowercase digits, zero padded.
    EXPECT_EQ(key_hex(0xff), "00000000000000ff");

    // The extension is what follows the last dot. A name that starts with its only dot counts as
    // having none.
    EXPECT_EQ(path_extension("a/b.c.NSCR"), "NSCR");
    EXPECT_EQ(path_extension("a/.nscr"), std::nullopt);
    EXPECT_EQ(path_extension("a/noext"), std::nullopt);
    // Names are relative to the root folder with the extension removed, and inner dots are kept.
    EXPECT_EQ(asset_name("/c/assets/bg/title.NSCR", "/c/assets"), "bg/title");
    EXPECT_EQ(asset_name("/c/assets/a/b.c.nscr", "/c/assets"), "a/b.c");
}

TEST_F(PlanesIndexTest, KeysSiblingsAndLimits) {
    Data screen(512), chars(256), screen2(600, 9);
    for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<u8>(i * 7);
    for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = static_cast<u8>(i * 3 + 1);
    put("a/a.ncgr", test::ncgr_file(Data(256, 5)));
    // Extensions match in any case. A screen takes its character key from the entry just before it
    // in its folder, so a/c pairs with b.NCGR, not a.ncgr.
    put("a/b.NCGR", test::ncgr_file(chars));
    put("a/c.Nscr", test::nscr_file(screen));
    put("a/short.nscr", test::nscr_file(Data(511, 1)));  // too short: left out
    put("b/a.ncgr", test::ncgr_file(Data(255, 1)));      // too short: key 0
    put("b/b.nscr", test::nscr_file(screen2));
    put("c/a.ncgr", test::ncgr_file(chars));
    put("c/sub/x.bin", Data{1});
    put("c/z.nscr", test::nscr_file(screen2));  // walk stops at c/sub
    put("d.nscr", test::nscr_file(screen));     // first of its folder
    put("e/.nscr", test::nscr_file(screen));    // no extension

    const PlanesIndex index = build_planes_index(content_);
    ASSERT_EQ(index.size(), 2u);
    // Screens are keyed by the hash of their first 512 bytes, so the 600-byte screen2 matches on
    // its prefix. Pairs sharing a key are listed in path order.
    const auto& first = index.at(reference_fnv(screen, 512));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (std::pair<u64, std::string>{reference_fnv(chars, 256), "a/c"}));
    EXPECT_EQ(first[1], (std::pair<u64, std::string>{0, "d"}));
    const auto& second = index.at(reference_fnv(screen2, 512));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], (std::pair<u64, std::string>{0, "b/b"}));
    EXPECT_EQ(second[1], (std::pair<u64, std::string>{0, "c/z"}));

    // Character key 0 matches d's pair. 12345 matches none, so the first pair of the screen key is
    // returned. An unknown screen key gives no name.
    EXPECT_EQ(lookup_plane_name(index, reference_fnv(screen, 512), 0), "d");
    EXPECT_EQ(lookup_plane_name(index, reference_fnv(screen, 512), 12345), "a/c");
    EXPECT_EQ(lookup_plane_name(index, 1, 0), std::nullopt);
}

TEST_F(PlanesIndexTest, JsonRoundTripAndLoading) {
    const PlanesIndex index = {{0xff, {{0, "x"}, {0xabc, "y/z"}}}, {1, {{2, "w"}}}};
    const std::string text = planes_index_to_json(index);
    // Keys are written in ascending order, and each pair as a two-element array of the hex
    // character key and the name, indented by two spaces per level.
    EXPECT_EQ(text,
              "{\n  \"0000000000000001\": [\n    [\n      \"0000000000000002\",\n      \"w\"\n    "
              "]\n  ],\n"
              "  \"00000000000000ff\": [\n    [\n      \"0000000000000000\",\n      \"x\"\n    ],\n"
              "    [\n      \"0000000000000abc\",\n      \"y/z\"\n    ]\n  ]\n}");
    EXPECT_EQ(planes_index_to_json({}), "{}");
    fs::create_directories(content_ / "index");
    ASSERT_TRUE(write_file_whole(content_ / "index" / "planes.json", text));
    EXPECT_EQ(load_planes_index(content_), index);

    struct Case {
        const char* json;
        PlanesIndex expected;
    };
    // Empty, non-object and unterminated text give an empty index. When two keys parse to the same
    // value, the later list replaces the earlier one. Bad keys are skipped. Pairs need a hex key
    // and a name; extra elements are ignored and non-array items skipped. A key whose value is not
    // a list is dropped, while a key whose pairs are all bad stays with an empty list.
    const Case cases[] = {
        {"", {}},
        {"[1]", {}},
        {"{\"ff\": [[\"1\", \"a\"]]", {}},
        {"{\"00ff\": [[\"1\", \"a\"]], \"ff\": [[\"2\", \"b\"]]}", {{0xff, {{2, "b"}}}}},
        {"{\"+00ff\": [[\"1\", \"a\"]], \"0x1\": [[\"1\", \"a\"]], \"-ff\": []}",
         {{0xff, {{1, "a"}}}}},
        {"{\"1\": [[\"zz\", \"a\"], [\"2\"], [\"3\", \"c\", \"extra\"], 5]}", {{1, {{3, "c"}}}}},
        {"{\"1\": [[\"zz\", \"a\"]], \"2\": \"no list\"}", {{1, {}}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file_whole(content_ / "index" / "planes.json", std::string(c.json)));
        EXPECT_EQ(load_planes_index(content_), c.expected) << c.json;
    }
    // With no file the loader returns an empty index rather than an error.
    fs::remove(content_ / "index" / "planes.json");
    EXPECT_TRUE(load_planes_index(content_).empty());
}

}  // namespace
}  // namespace km
