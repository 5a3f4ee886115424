/*
 * Checks kmdev's script tools. script-vm runs one entry of an SBIN file and prints how it stopped,
 * sbin prints a file's tables, command-table looks up command ids, and event-steps follows an
 * event through the fixture's scripts. Files come from the fixture or are built with SbinWriter,
 * whose chained label, op, entry, reference, pair and string calls lay out code and tables before
 * build() returns the bytes. Outputs are compared whole.
 */
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "scene/script.hpp"
#include "support/event_scripts.hpp"
#include "support/run.hpp"
#include "support/sbin_writer.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

using namespace test::sbin;

TEST(KmdevScript, FixtureArithmeticAndBadOpcode) {
    test::TempFolder dir;
    ASSERT_EQ(test::run_program(KMDEV_PATH, {"fixture-scene", dir.path().string()}).exit_code, 0);
    const auto file = dir / "assets/arc/tmx_event.arc/0001.sbin";
    // The last argument picks the entry: entry 0 finishes with -3, and entry 1 stops on a bad
    // opcode.
    const auto divide = test::run_program(KMDEV_PATH, {"script-vm", file.string(), "0"});
    ASSERT_EQ(divide.exit_code, 0) << divide.err;
    EXPECT_EQ(divide.out, "Finished -3\n");

    const Bytes bytes = read_file(file).value();
    const auto bad = test::run_program(KMDEV_PATH, {"script-vm", file.string(), "1"});
    ASSERT_EQ(bad.exit_code, 0) << bad.err;
    // The expected line takes the big-endian word at byte 68 from the same file, so the test
    // follows the fixture's bytes instead of fixing that number.
    EXPECT_EQ(bad.out, fmt::format("BadOpcode 21 {}\n", *be_u32(bytes, 68)));
}

