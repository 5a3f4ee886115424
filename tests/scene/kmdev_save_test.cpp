/*
 * Exercises kmdev's save subcommands on temporary save files: creating a blank save, putting and
 * getting packed blocks, listing copies, and reading block lists and settings through a save maps
 * JSON. The first test checks the stored payload against the system sha1sum, round-trips a block,
 * and checks the refusals for blocks that are too large or the wrong size. The second uses the
 * tool's own fixture save and compares its summary with the fixture's field constants.
 */
#include <gtest/gtest.h>

#include <random>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "scene/save_maps_builtin.hpp"
#include "support/run.hpp"
#include "support/save_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

TEST(KmdevSave, SaveCopiesWrittenAndReadBack) {
    test::TempFolder dir;
    const std::string save = (dir / "s.sav").string();
    std::mt19937 rng(4);
    // 780 bytes drawn from the values 0 to 3 with a fixed seed, so every run is repeatable and the
    // packed copy comes out shorter than the input, as checked below.
    Bytes packed(780);
    for (u8& b : packed) b = static_cast<u8>(rng() % 4);  // compresses a little
    ASSERT_TRUE(write_file_whole(dir / "p.bin", packed));

    ASSERT_EQ(kmdev({"save", "new", save}).exit_code, 0);
    EXPECT_EQ(read_file(save).value(), Bytes(262144, 0xFF));
    const auto put = kmdev({"save", "put", save, "A", "0", (dir / "p.bin").string()});
    ASSERT_EQ(put.exit_code, 0) << put.err;
    const auto copies = kmdev({"save", "copies", save});
    ASSERT_EQ(copies.exit_code, 0) << copies.err;
    EXPECT_EQ(copies.out, put.out);
    // The first put lands in copy 1 at offset 2592 with serial 1; the length follows "L=" at
    // character 17.
    ASSERT_TRUE(copies.out.starts_with("A0 copy1 @2592 L=")) << copies.out;
    ASSERT_TRUE(copies.out.ends_with(" serial 1\n")) << copies.out;
    // stoull stops at the space before "serial", so only the length is read.
    const u64 length = std::stoull(copies.out.substr(17));
    EXPECT_LT(length, 780u);

    // The payload's digest, by an independent tool, is the header's bytes 12 to 31.
    const Bytes image = read_file(save).value();
    // The header starts at the copy's offset 2592, so its byte 12 is image offset 2604, and the
    // payload starts 32 bytes after it, at 2624.
    ASSERT_TRUE(write_file_whole(dir / "payload.bin", ByteSpan(image).subspan(2624, length)));
    const auto sum = test::run_program("/usr/bin/sha1sum", {(dir / "payload.bin").string()});
    ASSERT_EQ(sum.exit_code, 0);
    // sha1sum prints 40 hex digits before the file name, and hex_text must give the same digits
    // for the stored digest.
    EXPECT_EQ(sum.out.substr(0, 40), hex_text(ByteSpan(image).subspan(2604, 20)));

    const auto get = kmdev({"save", "get", save, "A", "0", (dir / "out.bin").string()});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(read_file(dir / "out.bin").value(), packed);
    // A kind with no stored copy fails with "absent" and creates no output file.
    const auto absent = kmdev({"save", "get", save, "C", "0", (dir / "c.bin").string()});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_EQ(absent.err, "absent\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "c.bin"));

    // A second put goes to copy 0; a block that cannot fit is refused.
    const auto again = kmdev({"save", "put", save, "A", "0", (dir / "p.bin").string()});
    EXPECT_TRUE(again.out.starts_with("A0 copy0 @0 L=")) << again.out;
    Bytes noise(17660);
    for (u8& b : noise) b = static_cast<u8>(rng());
    ASSERT_TRUE(write_file_whole(dir / "noise.bin", noise));
    // 17660 random bytes do not pack below B's slot of 16384 bytes, so the put is refused with
    // both sizes named.
    const auto refused = kmdev({"save", "put", save, "B", "2", (dir / "noise.bin").string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "save: B payload of 17660 bytes does not fit its slot of 16384\n");
    EXPECT_EQ(kmdev({"save", "put", save, "B", "3", (dir / "p.bin").string()}).exit_code, 1);
    // So is a block of another length than its kind's packed size, the save left as it was.
    const Bytes before = read_file(save).value();
    const auto wrong_size = kmdev({"save", "put", save, "C", "0", (dir / "p.bin").string()});
    EXPECT_EQ(wrong_size.exit_code, 1);
    EXPECT_EQ(wrong_size.err, "save: C block of 780 bytes, expected 486\n");
    EXPECT_EQ(read_file(save).value(), before);

    // The program's erased battery save holds no copies.
    ASSERT_TRUE(write_file_whole(dir / "erased.sav", Bytes(524288, 0xFF)));
    const auto erased = kmdev({"save", "copies", (dir / "erased.sav").string()});
    EXPECT_EQ(erased.exit_code, 0);
    EXPECT_EQ(erased.out, "");
}

TEST(KmdevSave, SaveFixtureBlocksAndSummary) {
    test::TempFolder dir;
    const auto fixture = kmdev({"fixture-save", (dir / "fs").string()});
    ASSERT_EQ(fixture.exit_code, 0) << fixture.err;
    const std::string save = (dir / "fs/kalimora.sav").string();
    const std::string maps = (dir / "fs/save_maps.json").string();
    EXPECT_EQ(read_file(save).value().size(), 524288u);

    const test::SaveFixtureFields fields;
    const auto summary = kmdev({"save", "summary", save, "--maps", maps});
    ASSERT_EQ(summary.exit_code, 0) << summary.err;
    // Fixed order: the three volumes, text speed, the calendar flag and then the two hair triples;
    // the literal line below also pins the fixture's values.
    EXPECT_EQ(
        summary.out,
        fmt::format("{} {} {} {} {} {} {} {} {} {} {}\n", fields.volumes[0], fields.volumes[1],
                    fields.volumes[2], fields.text_speed, fields.calendar_flag,
                    fields.hair_first[0], fields.hair_first[1], fields.hair_first[2],
                    fields.hair_second[0], fields.hair_second[1], fields.hair_second[2]));
    EXPECT_EQ(summary.out, "9 12 15 -2 1 3 4 5 6 7 250\n");

    const auto blocks = kmdev({"save", "blocks", save, "--maps", maps});
    ASSERT_EQ(blocks.exit_code, 0) << blocks.err;
    EXPECT_EQ(blocks.out, "A 0\nB 0\n");

    // A blank save lists no blocks, and summary fails because it has no settings block.
    ASSERT_EQ(kmdev({"save", "new", (dir / "blank.sav").string()}).exit_code, 0);
    const auto blank = kmdev({"save", "blocks", (dir / "blank.sav").string(), "--maps", maps});
    EXPECT_EQ(blank.exit_code, 0);
    EXPECT_EQ(blank.out, "");
    const auto no_settings =
        kmdev({"save", "summary", (dir / "blank.sav").string(), "--maps", maps});
    EXPECT_EQ(no_settings.exit_code, 1);
    EXPECT_EQ(no_settings.err, "save: no settings block (A 'RVSD')\n");

    // A maps file with no entry for A is rejected, and the message names A.
    test::write_test_file(dir / "bad_maps.json", "{}");
    const auto bad = kmdev({"save", "blocks", save, "--maps", (dir / "bad_maps.json").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "save maps: A: not an object\n");

    // The last check runs only in builds without built-in maps, where summary without --maps must
    // fail and print nothing on standard output.
    if (scene::builtin_save_maps_text()) return;
    const auto without = kmdev({"save", "summary", save});
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_EQ(without.out, "");
    EXPECT_EQ(without.err, "save: this build has no save block maps\n");
}

}  // namespace
}  // namespace km
