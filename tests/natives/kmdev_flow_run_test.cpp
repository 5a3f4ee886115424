#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "natives/flow/routines.hpp"
#include "support/arm_assemble.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/machine_fixture.hpp"
#include "support/run.hpp"
#include "support/top_run_routines.hpp"

namespace km {
namespace {

test::RunResult kmdev(std::vector<std::string> args) {
    args.insert(args.begin(), "flow-run");
    return test::run_program(KMDEV_PATH, args);
}

// Where the folder puts the game's variables: the state stack (the level records' state words
// are the state array, as in the game), the fade records and the boot pass counter.
constexpr u32 depth_word = 0x02300000;
constexpr u32 states = 0x02300010;
constexpr u32 fades = 0x02300400;
constexpr u32 boot_counter = 0x02300800;

// The game's routines the flow reaches besides those Top_Run calls itself: main state 0's, the
// boot overlays' and Top_Run's in the game's overlays. The boot overlay's completion poll
// answers 1.
const std::pair<u32, u32> more_routines[] = {
    {0x02093B48, 0}, {0x020634E4, 0}, {0x02093B74, 0},
    {0x02093BA0, 0}, {0x02062E10, 0}, {routine_address("SaveData_InvokeCallbackWithField1ec"), 0},
    {0x02161674, 0}, {0x02161528, 1}, {0x0216168C, 0},
    {0x021616A8, 0}, {0x0216A920, 0}, {0x0216A938, 0},
    {0x0216A9A8, 0}, {0x0216AA98, 0}, {0x0216AC5C, 0},
    {0x0216ACBC, 0}, {0x0216ACE0, 0}, {0x0216E790, 0},
    {0x0216E97C, 0}, {0x0216F07C, 0}, {0x0216F0E4, 0},
    {0x0216F110, 0}, {0x0216F5E0, 0}, {0x0216F858, 0},
    {0x021708AC, 0}, {0x021709A8, 0}, {0x021709F8, 0},
};

// A content folder whose game routines are stubs returning 0 (the boot poll 1), with the flow's
// literal words and the natives' variables in RAM.
bool put_flow_machine(test::SyntheticContent& content) {
    if (!test::put_flow_code(content)) return false;
    for (const u32 word : {0x0203DBB8u, 0x0203DBD0u, 0x0203DBE8u, 0x0203DC4Cu})
        content.put_word(word, depth_word);
    content.put_word(0x0203DBEC, states).put_word(0x0203DC50, states);
    content.put_word(0x0203DC54, states - 4);
    content.put_word(0x02045298, fades + 8)
        .put_word(0x0204529C, fades)
        .put_word(0x020452A0, fades + 4);
    content.put_word(0x02045504, fades).put_word(0x02045500, 0x0400106C);
    content.put_word(0x0203FB04, 5);  // main state 0's overlay information
    content.put_word(0x0204B0B8, boot_counter).put_word(0x0204B0BC, 7);
    // The state-stack and fade routines among Top_Run's are the natives'.
    for (const test::NamedRoutine& routine : test::top_run_routine_table)
        if (!routine.name.starts_with("Main_") && !routine.name.starts_with("ScreenFade_"))
            content.put_bytes(routine.address, test::arm_return_stub(0));
    for (const auto& [address, value] : more_routines)
        content.put_bytes(address, test::arm_return_stub(value));
    return true;
}

TEST(KmdevFlowRun, BootsIntoTheTopFlowAndThroughTheBootOverlays) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    test::SyntheticContent content;
    ASSERT_TRUE(put_flow_machine(content));
    content.image();

    // Pass 0 is main state 0; Top_Run starts in pass 1 (state 0 moves on by two); the boot
    // overlay's three steps and its finish take passes 2 to 12, the last of which moves on to 3.
    std::string expected = "pass 0 main 5 top 0\n";
    for (int pass = 1; pass <= 11; ++pass) expected += fmt::format("pass {} main 5 top 2\n", pass);
    expected += "pass 12 main 5 top 3\npass 13 main 5 top 3\n";

    const auto run = kmdev({content.path().string(), "14"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
}

TEST(KmdevFlowRun, PrintsEachNewFault) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    test::SyntheticContent content;
    ASSERT_TRUE(put_flow_machine(content));
    // Top_Run's first routine of the pass is an undefined instruction.
    content.put_word(routine_address("GameClock_LoadState"), 0xE7F000F0);
    content.image();

    const auto run = kmdev({content.path().string(), "3"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "pass 0 main 5 top 0");
    EXPECT_EQ(lines[1], "pass 1 main 5 top 2");
    EXPECT_TRUE(lines[2].starts_with("fault=")) << lines[2];
    EXPECT_EQ(lines[3], "pass 2 main 5 top 2");
    EXPECT_TRUE(lines[4].starts_with("fault=")) << lines[4];
}

TEST(KmdevFlowRun, Refusals) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "usage: kmdev flow-run CONTENT PASSES\n"},
        {{"folder"}, "usage: kmdev flow-run CONTENT PASSES\n"},
        {{"folder", "many"}, "usage: kmdev flow-run CONTENT PASSES\n"},
        {{"folder", "3", "more"}, "usage: kmdev flow-run CONTENT PASSES\n"},
    };
    for (const auto& c : cases) {
        const auto run = kmdev(c.args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace km
