// Differential tests: programs built from tests/guest/programs run under the interpreter and
// under qemu-arm as an ARM946 (the same ARMv5TE core) and must print the same bytes. The
// assembly programs print 16 words per recorded state (flags, sp, r0-r12, lr) and then their
// 1 KiB data area; the compiled ones print their results.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "support/guest_program.hpp"
#include "support/run.hpp"

namespace km {
namespace {

// Runs each prebuilt guest ELF program under the interpreter and under qemu-arm with an ARM946
// CPU, and requires identical standard output bytes. Both runs must exit with status 0, and qemu's
// output must not be empty. When the outputs differ, describe_difference prints the 64-byte record
// holding the first differing byte as sixteen words from each side. Tests skip when the programs
// were not built or qemu-arm is not found.
const char* const kNotBuilt =
    "the guest programs were not built: install gcc-arm-none-eabi (scripts/packages.sh)";
const char* const kNoQemu = "qemu-arm not found: install qemu-user (scripts/packages.sh)";

std::string describe_difference(const std::string& ours, const std::string& theirs) {
    // The scan stops at the shorter length, so when one output is a prefix of the other, at is
    // that length.
    const std::size_t size = std::min(ours.size(), theirs.size());
    std::size_t at = 0;
    while (at < size && ours[at] == theirs[at]) ++at;
    auto word = [](const std::string& s, std::size_t i) {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint8_t>(s[i + k]);
        return v;
    };
    std::string text = "outputs of " + std::to_string(ours.size()) + " and " +
                       std::to_string(theirs.size()) + " bytes differ from byte " +
                       std::to_string(at);
    // Rounds down to the record start: a difference at byte 130 shows record 2, bytes 128 to 191.
    // The record is shown only if it lies entirely within both outputs.
    const std::size_t record = at / 64 * 64;
    if (record + 64 <= size) {
        text += "; record " + std::to_string(at / 64) + " (flags, sp, r0-r12, lr):\n ours: ";
        // Each entry is a space and eight hex digits, nine characters plus the terminator.
        char buffer[16];
        for (std::size_t i = 0; i < 64; i += 4) {
            std::snprintf(buffer, sizeof buffer, " %08x", word(ours, record + i));
            text += buffer;
        }
        text += "\n qemu: ";
        for (std::size_t i = 0; i < 64; i += 4) {
            std::snprintf(buffer, sizeof buffer, " %08x", word(theirs, record + i));
            text += buffer;
        }
    }
    return text;
}

// Runs the program under both and compares.
void expect_same_as_qemu(const std::string& name) {
    const std::string dir = GUEST_PROGRAMS_DIR;
    // GTEST_SKIP returns from this helper and marks the calling test as skipped.
    if (dir.empty()) GTEST_SKIP() << kNotBuilt;
    const std::string qemu = test::find_qemu_arm();
    if (qemu.empty()) GTEST_SKIP() << kNoQemu;
    const std::string path = (std::filesystem::path(dir) / (name + ".elf")).string();
    auto elf = read_file(path);
    ASSERT_TRUE(elf.has_value()) << elf.error().text;

    const test::GuestProgramRun ours = test::run_guest_program(*elf, 200'000'000);
    ASSERT_EQ(ours.failure, "") << name;
    const test::RunResult theirs = test::run_program(qemu, {"-cpu", "arm946", path});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(ours.exit_code, 0);
    ASSERT_GT(theirs.out.size(), 0u);
    // EXPECT_TRUE keeps the raw binary outputs out of the failure message, which shows the
    // difference summary instead.
    EXPECT_TRUE(ours.out == theirs.out)
        << name << ": " << describe_difference(ours.out, theirs.out);
}

TEST(InterpAgainstQemu, DataProcessingWithEveryShifterForm) {
    expect_same_as_qemu("alu");
}
TEST(InterpAgainstQemu, MultipliesAndDspAdditions) {
    expect_same_as_qemu("mul");
}
TEST(InterpAgainstQemu, LoadsStoresSwapsAndBlockTransfers) {
    expect_same_as_qemu("mem");
}
TEST(InterpAgainstQemu, BranchesAndInterworking) {
    expect_same_as_qemu("branch");
}
TEST(InterpAgainstQemu, ThumbThroughout) {
    expect_same_as_qemu("thumb");
}

TEST(InterpAgainstQemu, CompiledProgramsInBothStates) {
    // A failed ASSERT returns only from the helper, so the loop still runs the remaining programs,
    // each labelled by SCOPED_TRACE.
    for (const char* name : {"crc32_arm", "crc32_thumb", "sort_arm", "sort_thumb"}) {
        SCOPED_TRACE(name);
        expect_same_as_qemu(name);
    }
}

}  // namespace
}  // namespace km
