// The flow trace checker: reading traces, the port's operations against the records, and the
// frame replay through the native flow with hand-written traces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "natives/flow/routines.hpp"
#include "scene/flow_log.hpp"
#include "scene/trace_text.hpp"
#include "support/flow_code_fixture.hpp"

namespace km::scene {
namespace {

// These values are the targets seen in the records below: kInc is 203dba4, kGet 203dbd4, kTopRun
// 204b0c0 and kSceneRun 204a0c4.
constexpr u32 kInc = routine_address("Main_IncStateDepth");
constexpr u32 kGet = routine_address("Main_GetStateAtDepth");
constexpr u32 kTopRun = routine_address("Top_Run");
constexpr u32 kSceneRun = routine_address("Scene_Run");

// A parse failure is reported and an empty checker returned, so the test goes on and fails at its
// own checks.
TraceChecker checker(const std::string& text) {
    auto parsed = parse_trace(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
    return parsed ? std::move(*parsed) : TraceChecker{};
}

// A checker on its first frame.
TraceChecker in_frame(const std::string& records, u32 frame = 1) {
    // Prepends a frame record in hex and moves onto it, so operations that follow are checked
    // inside that frame.
    TraceChecker c = checker(fmt::format("f {:x}\n{}", frame, records));
    EXPECT_EQ(c.next_frame(false), true);
    return c;
}

std::string divergence_text(const TraceChecker& c) {
    return c.divergence().value_or("(none)");
}
// The divergence up to its list of next records.
std::string divergence_head(const TraceChecker& c) {
    const std::string text = divergence_text(c);
    // Keeps only the text before the list of upcoming records, which varies with what the trace
    // holds next.
    return text.substr(0, text.find("\n  next records: "));
}

TEST(ParseTrace, LinesBecomeRecords) {
    // CRLF endings, blank lines, leading spaces, tabs and a leading + are accepted; o keeps four
    // words at most; the l at 27e0000, the s at 27e3ffc and S lines leave no record, while the l
    // at 27e4000 does.
    const auto c = checker(
        "f 1A\r\n"
        "\n"
        "  c +10 203dba4 1 2 3 FFFFFFFF\n"
        "r 10\t7\n"
        "F 10 8\n"
        "o 10 1\n"
        "o 10 +2 a b c d e zz\n"
        "l 2000000 4 5\n"
        "s 2000000 1 ff\n"
        "l 27e0000 words that are never read\n"
        "s 27e3ffc\n"
        "S anything at all\n"
        "l 27e4000 2 1");
    const std::vector<TraceRecord> expected = {
        trace::Frame{0x1A},           trace::Call{0x10, kInc, {1, 2, 3, 0xFFFFFFFF}},
        trace::Ret{0x10, 7},          trace::Forced{0x10, 8},
        trace::Out{0x10, 1, 0, {}},   trace::Out{0x10, 2, 4, {0xa, 0xb, 0xc, 0xd}},
        trace::Load{0x2000000, 4, 5}, trace::Store{0x2000000, 1, 0xff},
        trace::Load{0x27E4000, 2, 1},
    };
    EXPECT_EQ(c.records(), expected);
    // Parsing alone moves nothing: the cursor stays on the first record and no frame is current
    // until next_frame.
    EXPECT_EQ(c.cursor(), 0u);
    EXPECT_EQ(c.current_frame(), std::nullopt);
}

TEST(ParseTrace, MalformedLinesEndTheReading) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Words and lines are quoted to 40 bytes, cut before a whole character; a line may be
    // 1,024 characters long.
    const std::string long_word = "zz" + std::string(60, '9');
    // The accented character takes two bytes at offsets 39 and 40, so the 40-byte cut drops it
    // whole and keeps the 39 z's.
    const std::string cut_character = std::string(39, 'z') + "\u00e9";
    // 14 leading characters plus 1010 make exactly 1024, the longest line allowed; one more
    // character fails on length instead.
    const std::string longest_line = "c 1 2 3 4 5 6 " + std::string(1010, 'x');
    const Case cases[] = {
        {"ff 1", "line 1: unknown record ff"},
        {"x 1", "line 1: unknown record x"},
        {"f 0\n7 1", "line 2: unknown record 7"},
        {"r 1 zz", "line 1: bad hex zz"},
        {"r 1 0x10", "line 1: bad hex 0x10"},
        {"f 100000000", "line 1: bad hex 100000000"},
        {"l 2000000 four 1", "line 1: size"},
        {"s 2000000 -1 1", "line 1: size"},
        {"o 1 x", "line 1: o arg"},
        {"o 1 4294967296", "line 1: o arg"},
        {"c 1 2 3 4 5", "line 1: short record c 1 2 3 4 5"},
        {"S\r\nr 1\r", "line 2: short record r 1"},
        {"l 27e4000 4", "line 1: short record l 27e4000 4"},
        {"l zz 4 1", "line 1: bad hex zz"},
        {"c 1 2 3 4 5 6 extra", "line 1: extra words in c 1 2 3 4 5 6 extra"},
        {"f 0 0", "line 1: extra words in f 0 0"},
        {"s 2000000 1 ff ff", "line 1: extra words in s 2000000 1 ff ff"},
        {long_word, "line 1: unknown record " + long_word.substr(0, 40) + "..."},
        {"r 1 " + cut_character, "line 1: bad hex " + std::string(39, 'z') + "..."},
        {longest_line, "line 1: extra words in " + longest_line.substr(0, 40) + "..."},
        {"f 0\n" + longest_line + "x", "line 2: longer than 1024 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto parsed = parse_trace(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().text, c.error);
    }
}

TEST(ParseTrace, DebugForms) {
    struct Case {
        TraceRecord record;
        const char* decimal;
        const char* hex;
    };
    for (const Case& c : {
             Case{trace::Frame{12}, "Frame(12)", "Frame(c)"},
             Case{trace::Ret{16, 3}, "Ret { site: 16, value: 3 }", "Ret { site: 10, value: 3 }"},
             Case{trace::Call{0x10, kTopRun, {0, 1, 0, 255}},
                  "Call { site: 16, target: 33861824, args: [0, 1, 0, 255] }",
                  "Call { site: 10, target: 204b0c0, args: [0, 1, 0, ff] }"},
             Case{trace::Forced{1, 2}, "Forced { site: 1, original: 2 }",
                  "Forced { site: 1, original: 2 }"},
             Case{trace::Out{1, 0, 2, {10, 11, 0, 0}},
                  "Out { site: 1, arg: 0, n: 2, words: [10, 11, 0, 0] }",
                  "Out { site: 1, arg: 0, n: 2, words: [a, b, 0, 0] }"},
             Case{trace::Load{32, 4, 5}, "Load { addr: 32, size: 4, value: 5 }",
                  "Load { addr: 20, size: 4, value: 5 }"},
             Case{trace::Store{32, 1, 255}, "Store { addr: 32, size: 1, value: 255 }",
                  "Store { addr: 20, size: 1, value: ff }"},
         }) {
        // Decimal form prints every number in base ten; the hex form prints site, target, address,
        // value and words in lowercase hex, so kTopRun shows as 33861824 or 204b0c0.
        EXPECT_EQ(debug_form(c.record), c.decimal);
        EXPECT_EQ(debug_form(c.record, true), c.hex);
    }
}

TEST(TraceChecker, CallsMatchTargetAndKnownArguments) {
    TraceChecker c = in_frame(
        "c 10 2000000 1 2 3 4\nr 10 9\n"
        "c 20 2000000 1 2 3 4\nr 20 9\n");
    // Only known arguments are compared, and the port may pass fewer than the four recorded words.
    std::vector<GuestArg> args = {GuestArg::known(1), GuestArg::unknown(), GuestArg::known(3)};
    EXPECT_EQ(c.call(0x2000000, args), 9u);
    EXPECT_EQ(c.argument_counts().at(0x10), 3u);
    args[1] = GuestArg::known(5);
    // A known argument that differs stops the match, returns 0 and leaves calls counted at 1, from
    // the first call only.
    EXPECT_EQ(c.call(0x2000000, args), 0u);
    EXPECT_EQ(divergence_head(c),
              "frame Some(1), in -: call 0x2000000 (site 0x20) argument 1: port 0x5, game 0x2");
    EXPECT_EQ(c.counts().calls, 1u);

    TraceChecker other = in_frame("c 10 2000000 0 0 0 0\nr 10 0\n");
    EXPECT_EQ(other.call(0x2000004, {}), 0u);
    EXPECT_EQ(divergence_head(other),
              "frame Some(1), in -: port calls 0x2000004; the game called 0x2000000 (site 0x10)");

    TraceChecker not_call = in_frame("r 10 0\n");
    not_call.call(0x2000000, {});
    EXPECT_EQ(divergence_head(not_call),
              "frame Some(1), in -: port calls 0x2000000; the game: Ret { site: 16, value: 0 }");
}

TEST(TraceChecker, CallPassesTheCalleeAndReadsBackBuffers) {
    // The callee's own call from the same site nests; its loads and stores are not checked.
    TraceChecker c = in_frame(
        "c 10 2000000 0 0 0 0\n"
        "l 2100000 4 1\n"
        "c 10 2000000 0 0 0 0\n"
        "r 10 1\n"
        "F 10 6\n"
        "r 10 2\n"
        "o 10 0 a b c\n"
        "o 10 1 d\n"
        "o 10 3 e\n"
        "o 20 0 f\n");
    std::vector<GuestArg> args = {GuestArg::word_buffer({std::nullopt, std::nullopt}),
                                  GuestArg::known(0), GuestArg::word_buffer({1, 2, 3, 4})};
    // The call returns the game's value 2, and the o records after the ret write back into buffer
    // arguments.
    EXPECT_EQ(c.call(0x2000000, args), 2u);
    // The buffer holds two words, so o 10 0 a b c fills it with a and b and drops c.
    EXPECT_EQ(args[0].words, (std::vector<std::optional<u32>>{0xa, 0xb}));
    EXPECT_EQ(args[1].value, 0u);                                             // not a buffer
    EXPECT_EQ(args[2].words, (std::vector<std::optional<u32>>{1, 2, 3, 4}));  // o 10 3: no arg 3
    EXPECT_EQ(c.counts().forced, 1u);
    // Records are frame, call, load, call, ret, forced, ret and three o's at indexes 0 to 9, so
    // the cursor stops at 10 on the o from site 0x20.
    EXPECT_EQ(c.cursor(), 10u);  // the Out of another site stays
    EXPECT_FALSE(c.inert());

    // A ret from another site never closes the call, so the trace runs out and the call returns 0.
    TraceChecker no_ret = in_frame("c 10 2000000 0 0 0 0\nr 11 0\n");
    EXPECT_EQ(no_ret.call(0x2000000, {}), 0u);
    EXPECT_TRUE(no_ret.finished());
}

TEST(TraceChecker, LoadsAndStoresMatchInAnyOrderWithinTheirRun) {
    TraceChecker c = in_frame(
        "l 2000004 4 b\nl 2000000 4 a\ns 2000008 1 ff\ns 200000c 1 1ff\nl 2000010 2 7\n"
        "c 10 2000000 0 0 0 0\nr 10 0\n");
    EXPECT_EQ(c.load(0x2000000, 4), 0xAu);
    EXPECT_EQ(c.load(0x2000004, 4), 0xBu);
    // Cut to one byte, 0x1FF becomes 0xff and matches the s at 2000008, not the one at 200000c
    // recorded as 1ff.
    c.store(0x2000008, 0x1FF, 1);  // the port's value is cut to the size
    EXPECT_FALSE(c.inert());
    EXPECT_EQ(c.counts().loads, 2u);
    EXPECT_EQ(c.counts().stores, 1u);
    // The unmatched load becomes a note when the call drains the run.
    c.call(0x2000000, {});
    // 33554444 is 0x200000C and 33554448 is 0x2000010: the store and load the port never made,
    // reported as notes rather than as a divergence.
    EXPECT_EQ(c.memory_notes(),
              (std::vector<std::string>{
                  "frame Some(1): the game made Store { addr: 33554444, size: 1, value: 511 }; "
                  "the port did not",
                  "frame Some(1): the game made Load { addr: 33554448, size: 2, value: 7 }; the "
                  "port did not"}));
    EXPECT_FALSE(c.inert());

    struct Case {
        const char* records;
        u32 address;
        std::optional<u32> value;
        u32 size;
        const char* divergence;
    };
    for (const Case& k : {
             Case{"s 200000c 1 1ff\n", 0x200000C, 0x1FF, 1,
                  "port stores 0xff to 0x200000c; the game stored 0x1ff"},
             Case{"s 200000c 1 ff\n", 0x200000C, 0xFF, 2,
                  "port stores Some(ff) to 0x200000c (2 bytes); the game did not"},
             Case{"l 200000c 1 ff\n", 0x200000C, std::nullopt, 1,
                  "port stores None to 0x200000c (1 bytes); the game did not"},
         }) {
        SCOPED_TRACE(k.divergence);
        TraceChecker s = in_frame(k.records);
        s.store(k.address, k.value, k.size);
        EXPECT_EQ(divergence_head(s), std::string("frame Some(1), in -: ") + k.divergence);
    }
    TraceChecker unknown = in_frame("s 200000c 4 12345678\n");
    // With no value from the port, any recorded value at the same address and size matches.
    unknown.store(0x200000C, std::nullopt, 4);  // an undetermined value matches any
    EXPECT_FALSE(unknown.inert());

    TraceChecker missing = in_frame("l 2000000 4 1\nl 2000000 4 2\n");
    EXPECT_EQ(missing.load(0x2000000, 4), 1u);
    EXPECT_EQ(missing.load(0x2000000, 4), 2u);
    // A third load finds no record left, returns 0 and sets the divergence.
    EXPECT_EQ(missing.load(0x2000000, 4), 0u);
    EXPECT_EQ(divergence_head(missing),
              "frame Some(1), in -: port loads 0x2000000 (4 bytes); the game did not");
}

TEST(TraceChecker, LeaveComparesTheResultTheGameHad) {
    struct Case {
        const char* records;
        std::optional<u32> port;
        u32 answer;
        const char* divergence;  // empty: none
        u64 forced;
    };
    for (const Case& k : {
             Case{"r 10 5\n", 5, 5, "", 0},
             Case{"r 10 5\n", std::nullopt, 5, "", 0},
             Case{"r 10 5\n", 4, 0, "Top_Run returned 0x4; the game 0x5", 0},
             // The game's routine returned 3; the recorder made it 5.
             Case{"F 10 3\nr 10 5\n", 3, 5, "", 1},
             Case{"F 10 3\nr 10 5\n", 5, 0, "Top_Run returned 0x5; the game 0x3", 0},
             Case{"c 11 2000000 0 0 0 0\n", 1, 0,
                  "Top_Run returned; the game still had Call { site: 17, target: 33554432, "
                  "args: [0, 0, 0, 0] }",
                  0},
         }) {
        SCOPED_TRACE(k.records);
        TraceChecker c = in_frame(std::string("c 10 204b0c0 0 0 0 0\n") + k.records);
        c.enter(kTopRun, "Top_Run", {});
        EXPECT_EQ(c.leave(kTopRun, k.port, {}), k.answer);
        EXPECT_EQ(c.divergence().has_value(), *k.divergence != '\0');
        if (*k.divergence != '\0') {
            EXPECT_EQ(divergence_head(c), std::string("frame Some(1), in -: ") + k.divergence);
        }
        EXPECT_EQ(c.counts().forced, k.forced);
    }
    // An F with no following ret ends the trace inside Top_Run, so leave returns 0.
    TraceChecker ends = in_frame("c 10 204b0c0 0 0 0 0\nF 10 3\n");
    ends.enter(kTopRun, "Top_Run", {});
    EXPECT_EQ(ends.leave(kTopRun, 3, {}), 0u);
    EXPECT_TRUE(ends.finished());
}

TEST(TraceChecker, OnlyTheFirstDifferenceIsKept) {
    TraceChecker c = in_frame("c 10 2000000 0 0 0 0\nr 10 0\n");
    EXPECT_EQ(c.load(0x2000000, 4), 0u);
    const std::string first = divergence_text(c);
    EXPECT_EQ(c.call(0x2000004, {}), 0u);
    c.store(0x2000000, 1, 4);
    EXPECT_FALSE(c.branch(FlowCondition::True, {}));
    // After the load diverges, the later call, store and branch mismatches leave the first text in
    // place.
    EXPECT_EQ(divergence_text(c), first);
    EXPECT_EQ(c.take_divergence(), first);
    EXPECT_FALSE(c.inert());
    // Failed operations did not move the cursor, so after take_divergence clears it the call at
    // record 1 matches.
    EXPECT_EQ(c.call(0x2000000, {}), 0u);  // checking again where the cursor stood
    EXPECT_EQ(c.counts().calls, 1u);
}

TEST(TraceChecker, DivergenceShowsFramePathAndSixNextRecords) {
    std::string records = "c 10 204b0c0 0 0 0 0\nc 20 204a0c4 0 0 0 0\n";
    // Eight calls at sites 0x30 to 0x37; the divergence lists only the first six, sites 48 to 53
    // in decimal.
    for (u32 i = 0; i < 8; ++i) records += fmt::format("c {:x} 2000000 0 0 0 0\n", 0x30 + i);
    TraceChecker c = in_frame(records, 7);
    c.enter(kTopRun, "Top_Run", {});
    c.enter(kSceneRun, "Scene_Run", {});
    c.call(0x2000004, {});
    const std::string text = divergence_text(c);
    const std::string head =
        "frame Some(7), in Top_Run > Scene_Run: port calls 0x2000004; the game called 0x2000000 "
        "(site 0x30)\n  next records: Call { site: 48, ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(text.ends_with("Call { site: 53, target: 33554432, args: [0, 0, 0, 0] }")) << text;
    std::size_t records_shown = 0;
    for (std::size_t at = text.find("Call {"); at != std::string::npos;
         at = text.find("Call {", at + 1))
        ++records_shown;
    EXPECT_EQ(records_shown, 6u);
    // The stacks still follow the flow after the divergence.
    EXPECT_EQ(c.leave(kSceneRun, 0, {}), 0u);
    EXPECT_EQ(c.leave(kTopRun, 0, {}), 0u);
    EXPECT_EQ(c.take_divergence(), text);
    c.call(0x2000004, {});
    // Both leaves popped the path, so a new divergence shows - instead of Top_Run > Scene_Run.
    EXPECT_EQ(divergence_head(c).substr(0, 21), "frame Some(7), in -: ");
}

TEST(TraceChecker, BranchTakesTheGameWay) {
    // Each hint pairs a way with the target the game calls when it takes that way.
    const FlowOutcome hints[] = {{1, kTopRun}, {0, kSceneRun}};
    struct Case {
        FlowCondition condition;
        const char* target;
        bool way;
        const char* divergence;  // empty: none
    };
    for (const Case& k : {
             // An undecided condition just follows the game: 204a0c4 is kSceneRun, paired with
             // false.
             Case{FlowCondition::Undecided, "204a0c4", false, ""},
             Case{FlowCondition::True, "204b0c0", true, ""},
             Case{FlowCondition::True, "204a0c4", false,
                  "the port's branch condition is Some(true); the game took the other way"},
             Case{FlowCondition::False, "204b0c0", true,
                  "the port's branch condition is Some(false); the game took the other way"},
             Case{FlowCondition::True, "2000000", false,
                  "next call Call { site: 16, target: 33554432, args: [0, 0, 0, 0] } matches none "
                  "of [(true, 204b0c0), (false, 204a0c4)]"},
         }) {
        SCOPED_TRACE(k.target);
        TraceChecker c = in_frame(fmt::format("c 10 {} 0 0 0 0\nr 10 0\n", k.target));
        EXPECT_EQ(c.branch(k.condition, hints), k.way);
        // Branch only looks at the next call; the port still makes that call itself.
        EXPECT_EQ(c.cursor(), 1u);  // the call is left for the port
        if (*k.divergence != '\0') {
            EXPECT_EQ(divergence_head(c), std::string("frame Some(1), in -: ") + k.divergence);
        } else {
            EXPECT_FALSE(c.divergence().has_value());
        }
    }
    TraceChecker ret = in_frame("r 10 0\n");
    EXPECT_FALSE(ret.branch(FlowCondition::True, hints));
    EXPECT_EQ(divergence_head(ret),
              "frame Some(1), in -: next record Ret { site: 16, value: 0 } is not a call");
}

TEST(TraceChecker, StateAnswersAreCountedByRoutine) {
    TraceChecker c = in_frame(
        "c 10 204b0c0 0 0 0 0\n"
        "c 20 203dbd4 0 0 0 0\nr 20 28\n"
        "c 20 203dbd4 0 0 0 0\nr 20 28\n"
        "c 20 203dbd4 0 0 0 0\nr 20 5\n");
    c.enter(kTopRun, "Top_Run", {});
    for (int i = 0; i < 3; ++i) c.call(kGet, {});
    // Answers of Main_GetStateAtDepth are counted by the routine on the path and the value
    // returned: 0x28 twice and 5 once.
    const std::map<std::pair<std::string, u32>, u64> expected = {{{"Top_Run", 0x28}, 2},
                                                                 {{"Top_Run", 5}, 1}};
    EXPECT_EQ(c.state_values(), expected);
    c.notice("a notice");
    EXPECT_EQ(c.notices(), std::vector<std::string>{"a notice"});
}

TEST(RunTraceFrames, ReplaysFramesThroughTheFlow) {
    const FlowCode code = test::make_flow_code();
    // The leading load comes before any frame record; two frames replay and together make six
    // calls.
    TraceChecker c = checker("l 2000000 4 0\n" + frame_records(3, 5) + frame_records(4, 40));
    EXPECT_EQ(c.run_trace_frames(code), std::nullopt);
    EXPECT_EQ(c.counts().frames, 2u);
    EXPECT_EQ(c.counts().calls, 6u);
    EXPECT_EQ(c.current_frame(), 4u);

    // Frame 0 with state 0: the port enters Top_Run where the game lowered the depth.
    TraceChecker zero = checker(frame_records(0, 0));
    EXPECT_EQ(zero.run_trace_frames(code),
              "frame Some(0), in -: port calls 0x204b0c0; the game called 0x203dbbc (site "
              "0x2046a28)\n  next records: Call { site: 33843752, target: 33807292, args: [0, 0, "
              "0, 0] }, Ret { site: 33843752, value: 0 }");
    EXPECT_EQ(zero.counts().frames, 0u);

    // A ret after frame 0's records is left over when the next frame begins, which stops the run
    // with that complaint.
    TraceChecker left_over = checker(frame_records(0, 5) + "r 10 1\n" + frame_records(1, 5));
    EXPECT_EQ(left_over.run_trace_frames(code),
              "frame Some(0): records left over after the frame: Ret { site: 16, value: 1 }");

    // A trace that ends inside a frame ends the run.
    TraceChecker cut = checker(frame_records(0, 5) + "f 1\nc 2046a10 203dba4 0 0 0 0\n");
    EXPECT_EQ(cut.run_trace_frames(code), std::nullopt);
    EXPECT_EQ(cut.counts().frames, 1u);
    EXPECT_TRUE(cut.finished());

    TraceChecker none = checker("l 2000000 4 0\n");
    EXPECT_EQ(none.run_trace_frames(code), std::nullopt);
    // A trace with no frame record has no frame to move to even when skipping is allowed.
    EXPECT_EQ(none.next_frame(true), false);
}

TEST(RunTraceFrames, NextFrameSkipsOrComplains) {
    TraceChecker c = checker("r 1 2\nf 5\nr 1 2\nf 6\n");
    // Skipping is allowed, so the ret before f 5 is passed over.
    EXPECT_EQ(c.next_frame(true), true);
    EXPECT_EQ(c.current_frame(), 5u);
    // Without skipping, the ret after frame 5 is reported as left over.
    const auto complaint = c.next_frame(false);
    ASSERT_FALSE(complaint.has_value());
    EXPECT_EQ(complaint.error().text,
              "frame Some(5): records left over after the frame: Ret { site: 1, value: 2 }");
    EXPECT_EQ(c.next_frame(true), true);
    EXPECT_EQ(c.current_frame(), 6u);
    // At the end of the trace next_frame returns false rather than an error.
    EXPECT_EQ(c.next_frame(false), false);
}

}  // namespace
}  // namespace km::scene
