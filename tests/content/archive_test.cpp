/*
 * Tests unpack_archive by building archives with test::write_archive, unpacking them into
 * temporary folders and comparing the whole resulting file tree against the expected names and
 * bytes. The cases cover file naming and extensions, decompression, nested archives turning into
 * folders, write errors, the nesting limit, damaged tables and the entry and byte budgets. The
 * counter passed in is raised by one for each file written: ten files take 5 to 15, and sixteen
 * nested archives around one leaf add only 1.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "content/archive.hpp"
#include "platform/files.hpp"
#include "support/archive_writer.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::ArchiveEntry;
using test::Data;
using Packing = ArchiveEntry::Packing;

// Fills `size` bytes with 0x33 and puts the tag at the start; the tag must not be longer than
// `size`.
Data tagged(std::string_view tag, std::size_t size = 64) {
    Data data(size, 0x33);
    std::copy(tag.begin(), tag.end(), data.begin());
    return data;
}

// Every file below the folder, relative path and content.
std::map<std::string, Data> tree(const fs::path& folder) {
    std::map<std::string, Data> files;
    // Keys use generic_string, so nested files read as "0000_sub/0000_deep.nanr" with forward
    // slashes; value() throws if a file cannot be read back.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] =
                read_file(entry.path()).value();
    return files;
}

// Writer handed to unpack_archive in DamagedArchives; a failed write becomes an io error carrying
// the path.
std::expected<void, ExtractError> write_file(const fs::path& path, ByteSpan bytes) {
    if (!write_file_whole(path, bytes)) return std::unexpected(ExtractError::io(path.string()));
    return {};
}

TEST(Archive, NamesExtensionsAndPacking) {
    Data repetitive(3000);
    for (std::size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = static_cast<u8>(i % 50);
    Data lz11_data = tagged("0DMB", 5000);
    // Only the part after the last '/' or '\\' is kept, and the extension comes from the first
    // four bytes of the decoded data, matched without regard to case.
    const std::vector<ArchiveEntry> entries = {
        {"a.bin", tagged("RGCN")},
        {"b", tagged("RLCN")},
        {"pic.NCGR", tagged("RGCN")},  // already carries the extension (any case)
        {"pic.ncl", tagged("RGCN")},   // a different one: the extension is added
        {"", tagged("BMD0")},          // the standard NITRO tag is not in the table
        {"data\\sub\\x.nclr", tagged("RLCN")},
        {"dir/", tagged("SBIN")},          // a name ending in '/' counts as empty
        {"z", {}},                         // empty: bin
        {"c", repetitive, Packing::Lz10},  // decoded
        {"d", lz11_data, Packing::Lz11},
    };
    test::TempFolder dir;
    u64 counter = 5;
    ASSERT_TRUE(unpack_archive(test::write_archive(entries), dir / "out", counter));
    EXPECT_EQ(counter, 15u);
    const auto files = tree(dir / "out");
    // Names are a four-digit index, then '_' and the name when there is one. "a.bin" gains ".ncgr"
    // because only the tag's own extension counts as present; the Lz10 entry's decoded bytes carry
    // no known tag, so it ends in ".bin".
    const std::map<std::string, Data> expected = {
        {"0000_a.bin.ncgr", tagged("RGCN")}, {"0001_b.nclr", tagged("RLCN")},
        {"0002_pic.NCGR", tagged("RGCN")},   {"0003_pic.ncl.ncgr", tagged("RGCN")},
        {"0004.bin", tagged("BMD0")},        {"0005_x.nclr", tagged("RLCN")},
        {"0006.sbin", tagged("SBIN")},       {"0007_z.bin", {}},
        {"0008_c.bin", repetitive},          {"0009_d.nsbmd", lz11_data},
    };
    EXPECT_EQ(files, expected);
}

TEST(Archive, ExtensionTable) {
    // Tags are matched case-sensitively, so "rgcn" falls back to "bin".
    const std::pair<const char*, const char*> cases[] = {
        {"RGCN", "ncgr"},  {"RLCN", "nclr"},  {"RCSN", "nscr"},  {"RCMN", "nmcr"},
        {"RECN", "ncer"},  {"RNAN", "nanr"},  {"RNFN", "nftr"},  {"SBIN", "sbin"},
        {"0DMB", "nsbmd"}, {"0XTB", "nsbtx"}, {"0ACB", "nsbca"}, {"0APB", "nsbtp"},
        {"0AMB", "nsbma"}, {"0TAB", "nsbta"}, {"0CVB", "nsbva"}, {"TERM", "term"},
        {"rgcn", "bin"},   {"RTFN", "bin"},   {"BTX0", "bin"},   {"TXRC", "bin"},
    };
    for (const auto& [tag, extension] : cases)
        EXPECT_STREQ(archive_extension(tagged(tag)), extension) << tag;
    // Three bytes are too few for a tag and give "bin".
    EXPECT_STREQ(archive_extension(Data{'R', 'G', 'C'}), "bin");
}

TEST(Archive, WithoutNamesAndWithUnusableCompression) {
    Data plain(200, 7);
    // Without names each record takes 12 bytes, so this entry's data starts at byte 24.
    Data lz = test::write_archive({{"", plain, Packing::Lz10}}, false);
    // Record 0's data offset is 24 (12 + one 12-byte record): no names.
    test::TempFolder dir;
    u64 counter = 0;
    Data wrong_size = lz;
    // Byte 20 is the record's decoded-size field: with 199 instead of 200, the stored bytes are
    // written as they are, still packed.
    wrong_size[12 + 8] = 199;  // the record's decoded size no longer matches the stream's
    ASSERT_TRUE(unpack_archive(wrong_size, dir / "w", counter));
    // The stored length is read from the low two bytes of the record's size field, at bytes 16 and
    // 17.
    const Data stored(lz.begin() + 24, lz.begin() + 24 + (lz[16] | lz[17] << 8));
    EXPECT_EQ(tree(dir / "w"), (std::map<std::string, Data>{{"0000.bin", stored}}));
    // A broken stream whose sizes match keeps the stored bytes.
    Data broken = test::write_archive({{"", Data{0x10, 0x20, 0, 0, 0xFF}}}, false);
    // The record's decoded size is set to 0x20, the size the stream gives, so the sizes agree but
    // decoding fails and the stored bytes are kept.
    broken[12 + 8] = 0x20;
    ASSERT_TRUE(unpack_archive(broken, dir / "b", counter));
    EXPECT_EQ(tree(dir / "b"),
              (std::map<std::string, Data>{{"0000.bin", Data{0x10, 0x20, 0, 0, 0xFF}}}));
    // The unchanged archive decodes to the 200 plain bytes.
    ASSERT_TRUE(unpack_archive(lz, dir / "ok", counter));
    EXPECT_EQ(tree(dir / "ok"), (std::map<std::string, Data>{{"0000.bin", plain}}));
}

TEST(Archive, NestedArchivesBecomeFolders) {
    const Data inner = test::write_archive({{"deep", tagged("RNAN")}});
    // Begins with the same four bytes as an archive but is too short for one, so it is written as
    // a plain .bin file.
    const Data twelve = {0x18, 0x56, 0x01, 0x00, 0, 0,
                         0,    0,    0,    0,    0, 0};  // the magic, but only 12 bytes
    const Data outer = test::write_archive(
        {{"sub", inner}, {"packed", inner, Packing::Lz11}, {"", inner}, {"short", twelve}});
    test::TempFolder dir;
    u64 counter = 0;
    ASSERT_TRUE(unpack_archive(outer, dir / "o", counter));
    // Four files are written: the three "deep" leaves and the short one; nested archives
    // themselves add nothing.
    EXPECT_EQ(counter, 4u);
    const auto files = tree(dir / "o");
    std::set<std::string> names;
    for (const auto& [name, data] : files) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"0000_sub/0000_deep.nanr", "0001_packed/0000_deep.nanr",
                                            "0002/0000_deep.nanr", "0003_short.bin"}));
}

// A file that cannot be written ends the unpacking with its path and the system's reason: a
// folder stands where an entry goes, and a file where a nested archive's folder goes.
TEST(Archive, WriteFailuresNameTheFileAndTheReason) {
    const Data archive =
        test::write_archive({{"a", tagged("RGCN")}, {"n", test::write_archive({{"b", {}}})}});
    test::TempFolder dir;
    // A folder where the first entry's file goes makes the write fail with the system's "Is a
    // directory".
    fs::create_directories(dir / "folder" / "0000_a.ncgr");
    u64 counter = 0;
    EXPECT_EQ(unpack_archive(archive, dir / "folder", counter).error(),
              ExtractError::io((dir / "folder" / "0000_a.ncgr").string() + ": Is a directory"));
    // An empty file where the nested archive's folder "0001_n" goes gives "Not a directory".
    test::write_test_file(dir / "file" / "0001_n", "");
    EXPECT_EQ(unpack_archive(archive, dir / "file", counter).error(),
              ExtractError::io((dir / "file" / "0001_n").string() + ": Not a directory"));
}

TEST(Archive, DepthIsBounded) {
    const auto nest = [](int levels) {
        Data archive = test::write_archive({{"leaf", tagged("RGCN")}});
        // Each pass wraps the previous archive as the single entry of a new one.
        for (int i = 0; i < levels; ++i) archive = test::write_archive({{"n", archive}});
        return archive;
    };
    test::TempFolder dir;
    u64 counter = 0;
    // Sixteen wrapping levels still unpack; a seventeenth is refused before anything is counted.
    EXPECT_TRUE(unpack_archive(nest(16), dir / "ok", counter));
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(unpack_archive(nest(17), dir / "deep", counter).error(),
              ExtractError::damaged("archives nested too deep"));
}

TEST(Archive, DamagedArchives) {
    const Data good = test::write_archive({{"a", tagged("RGCN")}, {"b", tagged("RLCN")}});
    // Overwrites four bytes at `at` with `value`, least significant byte first.
    const auto with = [&](std::size_t at, u32 value) {
        Data d = good;
        for (int k = 0; k < 4; ++k) d[at + k] = static_cast<u8>(value >> (8 * k));
        return d;
    };
    // With names each record takes 44 bytes after the 12-byte header, so this is the second
    // record's offset field; its size field follows at +4.
    const std::size_t record1 = 12 + 44;
    // Three folders of two files each: nine entries, 384 bytes of files.
    const Data inner = test::write_archive({{"x", tagged("RGCN")}, {"y", tagged("RGCN")}});
    // Nine entries in all (three inner archives and six files) and 6 × 64 = 384 bytes: a budget of
    // 8 entries fails on the count, and 9 entries with 383 bytes fails on the size, so both limits
    // allow exactly what they state.
    const Data nested = test::write_archive({{"a", inner}, {"b", inner}, {"c", inner}});
    struct Case {
        std::string name;
        Data bytes;
        std::string text;
        std::optional<ArchiveBudget> budget = std::nullopt;
    };
    const Case cases[] = {
        {"entry past the end", with(record1 + 4, 0x1000),
         "the ROM looks damaged (archive entry outside its archive)"},
        {"offset near 4 GiB", with(record1, 0xFFFFFFF0),
         "the ROM looks damaged (archive entry outside its archive)"},
        {"record cut by the end",
         {0x18, 0x56, 0x01, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "the ROM looks damaged (archive record table)"},
        {"header only, one record",
         {0x18, 0x56, 0x01, 0x00, 1, 0, 0, 0},
         "the ROM looks damaged (archive record table)"},
        {"name '..'", test::write_archive({{"..", tagged("RGCN")}}),
         "the ROM looks damaged (bad file name ..)"},
        {"name with ':'", test::write_archive({{"c:x", tagged("RGCN")}}),
         "the ROM looks damaged (bad file name c:x)"},
        {"control character", test::write_archive({{"a\x01", tagged("RGCN")}}),
         "the ROM looks damaged (bad file name a\\x01)"},
        {"long name with a C1 control character",
         test::write_archive({{"\x85" + std::string(1200, 'n'), tagged("RGCN")}}, true, 1204),
         "the ROM looks damaged (bad file name \\x85" + std::string(99, 'n') + "...)"},
        // 65,535 records in the 12 bytes before the first entry's data: all would be record 0.
        {"records closer than 12 bytes",
         {0x18, 0x56, 0x01, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
          24,   0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0},
         "the ROM looks damaged (archive record table)"},
        {"entries past the budget", nested, "the ROM looks damaged (too many archive entries)",
         ArchiveBudget{8, 1 << 20}},
        {"bytes past the budget", nested, "the ROM looks damaged (archive entries too large)",
         ArchiveBudget{9, 6 * 64 - 1}},
    };
    for (const Case& c : cases) {
        test::TempFolder dir;
        u64 counter = 0;
        // Without a set budget, the one archive_budget derives from the archive's length applies.
        ArchiveBudget budget = c.budget.value_or(archive_budget(c.bytes.size()));
        const auto unpacked = unpack_archive(c.bytes, dir / "x", counter, write_file, budget);
        ASSERT_FALSE(unpacked) << c.name;
        EXPECT_EQ(unpacked.error().display(), c.text) << c.name;
    }
    // Too short for a count: nothing to unpack.
    test::TempFolder dir;
    u64 counter = 0;
    // Five bytes hold no full count: unpacking succeeds, creates the empty folder and writes
    // nothing.
    EXPECT_TRUE(unpack_archive(Data{0x18, 0x56, 0x01, 0x00, 1}, dir / "short", counter));
    EXPECT_TRUE(fs::is_directory(dir / "short"));
    EXPECT_EQ(counter, 0u);
}

}  // namespace
}  // namespace km
