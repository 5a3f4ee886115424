// Top_BootOverlays, the native state machine that runs the boot overlay's steps in turn.

#include <gtest/gtest.h>

#include "scene_flow_fixture.hpp"

namespace km {
namespace {

using namespace test::scene_flow;
using namespace routine_literals;

// Each case gives the state, the value answered to every call at 0x02161528, and the counter
// before the pass. It then lists the actions logged, the result and the counter after. State 4
// with the poll answered shows the loop: below 2 the counter goes up and the state returns to 3,
// and at 2 the sequence advances.
TEST(BootOverlays, EachStateAgainstItsTraffic) {
    const struct {
        u32 state;
        u32 poll;
        u32 passes;  // the counter at K
        Log actions;
        u32 result;
        u32 passes_after;
    } cases[] = {
        {0, 0, 9, {"store u32 0x2300000 = 0", "call Main_AdvanceStateSequence() -> 0"}, 0, 0},
        {1,
         0,
         0,
         {"call Overlay_Load(7) -> 0", "call 0x2161674() -> 0",
          "call Main_AdvanceStateSequence() -> 0"},
         0,
         0},
        {2, 0, 0, {"call 0x2161528() -> 0"}, 0, 0},
        {2, 1, 0, {"call 0x2161528() -> 1", "call Main_AdvanceStateSequence() -> 0"}, 0, 0},
        {3,
         0,
         1,
         {"load u32 0x2300000 -> 1", "call 0x216168c(1) -> 0",
          "call Main_AdvanceStateSequence() -> 0"},
         0,
         1},
        {4, 0, 1, {"call 0x2161528() -> 0"}, 0, 1},
        {4,
         1,
         1,
         {"call 0x2161528() -> 1", "load u32 0x2300000 -> 1", "store u32 0x2300000 = 2",
          "call Main_SetState(3) -> 0"},
         0,
         2},
        {4,
         1,
         2,
         {"call 0x2161528() -> 1", "load u32 0x2300000 -> 2",
          "call Main_AdvanceStateSequence() -> 0"},
         0,
         2},
        {5, 0, 2, {"call 0x21616a8() -> 0", "call Main_AdvanceStateSequence() -> 0"}, 0, 2},
        // Not done yet: nothing is unloaded.
        {6, 0, 2, {"call 0x2161528() -> 0"}, 0, 2},
        {6,
         1,
         2,
         {"call 0x2161528() -> 1", "call Overlay_Unload(7) -> 0",
          "call SaveData_InvokeCallbackWithField1ec() -> 0"},
         1,
         2},
        {7, 1, 2, {}, 0, 2},
    };
    for (const auto& c : cases) {
        // A fresh Flow per case, so no case sees the counter or log of another.
        Flow flow;
        flow.answer(0x02161528, c.poll);
        flow.host.rec.poke(counter, c.passes);
        EXPECT_EQ(flow.boot_pass(c.state), c.result) << c.state;
        EXPECT_EQ(flow.actions(), c.actions) << c.state << " " << c.poll << " " << c.passes;
        EXPECT_EQ(flow.host.rec.peek(counter), c.passes_after) << c.state;
        const Log& log = flow.host.rec.log();
        // Every pass, state 7's empty one included, is wrapped in the state-depth increment and
        // decrement.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log.front(), "call Main_IncStateDepth() -> 0");
        EXPECT_EQ(log.back(), "call Main_DecStateDepth() -> 0");
    }
}

TEST(BootOverlays, FromStateZeroUntilDone) {
    // The poll always answers 1, and the counter starts as junk that state 0 overwrites with 0.
    Flow flow;
    flow.answer(0x02161528, 1);
    flow.host.rec.poke(counter, 0xDEAD);
    std::vector<u32> results;
    Log steps;
    // The loop stops at the first nonzero result; 20 passes cap it should the machine never
    // finish.
    while (results.size() < 20 && (results.empty() || results.back() == 0)) {
        results.push_back(flow.boot_pass(flow.host.states[1]));
        // Keeps only the calls to 0x216168c that this pass made, so their arguments can be checked
        // in order.
        for (const std::string& line : flow.calls_of("0x216168c")) steps.push_back(line);
    }
    // Eleven passes run: states 0, 1 and 2, then 3 and 4 three times while the counter climbs 0,
    // 1, 2, then 5, and finally 6, which returns 1.
    EXPECT_EQ(results, (std::vector<u32>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(steps,
              (Log{"call 0x216168c(0) -> 0", "call 0x216168c(1) -> 0", "call 0x216168c(2) -> 0"}));
    EXPECT_EQ(flow.host.rec.peek(counter), 2u);
    // State 6 reports done without advancing, so the state stays at 6.
    EXPECT_EQ(flow.host.states[1], 6u);
}

}  // namespace
}  // namespace km
