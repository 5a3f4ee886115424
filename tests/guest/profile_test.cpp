/*
 * Tests for the instruction profiler and the pc log. The interpreter bumps a per-halfword counter
 * for each executed instruction. close_profile_segment turns the nonzero counters into a segment
 * tagged with the loaded overlays and zeroes them. profile_rows credits each counted address to
 * the greatest label at or below it in its module, and profile_csv and profile_summary format the
 * rows. write_profile joins the labels file, the CSV, an optional raw dump and the stdout summary.
 * The pc log records register rows between a start and a stop address and writes them once after
 * the run.
 */
#include <gtest/gtest.h>

#include "guest/profile.hpp"
#include "guest/runner.hpp"
#include "platform/files.hpp"
#include "support/arm_assemble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// Skips the current test when the ARM assembler is missing; it must come first in a test body,
// since GTEST_SKIP returns from it.
#define REQUIRE_TOOLCHAIN() \
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing"

std::string file_text(const fs::path& path) {
    return read_text_file(path).value_or("");
}

// A bare machine with a program at `base`.
struct Bare {
    GuestCore m;
    DecliningHost host;

    // Each Bare gets its own fresh bus, so programs loaded in one test never reach another.
    Bare() { m.bus = new_bare_bus(); }
    // Assembles the source as if placed at base and copies the bytes straight into the bus at that
    // address.
    void load(std::string_view source, u32 base) {
        auto bytes = test::assemble_arm(source, base);
        ASSERT_TRUE(bytes) << bytes.error().text;
        bus_write_bytes(m.bus, base, *bytes);
    }
    // Runs from target with an empty argument list and returns what run_guest_code returns.
    u32 call(u32 target) {
        std::vector<GuestArg> none;
        return run_guest_code(m, host, target, none);
    }
};

TEST(SplitCommas, KeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    // Pieces keep their order and empty ones survive: an empty input is one empty piece, and a
    // trailing comma adds one more.
    EXPECT_EQ(split_commas("a,,b"), (V{"a", "", "b"}));
    EXPECT_EQ(split_commas(""), (V{""}));
    EXPECT_EQ(split_commas("x,"), (V{"x", ""}));
}

TEST(ProfileSegments, CloseCollectsZeroesAndSkipsEmptySegments) {
    GuestCore m;
    // An empty counter vector means profiling is off, and closing does nothing.
    close_profile_segment(m);  // the profile is off
    EXPECT_TRUE(m.profile_segments.empty());

    m.profile_counters.assign(kCounterCount, 0);
    // All-zero counters produce no segment, so idle stretches leave no trace.
    close_profile_segment(m);  // nothing counted
    EXPECT_TRUE(m.profile_segments.empty());

    // For the first 0x200000 counters, counter i covers the halfword at 0x2000000 + 2i, so
    // 0x1FFFFF maps to 0x23FFFFE. The rest start again at 0x1FF8000: 0x200000 maps to 0x1FF8000
    // and the last counter to 0x1FFFFFE. A saturated count of 0xFFFFFFFF is copied unchanged.
    m.profile_counters[0] = 3;
    m.profile_counters[0x1FFFFF] = 0xFFFFFFFF;
    m.profile_counters[0x200000] = 1;
    m.profile_counters[kCounterCount - 1] = 2;
    // The overlays loaded when the segment closes are copied into it, so its addresses can later
    // be credited to them.
    m.loaded_overlays.push_back({6, 0x217C000, 0x2180000});
    close_profile_segment(m);
    ASSERT_EQ(m.profile_segments.size(), 1u);
    const ProfileSegment& s = m.profile_segments[0];
    ASSERT_EQ(s.overlays.size(), 1u);
    EXPECT_EQ(s.overlays[0].id, 6u);
    const std::vector<CountedAddress> expected = {
        {0x2000000, 3}, {0x23FFFFE, 0xFFFFFFFF}, {0x1FF8000, 1}, {0x1FFFFFE, 2}};
    EXPECT_EQ(s.counts, expected);
    // Closing zeroes every counter but keeps kCounterCount of them, so profiling stays on for the
    // next segment.
    EXPECT_EQ(std::count(m.profile_counters.begin(), m.profile_counters.end(), 0u),
              static_cast<std::ptrdiff_t>(kCounterCount));
}

