#include <gtest/gtest.h>

#include "content/script.hpp"
#include "support/archive_writer.hpp"

namespace km {
namespace {

using test::Data;

TEST(Descramble, KeyFromTheHead) {
    // 9 bytes: only byte 8 changes, with key k2 + 2s (8 mod 3 = 2, 8 div 3 = 2).
    const Data nine{'S', 'B', 'I', 'N', 0x10, 0x20, 0x30, 0x05, 0xFF};
    Data expected = nine;
    expected[8] = 0xFF ^ static_cast<u8>(0x30 + 2 * 0x05);
    EXPECT_EQ(descramble_script(nine), expected);
    // Step 0: the key repeats k2, k0, k1, k2 ...
    const Data zeros = {'T', 'X', 'R', 'C', 1, 2, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(descramble_script(zeros), (Data{'T', 'X', 'R', 'C', 1, 2, 3, 0, 3, 1, 2, 3, 1}));
    // A step that wraps the key past 255.
    const Data wrap{'S', 'B', 'I', 'N', 0, 0, 0xF0, 0x80, 0, 0, 0, 0};
    EXPECT_EQ(descramble_script(wrap),
              (Data{'S', 'B', 'I', 'N', 0, 0, 0xF0, 0x80, 0xF0, 0x80, 0x80, 0x70}));
    // Eight bytes or fewer are returned as they are.
    for (const Data& short_one : {Data{}, Data{1, 2, 3}, Data{'S', 'B', 'I', 'N', 1, 2, 3, 4}})
        EXPECT_EQ(descramble_script(short_one), short_one);
}

TEST(Descramble, UndoesTheScramblingAndIsItsOwnInverse) {
    Data body(1000);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<u8>(i * 31 + 7);
    const Data scrambled = test::scramble_script("SBIN", 0x5A, 0xC3, 0x11, 0x97, body);
    const Data clear = descramble_script(scrambled);
    EXPECT_EQ(Data(clear.begin() + 8, clear.end()), body);
    EXPECT_EQ(Data(clear.begin(), clear.begin() + 8),
              Data(scrambled.begin(), scrambled.begin() + 8));
    EXPECT_EQ(descramble_script(clear), scrambled);
}

TEST(Txrc, ParsesTablesRowsAndCells) {
    const test::TxrcTables tables = {{{"a", "bc"}, {}}, {{"\xE3\x81\x82", "", "d"}}, {}};
    const Data file = test::write_txrc(tables);
    const auto resource = parse_txrc(file);
    ASSERT_TRUE(resource) << resource.error().text;
    ASSERT_EQ(resource->tables.size(), 3u);
    ASSERT_EQ(resource->tables[0].size(), 2u);
    EXPECT_EQ(resource->tables[0][0], (std::vector<Bytes>{{'a'}, {'b', 'c'}}));
    EXPECT_TRUE(resource->tables[0][1].empty());
    EXPECT_TRUE(resource->tables[2].empty());
    EXPECT_EQ(txrc_cell_count(*resource), 5u);
    EXPECT_EQ(txrc_cell_text(*resource, 1, 0, 0), "\xE3\x81\x82");
    EXPECT_EQ(txrc_cell_text(*resource, 1, 0, 1), "");
    EXPECT_EQ(txrc_cell_text(*resource, 1, 0, 3), std::nullopt);
    EXPECT_EQ(txrc_cell_text(*resource, 0, 2, 0), std::nullopt);
    EXPECT_EQ(txrc_cell_text(*resource, 3, 0, 0), std::nullopt);

    // The scrambled form parses the same.
    const auto again = parse_txrc_scrambled(test::scramble_script(
        "TXRC", file[4], file[5], file[6], file[7], Data(file.begin() + 8, file.end())));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tables, resource->tables);
}

TEST(Txrc, CellsAndFailures) {
    // A resource of one table, one row, one cell whose word holds length 3 at offset 0x10.
    Data file(28 + 4 + 4 + 4, 0);
    const auto put = [&](std::size_t at, u32 v) {
        for (int k = 0; k < 4; ++k) file[at + k] = static_cast<u8>(v >> (8 * k));
    };
    std::copy_n("TXRC", 4, file.begin());
    put(8, 1);
    put(12, 28);
    put(16, 32);
    put(20, 36);
    put(24, 40);
    put(28, 0x00000001);  // table: 1 row from row 0
    put(32, 0x00000001);  // row: 1 cell from cell 0
    put(36, (3u << 22) | 0x10);
    Data strings(0x14, '.');
    strings[0x10] = 'x';
    strings[0x11] = 'y';
    strings[0x12] = 'z';
    Data full = file;
    full.insert(full.end(), strings.begin(), strings.end());
    EXPECT_EQ(parse_txrc(full).value().tables[0][0][0], (Bytes{'x', 'y', 'z'}));
    // Cut at the end of the file, and empty when it starts past it.
    Data cut = file;
    cut.insert(cut.end(), strings.begin(), strings.begin() + 0x12);
    EXPECT_EQ(parse_txrc(cut).value().tables[0][0][0], (Bytes{'x', 'y'}));
    EXPECT_EQ(parse_txrc(file).value().tables[0][0][0], Bytes{});

    struct Case {
        Data bytes;
        std::string error;
    };
    Data bad_cell = file;
    for (int k = 0; k < 4; ++k)
        bad_cell[20 + k] = static_cast<u8>(1000 >> (8 * k));  // cell directory
    const Case cases[] = {
        {Data(file.begin(), file.begin() + 20), "TXRC: read past end at 0x14"},
        {Data{'T', 'X', 'R'}, "not a TXRC resource"},
        {Data{'S', 'B', 'I', 'N', 0, 0, 0, 0}, "not a TXRC resource"},
        {bad_cell, "TXRC: read past end at 0x3e8"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_txrc(c.bytes);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error().text, c.error);
    }
    // Zero tables: an empty resource.
    Data empty(28, 0);
    std::copy_n("TXRC", 4, empty.begin());
    EXPECT_TRUE(parse_txrc(empty).value().tables.empty());
}

}  // namespace
}  // namespace km
