// The runtime checker beside a machine built from a synthetic content folder whose main state
// reads 7 at any depth: which calls are counted, the samples, the corrective writes to the
// machine, and the per-frame steps.

#include <gtest/gtest.h>

#include <string>

#include "guest/ram.hpp"
#include "natives/flow/routines.hpp"
#include "scene/flow_log.hpp"
#include "scene/trace_text.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/machine_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

constexpr u32 kGet = routine_address("Main_GetStateAtDepth");
constexpr u32 kInc = routine_address("Main_IncStateDepth");
constexpr u32 kPlainRoutine = 0x2001000;  // no native: the game's code, a return stub
constexpr u32 kDepth = 0x2300000;
constexpr u32 kStates = 0x2300010;
constexpr u32 kScratch = 0x2300100;
constexpr u32 kFades = 0x2300400;

struct Machine {
    test::SyntheticContent content;
    GuestMachine machine;
    DecliningHost host;

    Machine() : machine(make()) {}
    GuestMachine make() {
        // Main_GetStateAtDepth reads the depth and the state array through these two words;
        // the depth counters of Main_Inc/DecStateDepth point elsewhere, so the depth stays 0.
        content.put_word(0x0203DBE8, kDepth).put_word(0x0203DBEC, kStates);
        content.put_word(0x0203DBB8, kScratch).put_word(0x0203DBD0, kScratch);
        content.put_bytes(kPlainRoutine, test::arm_return_stub(0x66));
        // The screen fades' records, stepped after every frame.
        content.put_word(0x02045298, kFades + 8)
            .put_word(0x0204529C, kFades)
            .put_word(0x020452A0, kFades + 4)
            .put_word(0x02045504, kFades)
            .put_word(0x02045500, 0x0400106C);
        GuestMachine m = test::make_machine(content);
        bus_write_u32(m.bus, kStates, 7);
        return m;
    }
};

TraceChecker in_frame(const std::string& records) {
    auto parsed = parse_trace("f 0\n" + records);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
    TraceChecker c = parsed ? std::move(*parsed) : TraceChecker{};
    EXPECT_EQ(c.next_frame(false), true);
    return c;
}

TEST(RuntimeChecker, CountsValueNativesOnly) {
    Machine m;
    RuntimeChecker rc(in_frame("c 1 203dbd4 0 0 0 0\nr 1 7\n"
                               "c 2 203dba4 0 0 0 0\nr 2 9\n"
                               "c 3 2001000 0 0 0 0\nr 3 5\n"),
                      m.machine, m.host);
    EXPECT_EQ(rc.call(kGet, {}), 7u);
    EXPECT_EQ(rc.call(kInc, {}), 9u);  // the trace answers
    EXPECT_EQ(rc.call(kPlainRoutine, {}), 5u);
    ASSERT_EQ(rc.routine_stats().size(), 1u);
    const CheckStats& get = rc.routine_stats().at("Main_GetStateAtDepth");
    EXPECT_EQ(get.agreeing, 1u);
    EXPECT_EQ(get.disagreeing, 0u);
    EXPECT_TRUE(m.machine.faults.empty());
}

TEST(RuntimeChecker, LoadsAreCorrectedAndStoresApplied) {
    Machine m;
    bus_write_u32(m.machine.bus, 0x2200004, 0x11);
    RuntimeChecker rc(in_frame("l 2200004 4 22\nl 2200004 4 22\ns 2200108 2 1234\n"
                               "s 220010c 4 5\n"),
                      m.machine, m.host);
    EXPECT_EQ(rc.load(0x2200004, 4), 0x22u);
    EXPECT_EQ(bus_read_u32(m.machine.bus, 0x2200004), 0x22u);
    EXPECT_EQ(rc.load(0x2200004, 4), 0x22u);
    const CheckStats& page = rc.page_stats().at(0x2200000);
    EXPECT_EQ(page.agreeing, 1u);
    EXPECT_EQ(page.disagreeing, 1u);
    EXPECT_EQ(page.samples, (std::vector<CheckSample>{{0, 0x11, 0x22}}));

    bus_write_u32(m.machine.bus, 0x220010C, 0xAA);
    rc.store(0x2200108, 0x1234, 2);
    rc.store(0x220010C, std::nullopt, 4);
    EXPECT_EQ(bus_read_u32(m.machine.bus, 0x2200108), 0x1234u);
    EXPECT_EQ(bus_read_u32(m.machine.bus, 0x220010C), 0xAAu);  // nothing known to write
    EXPECT_EQ(rc.trace().counts().stores, 2u);
    EXPECT_FALSE(rc.trace().inert());

    // A load the trace did not record is a divergence: nothing is compared or written.
    rc.load(0x2200200, 4);
    EXPECT_TRUE(rc.trace().inert());
    EXPECT_EQ(rc.page_stats().count(0x2200200), 0u);
}

TEST(RuntimeChecker, FramesTagSamplesAndKeepFive) {
    Machine m;
    std::string text = frame_records(0, 7);
    for (u32 n = 1; n <= 6; ++n) text += frame_records(n, 0x10 + n);
    auto trace = parse_trace(text);
    ASSERT_TRUE(trace.has_value());
    RuntimeChecker rc(std::move(*trace), m.machine, m.host);
    const u64 passes = m.machine.passes;
    EXPECT_EQ(rc.run_frames_on_machine(test::make_flow_code()), std::nullopt);
    const CheckStats& get = rc.routine_stats().at("Main_GetStateAtDepth");
    EXPECT_EQ(get.agreeing, 1u);
    EXPECT_EQ(get.disagreeing, 6u);
    EXPECT_EQ(get.samples,
              (std::vector<CheckSample>{
                  {1, 7, 0x11}, {2, 7, 0x12}, {3, 7, 0x13}, {4, 7, 0x14}, {5, 7, 0x15}}));
    EXPECT_EQ(m.machine.passes, passes + 7);
    EXPECT_EQ(rc.frame_tag(), 7u);
    EXPECT_EQ(rc.trace().counts().frames, 0u);  // the replay on the machine counts no frames
}

TEST(RuntimeChecker, DivergenceEndsTheRun) {
    Machine m;
    // Frame 1 calls another routine where the port lowers the depth.
    std::string second = frame_records(1, 7);
    second.replace(second.find("203dbbc"), 7, "2001000");
    auto trace = parse_trace(frame_records(0, 7) + second + frame_records(2, 7));
    ASSERT_TRUE(trace.has_value());
    RuntimeChecker rc(std::move(*trace), m.machine, m.host);
    const auto divergence = rc.run_frames_on_machine(test::make_flow_code());
    ASSERT_TRUE(divergence.has_value());
    EXPECT_TRUE(divergence->starts_with(
        "frame Some(1), in -: port calls 0x203dbbc; the game called 0x2001000 (site 0x2046a28)"))
        << *divergence;
    EXPECT_EQ(rc.routine_stats().at("Main_GetStateAtDepth").agreeing, 2u);
    EXPECT_EQ(rc.frame_tag(), 1u);
}

}  // namespace
}  // namespace km::scene