TEST(ProfileCounters, EveryExecutedInstructionCountedAcrossNestedRuns) {
    REQUIRE_TOOLCHAIN();
    Bare t;
    // Three passes of a two-instruction loop, a BIOS call that stops the run, and the return.
    t.load(R"(
        mov r0, #3
    loop:
        subs r0, r0, #1
        bne loop
        swi 0x30000
        bx lr
    )",
           0x2000000);
    // Sizing the counters turns profiling on for this run.
    t.m.profile_counters.assign(kCounterCount, 0);
    t.call(0x2000000);
    ASSERT_TRUE(t.m.faults.empty()) << t.m.faults.front();
    const auto& c = t.m.profile_counters;
    // Counters index halfwords, and ARM instructions are four bytes, so the loop's two
    // instructions sit at indices 2 and 4, the swi at 6 and the bx at 8.
    EXPECT_EQ(c[0], 1u);
    EXPECT_EQ(c[2], 3u);  // 0x2000004
    EXPECT_EQ(c[4], 3u);  // 0x2000008
    EXPECT_EQ(c[6], 1u);
    EXPECT_EQ(c[8], 1u);
    // The clock was charged the same 1 + 3 + 3 + 1 + 1 = 9 instructions the counters saw, rebuilt
    // from whole ticks and the remainder.
    EXPECT_EQ(t.m.ticks * instructions_per_tick + t.m.tick_remainder, 9u);
}

// Labels of the module static at 0x2000F00 (A) and 0x2001000 (B); a segment per overlay list.
const char* labels_text =
    "static,2000F00,A,x,a.c\n"
    "static,+2001000,B,x,b.c,extra\r\n"
    "static,0x2000E00,Prefixed,x,p.c\n"  // the prefix does not parse
    "static,2000D00,Short,x\n"           // four fields
    "ov06,217C000,Ov6Entry,x,ov6.c\n";

TEST(ProfileReport, RowsByModuleAndGreatestLabelAtOrBelow) {
    // Only A, B and Ov6Entry parse, into two modules. B's + prefix, extra sixth field and CRLF are
    // accepted; the 0x prefix and the four-field line are rejected.
    const LabelMap labels = parse_labels(labels_text);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels.at("static"),
              (std::vector<Label>{{0x2000F00, "A", "a.c"}, {0x2001000, "B", "b.c"}}));

    // 0x217C010 counts for overlay 6 while it is loaded and for the greatest static label, B,
    // while it is not.
    const std::vector<ProfileSegment> segments = {
        {{}, {{0x2000E00, 7}, {0x2000FFE, 20}, {0x2001000, 30}, {0x217C010, 4}}},
        {{{6, 0x217C000, 0x2180000}}, {{0x2000F00, 5}, {0x217C010, 40}}},
    };
    // B gets 30 at its own address plus 4 from 0x217C010 in the first segment, giving 34. A gets
    // 20 from 0x2000FFE plus 5, giving 25. 0x2000E00 lies below every static label and becomes its
    // own unlabelled row with source ?. Rows run from the largest count down.
    const std::vector<ProfileRow> expected = {
        {"ov06", 0x217C000, "Ov6Entry", "ov6.c", 40},
        {"static", 0x2001000, "B", "b.c", 34},
        {"static", 0x2000F00, "A", "a.c", 25},
        {"static", 0x2000E00, "unlabelled_02000e00", "?", 7},
    };
    EXPECT_EQ(profile_rows(segments, labels), expected);
}

