#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "scene/script.hpp"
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
    const auto divide = test::run_program(KMDEV_PATH, {"script-vm", file.string(), "0"});
    ASSERT_EQ(divide.exit_code, 0) << divide.err;
    EXPECT_EQ(divide.out, "Finished -3\n");

    const Bytes bytes = read_file(file).value();
    const auto bad = test::run_program(KMDEV_PATH, {"script-vm", file.string(), "1"});
    ASSERT_EQ(bad.exit_code, 0) << bad.err;
    EXPECT_EQ(bad.out, fmt::format("BadOpcode 21 {}\n", *be_u32(bytes, 68)));
}

TEST(KmdevScript, SbinTables) {
    test::TempFolder dir;
    test::SbinWriter writer;
    writer.label("a").op(ret).label("b").op(ret).entry("a").entry("b");
    writer.reference(0x42000010).pair(0x20, 0xABC).pair(5, 1).string("x");
    ASSERT_TRUE(write_file_whole(dir / "a.sbin", writer.build()));
    const auto run = test::run_program(KMDEV_PATH, {"sbin", (dir / "a.sbin").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "entries 72 74\nreferences 0x42000010\npairs 0x5=0x1 0x20=0xabc\nstring_base 96\n");

    // One entry, 67 bytes.
    Bytes short_one(67, 0);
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
        EXPECT_EQ(run.out, c.out) << c.options[0];
    }
    EXPECT_EQ(test::run_program(KMDEV_PATH, {"script-vm", file, "0", "--resume", "x"}).exit_code,
              1);
}

}  // namespace
}  // namespace km::scene
