/*
 * Runs the kmdev executable's boot command as a separate process against a synthetic content
 * folder and checks its exact standard output, error text and exit code. BootFolder writes entry
 * code plus a separate two-instruction sequence that stores to address 0, so one folder covers
 * both a clean run and a memory fault reached through --entry. The refusal test then breaks the
 * folder or the arguments and compares the messages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_fixture.hpp"
#include "support/run.hpp"

namespace km {
namespace {

// Puts "boot" ahead of the caller's arguments, so tests pass only what follows the subcommand.
test::RunResult kmdev(std::vector<std::string> args) {
    args.insert(args.begin(), "boot");
    return test::run_program(KMDEV_PATH, args);
}

constexpr u32 branch_to_startup = 0xEA00D080;  // at 0x2000800: b 0x2034A08
constexpr u32 faulting_code = 0x02000900;      // mov r0, #0; str r0, [r0]

// A content folder whose entry code branches to the first start-up routine.
struct BootFolder {
    test::SyntheticContent content;
    BootFolder() {
        content.put_word(test::fixture_entry, branch_to_startup);
        content.put_word(faulting_code, 0xE3A00000).put_word(faulting_code + 4, 0xE5800000);
        // Files exist on disk only after image() is called, so the constructor must end with it
        // before kmdev reads the folder.
        content.image();  // writes the folder
    }
};

TEST(KmdevBoot, RunsTheEntryCodeToTheFirstStartupRoutine) {
    const BootFolder boot;
    const auto& content = boot.content;
    const auto run = kmdev({content.path().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A clean run prints only ticks and hook, with no fault line.
    EXPECT_EQ(run.out, "ticks=0\nhook=0\n");

    const auto faulted = kmdev({content.path().string(), "--entry", "0x2000900"});
    ASSERT_EQ(faulted.exit_code, 0) << faulted.err;
    // The fault line reports the bad address, the pc, lr and the chain of entered routines, and a
    // guest fault still exits with 0.
    EXPECT_EQ(faulted.out,
              "ticks=0\nhook=0\nfault=memory access at 0x0 outside the memory map (pc 0x2000908) "
              "[lr 0xfffffff0; chain 0x2000900]\n");
}

TEST(KmdevBoot, Refusals) {
    const BootFolder boot;
    const auto& content = boot.content;
    const std::string folder = content.path().string();
    const auto usage = "usage: kmdev boot CONTENT [--entry ADDRESS]\n";
    const std::vector<std::vector<std::string>> wrong{
        {}, {folder, "--entry"}, {folder, "--entry", "0x100000000"}, {folder, "--start", "0"}};
    for (const auto& args : wrong) {
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, usage);
    }

    // Removing the header leaves no ARM9 entry point to find, so boot refuses unless --entry is
    // given.
    std::filesystem::remove(content.path() / "fs/header.bin");
    const auto no_entry = kmdev({folder});
    EXPECT_EQ(no_entry.exit_code, 1);
    // Without the cartridge's ARM9 image the bus loads the static image, which has no module
    // parameters here.
    EXPECT_EQ(no_entry.err,
              "ram: no module parameters in the static image\n"
              "the content folder has no ARM9 entry point (fs/header.bin and fs/arm9.bin): give "
              "--entry ADDRESS\n");

    const auto missing = kmdev({(content.path() / "none").string()});
    EXPECT_EQ(missing.exit_code, 1);
    // Only the prefix is compared since the rest of the message depends on the folder path.
    EXPECT_TRUE(missing.err.starts_with("memory_map.json: ")) << missing.err;
}

}  // namespace
}  // namespace km
