// The stand-alone machine: its entry and exits, the edges of its RAM, and its caller's view of
// the RAM. Instructions are written as words; their meaning is the guest interpreter's, tested
// with it.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "scene/arm.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

// Start of the code the tests write. The tests treat 0x2000000 up to 0x2400000 as the RAM, so
// 0x1FFFFFF and 0x2400000 are the nearest addresses outside it.
constexpr u32 kCode = 0x2000000;

constexpr u32 kNop = 0xE1A00000;       // MOV r0, r0
constexpr u32 kMovR0_5 = 0xE3A00005;   // MOV r0, #5
constexpr u32 kMovR0_7 = 0xE3A00007;   // MOV r0, #7
constexpr u32 kReturn = 0xE12FFF1E;    // BX lr
constexpr u32 kLoadR1 = 0xE5910000;    // LDR r0, [r1]
constexpr u32 kStoreR1 = 0xE5810000;   // STR r0, [r1]
constexpr u32 kBranchR1 = 0xE12FFF11;  // BX r1
// Branches to itself: the offset field 0xFFFFFE is -2 words, and the target pc + 8 - 8 is the
// branch's own address, so only the budget ends a run on it.
constexpr u32 kLoop = 0xEAFFFFFE;      // B .
constexpr u32 kArmSwi = 0xEF123456;    // SWI 0x123456
constexpr u16 kThumbLoadR1 = 0x6808;   // LDR r0, [r1]
constexpr u16 kThumbLoadSp = 0x9800;   // LDR r0, [sp]
constexpr u16 kThumbMovR1Sp = 0x4669;  // MOV r1, sp
constexpr u16 kThumbReturn = 0x4770;   // BX lr
constexpr u16 kThumbSwi6 = 0xDF06;     // SWI 0x06

// Writes each word 4 bytes after the last. An ASSERT that fails here returns from this helper
// only, and the test goes on to its later checks.
void put_arm(StandaloneArm& arm, std::initializer_list<u32> words, u32 at = kCode) {
    for (u32 w : words) {
        ASSERT_TRUE(arm_write32(arm, at, w));
        at += 4;
    }
}
void put_thumb(StandaloneArm& arm, std::initializer_list<u16> halfwords, u32 at = kCode) {
    for (u16 h : halfwords) {
        ASSERT_TRUE(arm_write16(arm, at, h));
        at += 2;
    }
}

std::string run_text(StandaloneArm& arm, u32 entry, std::vector<u32> args = {},
                     u64 budget = kArmRunBudget) {
    return format_arm_exit(run_arm(arm, entry, args, budget));
}

TEST(StandaloneArm, StartsClearedInSystemModeWithItsRam) {
    const StandaloneArm arm = new_standalone_arm();
    EXPECT_EQ(arm.ram.size(), kArmRamSize);
    // 0x1F holds mode bits 11111, System mode, with the Thumb bit and both interrupt mask bits
    // clear.
    EXPECT_EQ(arm.cpu.cpsr(), 0x1Fu);
    EXPECT_EQ(arm.cpu.executed, 0u);
    for (u32 r : arm.cpu.r) EXPECT_EQ(r, 0u);
}

TEST(StandaloneArm, ReturnEndsTheRunOnTheStepAfterIt) {
    StandaloneArm arm = new_standalone_arm();
    put_arm(arm, {kMovR0_5, kReturn});
    // ArmExit{true, 5, {}} is a return with r0 = 5. Two steps count, the MOV and the BX, so
    // reaching kReturnSentinel is not a step of its own.
    EXPECT_EQ(run_arm(arm, kCode, {}), (ArmExit{true, 5, {}}));
    EXPECT_EQ(arm.cpu.executed, 2u);
    EXPECT_EQ(arm.cpu.r[13], kArmStackTop);
    EXPECT_EQ(arm.cpu.r[14], kReturnSentinel);
    // The count goes on from one run to the next.
    EXPECT_EQ(run_text(arm, kCode), "returned 0x5");
    // 2 from the first run plus 2 from this one, since run_arm does not reset executed.
    EXPECT_EQ(arm.cpu.executed, 4u);
}

