// kmdev arm-run: raw code on a bare bus, the state printed one name=value a line.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.hpp"
#include "support/run.hpp"

namespace km {
namespace {

// Tests the kmdev arm-run command end to end. Each test writes raw little-endian instruction bytes
// to a file under the test binary directory, loads them at 0x2000000 with --load and --entry, runs
// kmdev, and checks its exit code and printed text. Registers can be preset with --set. The output
// ends with an executed count and an exit line naming why the run stopped.
std::string write_code(const std::string& name, std::vector<std::uint8_t> bytes) {
    const auto path = std::filesystem::path(TEST_BINARY_DIR) / "interp_kmdev";
    std::filesystem::create_directories(path);
    const std::string file = (path / name).string();
    EXPECT_TRUE(write_file_whole(file, bytes).has_value());
    return file;
}

// Packs each word least significant byte first, so 0xE3A00001 becomes the bytes 01 00 A0 E3.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : list)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

TEST(KmdevArmRun, PrintsTheWholeStateAfterTheFirstExit) {
    // MOV r0, #1; ADD r1, r0, #2; MRS r2, CPSR; BX lr
    const std::string code =
        write_code("ret.bin", words({0xE3A00001, 0xE2801002, 0xE10F2000, 0xE12FFF1E}));
    const auto run =
        test::run_program(KMDEV_PATH, {"arm-run", "--load", "0x2000000:" + code, "--entry",
                                       "0x2000000", "--set", "r5=7", "r12=0x10"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // BX lr jumps to the starting lr, 0xfffffff0, which the output reports as returned. r1 is 1 +
    // 2, the CPSR read by MRS is 0x1f, and registers not set stay zero.
    EXPECT_EQ(run.out,
              "r0=0x1\nr1=0x3\nr2=0x1f\nr3=0x0\nr4=0x0\nr5=0x7\nr6=0x0\nr7=0x0\nr8=0x0\nr9=0x0\n"
              "r10=0x0\nr11=0x0\nr12=0x10\nr13=0x23ff000\nr14=0xfffffff0\nr15=0xfffffff0\n"
              "cpsr=0x1f\nexecuted=0x4\nexit=returned 0x0\n");
}

TEST(KmdevArmRun, ExitLines) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::uint8_t> code;
        std::string tail;  // the last lines of the output
    };
    // The Thumb halfwords 0x2005 and 0xDF0B are given byte by byte. 0xEAFFFFFE branches to itself,
    // so with a budget of 5 the run stops after five executions at the same pc.
    const Case cases[] = {
        {{"--thumb"},
         {0x05, 0x20, 0x0B, 0xDF},
         "executed=0x2\nexit=swi 0xb\n"},  // MOVS r0, #5; SWI 0x0B
        {{}, words({0xE1B0F00E}), "exit=unhandled ARM instruction 0xe1b0f00e at 0x2000000\n"},
        {{"--set", "r1=0x100"},
         words({0xE5C10000}),
         "exit=memory access at 0x100 outside the memory map (pc 0x2000004)\n"},
        {{"--budget", "5"},
         words({0xEAFFFFFE}),
         "executed=0x5\nexit=instruction budget exhausted (pc 0x2000000)\n"},
    };
    // Numbers the cases so that each one writes its own code file.
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {
            "arm-run", "--load", "0x2000000:" + write_code("case" + std::to_string(n++), c.code),
            "--entry", "0x2000000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Only the final lines are compared; the register lines before them are not checked.
        EXPECT_TRUE(run.out.ends_with(c.tail)) << run.out;
    }
}

TEST(KmdevArmRun, RefusesIncompleteArguments) {
    const auto run = test::run_program(KMDEV_PATH, {"arm-run", "--entry", "0x2000000"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("usage: kmdev arm-run")) << run.err;
    const auto missing = test::run_program(
        KMDEV_PATH, {"arm-run", "--load", "0x2000000:/nonexistent/x.bin", "--entry", "0x2000000"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_FALSE(missing.err.empty());
}

}  // namespace
}  // namespace km
