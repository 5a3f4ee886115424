/*
 * Drives the kmdev tool's guest-call mode end to end. Each test assembles a tiny ARM or Thumb
 * program with the arm-none-eabi toolchain and writes it to a fresh scratch folder. It then runs
 * the tool with --load address:file and --call, so execution starts at the given address. Results
 * come back as text: registers, instruction count, ticks, faults and the profile summary on
 * stdout, and usage errors and the pclog line on stderr. The tests compare that text exactly and
 * skip when the toolchain is missing.
 */
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/arm_assemble.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace km {
namespace {

// Gives each test its own empty folder under TEST_BINARY_DIR/scratch, first deleting what an
// earlier run left, so stale binaries or outputs cannot satisfy the checks.
fs::path scratch(const char* name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(KmdevGuestCall, DivisionRoutineAndItsFault) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    const fs::path dir = scratch("guest_call");
    // A Thumb routine dividing r0 by r1 with the BIOS, quotient in r0 and remainder in r1.
    auto program = test::assemble_arm(R"(
        .thumb
        swi 9
        bx lr
    )",
                                      0x2000000);
    ASSERT_TRUE(program) << program.error().text;
    ASSERT_TRUE(write_file_whole(dir / "div.bin", *program));
    // The --load value is the load address, a colon, then the file path; the same string serves
    // both runs below.
    const std::string load = "0x2000000:" + (dir / "div.bin").string();

    // With --thumb and arguments 100 and 7, the routine leaves 100 / 7 = 14 (0xe) in r0 and 100 %
    // 7 = 2 in r1. executed=2 counts the SWI and the bx, too few for a tick to pass.
    const auto run =
        test::run_program(KMDEV_PATH, {"guest-call", "--load", load, "--call", "0x2000000",
                                       "--thumb", "--arg", "100", "--arg", "7"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "r0=0xe\nr1_result=0x2\nexecuted=2\nticks=0\n");

    // The odd target 0x2000001 reaches the same routine without --thumb. Dividing by zero faults
    // at the SWI after one instruction, so r1_result is none. The tool still exits 0 and reports
    // the fault as a line of output, not through the exit code.
    const auto zero = test::run_program(KMDEV_PATH, {"guest-call", "--load", load, "--call",
                                                     "0x2000001", "--arg", "1", "--arg", "0"});
    EXPECT_EQ(zero.exit_code, 0) << zero.err;
    EXPECT_EQ(zero.out,
              "r0=0x0\nr1_result=none\nexecuted=1\nticks=0\n"
              "fault=0x2000001: SWI 0x9: division by zero\n");

    // A --call with no value after it is a usage error: exit code 1 and the usage text on stderr.
    const auto bad = test::run_program(KMDEV_PATH, {"guest-call", "--call"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("usage: kmdev guest-call"), std::string::npos);
    // A load file that does not exist fails before anything runs, with exit code 1 and a message
    // on stderr.
    const auto missing = test::run_program(
        KMDEV_PATH,
        {"guest-call", "--load", "0x2000000:" + (dir / "none").string(), "--call", "0"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_FALSE(missing.err.empty());
}

// An unreadable file reads as the empty string, so a missing output fails the comparison instead
// of throwing.
std::string file_text(const fs::path& path) {
    return read_text_file(path).value_or("");
}

TEST(KmdevGuestCall, ProfileReportAndInstructionLog) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    const fs::path dir = scratch("guest_call_profile");
    // main calls helper twice; `never` does not run.
    auto program = test::assemble_arm(R"(
        push {lr}
        bl helper
        bl helper
        pop {pc}
        .org 0x100
    helper:
        add r0, r0, #1
        bx lr
        .org 0x200
        bx lr
    )",
                                      0x2000000);
    ASSERT_TRUE(program) << program.error().text;
    ASSERT_TRUE(write_file_whole(dir / "prog.bin", *program));
    // Label rows are module, hex address, name, a field the report does not show, and source file.
    ASSERT_TRUE(write_file_whole(dir / "labels.csv",
                                 "static,2000000,main,x,m.c\n"
                                 "static,2000100,helper,x,h.c\n"
                                 "static,2000200,never,x,n.c\n"));
    const fs::path csv = dir / "out.csv", log = dir / "log.txt";
    // KM_PCLOG holds start pc, stop pc and log file; here the window opens at helper's entry
    // 0x2000100 and closes on reaching 0x2000104.
    test::ScopedEnv pclog("KM_PCLOG", "2000100,2000104," + log.string());
    // main runs four instructions and helper two per call, so 4 + 2 × 2 = 8 are executed, and r0
    // ends at 2 after the two increments.
    const auto run = test::run_program(
        KMDEV_PATH,
        {"guest-call", "--load", "0x2000000:" + (dir / "prog.bin").string(), "--call", "0x2000000",
         "--profile", csv.string(), "--labels", (dir / "labels.csv").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "r0=0x2\nr1_result=0x0\nexecuted=8\nticks=0\n"
              "profile: 2 functions ran as the game's code, 8 instructions -> " +
                  csv.string() +
                  "\n  static   static                     2 functions 100.00% of "
                  "instructions\n");
    // The CSV lists only functions that ran, so `never` has no row; addresses are printed as eight
    // lowercase hex digits.
    EXPECT_EQ(file_text(csv),
              "module,addr,name,source,instructions\n"
              "static,02000000,main,m.c,4\n"
              "static,02000100,helper,h.c,4\n");
    // The window opens at the first helper call and closes at its second instruction.
    EXPECT_EQ(run.err, "pclog: 1 instructions -> " + log.string() + "\n");
    // 33554688 is 0x2000100 in decimal, the one recorded instruction; the 1 after it is r0 just
    // after the first add.
    EXPECT_TRUE(file_text(log).starts_with("33554688 1 ")) << file_text(log);

    // A profile path inside a folder that does not exist fails the whole run with exit code 1 and
    // a message containing "profile: ".
    const auto unwritable = test::run_program(
        KMDEV_PATH, {"guest-call", "--load", "0x2000000:" + (dir / "prog.bin").string(), "--call",
                     "0x2000000", "--profile", (dir / "none" / "out.csv").string()});
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_TRUE(unwritable.err.find("profile: ") != std::string::npos) << unwritable.err;
}

}  // namespace
}  // namespace km
