// The stand-alone machine against qemu-arm: each guest test program, loaded into its RAM, runs
// to its first system call (`svc #0`, a write of its records or results), which the machine does
// not execute; the bytes the call would write must be those qemu-arm prints first when it runs
// the same program as an ARM946.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "scene/arm.hpp"
#include "support/guest_program.hpp"
#include "support/run.hpp"

namespace km::scene {
namespace {

TEST(StandaloneArmAgainstQemu, EveryGuestProgramWritesWhatQemuPrints) {
    const std::string dir = GUEST_PROGRAMS_DIR;
    if (dir.empty())
        GTEST_SKIP() << "the guest programs were not built: install gcc-arm-none-eabi "
                        "(scripts/packages.sh)";
    const std::string qemu = test::find_qemu_arm();
    if (qemu.empty()) GTEST_SKIP() << "qemu-arm not found: install qemu-user (scripts/packages.sh)";
    for (const char* name : {"alu", "mul", "mem", "branch", "thumb", "crc32_arm", "crc32_thumb",
                             "sort_arm", "sort_thumb"}) {
        SCOPED_TRACE(name);
        const std::string path =
            (std::filesystem::path(dir) / (std::string(name) + ".elf")).string();
        auto elf = read_file(path);
        ASSERT_TRUE(elf.has_value()) << elf.error().text;
        StandaloneArm arm = new_standalone_arm();
        std::string misplaced;
        const auto entry = test::load_arm_elf(*elf, [&](u32 address, ByteSpan bytes) {
            if (auto placed = arm_place(arm, address, bytes); !placed)
                misplaced = placed.error().text;
        });
        ASSERT_TRUE(entry.has_value());
        ASSERT_EQ(misplaced, "");

        const ArmExit exit = run_arm(arm, *entry, {});
        ASSERT_EQ(format_arm_exit(exit), "unhandled ARM instruction 0x0 at 0x0");
        const u32 buffer = arm.cpu.r[1], length = arm.cpu.r[2];
        ASSERT_GT(length, 0u);
        ASSERT_TRUE(fits(kArmRamSize, buffer - kArmRamBase, length)) << "the buffer leaves the RAM";
        const std::string written(arm.ram.begin() + (buffer - kArmRamBase),
                                  arm.ram.begin() + (buffer - kArmRamBase + length));

        const test::RunResult theirs = test::run_program(qemu, {"-cpu", "arm946", path});
        ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
        ASSERT_GE(theirs.out.size(), written.size());
        EXPECT_TRUE(written == theirs.out.substr(0, written.size()))
            << "the first " << length << " bytes differ from qemu-arm's";
    }
}

}  // namespace
}  // namespace km::scene