TEST(KmdevScript, SbinTables) {
    test::TempFolder dir;
    test::SbinWriter writer;
    // Each label is followed by one ret. The entries print as byte offsets 72 and 74, two bytes
    // apart.
    writer.label("a").op(ret).label("b").op(ret).entry("a").entry("b");
    writer.reference(0x42000010).pair(0x20, 0xABC).pair(5, 1).string("x");
    ASSERT_TRUE(write_file_whole(dir / "a.sbin", writer.build()));
    const auto run = test::run_program(KMDEV_PATH, {"sbin", (dir / "a.sbin").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Pairs are printed ordered by key, so 0x5 comes before 0x20 although it was added after it.
    EXPECT_EQ(run.out,
              "entries 72 74\nreferences 0x42000010\npairs 0x5=0x1 0x20=0xabc\nstring_base 96\n");

    // One entry, 67 bytes.
    Bytes short_one(67, 0);
    // The entry count is written big-endian at byte 8 of an otherwise zero file.
    test::put_be32(short_one, 8, 1);
    ASSERT_TRUE(write_file_whole(dir / "short.sbin", short_one));
    const auto bad = test::run_program(KMDEV_PATH, {"sbin", (dir / "short.sbin").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "bad SBIN header\n");
}

TEST(KmdevScript, ScriptVmResumesCommands) {
    test::TempFolder dir;
    test::SbinWriter writer;
    // Stops at each of the two commands, the two shows and the yield, then returns.
    writer.label("main")
        .op32(set32, static_cast<u32>(-4))
        .op(push)
        .op(one)
        .op(push)
        .op32(command, 70000)
        .op(show)
        .op32(command, 2)
        .op(show_id, {9})
        .op(yield)
        .op(ret)
        .entry("main");
    ASSERT_TRUE(write_file_whole(dir / "a.sbin", writer.build()));
    const std::string file = (dir / "a.sbin").string();
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    // Resume values are read in decimal or hex, and one --resume may take several values. With -9
    // then 0x10 the run finishes with 16; with -9 alone it finishes with -9. A limit of 3 stops
    // before the first command with 78, and a limit of 5 stops after it with 86.
    const Case cases[] = {
        {{"--resume", "-9", "--resume", "0x10"},
         "Command 70000 -4\nText -\nCommand 2 -4\nText 9\nYield\nFinished 16\n"},
        {{"--resume", "-9"},
         "Command 70000 -4\nText -\nCommand 2 -4\nText 9\nYield\nFinished -9\n"},
        {{"--resume", "7", "8", "--limit", "3"}, "StepLimit 78\n"},
        {{"--limit", "5", "--resume", "7"}, "Command 70000 -4\nStepLimit 86\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"script-vm", file, "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = test::run_program(KMDEV_PATH, args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // options[0] only labels the failing case, since the first two cases share it.
        EXPECT_EQ(run.out, c.out) << c.options[0];
    }
    // A resume value that is not a number is refused.
    EXPECT_EQ(test::run_program(KMDEV_PATH, {"script-vm", file, "0", "--resume", "x"}).exit_code,
              1);
}

TEST(KmdevScript, CommandTable) {
    const auto summary = test::run_program(KMDEV_PATH, {"command-table", "--summary"});
    ASSERT_EQ(summary.exit_code, 0) << summary.err;
    EXPECT_EQ(summary.out, "393 commands, 168 queries\n");
    struct Case {
        std::string id, out;
        int exit_code;
    };
    const Case cases[] = {
        {"205", "205 get_flags_4   acc=1 query=1\n", 0},
        {"0x1fb", "507 get_current_slot actor L acc=0 query=1\n", 0},
        {"4", "none\n", 1},
    };
    for (const auto& c : cases) {
        const auto run = test::run_program(KMDEV_PATH, {"command-table", c.id});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.id;
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(KmdevScript, EventSteps) {
    test::TempFolder dir;
    ASSERT_EQ(test::run_program(KMDEV_PATH, {"fixture-scene", dir.path().string()}).exit_code, 0);
    const std::string content = dir.path().string();
    const auto absent = test::run_program(KMDEV_PATH, {"event-steps", content, "0xabcd"});
    EXPECT_EQ(absent.exit_code, 1);
    // The missing id is printed as eight hex digits with leading zeros.
    EXPECT_EQ(absent.err, "event id 0000abcd is not in the script directory\n");

    // The calling event: its text; the call of the helper key into slot 2, whose script stores
    // the value and returns to the after key; the caller's own return, which enters that key;
    // the command showing slot 2's memory; the hand-over to slot 3 through the accumulator,
    // whose script shows its own, empty memory and finishes.
    const auto calling = test::run_program(
        KMDEV_PATH, {"event-steps", content, fmt::format("{:#x}", test::calling_event)});
    ASSERT_EQ(calling.exit_code, 0) << calling.err;
    EXPECT_EQ(calling.out,
              fmt::format("Text -\n"
                          "Call {:#x} 2/0/0\n"
                          "ReturnTo {:#x}\n"
                          "Call {:#x} 2/1/0\n"
                          "Command {} {}\n"
                          "Chain {:#x} 3/0/0\n"
                          "Command {} 0\n"
                          "Finished 0\n",
                          test::helper_key, test::after_key, test::after_key, test::shown_command,
                          test::helper_value, test::handover_reference, test::shown_command));

    const auto faulting = test::run_program(
        KMDEV_PATH, {"event-steps", content, std::to_string(test::faulting_event)});
    ASSERT_EQ(faulting.exit_code, 0) << faulting.err;
    // A fault still exits with 0; it shows up only in the printed outcome.
    EXPECT_EQ(faulting.out, "Fault 0005.sbin entry 5 is out of range\n");
    const auto arithmetic = test::run_program(
        KMDEV_PATH, {"event-steps", content, std::to_string(test::arithmetic_event)});
    EXPECT_EQ(arithmetic.out, "Finished -3\n");

    // Without the resource map, event-steps fails even for event 1, and the error names the
    // missing file.
    std::filesystem::remove(dir / "engine/script_resource_map.json");
    const auto no_map = test::run_program(KMDEV_PATH, {"event-steps", content, "1"});
    EXPECT_EQ(no_map.exit_code, 1);
    EXPECT_NE(no_map.err.find("script_resource_map.json"), std::string::npos) << no_map.err;
}

}  // namespace
}  // namespace km::scene
