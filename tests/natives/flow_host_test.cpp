/*
 * Tests the layer the flow bodies run on. MachineFlowHost runs calls, loads, stores and branch
 * queries against an emulated machine's bus. FlowContext wraps any host with typed helpers and
 * literal lookup from a FlowCode. RecordingFlowHost answers calls from scripts and writes each
 * operation as one log line, which the other tests compare against. The routine table is checked
 * for lookup by exact address and for names, and the dispatch, state-frame and fade helpers are
 * checked through the log lines they leave.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guest/ram.hpp"
#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/state_frame.hpp"
#include "natives/lookup.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/machine_fixture.hpp"
#include "support/recording_flow_host.hpp"

namespace km {
namespace {

using Log = std::vector<std::string>;
using test::RecordingFlowHost;

// `routine` is where test code is written or where calls are answered. `data` is a scratch word
// for loads and stores.
constexpr u32 routine = 0x02100000;
constexpr u32 data = 0x02200000;

TEST(MachineFlowHost, Operations) {
    test::SyntheticContent content;
    GuestMachine m = test::make_machine(content);
    DecliningHost guest_host;
    MachineFlowHost host(m, guest_host);

    // A routine that stores its second argument into the first word its first one points at.
    bus_write_u32(m.bus, routine, 0xE5801000);      // str r1, [r0]
    // The routine is three ARM words: the store into the first argument's buffer, a return value
    // of 42 in r0, and the return.
    bus_write_u32(m.bus, routine + 4, 0xE3A0002A);  // mov r0, #42
    bus_write_u32(m.bus, routine + 8, 0xE12FFF1E);  // bx lr
    // The first argument is a two-word buffer in guest memory with its first word unknown. After
    // the call it reads back [9, 5]: the routine's store of r1 = 9 filled word 0, and word 1 was
    // left alone.
    std::vector<GuestArg> args{GuestArg::word_buffer({std::nullopt, 5}), GuestArg::known(9)};
    EXPECT_EQ(host.call(routine, args), 42u);
    EXPECT_EQ(args[0].words, (std::vector<std::optional<u32>>{9, 5}));

    // The word is little-endian, so the bytes at data..data+3 are 11 22 33 44. A one-byte load at
    // data+1 gives 0x22, and a two-byte load there gives 0x3322.
    bus_write_u32(m.bus, data, 0x44332211);
    EXPECT_EQ(host.load(data + 1, 1), 0x22u);
    EXPECT_EQ(host.load(data + 1, 2), 0x3322u);
    EXPECT_EQ(host.load(data, 4), 0x44332211u);

    // A two-byte store keeps only the low half, 0xCCDD, and leaves the upper bytes 0x4433 in
    // place.
    host.store(data, 0xAABBCCDD, 2);
    EXPECT_EQ(bus_read_u32(m.bus, data), 0x4433CCDDu);
    // A one-byte store of 0x1EE writes only 0xEE, into the top byte.
    host.store(data + 3, 0x1EE, 1);
    EXPECT_EQ(bus_read_u32(m.bus, data), 0xEE33CCDDu);
    host.store(data, std::nullopt, 4);  // a value the body cannot know writes nothing
    EXPECT_EQ(bus_read_u32(m.bus, data), 0xEE33CCDDu);

    // On this host, branch gives true only for FlowCondition::True. False and Undecided both give
    // false, whatever the outcomes.
    const FlowOutcome outcomes[] = {{1, 0x020D83E0}, {0, 0x020D7F70}};
    EXPECT_FALSE(host.branch(FlowCondition::False, outcomes));
    EXPECT_TRUE(host.branch(FlowCondition::True, outcomes));
    EXPECT_FALSE(host.branch(FlowCondition::Undecided, outcomes));

    host.enter(0x0204B0C0, "Top_Run", args);
    // A body that leaves with no value gives its caller 0. A value it does return passes through
    // unchanged.
    EXPECT_EQ(host.leave(0x02089D8C, std::nullopt, args), 0u);
    EXPECT_EQ(host.leave(0x0204B0C0, 0xFFFFFFFF, args), 0xFFFFFFFFu);

    // Notices are appended to the machine's messages.
    host.notice("SaveSelect state 0x64 (a wireless feature)");
    EXPECT_EQ(m.messages, (std::vector<std::string>{"SaveSelect state 0x64 (a wireless feature)"}));
    // The streamed front() is evaluated only when the expectation fails, so it only ever reads a
    // non-empty vector.
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

// FlowContext turns typed loads, stores and calls into host operations, and the log shows them. A
// u32 is printed in hex and smaller sizes in decimal, so 0xABCD appears as 43981 and 0xCD as 205.
// An unknown value is printed as "?".
TEST(FlowContext, ConvenienceOperations) {
    const FlowCode code = test::make_flow_code({{0x0204C078, 300}});
    RecordingFlowHost host;
    FlowContext ctx{code, host};
    ctx.store_u32(data, 0x12345678);
    ctx.store_sized(data + 4, 0xABCD, 2);
    ctx.store_u32_opt(data + 8, std::nullopt);
    ctx.store_u32_opt(data + 8, 3);
    EXPECT_EQ(ctx.load_u32(data), 0x12345678u);
    EXPECT_EQ(ctx.load_sized(data + 4, 1), 0xCDu);
    // No answer is scripted for `routine`, so the recording host gives 0.
    EXPECT_EQ(ctx.call(routine, {1, 0xFFFFFFFF}), 0u);
    // lit reads from the FlowCode built with {0x0204C078, 300}. It goes through no host, so it
    // adds no log line.
    EXPECT_EQ(ctx.lit(0x0204C078), 300u);
    EXPECT_EQ(host.log(), (Log{
                              "store u32 0x2200000 = 0x12345678",
                              "store u16 0x2200004 = 43981",
                              "store u32 0x2200008 = ?",
                              "store u32 0x2200008 = 3",
                              "load u32 0x2200000 -> 0x12345678",
                              "load u8 0x2200004 -> 205",
                              "call 0x2100000(1, 0xffffffff) -> 0",
                          }));

    // guest_arg marks a missing value as Unknown and sets its value to 0.
    const GuestArg known = FlowContext::guest_arg(7);
    const GuestArg unknown = FlowContext::guest_arg(std::nullopt);
    EXPECT_EQ(known.tag, GuestArg::Tag::Known);
    EXPECT_EQ(known.value, 7u);
    EXPECT_EQ(unknown.tag, GuestArg::Tag::Unknown);
    EXPECT_EQ(unknown.value, 0u);
}

TEST(RecordingFlowHost, ScriptsAndLogLines) {
    RecordingFlowHost host;
    // An answer holds a return value and the words to write back. The nullopt in the answer
    // replaces the caller's 3 with an unknown word, giving [2008, 4, ?, 2].
    host.answer(routine_address("GameClock_GetDate"), {0, {{2008, 4, std::nullopt, 2}}});
    // Answers given in turn apply one per call. The second answer returns 2 and writes [7] into
    // the first buffer and [8, 9] into the next one, skipping the unknown argument. The shorter
    // list leaves the third word at 0.
    host.answer_in_turn(routine, {{1, {}}, {2, {{7}, {8, 9}}}});
    // A poked word is what later loads see, and unpoked memory loads as 0.
    host.poke(data, 0xFFFFFFFF);

    std::vector<GuestArg> date{
        GuestArg::word_buffer({std::nullopt, std::nullopt, 3, std::nullopt})};
    EXPECT_EQ(host.call(routine_address("GameClock_GetDate"), date), 0u);
    EXPECT_EQ(date[0].words, (std::vector<std::optional<u32>>{2008, 4, std::nullopt, 2}));

    std::vector<GuestArg> two{GuestArg::word_buffer({0}), GuestArg::unknown(),
                              GuestArg::word_buffer({0, 0, 0})};
    EXPECT_EQ(host.call(routine, two), 1u);
    EXPECT_EQ(host.call(routine, two), 2u);
    // The third call repeats the last answer and its writes, so the buffers stay [7] and [8, 9,
    // 0].
    EXPECT_EQ(host.call(routine, two), 2u);  // the last answer stays
    EXPECT_EQ(two[2].words, (std::vector<std::optional<u32>>{8, 9, 0}));

    const std::vector<GuestArg> request{GuestArg::known(0), GuestArg::known(17),
                                        GuestArg::known(0xFFFFFFFF)};
    host.enter(0x02089D8C, "Screen_Request", request);
    // Leaving with no value returns 0 but is logged as "none".
    EXPECT_EQ(host.leave(0x02089D8C, std::nullopt, request), 0u);
    // The leave is named by its address, Top_Run, even though no enter for it came first.
    EXPECT_EQ(host.leave(0x0204B0C0, 0x10000, {}), 0x10000u);
    EXPECT_EQ(host.load(data + 2, 2), 0xFFFFu);
    EXPECT_EQ(host.load(data + 4, 4), 0u);
    // The log names an outcome address that has a routine name and prints an unnamed one in hex.
    const FlowOutcome outcomes[] = {{1, 0x020D83E0}, {0, 0x0216A9A8}};
    EXPECT_FALSE(host.branch(FlowCondition::Undecided, outcomes));
    // An empty outcome list still gives true for FlowCondition::True.
    EXPECT_TRUE(host.branch(FlowCondition::True, {}));
    host.notice("SaveSelect state 0x64 (a wireless feature)");

    EXPECT_EQ(host.take_log(),
              (Log{
                  "call GameClock_GetDate([?, ?, 3, ?]) -> 0, read back [2008, 4, ?, 2]",
                  "call 0x2100000([0], ?, [0, 0, 0]) -> 1, read back [0] [0, 0, 0]",
                  "call 0x2100000([0], ?, [0, 0, 0]) -> 2, read back [7] [8, 9, 0]",
                  "call 0x2100000([7], ?, [8, 9, 0]) -> 2, read back [7] [8, 9, 0]",
                  "enter Screen_Request(0, 17, 0xffffffff)",
                  "leave Screen_Request(0, 17, 0xffffffff) -> none",
                  "leave Top_Run() -> 0x10000",
                  "load u16 0x2200002 -> 65535",
                  "load u32 0x2200004 -> 0",
                  "branch undecided [1: Schedule_UpdateDataUpsilon_d83e0, 0: 0x216a9a8] -> false",
                  "branch true [] -> true",
                  "notice SaveSelect state 0x64 (a wireless feature)",
              }));
    EXPECT_TRUE(host.log().empty());
}

// flow_routines lists the fourteen routines in the order of flow_routine_table. find_flow_routine
// matches only an exact entry address, so a neighbouring address finds nothing.
TEST(FlowRoutines, TheFourteenByExactAddress) {
    const auto routines = flow_routines();
    ASSERT_EQ(routines.size(), 14u);
    for (std::size_t i = 0; i < routines.size(); ++i) {
        const u32 address = flow_routine_table[i].address;
        EXPECT_EQ(routines[i].address, address);
        EXPECT_EQ(routines[i].name, flow_routine_table[i].name);
        EXPECT_EQ(find_flow_routine(address), &routines[i]);
        EXPECT_EQ(find_flow_routine(address + 4), nullptr);
        EXPECT_EQ(find_flow_routine(address - 1), nullptr);
        // The game's own code reaches the game's routine, never the flow body.
        EXPECT_NE(lookup_native(address).kind, NativeEntry::Kind::Handler) << routines[i].name;
    }
    EXPECT_EQ(find_flow_routine(0x02089D8C)->name, "Screen_Request");
    EXPECT_EQ(find_flow_routine(0x0209F658)->name, "SceneLoopB_Run");
}

TEST(FlowRoutines, NamesOfTheRoutinesTheFlowCalls) {
    const struct {
        u32 address;
        std::optional<std::string_view> name;
    } cases[] = {
        {0x0204B0C0, "Top_Run"},                       // a flow routine, not its symbol name
        {0x020875FC, "Screen_LoadLayout"},             // named by the flow alone
        {0x0203DBF0, "Main_SetState"},                 // a symbol
        {0x02049994, "Mod2049a04_ApplyMapSelection"},  // a symbol, not its group's description
        {0x0201A73C, "GX_DispOn"},                     // a native's name
        {0x02021D60, "OS_GetTick"},                    // a system-library native's name
        {0x0203FD58, std::nullopt},                    // no name
        {0x0204B0C4, std::nullopt},
    };
    // A mismatch is tagged with the address, streamed in decimal.
    for (const auto& c : cases) EXPECT_EQ(flow_routine_name(c.address), c.name) << c.address;

    // routine_address works at compile time, so a wrong name or address stops the build.
    static_assert(routine_address("Top_Run") == 0x0204B0C0);
    static_assert(routine_address("Screen_LoadLayout") == 0x020875FC);
    static_assert(routine_address("Mod2049a04_ApplyMapSelection") == 0x02049994);
    static_assert(routine_address("GX_DispOn") == 0x0201A73C);
    static_assert(routine_address("OS_GetTick") == 0x02021D60);
}

// A flow routine with a test body: it loads a word, calls a routine with it, and returns the
// word, or nothing when the word is 0.
std::optional<u32> test_body(FlowContext& ctx, std::span<const GuestArg> args) {
    // A fresh machine and an unpoked recording host both load 0 here, and then the body returns
    // nothing.
    const u32 word = ctx.load_u32(data);
    // With the arguments (0, 17) the second argument is 17. 99 is passed when flow_arg yields no
    // value.
    ctx.call(routine, {word, flow_arg(args, 1).value_or(99)});
    if (word == 0) return std::nullopt;
    return word;
}

// At an address that is not a flow routine, dispatch is a plain host call, logged by address, and
// its answer of 5 is returned.
TEST(DispatchFlowCall, OnlyTheFourteenRunNatively) {
    const FlowCode code = test::make_flow_code();
    RecordingFlowHost host;
    FlowContext ctx{code, host};
    host.answer(routine, 5);
    std::vector<GuestArg> args{GuestArg::known(1), GuestArg::unknown()};
    EXPECT_EQ(dispatch_flow_call(ctx, routine, args), 5u);
    EXPECT_EQ(host.take_log(), (Log{"call 0x2100000(1, ?) -> 5"}));

    // A flow routine without a body is called like any routine.
    const FlowRoutine without{0x0204B0C0, "Top_Run", nullptr};
    // With a null body, run_flow_routine makes an ordinary call, logged by the routine's name. Its
    // unscripted answer is 0.
    EXPECT_EQ(run_flow_routine(ctx, without, args), 0u);
    EXPECT_EQ(host.take_log(), (Log{"call Top_Run(1, ?) -> 0"}));
}

TEST(DispatchFlowCall, TheBodyRunsBetweenEnterAndLeave) {
    const FlowCode code = test::make_flow_code();
    const FlowRoutine with{0x02089D8C, "Screen_Request", test_body};
    std::vector<GuestArg> args{GuestArg::known(0), GuestArg::known(17)};

    RecordingFlowHost host;
    FlowContext ctx{code, host};
    host.poke(data, 12);
    // The body's load and call appear between enter and leave, and the body's 12 becomes both the
    // leave value and the result.
    EXPECT_EQ(run_flow_routine(ctx, with, args), 12u);
    EXPECT_EQ(host.take_log(), (Log{
                                   "enter Screen_Request(0, 17)",
                                   "load u32 0x2200000 -> 12",
                                   "call 0x2100000(12, 17) -> 0",
                                   "leave Screen_Request(0, 17) -> 12",
                               }));

    // On the live machine a body without a result gives its caller 0.
    test::SyntheticContent content;
    GuestMachine m = test::make_machine(content);
    // The stub returns 77 and records each call's four argument registers. That is why r2 and r3
    // show as 0 in the expected calls.
    test::put_logging_stub(m.bus, routine, 77);
    DecliningHost guest_host;
    MachineFlowHost live(m, guest_host);
    FlowContext live_ctx{code, live};
    // The data word starts at 0, so the body returns nothing and the live host gives 0. After 6 is
    // written there, the body returns 6.
    EXPECT_EQ(run_flow_routine(live_ctx, with, args), 0u);
    bus_write_u32(m.bus, data, 6);
    EXPECT_EQ(run_flow_routine(live_ctx, with, args), 6u);
    EXPECT_EQ(test::stub_calls(m.bus),
              (std::vector<test::StubCall>{{routine, {0, 17, 0, 0}}, {routine, {6, 17, 0, 0}}}));
}

// run_state_frame brackets the action with Main_IncStateDepth and Main_DecStateDepth. It hands the
// action the state from Main_GetStateAtDepth, here 3. It calls Main_SetState only when the step
// carries a next state, here 7, and returns the step's result, 2 or 0.
TEST(StateFrame, AroundTheActionsOfTheState) {
    const FlowCode code = test::make_flow_code();
    const struct {
        StateStep step;
        Log log;
    } cases[] = {
        {{7, 2},
         {"call Main_IncStateDepth() -> 0", "call Main_GetStateAtDepth() -> 3",
          "call 0x2100000(3) -> 0", "call Main_SetState(7) -> 0",
          "call Main_DecStateDepth() -> 0"}},
        {{std::nullopt, 0},
         {"call Main_IncStateDepth() -> 0", "call Main_GetStateAtDepth() -> 3",
          "call 0x2100000(3) -> 0", "call Main_DecStateDepth() -> 0"}},
    };
    for (const auto& c : cases) {
        RecordingFlowHost host;
        FlowContext ctx{code, host};
        host.answer(routine_address("Main_GetStateAtDepth"), 3);
        const u32 result = run_state_frame(ctx, [&](u32 state) {
            ctx.call(routine, {state});
            return c.step;
        });
        EXPECT_EQ(result, c.step.result);
        EXPECT_EQ(host.log(), c.log);
    }
}

// fades_idle asks ScreenFade_IsActive for screen 1 and asks about screen 2 only when the first
// answers 0. It is idle only when both answer 0, so {1, 0} and {3, 3} each make a single call.
TEST(FadesIdle, AsksTheSecondScreenOnlyWhenTheFirstIsIdle) {
    const struct {
        u32 first;
        u32 second;
        bool idle;
        std::size_t calls;
    } cases[] = {{0, 0, true, 2}, {0, 1, false, 2}, {1, 0, false, 1}, {3, 3, false, 1}};
    for (const auto& c : cases) {
        RecordingFlowHost host;
        // The recording host answers by address, so the two screens take their answers in turn.
        host.answer_in_turn(routine_address("ScreenFade_IsActive"),
                            {{c.first, {}}, {c.second, {}}});
        // Both answers are streamed when the result is wrong.
        EXPECT_EQ(fades_idle(host), c.idle) << c.first << c.second;
        ASSERT_EQ(host.log().size(), c.calls);
        EXPECT_EQ(host.log()[0], "call ScreenFade_IsActive(1) -> " + std::to_string(c.first));
        if (c.calls == 2) {
            EXPECT_EQ(host.log()[1], "call ScreenFade_IsActive(2) -> " + std::to_string(c.second));
        }
    }
}

}  // namespace
}  // namespace km
