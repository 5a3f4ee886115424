/*
 * Runs the kmdev tool's flow-code command on a synthetic content folder that holds assembled flow
 * code, then checks what it prints and when it refuses. The first test builds the expected text
 * from the fixture's words at four address lists and appends the load and unload table lines. The
 * second test zeroes the screen load overlay so no jump table is found, then checks the usage
 * errors and a missing folder. Each test calls image() after its last put and before running the
 * tool. Both tests skip when the arm-none-eabi toolchain is absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/arm_assemble.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/run.hpp"

namespace km {
namespace {

// Prepends the subcommand, so each test passes only the command's own arguments; for example
// {"dir"} runs the binary at KMDEV_PATH as flow-code dir.
test::RunResult kmdev(std::vector<std::string> args) {
    args.insert(args.begin(), "flow-code");
    return test::run_program(KMDEV_PATH, args);
}

TEST(KmdevFlowCode, PrintsTheWordsAndBothOverlayTables) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    test::SyntheticContent content;
    ASSERT_TRUE(test::put_flow_code(content));
    content.image();

    std::string expected;
    // Appends one "address value" line in hex per address; only the word at scene_run_half_word is
    // masked to its low 16 bits, so a fixture word of 0x12345678 there would print as 0x5678.
    const auto words = [&](std::span<const u32> addresses) {
        for (const u32 address : addresses) {
            const u32 value = test::fixture_flow_word(address);
            expected += fmt::format("{:#x} {:#x}\n", address,
                                    address == scene_run_half_word ? value & 0xFFFF : value);
        }
    };
    words(screen_word_addresses);
    words(top_run_word_addresses);
    words(scene_run_word_addresses);
    words(save_select_word_addresses);
    // The table lines are written out literally rather than derived from the fixture.
    expected +=
        "load 0 1 0xd\nload 1 1 0x9\nload 2 0 0x0\nload 3 1 0x2a\nload 4 1 0xffffffff\n"
        "unload 0 1 0x5\nunload 1 1 0x6\nunload 2 0 0x0\n";

    const auto run = kmdev({content.path().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Pins the first two printed lines independently of the built expected string, so a mistake
    // while building expected can't hide them.
    EXPECT_TRUE(run.out.starts_with("0x2089e00 0x12089e00\n0x208a1d4 0x1208a1d4\n")) << run.out;
    EXPECT_EQ(run.out, expected);
}

TEST(KmdevFlowCode, Refusals) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    test::SyntheticContent content;
    ASSERT_TRUE(test::put_flow_code(content));
    // Zeroing 0x100 bytes at the screen load overlay leaves no jump table there; the tool reports
    // that address, exits with 1 and prints nothing on standard output.
    content.put_bytes(screen_load_overlay, Bytes(0x100, 0));
    content.image();
    const auto no_table = kmdev({content.path().string()});
    EXPECT_EQ(no_table.exit_code, 1);
    EXPECT_EQ(no_table.err, "no jump table in 0x208a994\n");
    EXPECT_EQ(no_table.out, "");

    // No arguments and one extra argument both get the same usage line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{content.path().string(), "more"}}) {
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "usage: kmdev flow-code CONTENT\n");
    }

    // A path inside the content folder that doesn't exist; only a non-empty error is required, not
    // its wording.
    const auto missing = kmdev({(content.path() / "missing").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_FALSE(missing.err.empty());
}

}  // namespace
}  // namespace km