TEST(ProfileReport, EqualRowsInModuleAndAddressOrderAfterLargerOnes) {
    const std::vector<ProfileSegment> segments = {
        {{{3, 0x2100000, 0x2101000}}, {{0x2100010, 500}, {0x2000100, 500}, {0x2000300, 900}}},
        {{}, {{0x2000200, 500}}},
    };
    // With no labels, each counted address is its own function; 0x2100010 lies in overlay 3's
    // range in the first segment, so its module is ov03.
    const std::vector<ProfileRow> rows = profile_rows(segments, {});
    ASSERT_EQ(rows.size(), 4u);
    // 900 leads. The three 500s follow by module name, ov03 before static, then by address,
    // 0x2000100 before 0x2000200, although 0x2000200 came from the later segment.
    EXPECT_EQ(rows[0].address, 0x2000300u);
    EXPECT_EQ(rows[1].module, "ov03");
    EXPECT_EQ(rows[2].address, 0x2000100u);
    EXPECT_EQ(rows[3].address, 0x2000200u);
    EXPECT_EQ(profile_csv(std::span(rows).first(2)),
              "module,addr,name,source,instructions\n"
              "static,02000300,unlabelled_02000300,?,900\n"
              "ov03,02100010,unlabelled_02100010,?,500\n");
    // Percentages are shares of all 2400 instructions per group: 500 / 2400 = 20.83% for overlays
    // and 1900 / 2400 = 79.17% for static.
    EXPECT_EQ(profile_summary(rows, "out.csv"),
              "profile: 4 functions ran as the game's code, 2400 instructions -> out.csv\n"
              "  overlays ov03                       1 functions  20.83% of instructions\n"
              "  static   static                     3 functions  79.17% of instructions\n");
}

TEST(ProfileReport, NoSegmentsGiveTheHeaderAndZeroes) {
    // No segments give no rows; the CSV keeps its header, and the summary has no group lines.
    const std::vector<ProfileRow> rows = profile_rows({}, {});
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(profile_csv(rows), "module,addr,name,source,instructions\n");
    EXPECT_EQ(profile_summary(rows, "p.csv"),
              "profile: 0 functions ran as the game's code, 0 instructions -> p.csv\n");
}

TEST(ProfileReport, WritesReportRawCountsAndSummary) {
    test::TempFolder dir;
    test::write_test_file(dir / "labels.csv", labels_text);
    const std::vector<ProfileSegment> segments = {
        {{}, {{0x2001002, 2}, {0x2000F00, 1}}},
        {{{6, 0x217C000, 0x2180000}}, {{0x2000F00, 4}}},
    };
    // Setting KM_PROFILE_RAW makes write_profile also write the raw file.
    test::ScopedEnv raw("KM_PROFILE_RAW", (dir / "raw.txt").string());
    testing::internal::CaptureStdout();
    // Stdout is captured because write_profile prints the summary there.
    const Status written = write_profile(segments, dir / "labels.csv", dir / "out.csv");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written) << written.error().text;
    // 0x2000F00 collects 1 + 4 = 5 across both segments, since overlay 6 does not cover it;
    // 0x2001002 falls to B, giving 2.
    EXPECT_EQ(file_text(dir / "out.csv"),
              "module,addr,name,source,instructions\n"
              "static,02000f00,A,a.c,5\n"
              "static,02001000,B,b.c,2\n");
    // The raw file keeps exact addresses summed across segments and ordered by address, with no
    // labels.
    EXPECT_EQ(file_text(dir / "raw.txt"), "02000f00,5\n02001002,2\n");
    EXPECT_EQ(out, fmt::format("profile: 2 functions ran as the game's code, 7 instructions -> {}\n"
                               "  static   static                     2 functions 100.00% of "
                               "instructions\n",
                               (dir / "out.csv").string()));

    // A missing labels file leaves every function unlabelled.
    testing::internal::CaptureStdout();
    // A labels file that cannot be read is not an error.
    ASSERT_TRUE(write_profile(segments, dir / "none.csv", dir / "out.csv"));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(file_text(dir / "out.csv").find("unlabelled_02000f00,?,5"), std::string::npos);
}

TEST(ProfileReport, WriteFailuresNameTheirFile) {
    test::TempFolder dir;
    const fs::path nowhere = dir / "missing" / "x.csv";
    {
        test::ScopedEnv raw("KM_PROFILE_RAW", std::nullopt);
        // With no raw file, a CSV path into a missing folder fails with a message prefixed
        // "profile: ".
        const Status written = write_profile({}, dir / "labels.csv", nowhere);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text.starts_with("profile: ")) << written.error().text;
    }
    test::ScopedEnv raw("KM_PROFILE_RAW", nowhere.string());
    // When the raw file cannot be written, the error is prefixed "raw profile: " and the CSV is
    // never created, even though its own path is writable.
    const Status written = write_profile({}, dir / "labels.csv", dir / "out.csv");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text.starts_with("raw profile: ")) << written.error().text;
    EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