TEST(StandaloneArm, OddEntryRunsThumbAndAFifthArgumentLiesAtTheStackPointer) {
    StandaloneArm arm = new_standalone_arm();
    put_thumb(arm, {kThumbLoadSp, kThumbMovR1Sp, kThumbReturn});
    // Entry kCode + 1 selects Thumb. r0 to r3 take the first four arguments, and the fifth,
    // 0xABCD, is stored where sp points, which LDR r0, [sp] reads back.
    EXPECT_EQ(run_text(arm, kCode + 1, {1, 2, 3, 4, 0xABCD, 6}), "returned 0xabcd");
    // MOV r1, sp left sp's entry value in r1: with these arguments sp starts at kArmFifthArgument,
    // below the stack top.
    EXPECT_EQ(arm.cpu.r[1], kArmFifthArgument);
    EXPECT_EQ(arm.cpu.r[2], 3u);
    EXPECT_EQ(arm.cpu.r[3], 4u);
    EXPECT_EQ(arm_read32(arm, kArmFifthArgument), 0xABCDu);
    // Arguments not given keep their registers' values.
    put_arm(arm, {kReturn});
    // The ARM word overwrites the Thumb code at kCode. One argument sets only r0 = 9, r2 still
    // holds 3 from the last run, and sp starts at kArmStackTop.
    EXPECT_EQ(run_text(arm, kCode, {9}), "returned 0x9");
    EXPECT_EQ(arm.cpu.r[2], 3u);
    EXPECT_EQ(arm.cpu.r[13], kArmStackTop);
}

