/*
 * Runs the kmdev program as a child process against cartridges and archives built in temporary
 * folders, checking standard output, standard error and exit codes. It covers rom-check,
 * code-images with static-read, extract with rom-read, unpack, txrc, and how each command treats
 * an existing destination. Failures are expected as one line on standard error with exit code 1,
 * and a refused command must leave earlier output and other files untouched.
 */
#include <gtest/gtest.h>

#include <map>

#include "content/rom.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/archive_writer.hpp"
#include "support/cartridge.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::CartridgeBuilder;
using test::Data;

TEST(KmdevContent, RomCheckPrintsTheDumpsIdentity) {
    test::TempFolder dir;
    const auto cart = CartridgeBuilder().title("KALIMORA PLS").file("a.bin", Data(10, 1)).build();
    ASSERT_TRUE(write_file_whole(dir / "game.nds", cart.rom));
    const auto run = test::run_program(KMDEV_PATH, {"rom-check", (dir / "game.nds").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The digest must be the one an independent tool computes.
    const auto sum = test::run_program("/usr/bin/sha1sum", {(dir / "game.nds").string()});
    ASSERT_EQ(sum.exit_code, 0);
    const std::string digest = sum.out.substr(0, 40);
    EXPECT_EQ(run.out, "title: KALIMORA PLS\ngame_code: QMRJ\nsha1: " + digest +
                           "\nsize: " + std::to_string(cart.rom.size()) + "\n");

    // 0x3FFF bytes is one byte short of the 0x4000-byte header area the rom-check output covers.
    ASSERT_TRUE(write_file_whole(dir / "small.nds", Data(0x3FFF, 0)));
    const auto small = test::run_program(KMDEV_PATH, {"rom-check", (dir / "small.nds").string()});
    EXPECT_EQ(small.exit_code, 1);
    EXPECT_EQ(small.out, "");
    EXPECT_EQ(small.err, "this is not a Kalimora+ ROM (too small for a DS ROM)\n");
}

TEST(KmdevContent, CodeImagesPackMatchesTheStaticImage) {
    test::TempFolder dir;
    const auto cart = CartridgeBuilder().compressed_arm9(true).build();
    ASSERT_TRUE(write_file_whole(dir / "game.nds", cart.rom));
    const auto run = test::run_program(
        KMDEV_PATH, {"code-images", (dir / "game.nds").string(), (dir / "c").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Data pack = read_file(dir / "c/engine/g7221.pack").value();
    // Each entry pairs a static-read address with an offset and length in the pack; the addresses
    // are given with and without the 0x prefix and in either case of hex digits.
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> tables[] = {
        {"20fbc00", {24, 0x80}}, {"0x02112E00", {0x98, 0x3600}}};
    for (const auto& [address, place] : tables) {
        const auto read = test::run_program(KMDEV_PATH, {"static-read", (dir / "c").string(),
                                                         address, std::to_string(place.second)});
        ASSERT_EQ(read.exit_code, 0) << read.err;
        // The static image read back through static-read must match the same bytes in the pack
        // exactly.
        EXPECT_TRUE(read.out == std::string(pack.begin() + place.first,
                                            pack.begin() + place.first + place.second))
            << address;
    }
    // The first address is 4 bytes below 0x2000000, the address the second case reports as inside
    // the image.
    const std::array<std::array<std::string, 3>, 2> outside = {{
        {"1fffffc", "4", "address 0x1fffffc outside the static image\n"},
        // A length whose end wraps past 2^64: the address is in the image, the length is not.
        {"2000000", "18446744073709551615",
         "18446744073709551615 bytes from 0x2000000 run past the static image\n"},
    }};
    for (const auto& [address, length, error] : outside) {
        const auto read =
            test::run_program(KMDEV_PATH, {"static-read", (dir / "c").string(), address, length});
        EXPECT_EQ(read.exit_code, 1) << length;
        EXPECT_EQ(read.err, error) << length;
    }

    // A refused dump leaves an earlier result whole: no static.bin of its own beside the old
    // memory map.
    ASSERT_TRUE(
        write_file_whole(dir / "short.nds",
                         CartridgeBuilder().module_params(false).static_size(0x1000).build().rom));
    // Snapshot of the whole output folder as relative path to contents, folders mapped to empty
    // data, so any added, removed or changed file shows up.
    const auto tree = [&] {
        std::map<std::string, Data> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "c"))
            files[entry.path().lexically_relative(dir / "c").string()] =
                entry.is_regular_file() ? read_file(entry.path()).value() : Data{};
        return files;
    };
    const auto before = tree();
    const auto bad = test::run_program(
        KMDEV_PATH, {"code-images", (dir / "short.nds").string(), (dir / "c").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "the ROM looks damaged (voice tables)\n");
    // Comparing the snapshots proves the refused run wrote and removed nothing.
    EXPECT_TRUE(tree() == before);
}

TEST(KmdevContent, ExtractThenReadTheCartridge) {
    test::TempFolder dir;
    const auto cart =
        CartridgeBuilder()
            .overlay({.id = 2, .bytes = Data(40, 2)})
            .file("data/a.bin", test::pattern_bytes(0x500, 1))
            .file("data/deep/b.bin", test::pattern_bytes(0x90, 2))
            .file("data/arc.bin", test::write_archive({{"x", Data{'R', 'G', 'C', 'N'}}}))
            .file("c.bin", Data(3, 3))
            .build();
    ASSERT_TRUE(write_file_whole(dir / "game.nds", cart.rom));
    const auto run = test::run_program(
        KMDEV_PATH, {"extract", (dir / "game.nds").string(), (dir / "content").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Progress lines go to standard error, each indented by two spaces, ending with Done.
    EXPECT_EQ(run.err,
              "  Copying game files\n  Unpacking archives\n  Reading the game's code\n  Done\n");

    // fs/ holds exactly the builder's files besides the index and the header pieces.
    cart.write_files(dir / "expected");
    std::vector<std::string> diff_args = {"-r"};
    for (const char* extra : {"index.json", "rom.json", "header.bin", "fnt.bin", "fat.bin",
                              "ovt9.bin", "signature.bin", "arm9.bin"}) {
        diff_args.push_back("-x");
        diff_args.push_back(extra);
    }
    diff_args.push_back((dir / "content/fs").string());
    diff_args.push_back((dir / "expected").string());
    const auto diff = test::run_program("/usr/bin/diff", diff_args);
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
    // The manifest records the SHA-1 of the dump it was extracted from.
    EXPECT_EQ(read_manifest(dir / "content")->rom_sha1, sha1_hex(cart.rom));
    EXPECT_TRUE(has_extracted_files(dir / "content"));

    // The whole cartridge read back: the dump's bytes wherever a file or header piece lies.
    const auto read = test::run_program(
        KMDEV_PATH, {"rom-read", (dir / "content").string(), "0", std::to_string(cart.rom.size())});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    ASSERT_EQ(read.out.size(), cart.rom.size());
    // Compares length bytes at from in the output with the same range of the dump.
    const auto same = [&](u64 from, u64 length) {
        return read.out.compare(from, length, reinterpret_cast<const char*>(cart.rom.data()) + from,
                                length) == 0;
    };
    for (const auto& file : cart.files)
        EXPECT_TRUE(same(file.start, file.end - file.start)) << file.path;
    const auto& l = cart.layout;
    EXPECT_TRUE(same(0, 0x4000));
    EXPECT_TRUE(same(l.arm9_offset, l.arm9_size));
    EXPECT_TRUE(same(l.fnt_offset, l.fnt_size));
    EXPECT_TRUE(same(l.fat_offset, l.fat_size));
    EXPECT_TRUE(same(l.ovt_offset, l.ovt_size));
    EXPECT_TRUE(same(l.used_size, 0x88));
    // The ARM7 area has no file and no region: zeros.
    EXPECT_EQ(read.out.substr(l.arm7_offset, l.arm7_size), std::string(l.arm7_size, '\0'));

    // A dump with a file named "..": refused, nothing written outside the destination.
    const auto evil = CartridgeBuilder().file("../escape.bin", Data(4, 1)).build();
    ASSERT_TRUE(write_file_whole(dir / "evil.nds", evil.rom));
    const auto refused = test::run_program(
        KMDEV_PATH, {"extract", (dir / "evil.nds").string(), (dir / "x/content").string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "the ROM looks damaged (bad file name ..)\n");
    // Neither the destination nor its parent folder is created, and no file escapes above them.
    EXPECT_FALSE(fs::exists(dir / "x/content"));
    EXPECT_FALSE(fs::exists(dir / "x/escape.bin"));
    EXPECT_FALSE(fs::exists(dir / "escape.bin"));
}

TEST(KmdevContent, UnpackAndTxrc) {
    test::TempFolder dir;
    ASSERT_TRUE(write_file_whole(
        dir / "a.arc", test::write_archive({{"p", Data{'R', 'G', 'C', 'N'}}, {"", Data{1}}})));
    const auto unpacked =
        test::run_program(KMDEV_PATH, {"unpack", (dir / "a.arc").string(), (dir / "out").string()});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out, "files: 2\n");
    // An entry's output name is its four-digit index, an underscore and its name, with ncgr chosen
    // for RGCN data.
    EXPECT_TRUE(fs::exists(dir / "out/0000_p.ncgr"));
    EXPECT_TRUE(fs::exists(dir / "out/0001.bin"));
    // A refused archive whose first entry is fine leaves the earlier output as it was.
    ASSERT_TRUE(write_file_whole(
        dir / "b.arc", test::write_archive({{"q", Data{'R', 'L', 'C', 'N'}}, {"..", Data{1}}})));
    const auto refused =
        test::run_program(KMDEV_PATH, {"unpack", (dir / "b.arc").string(), (dir / "out").string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "the file looks damaged (bad file name ..)\n");
    // out keeps only 0000_p.ncgr, 0001.bin and .unpacked.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 3);
    EXPECT_TRUE(fs::is_regular_file(dir / "out/.unpacked"));  // marks it for the next unpack
    EXPECT_FALSE(fs::exists(dir / "out/0000_q.nclr"));
    // The temporary folder holds just a.arc, b.arc and out, so nothing was written beside out
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

    ASSERT_TRUE(
        write_file_whole(dir / "t.txrc", test::write_txrc({{{"one", "two\nlines"}}, {{}, {"x"}}})));
    const auto txrc = test::run_program(KMDEV_PATH, {"txrc", (dir / "t.txrc").string()});
    EXPECT_EQ(txrc.exit_code, 0) << txrc.err;
    // A newline inside a cell is printed as a backslash and n, keeping each cell on one line.
    EXPECT_EQ(txrc.out,
              "table 0\n  row 0\n    cell 0: one\n    cell 1: two\\nlines\n"
              "table 1\n  row 0\n  row 1\n    cell 0: x\n");
    // A TXRC tag with four zero bytes and nothing after fails on the read at offset 0x8.
    ASSERT_TRUE(write_file_whole(dir / "bad.txrc", Data{'T', 'X', 'R', 'C', 0, 0, 0, 0}));
    const auto bad = test::run_program(KMDEV_PATH, {"txrc", (dir / "bad.txrc").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "TXRC: read past end at 0x8\n");
}

// A destination that is a file, or a folder of the player's, is refused by name and left as
// it was; a folder the same command made is replaced.
TEST(KmdevContent, DestinationsThatAreNotTheirOwn) {
    test::TempFolder dir;
    const auto cart = CartridgeBuilder().file("a.bin", Data(4, 1)).build();
    ASSERT_TRUE(write_file_whole(dir / "game.nds", cart.rom));
    ASSERT_TRUE(write_file_whole(dir / "one.arc", test::write_archive({{"p", Data{1}}})));
    test::write_test_file(dir / "notes.txt", "notes");
    test::write_test_file(dir / "docs/letter.txt", "letter");
    const std::string dump = (dir / "game.nds").string();
    const std::string archive = (dir / "one.arc").string();
    // An empty err means the command must succeed; otherwise it must fail with exactly that text.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: done
    };
    // Order matters: code-images adds docs/engine beside the player's letter, extract into docs is
    // still refused, repeated unpack into out and extract into content replace their own earlier
    // output, and unpack refuses the folder extract made.
    const Case cases[] = {
        {{"extract", dump, dump}, dump + ": not a folder\n"},
        {{"unpack", archive, (dir / "notes.txt").string()},
         (dir / "notes.txt").string() + ": not a folder\n"},
        {{"unpack", archive, (dir / "docs").string()},
         (dir / "docs").string() + ": not a folder this program made\n"},
        {{"code-images", dump, (dir / "docs").string()}, ""},  // makes docs/engine beside
        {{"extract", dump, (dir / "docs").string()},
         (dir / "docs").string() + ": not a folder this program made\n"},
        {{"unpack", archive, (dir / "out").string()}, ""},
        {{"unpack", archive, (dir / "out").string()}, ""},
        {{"code-images", dump, (dir / "docs").string()}, ""},
        {{"extract", dump, (dir / "content").string()}, ""},
        {{"extract", dump, (dir / "content").string()}, ""},
        {{"unpack", archive, (dir / "content").string()},
         (dir / "content").string() + ": not a folder this program made\n"},
    };
    for (const Case& c : cases) {
        const auto run = test::run_program(KMDEV_PATH, c.args);
        // The command and destination are printed with a failed check to name the case.
        EXPECT_EQ(run.exit_code, c.err.empty() ? 0 : 1) << c.args[0] << " " << c.args[2];
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
    }
    // The inputs and the player's files come through every case unchanged.
    EXPECT_EQ(read_file(dir / "game.nds").value(), cart.rom);
    EXPECT_EQ(read_text_file(dir / "notes.txt").value(), "notes");
    EXPECT_EQ(read_text_file(dir / "docs/letter.txt").value(), "letter");
    // The code-images output in docs survives the later refused extract into docs.
    EXPECT_TRUE(fs::exists(dir / "docs/engine/static.bin"));
    EXPECT_TRUE(has_extracted_files(dir / "content"));
}

}  // namespace
}  // namespace km