TEST(PcLog, RecordsTheWindowOnceAndWritesItAfterTheRun) {
    REQUIRE_TOOLCHAIN();
    test::TempFolder dir;
    Bare t;
    // 0x2000000 calls through 0x2000800 (start) and 0x2000900 (stop).
    t.load(R"(
        mov r0, #1
        ldr r1, =0x2000800
        bx r1
        .pool
    )",
           0x2000000);
    t.load("mov r2, #2\nldr r3, =0x2000900\nbx r3\n.pool", 0x2000800);
    t.load("mov r4, #4\nbx lr", 0x2000900);
    // The window opens on reaching 0x2000800 and closes on reaching 0x2000900; the log is written
    // once the run returns.
    t.m.pc_log = {0x2000800, 0x2000900, (dir / "log.txt").string()};

    testing::internal::CaptureStderr();
    t.call(0x2000000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t.m.faults.empty()) << t.m.faults.front();
    // The three instructions at 0x2000800, 0x2000804 and 0x2000808 are counted. Each row below is
    // the executed pc followed by r0 to r15 as they stand after it, all in decimal, so the last
    // field is the next pc.
    EXPECT_EQ(err, fmt::format("pclog: 3 instructions -> {}\n", (dir / "log.txt").string()));
    // Nothing before 0x2000800; the row of 0x2000900 itself is not recorded.
    EXPECT_EQ(file_text(dir / "log.txt"),
              "33556480 1 33556480 2 0 0 0 0 0 0 0 0 0 0 41826168 4294967280 33556484\n"
              "33556484 1 33556480 2 33556736 0 0 0 0 0 0 0 0 0 41826168 4294967280 33556488\n"
              "33556488 1 33556480 2 33556736 0 0 0 0 0 0 0 0 0 41826168 4294967280 33556736\n");
    // After writing, the settings no longer hold a file and tracing is off, which is why a second
    // pass records nothing.
    EXPECT_FALSE(t.m.pc_log.file);
    EXPECT_FALSE(t.m.trace);

    // Reaching the start again records nothing and writes nothing.
    fs::remove(dir / "log.txt");
    testing::internal::CaptureStderr();
    t.call(0x2000000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir / "log.txt"));
    EXPECT_FALSE(t.m.trace);
}

TEST(PcLog, AFailedWriteSaysWhyAndStillPrintsTheLine) {
    REQUIRE_TOOLCHAIN();
    test::TempFolder dir;
    Bare t;
    t.load("mov r0, #1\nmov r0, #2\nbx lr", 0x2000000);
    const std::string file = (dir / "missing" / "log.txt").string();
    // The window covers the two movs at 0x2000000 and 0x2000004.
    t.m.pc_log = {0x2000000, 0x2000008, file};
    testing::internal::CaptureStderr();
    t.call(0x2000000);
    // The count line still comes first; the failure line follows with the system's reason.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("pclog: 2 instructions -> {0}\n"
                          "could not write the instruction log: {0}: No such file or directory\n",
                          file));
}

TEST(PcLog, SwitchNeedsTwoNumbersAndAFile) {
    {
        // The start may carry a 0x prefix, and fields past the third are ignored.
        test::ScopedEnv log("KM_PCLOG", "0x2000800,2000900,log.txt,more");
        const PcLogSettings s = read_pc_log_switch();
        EXPECT_EQ(s.start_pc, 0x2000800u);
        EXPECT_EQ(s.stop_pc, 0x2000900u);
        EXPECT_EQ(s.file, "log.txt");
    }
    test::ScopedEnv log("KM_PCLOG", "2000800,2000900");
    // Without a third field there is no file, and so no log.
    EXPECT_FALSE(read_pc_log_switch().file);
}

}  // namespace
}  // namespace km