// Every access outside the RAM ends the run; those that run as decoded instructions (after a few
// plain ones) as well as those of the run's first steps.
TEST(StandaloneArm, AccessesOutsideTheRamAreMemoryFaults) {
    struct Case {
        const char* what;
        std::vector<u32> code;  // ARM words at kCode
        u32 entry;
        u32 r1;
        std::string expected;
    };
    // For a load or store, the pc in each text is the address after the faulting instruction: the
    // LDR at 0x200000C gives 0x2000010. For a fetch it is the fetched address with the Thumb bit
    // cleared, so 0x1FFF001 reports 0x1fff000. The unaligned load reports its address unchanged.
    const std::vector<Case> cases = {
        {"load past the RAM",
         {kLoadR1},
         kCode,
         0x2400000,
         "memory access at 0x2400000 outside the memory map (pc 0x2000004)"},
        {"decoded load past the RAM",
         {kNop, kNop, kNop, kLoadR1},
         kCode,
         0x2400000,
         "memory access at 0x2400000 outside the memory map (pc 0x2000010)"},
        {"word load from the data TCM",
         {kNop, kNop, kNop, kLoadR1},
         kCode,
         0x27E0000,
         "memory access at 0x27e0000 outside the memory map (pc 0x2000010)"},
        {"unaligned load below the RAM",
         {kLoadR1},
         kCode,
         0x1FFFFFF,
         "memory access at 0x1ffffff outside the memory map (pc 0x2000004)"},
        {"store to the I/O registers",
         {kStoreR1},
         kCode,
         0x4000000,
         "memory access at 0x4000000 outside the memory map (pc 0x2000004)"},
        {"decoded store to the data TCM",
         {kNop, kNop, kNop, kStoreR1},
         kCode,
         0x27E0000,
         "memory access at 0x27e0000 outside the memory map (pc 0x2000010)"},
        {"fetch past the RAM",
         {},
         0x2400000,
         0,
         "memory access at 0x2400000 outside the memory map (pc 0x2400000)"},
        {"decoded fetch past the RAM",
         {kNop, kNop, kNop, kBranchR1},
         kCode,
         0x2400000,
         "memory access at 0x2400000 outside the memory map (pc 0x2400000)"},
        {"decoded fetch from the instruction TCM",
         {kNop, kNop, kNop, kBranchR1},
         kCode,
         0x1FFF000,
         "memory access at 0x1fff000 outside the memory map (pc 0x1fff000)"},
        {"decoded Thumb fetch from the instruction TCM",
         {kNop, kNop, kNop, kBranchR1},
         kCode,
         0x1FFF001,
         "memory access at 0x1fff000 outside the memory map (pc 0x1fff000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandaloneArm arm = new_standalone_arm();
        u32 at = kCode;
        for (u32 w : c.code) {
            ASSERT_TRUE(arm_write32(arm, at, w));
            at += 4;
        }
        const ArmExit exit = run_arm(arm, c.entry, std::vector<u32>{0x1234, c.r1});
        EXPECT_FALSE(exit.returned);
        EXPECT_EQ(format_arm_exit(exit), c.expected);
        // The faulting instruction (or fetch) counts as started; nothing after it runs.
        const bool fetch = c.code.empty() || c.code.back() == kBranchR1;
        // For the decoded fetch, four words run, BX r1 included, and the failed fetch adds one to
        // make 5. The case with no code counts 1.
        EXPECT_EQ(arm.cpu.executed, c.code.size() + (fetch ? 1 : 0));
    }
}

TEST(StandaloneArm, ThumbLoadOutsideTheRamIsAMemoryFault) {
    StandaloneArm arm = new_standalone_arm();
    put_thumb(arm, {kThumbLoadR1, kThumbReturn});
    // The LDR at 0x2000000 faults, and the reported pc is 0x2000002, the next halfword, just as
    // ARM reports the next word.
    EXPECT_EQ(run_text(arm, kCode + 1, {0, 0x27E0000}),
              "memory access at 0x27e0000 outside the memory map (pc 0x2000002)");
}

TEST(StandaloneArm, SoftwareInterruptsAreUnhandledWithTheirNumber) {
    StandaloneArm arm = new_standalone_arm();
    put_thumb(arm, {kThumbSwi6});
    // Each SWI stops the run as an unhandled instruction with the text shown. The ARM one follows
    // a NOP written over the Thumb halfword, so it is reached in the middle of a run.
    EXPECT_EQ(run_text(arm, kCode + 1), "unhandled Thumb instruction 0x6 at 0x6");
    put_arm(arm, {kNop, kArmSwi});
    EXPECT_EQ(run_text(arm, kCode), "unhandled ARM instruction 0x12 at 0x12");
}

TEST(StandaloneArm, EndlessLoopExhaustsTheBudget) {
    StandaloneArm arm = new_standalone_arm();
    put_arm(arm, {kLoop});
    EXPECT_EQ(run_text(arm, kCode, {}, 1000), "instruction budget exhausted (pc 0x2000000)");
    EXPECT_EQ(arm.cpu.executed, 1000u);
}

TEST(StandaloneArm, CodeWrittenBetweenRunsIsWhatRuns) {
    StandaloneArm arm = new_standalone_arm();
    put_arm(arm, {kNop, kNop, kNop, kMovR0_5, kReturn});
    EXPECT_EQ(run_text(arm, kCode), "returned 0x5");
    // Only the fourth word, at kCode + 12, is replaced, so the NOPs still run and MOV r0, #7 takes
    // the old MOV's place.
    put_arm(arm, {kMovR0_7}, kCode + 12);
    EXPECT_EQ(run_text(arm, kCode), "returned 0x7");
    // The little-endian bytes of 0xE3A00005, placed with arm_place: a run sees writes made by
    // either call since the last run.
    const u8 again[] = {0x05, 0x00, 0xA0, 0xE3};  // MOV r0, #5
    ASSERT_TRUE(arm_place(arm, kCode + 12, again));
    EXPECT_EQ(run_text(arm, kCode), "returned 0x5");
}

TEST(StandaloneArm, CallerAccessesStayInsideTheRam) {
    StandaloneArm arm = new_standalone_arm();
    EXPECT_TRUE(arm_write32(arm, 0x23FFFFC, 0x11223344));
    EXPECT_EQ(arm_read32(arm, 0x23FFFFC), 0x11223344u);
    // Little-endian: the upper halfword of 0x11223344 is at 0x23FFFFE, and the bytes 0x33 and 0x22
    // are at 0x23FFFFD.
    EXPECT_EQ(arm_read16(arm, 0x23FFFFE), 0x1122u);
    EXPECT_EQ(arm_read16(arm, 0x23FFFFD), 0x2233u);  // no alignment applied
    // Each of these either reaches 0x2400000 or starts below 0x2000000, so it reads nothing.
    EXPECT_EQ(arm_read32(arm, 0x23FFFFD), std::nullopt);
    EXPECT_EQ(arm_read16(arm, 0x23FFFFF), std::nullopt);
    EXPECT_EQ(arm_read32(arm, 0x1FFFFFE), std::nullopt);
    EXPECT_FALSE(arm_write32(arm, 0x23FFFFD, 0));
    EXPECT_FALSE(arm_write16(arm, 0x23FFFFF, 0));
    EXPECT_FALSE(arm_write16(arm, 0x1FFFFFF, 0));
    EXPECT_EQ(arm_read32(arm, 0x23FFFFC), 0x11223344u);
}

TEST(StandaloneArm, PlacingBytesOutsideTheRamNamesTheFirstByteOutside) {
    StandaloneArm arm = new_standalone_arm();
    const u8 two[] = {1, 2};
    EXPECT_TRUE(arm_place(arm, 0x23FFFFE, two));
    EXPECT_EQ(arm_read16(arm, 0x23FFFFE), 0x0201u);
    struct Case {
        u32 address;
        const char* expected;
    };
    // At 0x23FFFFF the first byte fits but the second lands at 0x2400000, which the text names.
    // 0x1FFFFFF is itself outside, and 0xFFFFFFFF is named by its own address. Every text carries
    // pc 0x0.
    for (const Case& c :
         {Case{0x23FFFFF, "memory access at 0x2400000 outside the memory map (pc 0x0)"},
          Case{0x1FFFFFF, "memory access at 0x1ffffff outside the memory map (pc 0x0)"},
          Case{0xFFFFFFFF, "memory access at 0xffffffff outside the memory map (pc 0x0)"}}) {
        const Status placed = arm_place(arm, c.address, two);
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error().text, c.expected);
    }
    // Had the 0x23FFFFF case copied its first byte, this would read 0x0101, so a refused place
    // writes no byte.
    EXPECT_EQ(arm_read16(arm, 0x23FFFFE), 0x0201u);  // nothing copied
}

