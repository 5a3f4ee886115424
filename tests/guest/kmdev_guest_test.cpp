#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/arm_assemble.hpp"
#include "support/run.hpp"

namespace km {
namespace {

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
    const std::string load = "0x2000000:" + (dir / "div.bin").string();

    const auto run =
        test::run_program(KMDEV_PATH, {"guest-call", "--load", load, "--call", "0x2000000",
                                       "--thumb", "--arg", "100", "--arg", "7"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "r0=0xe\nr1_result=0x2\nexecuted=2\nticks=0\n");

    const auto zero = test::run_program(KMDEV_PATH, {"guest-call", "--load", load, "--call",
                                                     "0x2000001", "--arg", "1", "--arg", "0"});
    EXPECT_EQ(zero.exit_code, 0) << zero.err;
    EXPECT_EQ(zero.out,
              "r0=0x0\nr1_result=none\nexecuted=1\nticks=0\n"
              "fault=0x2000001: SWI 0x9: division by zero\n");

    const auto bad = test::run_program(KMDEV_PATH, {"guest-call", "--call"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("usage: kmdev guest-call"), std::string::npos);
    const auto missing = test::run_program(
        KMDEV_PATH,
        {"guest-call", "--load", "0x2000000:" + (dir / "none").string(), "--call", "0"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_FALSE(missing.err.empty());
}

}  // namespace
}  // namespace km
