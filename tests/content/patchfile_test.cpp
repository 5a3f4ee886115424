/*
 * Exercises translation files end to end: their header and summary, rebuilding game files into a
 * patch folder from copy and literal operations, and refusing bad paths, oversized or damaged data
 * and digest mismatches while the previous output survives. It also covers collecting reference
 * bytes from archives and scripts, and the kmdev command-line tool. TranslationTest gives each
 * test a fresh scratch root holding content/, the extracted game files written through put, and
 * patch/, the output folder. apply runs apply_translation from one to the other, so a test calls
 * put first and then apply.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "content/patchfile.hpp"
#include "content/script.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "support/archive_writer.hpp"
#include "support/lz_encode.hpp"
#include "support/run.hpp"
#include "support/translation_writer.hpp"

namespace km {
namespace {

using test::copy_op;
using test::Data;
using test::literal_op;

// Digest in the lower-case hex form that translation entries carry and that the rebuilt file is
// compared against.
std::string sha1_of(const Data& d) {
    return sha1_hex(d);
}

class TranslationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root is named after the running test, so each test gets its own folder. Removing it
        // first drops leftovers from an earlier run, and content/fs is created even for tests that
        // put nothing.
        root_ = fs::path(TEST_BINARY_DIR) / "scratch" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(content() / "fs");
    }
    fs::path content() const { return root_ / "content"; }
    fs::path patch() const { return root_ / "patch"; }
    void put(const std::string& relative, const Data& bytes) {
        fs::create_directories((content() / relative).parent_path());
        ASSERT_TRUE(write_file_whole(content() / relative, bytes));
    }
    // Each progress report is packed as done * 1000 + total, so the second of two files records
    // 2002. Reports are kept only when counts is given, but the text is checked on every call.
    Status apply(const Data& file, std::vector<u64>* counts = nullptr) {
        return apply_translation(content(), file, patch(),
                                 [&](std::string_view text, u64 done, u64 total) {
                                     EXPECT_EQ(text, "Applying the translation");
                                     if (counts) counts->push_back(done * 1000 + total);
                                 });
    }
    fs::path root_;
};

// Magic checks come first: eleven 'K' bytes, and a valid file whose magic ends in '2' instead of
// '1', are both refused with the same text.
TEST(TranslationHeader, Errors) {
    EXPECT_EQ(read_translation_header(Data(11, 'K')).error().text,
              "not a Kalimora+ translation file");
    Data other = test::write_translation({});
    other[7] = '2';
    EXPECT_EQ(read_translation_header(other).error().text, "not a Kalimora+ translation file");
    Data cut(100, 0);
    std::copy_n("KMDELTA1", 8, cut.begin());
    // The 32-bit header length at offset 8 reads as 0xFFFF, far more than the 88 bytes after
    // offset 12, so the header is cut short.
    cut[8] = 0xFF, cut[9] = 0xFF;
    EXPECT_EQ(read_translation_header(cut).error().text, "header cut short");
    // Length 2 covers just "{!", so the JSON parser fails and its message starts with the line and
    // column.
    Data bad_json{'K', 'M', 'D', 'E', 'L', 'T', 'A', '1', 2, 0, 0, 0, '{', '!'};
    EXPECT_EQ(read_translation_header(bad_json).error().text.rfind("line 1, column", 0), 0u);

    const Data file =
        test::write_translation({{"a", std::nullopt, {}, ""}, {"b", std::nullopt, {}, ""}}, "abc");
    const auto summary = read_translation_summary(file).value();
    EXPECT_EQ(summary.rom_sha1, "abc");
    EXPECT_EQ(summary.files, 2u);
    // Fields of the wrong type read as empty instead of failing: a number for files counts as no
    // files, and a number for rom_sha1 gives an empty digest.
    const auto odd =
        read_translation_summary(test::write_translation_raw({{"files", 3}, {"rom_sha1", 7}}, {}))
            .value();
    EXPECT_EQ(odd.rom_sha1, "");
    EXPECT_EQ(odd.files, 0u);
}

TEST_F(TranslationTest, RebuildsFilesFromLiteralsAndCopies) {
    const Data original{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    put("fs/data/msg.bin", original);
    const Data translated{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    const Data text{'{', '}'};
    // Traced: copy_op(0, 5) gives "hello" and the literal adds ','. The empty literal and
    // copy_op(0, 0) add nothing, copy_op(5, 6) gives " world" and the last literal adds '!'.
    // Together they make the 13 bytes of translated from the 11 of original.
    std::vector<test::TranslationEntry> entries = {
        {"fs/data/msg.bin",
         "fs/data/msg.bin",
         {copy_op(0, 5), literal_op({','}), literal_op({}), copy_op(5, 6), copy_op(0, 0),
          literal_op({'!'})},
         sha1_of(translated)},
        {"text.json", std::nullopt, {literal_op(text)}, sha1_of(text)},
    };
    std::vector<u64> counts;
    ASSERT_TRUE(apply(test::write_translation(entries), &counts));
    EXPECT_EQ(read_file(patch() / "fs/data/msg.bin").value(), translated);
    EXPECT_EQ(read_file(patch() / "text.json").value(), text);
    // One report per entry, with done counting up from 1 to the total of 2.
    EXPECT_EQ(counts, (std::vector<u64>{1002, 2002}));
    // A successful run leaves no patch.partial folder beside the output.
    EXPECT_FALSE(fs::exists(root_ / "patch.partial"));
    // An independent digest of what was written.
    const auto digest =
        test::run_program("/usr/bin/sha1sum", {(patch() / "fs/data/msg.bin").string()});
    // sha1sum prints the 40 hex digits first, then the file name.
    EXPECT_EQ(digest.out.substr(0, 40), sha1_of(translated));
}

// Every case below fails, and the earlier output (old.txt and .source) must still be there
// afterwards. Only the final empty file list replaces it.
TEST_F(TranslationTest, ErrorsLeaveTheOldOutput) {
    put("fs/a.bin", Data{1, 2, 3});
    // 65,535 records that share one archive of two entries: three times the entries the file
    // can hold.
    put("fs/bomb.bin", test::write_aliased_archive(
                           0xFFFF, test::write_archive({{"", Data(4, 1)}, {"", Data(4, 2)}})));
    // A previous output that each failing case must leave untouched.
    fs::create_directories(patch() / "fs");
    ASSERT_TRUE(write_file_whole(patch() / "old.txt", std::string("old")));
    ASSERT_TRUE(write_file_whole(patch() / ".source", std::string("an earlier translation")));
    const Data one{1};
    struct Case {
        Data file;
        std::string error;
    };
    const auto entry = [&](std::string path, std::optional<std::string> ref,
                           std::vector<test::TranslationOp> ops, std::string sha1) {
        return test::TranslationEntry{path, ref, ops, sha1};
    };
    // The ops counts here act as byte lengths of this stream. File a takes 10 bytes, five literals
    // of 3 matching Data(5, 3), and file b asks for 6 of the 5 bytes that remain.
    Data two_streams(15, 0x03);  // literals of one byte: q = 3, then the byte
    // The cases cover a malformed file list, and paths that contain "..", start with a slash,
    // drive letter or backslash, or point outside content. They also cover ops counts that are
    // negative or fractional, missing or over-large reference files, copies without a reference or
    // past its end, and op streams the reader refuses. Sizes are checked before copies are matched
    // to the 3-byte a.bin, so copies far past its end still report the 512 MiB limit. Last come a
    // digest mismatch and entries whose paths clash.
    const std::vector<Case> cases = {
        {test::write_translation_raw({{"files", "x"}}, {}), "no file list"},
        {test::write_translation_raw({{"files", {{{"ops", 0}}}}}, {}), "file without a path"},
        {test::write_translation({entry("a..b", {}, {}, "")}),
         "bad path in the translation file: a..b"},
        {test::write_translation({entry("/x", {}, {}, "")}),
         "bad path in the translation file: /x"},
        {test::write_translation({entry("C:x", {}, {}, "")}),
         "bad path in the translation file: C:x"},
        {test::write_translation({entry("\\x", {}, {}, "")}),
         "bad path in the translation file: \\x"},
        {test::write_translation({entry("x", "../fs/a.bin", {}, "")}),
         "bad path in the translation file: ../fs/a.bin"},
        {test::write_translation_raw({{"files", {{{"path", "x"}, {"ops", -1}}}}}, {}),
         "file without operations"},
        {test::write_translation_raw({{"files", {{{"path", "x"}, {"ops", 1.5}}}}}, {}),
         "file without operations"},
        {test::write_translation_raw({{"files",
                                       {{{"path", "a"}, {"ops", 10}, {"sha1", sha1_of(Data(5, 3))}},
                                        {{"path", "b"}, {"ops", 6}}}}},
                                     two_streams),
         "operations cut short"},
        {test::write_translation({entry("x", "fs/missing.bin", {}, "")}), "fs/missing.bin: "},
        {test::write_translation({entry("x", "fs/bomb.bin", {}, "")}),
         "fs/bomb.bin: too many archive entries (extract the game first)"},
        {test::write_translation({entry("x", std::nullopt, {copy_op(0, 1)}, sha1_of(one))}),
         "x: operations do not fit the game's files"},
        {test::write_translation({entry("x", "fs/a.bin", {copy_op(0, (u64{512} << 20) + 1)}, "")}),
         "translation file damaged: x grows past 512 MiB"},
        // Files each within the limit that together pass it: refused before any is built.
        {test::write_translation({entry("x", "fs/a.bin", {copy_op(0, u64{510} << 20)}, ""),
                                  entry("y", "fs/a.bin", {copy_op(0, u64{510} << 20)}, "")}),
         "translation file damaged: the files grow past 512 MiB"},
        {test::write_translation({entry("x", "fs/a.bin", {copy_op(2, 2)}, "")}),
         "x: operations do not fit the game's files"},
        {test::write_translation_raw({{"files", {{{"path", "x"}, {"ops", 2}}}}}, Data{0x05, 1}),
         "x: operations do not fit the game's files"},
        {test::write_translation_raw(
             {{"files", {{{"path", "x"}, {"ops", 11}}}}},
             Data{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
         "x: operations do not fit the game's files"},
        {test::write_translation({entry("x", std::nullopt, {literal_op(one)}, sha1_hex(Data{2}))}),
         "x: the result does not match (is the ROM the same release the translation was made "
         "for?)"},
        // Entries in each other's way are named, not the folder being built.
        {test::write_translation({entry("a", std::nullopt, {literal_op(one)}, sha1_of(one)),
                                  entry("a/b", std::nullopt, {literal_op(one)}, sha1_of(one))}),
         "a/b: "},
        {test::write_translation({entry("a/b", std::nullopt, {literal_op(one)}, sha1_of(one)),
                                  entry("a", std::nullopt, {literal_op(one)}, sha1_of(one))}),
         "a: Is a directory"},
    };
    // Errors are compared by prefix because file-system failures append the system's own text
    // after the path and colon.
    for (const auto& c : cases) {
        const auto result = apply(c.file);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().text.substr(0, c.error.size()), c.error);
        EXPECT_TRUE(fs::exists(patch() / "old.txt")) << c.error;
    }
    // No folder is left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
    // A digest in upper case never matches.
    std::string upper = sha1_of(one);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_FALSE(
        apply(test::write_translation({entry("x", std::nullopt, {literal_op(one)}, upper)})));
    // An empty file list replaces the old output with an empty one, never with nothing.
    ASSERT_TRUE(apply(test::write_translation({})));
    EXPECT_TRUE(fs::is_directory(patch()));
    EXPECT_FALSE(fs::exists(patch() / "old.txt"));
}

// Corrupts the compressed operation data after the header: a truncated stream, a trailing byte, a
// flipped byte, and a stream that inflates past the 512 MiB limit.
TEST_F(TranslationTest, DamagedCompressedData) {
    Data file =
        test::write_translation({{"x", std::nullopt, {literal_op({1})}, sha1_hex(Data{1})}});
    // Dropping the last three bytes truncates the compressed stream; only the message prefix is
    // fixed.
    Data cut(file.begin(), file.end() - 3);
    EXPECT_EQ(apply(cut).error().text.rfind("translation file damaged: ", 0), 0u);
    Data trailing = file;
    // One zero byte after a complete stream is refused with its own message.
    trailing.push_back(0);
    EXPECT_EQ(apply(trailing).error().text,
              "translation file damaged: data after the end of the compressed stream");
    Data garbage = file;
    // A flipped byte inside the stream must fail, with no message pinned.
    garbage[garbage.size() - 6] ^= 0xFF;
    EXPECT_FALSE(apply(garbage));

    // Operation data that inflates past what the game's files can need: zeros, compressed a
    // chunk at a time.
    Data bomb = test::write_translation_raw({{"files", Json::array()}}, {});
    // Keeps the 8-byte magic, the 4-byte header length and the JSON header, cutting off the empty
    // operation data so a raw deflate stream can be appended in its place.
    bomb.resize(12 + load_u32(bomb.data() + 8));
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
    const Data zeros(1 << 20, 0);
    Data chunk(1 << 16);
    // 513 passes of 1 MiB of zeros give 513 MiB, one past the limit, and only the last pass
    // finishes the stream.
    for (int i = 0; i <= 512; ++i) {
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i == 512 ? Z_FINISH : Z_NO_FLUSH;
        // Drains deflate until it leaves room in the chunk, appending only the bytes it wrote.
        do {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, flush);
            bomb.insert(bomb.end(), chunk.data(), chunk.data() + chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    EXPECT_EQ(apply(bomb).error().text,
              "translation file damaged: the operations inflate past 512 MiB");
}

// The expected buffer starts with the archive's own bytes, then the decoded bytes of each
// compressed entry in archive order. Last comes the descrambled text of the script found inside
// the decoded inner archive. The stored raw.bin adds nothing, its bytes being already part of the
// archive.
TEST(ReferenceBytes, ArchivesAndScripts) {
    const Data plain(200, 'p');
    const Data script =
        test::scramble_script("SBIN", 1, 2, 3, 4, Data{'s', 'c', 'r', 'i', 'p', 't'});
    const Data inner =
        test::write_archive({{"s.bin", script, test::ArchiveEntry::Packing::Stored}});
    const Data archive = test::write_archive({
        {"plain.bin", plain, test::ArchiveEntry::Packing::Lz10},
        {"raw.bin", Data{9, 9, 9}, test::ArchiveEntry::Packing::Stored},
        {"inner", inner, test::ArchiveEntry::Packing::Lz11},
    });
    Data buffer;
    ASSERT_TRUE(append_reference_bytes(archive, true, buffer));
    Data expected = archive;
    expected.insert(expected.end(), plain.begin(), plain.end());
    expected.insert(expected.end(), inner.begin(), inner.end());
    const Data text = descramble_script(script);
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(buffer, expected);

    // Stored entries only: the archive itself and the scripts' text.
    const Data stored =
        test::write_archive({{"s", script, test::ArchiveEntry::Packing::Stored},
                             {"raw", Data{9, 9}, test::ArchiveEntry::Packing::Stored}});
    buffer.clear();
    ASSERT_TRUE(append_reference_bytes(stored, true, buffer));
    expected = stored;
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(buffer, expected);
    // A short archive adds nothing beyond itself.
    buffer.clear();
    // Passed false, the short archive adds not even its own bytes, while the true calls above put
    // the archive first.
    ASSERT_TRUE(append_reference_bytes(Data(stored.begin(), stored.begin() + 20), false, buffer));
    EXPECT_TRUE(buffer.empty());
    // Records too close to hold one are not walked: with a stride of 0 all 65,535 would be
    // record 0, a compressed entry.
    Data aliased = test::write_aliased_archive(1, test::lz10_encode(plain));
    // 0xFF in bytes 4 and 5 gives the 65,535 records counted above. The compressed entry is not
    // decoded, so the buffer is the archive alone.
    aliased[4] = aliased[5] = 0xFF;
    aliased[20] = 200;  // the decoded size
    buffer.clear();
    ASSERT_TRUE(append_reference_bytes(aliased, true, buffer));
    EXPECT_EQ(buffer, aliased);
}

}  // namespace
}  // namespace km

#include "support/nftr_writer.hpp"

namespace km {
namespace {

// Runs kmdev as a separate process to apply and summarise a translation, and to refuse a bad path
// with exit code 1 and a message on stderr. It also draws text with a font into a PNG.
TEST_F(TranslationTest, KmdevCommands) {
    put("fs/a.bin", Data{1, 2, 3, 4});
    const Data rebuilt{3, 4, 9};
    // copy_op(2, 2) takes the bytes 3 and 4 of a.bin and the literal adds 9, giving rebuilt.
    const Data good = test::write_translation(
        {{"fs/a.bin", "fs/a.bin", {copy_op(2, 2), literal_op({9})}, sha1_of(rebuilt)}}, "feed");
    ASSERT_TRUE(write_file_whole(root_ / "good.kmd", good));
    auto run = test::run_program(KMDEV_PATH, {"apply-translation", content().string(),
                                              (root_ / "good.kmd").string(), patch().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(patch() / "fs/a.bin").value(), rebuilt);
    run = test::run_program(KMDEV_PATH, {"translation-summary", (root_ / "good.kmd").string()});
    EXPECT_EQ(run.out, "rom_sha1: feed\nfiles: 1\n");

    const Data bad = test::write_translation(
        {{"fs/../../x", std::nullopt, {literal_op({1})}, sha1_hex(Data{1})}});
    ASSERT_TRUE(write_file_whole(root_ / "bad.kmd", bad));
    run = test::run_program(KMDEV_PATH, {"apply-translation", content().string(),
                                         (root_ / "bad.kmd").string(), (root_ / "other").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "bad path in the translation file: fs/../../x\n");
    // A refused file creates no output folder, and no x appears in the scratch folder above the
    // root.
    EXPECT_FALSE(fs::exists(root_ / "other"));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "x"));

    test::NftrPlan plan;
    // The font's bitmap data is 16 bytes with every bit set, and each glyph advances by 9.
    plan.bitmaps.assign(16, 0xFF);
    plan.maps.push_back({'A', 'B', 0, 0, {}, {}});
    plan.default_advance = 9;
    ASSERT_TRUE(write_file_whole(root_ / "f.nftr", test::write_nftr(plan)));
    run = test::run_program(KMDEV_PATH, {"font-draw", (root_ / "f.nftr").string(), "AB\nA",
                                         (root_ / "t.png").string(), "--scale", "2"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto png = read_file(root_ / "t.png").value();
    ASSERT_GT(png.size(), 24u);
    // Byte 1 of the PNG signature is 'P'; the width is the big-endian word at offset 16, inside
    // the IHDR chunk.
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ(load_u32(png.data() + 16), 0x22000000u);  // width 34 (big-endian): 2 * (9 + 8)
}

}  // namespace
}  // namespace km