TEST(KmdevArmAlone, RunsARoutineWithItsArguments) {
    test::TempFolder dir;
    test::write_test_file(dir / "sum.bin",
                          std::string("\x40\x18\x70\x47", 4));  // ADDS r0, r1; BX lr
    const std::string load = "0x2000000:" + (dir / "sum.bin").string();
    // Entry 0x2000001 runs the file as Thumb. Each --arg fills the next register from r0, so r0 =
    // 3 and r1 = 4, and the sum 7 comes back in r0.
    const auto run = test::run_program(KMDEV_PATH, {"arm-alone", "--load", load, "--entry",
                                                    "0x2000001", "--arg", "3", "--arg", "4"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string expected = "r0=0x7\nr1=0x4\n";
    // kmdev prints r0 to r15, cpsr, the step count and the exit, one per line in lower-case hex.
    for (int i = 2; i < 13; ++i) expected += fmt::format("r{}=0x0\n", i);
    expected +=
        "r13=0x23fe000\nr14=0xfffffff0\nr15=0xfffffff0\ncpsr=0x1f\nexecuted=0x2\n"
        "exit=returned 0x7\n";
    EXPECT_EQ(run.out, expected);

    // Entry 0x2000000 runs the same bytes as ARM, and five steps of 4 bytes leave pc at 0x2000000
    // + 20 = 0x2000014.
    const auto stopped = test::run_program(
        KMDEV_PATH, {"arm-alone", "--load", load, "--entry", "0x2000000", "--budget", "5"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    // In ARM state the halfwords make a word that does not run (condition MI), then zeros.
    EXPECT_TRUE(
        stopped.out.ends_with("executed=0x5\nexit=instruction budget exhausted (pc 0x2000014)\n"))
        << stopped.out;

    // Four bytes from 0x23FFFFE cross the end of the RAM, so kmdev exits with 1, puts the same
    // text as arm_place on stderr, and prints no registers.
    const auto outside = test::run_program(
        KMDEV_PATH,
        {"arm-alone", "--load", "0x23FFFFE:" + (dir / "sum.bin").string(), "--entry", "0x2000001"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_EQ(outside.err, "memory access at 0x2400000 outside the memory map (pc 0x0)\n");
    EXPECT_EQ(outside.out, "");
}

}  // namespace
}  // namespace km::scene
