// kmdev flow-trace and flow-check on the fixture cartridge's extracted content with the
// hand-written traces of tests/scene/traces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// Runs the kmdev binary with these arguments and returns its exit code and captured output.
test::RunResult kmdev(std::vector<std::string> args) {
    return test::run_program(KMDEV_PATH, args);
}

// Resolves a trace name against the source tree's scene/traces folder, not the build folder.
std::string trace_path(const char* name) {
    return std::string(TEST_SOURCE_DIR) + "/scene/traces/" + name;
}

class KmdevFlowLog : public ::testing::Test {
  protected:
    // A build that cannot make the fixture ROM skips every test here. Extraction must then
    // succeed, since each test reads the extracted folder.
    void SetUp() override {
        const auto rom = kmdev({"fixture-rom", (dir / "fx.nds").string()});
        if (rom.exit_code != 0) GTEST_SKIP() << rom.err;
        const auto extracted = kmdev({"extract", (dir / "fx.nds").string(), content()});
        ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    }
    std::string content() const { return (dir / "fx").string(); }

    test::TempFolder dir;
};

// On the first divergence between the port's calls and the trace, flow-trace exits 1 and prints
// the counts, the divergence and the next two records. A trace that matches exits 0 with the
// counts alone.
TEST_F(KmdevFlowLog, FlowTraceReportsTheDivergence) {
    const auto run = kmdev({"flow-trace", content(), trace_path("state0.trace")});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out,
              "calls=2 returns=0 loads=0 stores=0 forced=0 frames=0\n"
              "frame Some(0), in -: port calls 0x204b0c0; the game called 0x203dbbc (site "
              "0x2046a28)\n"
              "  next records: Call { site: 33843752, target: 33807292, args: [0, 0, 0, 0] }, "
              "Ret { site: 33843752, value: 0 }\n");

    const auto clean = kmdev({"flow-trace", content(), trace_path("state_answers.trace")});
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    EXPECT_EQ(clean.out, "calls=9 returns=0 loads=0 stores=0 forced=0 frames=3\n");

    test::write_test_file(dir / "bad.trace", "f 0\nq 1\n");
    const auto bad = kmdev({"flow-trace", content(), (dir / "bad.trace").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "line 2: unknown record q\n");
}

TEST_F(KmdevFlowLog, FlowCheckCountsTheMachineAgainstTheTrace) {
    const auto run = kmdev({"flow-check", content(), trace_path("state_answers.trace")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Each sample line lists one disagreement: the sample's index and then two values.
    EXPECT_EQ(run.out,
              "Main_GetStateAtDepth agree=1 disagree=2\n"
              "  sample 0 0x7 0x5\n"
              "  sample 2 0x7 0x5\n");

    // A frame in which the game called another routine where the port lowers the depth.
    test::write_test_file(dir / "other.trace",
                          "f 0\nc 10 203dba4 0 0 0 0\nr 10 0\nc 18 203dbd4 0 0 0 0\nr 18 7\n"
                          "c 28 2000000 0 0 0 0\nr 28 0\n");
    // The counts are still printed before the divergence report.
    const auto diverged = kmdev({"flow-check", content(), (dir / "other.trace").string()});
    EXPECT_EQ(diverged.exit_code, 1) << diverged.err;
    EXPECT_EQ(diverged.out,
              "Main_GetStateAtDepth agree=1 disagree=0\n"
              "frame Some(0), in -: port calls 0x203dbbc; the game called 0x2000000 (site 0x28)\n"
              "  next records: Call { site: 40, target: 33554432, args: [0, 0, 0, 0] }, Ret { "
              "site: 40, value: 0 }\n");
}

// The fixture's code image leads TimePeriod_FromHour's tables outside the image: the machine's
// read faults, naming the routine and the address, and the replay ends with the fault.
TEST_F(KmdevFlowLog, FlowCheckEndsWithTheMachinesFault) {
    const auto run = kmdev({"flow-check", content(), trace_path("state0.trace")});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(
        run.out.ends_with("\nfault TimePeriod_FromHour: address 0x51 outside the static image\n"))
        << run.out;
}

}  // namespace
}  // namespace km
