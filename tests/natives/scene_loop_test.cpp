/*
 * Checks the two scene-loop runners, A and B, one dispatched call per state, against the log that
 * a recording host keeps of every call and memory store. run_loop gives the host its answers for
 * the state read, the fade checks and the screen record, dispatches the chosen runner with no
 * arguments, and returns the result together with the log. The expected logs are built from frame,
 * which wraps a state's own lines in the enter, depth, state-read and leave lines, and from
 * init_lines and plus.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/recording_flow_host.hpp"
#include "support/screen_flow_log.hpp"

namespace km {
namespace {

using Log = std::vector<std::string>;
using test::RecordingFlowHost;

constexpr u32 record = 0x02300000;  // the screen-control record
constexpr u32 loop_a_data = 0x02340000;
constexpr u32 loop_b_data = 0x02350000;

// Built on first use and shared by every run. The second member of each pair is the record or one
// of the two loop data words above.
const FlowCode& loop_code() {
    static const FlowCode code = test::make_flow_code(
        {{0x02089E00, record}, {0x0209F4FC, loop_a_data}, {0x0209F648, loop_b_data}});
    return code;
}

// result is the runner's return value; log is every line the host recorded during the one call.
struct LoopRun {
    u32 result = 0;
    Log log;
};

// One call of the loop's runner in `state`, with the screen answering `screen_answer` and the
// two fades answering `fades` in turn.
LoopRun run_loop(std::string_view runner, u32 state, u32 screen_answer = 0xFFFFFFFF,
                 std::vector<test::CallAnswer> fades = {{0, {}}}) {
    // A fresh host for each run keeps the answers and logs of one case out of the next.
    RecordingFlowHost host;
    FlowContext ctx{loop_code(), host};
    host.answer(routine_address("Main_GetStateAtDepth"), state);
    // Answers are handed out in order. One answer covers both fade checks, as the default {{0,
    // {}}} yields the two idle lines of idle_fades.
    host.answer_in_turn(routine_address("ScreenFade_IsActive"), std::move(fades));
    // The default 0xFFFFFFFF is an answer that moves neither runner on from state 20.
    test::set_screen_answer(host, record, screen_answer);
    std::vector<GuestArg> args;
    // Any runner name other than "A" selects runner B.
    const u32 address =
        runner == "A" ? routine_address("SceneLoopA_Run") : routine_address("SceneLoopB_Run");
    const u32 result = dispatch_flow_call(ctx, address, args);
    return {result, host.take_log()};
}

// The runner's frame around the lines of a state.
Log frame(std::string_view runner, u32 state, const Log& body, u32 result) {
    // Every state's log starts with the depth increment and the state read and ends with the depth
    // decrement and the leave line, so only the middle differs from case to case.
    Log log{fmt::format("enter SceneLoop{}_Run()", runner), "call Main_IncStateDepth() -> 0",
            fmt::format("call Main_GetStateAtDepth() -> {}", state)};
    log.insert(log.end(), body.begin(), body.end());
    log.push_back("call Main_DecStateDepth() -> 0");
    log.push_back(fmt::format("leave SceneLoop{}_Run() -> {}", runner, result));
    return log;
}

Log init_lines(std::string_view runner, u32 screen, u32 data) {
    Log log{fmt::format("enter SceneLoop{}_Init()", runner), "call GfxRes_CallHookPtr() -> 0"};
    const Log request = test::screen_request_lines(record, screen, 0xFFFFFFFF);
    log.insert(log.end(), request.begin(), request.end());
    // For runner A the two zero stores go to 0x2340000 and 0x2341000, the data word and the word
    // 0x1000 above it. {:#x} prints lowercase hex with a 0x prefix, as the host logs it.
    log.push_back(fmt::format("store u32 {:#x} = 0", data));
    log.push_back(fmt::format("store u32 {:#x} = 0", data + 0x1000));
    log.push_back(fmt::format("leave SceneLoop{}_Init() -> none", runner));
    return log;
}

// Takes the first log by value, so shared logs such as idle_fades stay unchanged.
Log plus(Log log, const Log& more) {
    log.insert(log.end(), more.begin(), more.end());
    return log;
}

const Log idle_fades{"call ScreenFade_IsActive(1) -> 0", "call ScreenFade_IsActive(2) -> 0"};

// State 0 runs the runner's init, which requests screen 1 for A and screen 2 for B, then moves to
// state 20 and returns 0.
TEST(SceneLoops, StartRequestsTheLoopsScreen) {
    const LoopRun a = run_loop("A", 0);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(
        a.log,
        frame("A", 0, plus(init_lines("A", 1, loop_a_data), {"call Main_SetState(20) -> 0"}), 0));
    const LoopRun b = run_loop("B", 0);
    EXPECT_EQ(
        b.log,
        frame("B", 0, plus(init_lines("B", 2, loop_b_data), {"call Main_SetState(20) -> 0"}), 0));
}

// In state 20 the screen's answer picks the next state. A goes to 30 on 1 and to 40 on 2, while B
// goes only to 30 on 1. Every other listed answer leaves the state alone.
TEST(SceneLoops, RunTheScreenUntilItAnswers) {
    const struct {
        std::string_view runner;
        u32 answer;
        std::optional<u32> next;
    } cases[] = {
        {"A", 1, 30},
        {"A", 2, 40},
        {"A", 0, std::nullopt},
        {"A", 3, std::nullopt},
        {"A", 0xFFFFFFFF, std::nullopt},
        {"B", 1, 30},
        {"B", 2, std::nullopt},
        {"B", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const LoopRun run = run_loop(c.runner, 20, c.answer);
        Log body = test::screen_answer_lines(record, c.answer);
        if (c.next) body.push_back(fmt::format("call Main_SetState({}) -> 0", *c.next));
        EXPECT_EQ(run.result, 0u);
        // Streaming the runner and the answer names the failing case, since all cases run inside
        // one test.
        EXPECT_EQ(run.log, frame(c.runner, 20, body, 0)) << c.runner << " " << c.answer;
    }
}

// Screen 1 is asked first and screen 2 only once screen 1 is idle. With both idle, A moves from 30
// to 50 and from 40 to 60, and B moves from 30 to 50.
TEST(SceneLoops, WaitForBothFades) {
    const struct {
        std::string_view runner;
        u32 state;
        std::vector<test::CallAnswer> fades;
        Log body;
    } cases[] = {
        {"A", 30, {{0, {}}}, plus(idle_fades, {"call Main_SetState(50) -> 0"})},
        {"A", 40, {{0, {}}}, plus(idle_fades, {"call Main_SetState(60) -> 0"})},
        // Screen 1 still fading: the second screen is not asked.
        {"A", 30, {{1, {}}}, {"call ScreenFade_IsActive(1) -> 1"}},
        {"A",
         40,
         {{0, {}}, {1, {}}},
         {"call ScreenFade_IsActive(1) -> 0", "call ScreenFade_IsActive(2) -> 1"}},
        {"B", 30, {{0, {}}}, plus(idle_fades, {"call Main_SetState(50) -> 0"})},
        {"B", 30, {{1, {}}}, {"call ScreenFade_IsActive(1) -> 1"}},
    };
    for (const auto& c : cases) {
        const LoopRun run = run_loop(c.runner, c.state, 0xFFFFFFFF, c.fades);
        EXPECT_EQ(run.log, frame(c.runner, c.state, c.body, 0)) << c.runner << " " << c.state;
    }
}

// States 50 and 60 run the runner's no-op callback, reset the state to 0 and return 1 or 2. The
// leave line shows the same result.
TEST(SceneLoops, ReportAndStartOver) {
    const struct {
        std::string_view runner;
        u32 state;
        Log body;
        u32 result;
    } cases[] = {
        {"A", 50, {"call SceneLoop_NopCallbackA() -> 0", "call Main_SetState(0) -> 0"}, 1},
        {"A", 60, {"call SceneLoop_NopCallbackA() -> 0", "call Main_SetState(0) -> 0"}, 2},
        {"B", 50, {"call SceneLoop_NopCallbackB() -> 0", "call Main_SetState(0) -> 0"}, 1},
        // States without a row do nothing.
        {"A", 10, {}, 0},
        {"B", 40, {}, 0},
        {"B", 60, {}, 0},
    };
    for (const auto& c : cases) {
        const LoopRun run = run_loop(c.runner, c.state);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.log, frame(c.runner, c.state, c.body, c.result))
            << c.runner << " " << c.state;
    }
}

}  // namespace
}  // namespace km
