#include <gtest/gtest.h>

#include "expect_step.hpp"
#include "scene/event_run.hpp"
#include "support/event_scripts.hpp"
#include "support/sbin_writer.hpp"
#include "support/temp_folder.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

using namespace test::sbin;
using test::pack_script_ref;
using test::SbinWriter;

EventRun started(const std::shared_ptr<const ScriptMachine>& machine, u32 event) {
    auto run = start_event(machine, event);
    EXPECT_TRUE(run) << run.error().text;
    return std::move(*run);
}

// A run of one script whose entry 0 is event 1.
EventRun run_of(SbinWriter writer) {
    return started(synthetic({std::move(writer)}, {{1, 0, 0}}), 1);
}

TEST(EventRun, StartsAtTheEventsEntry) {
    SbinWriter writer;
    // 0xFFF names entry 4095 of slot 0's script 0, which it lacks: the run finishes.
    writer.label("a").op(ret).label("b").op(set16, {0xFFF}).op(ret).entry("a").entry("b");
    const auto machine = synthetic({writer}, {{0x10, 0, 1}, {0x20, 0, 5}});
    EventRun run = started(machine, 0x10);
    EXPECT_EQ(run.registers().pc, writer.offset("b"));
    EXPECT_EQ(run.registers().step_limit, 200'000u);
    EXPECT_EQ(expect_kind<RunStep::Finished>(run.step(std::nullopt)).acc, 0xFFF);

    const auto absent = start_event(machine, 0xABCD);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text, "event id 0000abcd is not in the script directory");
    const auto out_of_range = start_event(machine, 0x20);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().text, "0000.sbin entry 5 is out of range");
}

TEST(EventRun, ResumeValuesGoWhereTheStopAskedForThem) {
    SbinWriter writer;
    writer.label("main")
        .op32(command, 5)  // resumes acc
        .op(push)
        .op(yield)  // drops the value
        .op(push)
        .op(show_id, {3})  // resumes map A's key 0
        .op(push)
        .op(show)  // drops the value
        .op(push)
        .op(get_a, {0})
        .op(ret)
        .entry("main");
    EventRun run = run_of(writer);
    expect_kind<RunStep::Command>(run.step(std::nullopt));
    expect_kind<RunStep::Yield>(run.step(7));
    EXPECT_EQ(expect_kind<RunStep::Text>(run.step(8)).id, 3);
    expect_kind<RunStep::Text>(run.step(2));
    EXPECT_EQ(expect_kind<RunStep::Finished>(run.step(9)).acc, 2);
    EXPECT_EQ(run.registers().stack, (std::vector<i32>{7, 7, 7, 7}));
    EXPECT_EQ(run.registers().map_a, (std::map<u16, u32>{{0, 2}}));
}

TEST(EventRun, CommandsCarryTheTextsOfStringArguments) {
    SbinWriter writer;
    writer.string("fifteen chars..");
    const u32 second = writer.string("second");
    writer.label("main")
        .op32(set32, 0x80000000u | second)
        .op(push)
        .op(set16, {5})
        .op(push)
        .op32(set32, 0xFFFFFFFF)  // bit 31 set, outside the script
        .op(push)
        .op(set16, {3})
        .op(push)
        .op32(command, 0x20010)
        .entry("main");
    ASSERT_EQ(second, 0x10u);
    EventRun run = run_of(writer);
    const auto issued = expect_kind<RunStep::Command>(run.step(std::nullopt));
    EXPECT_EQ(issued.id, 0x20010u);
    EXPECT_EQ(issued.args, (std::vector<i32>{static_cast<i32>(0x80000010), 5, -1}));
    EXPECT_EQ(issued.texts,
              (std::vector<std::optional<std::string>>{"second", std::nullopt, std::nullopt}));
}

TEST(EventRun, CallsReturnToKeysAndChains) {
    // The fixture's calling event: a text, a call into slot 2, a return to a key, the key's
    // entry after the outermost return, and a hand-over through the accumulator into slot 3.
    test::TempFolder content;
    test::write_event_scripts(content.path());
    auto loaded = ScriptMachine::load(content.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    const auto machine = std::make_shared<const ScriptMachine>(std::move(*loaded));
    EventRun run = started(machine, test::calling_event);
    expect_kind<RunStep::Text>(run.step(std::nullopt));
    const auto call = expect_kind<RunStep::Call>(run.step(std::nullopt));
    EXPECT_EQ(call.key, test::helper_key);
    EXPECT_EQ(call.ref, (ScriptRef{2, 0, 0}));
    EXPECT_EQ(expect_kind<RunStep::ReturnTo>(run.step(std::nullopt)).key, test::after_key);
    EXPECT_EQ(run.current_script()->slot, 2u);  // still in the called script
    // Back in the caller, whose return goes on to the key's entry.
    const auto after = expect_kind<RunStep::Call>(run.step(std::nullopt));
    EXPECT_EQ(after.key, test::after_key);
    EXPECT_EQ(after.ref, (ScriptRef{2, 1, 0}));
    // Scripts of slot 2 share a work memory; slot 3 has its own.
    const auto shared = expect_kind<RunStep::Command>(run.step(std::nullopt));
    EXPECT_EQ(shared.args, std::vector<i32>{static_cast<i32>(test::helper_value)});
    const auto chain = expect_kind<RunStep::Chain>(run.step(std::nullopt));
    EXPECT_EQ(chain.acc, test::handover_reference);
    EXPECT_EQ(chain.ref, (ScriptRef{3, 0, 0}));
    EXPECT_EQ(expect_kind<RunStep::Command>(run.step(std::nullopt)).args, std::vector<i32>{0});
    EXPECT_EQ(expect_kind<RunStep::Finished>(run.step(std::nullopt)).acc, 0);
    ASSERT_TRUE(run.work_memory(2));
    EXPECT_EQ(run.work_memory(2)->at(16), 0x34);
    ASSERT_TRUE(run.work_memory(3));
    EXPECT_EQ(run.work_memory(3)->size(), 1024u);
    EXPECT_FALSE(run.work_memory(0));  // never used

    EventRun faulting = started(machine, test::faulting_event);
    EXPECT_EQ(expect_kind<RunStep::Fault>(faulting.step(std::nullopt)).message,
              "0005.sbin entry 5 is out of range");
}

TEST(EventRun, TheOutermostReturnHandsOverThroughTheAccumulator) {
    struct Case {
        u32 acc;
        bool chains;
    };
    const Case cases[] = {
        {pack_script_ref(1, 3, 10), true},
        {0xF1003000u | 10, true},            // the top four bits are not used
        {pack_script_ref(15, 0, 0), false},  // no such slot
        {pack_script_ref(1, 3, 11), false},  // no such entry
        {pack_script_ref(1, 4, 0), false},   // no such script
        {0, false},
    };
    // Event 100 + k returns case k's value; slot 1's script 3 has eleven entries, the last
    // finishing with 0xFFFF (no entry to hand over to).
    SbinWriter events;
    std::vector<std::pair<u32, u32>> directory;
    for (u32 k = 0; k < std::size(cases); ++k) {
        const std::string label = "case" + std::to_string(k);
        events.label(label).op32(set32, cases[k].acc).op(ret).entry(label);
        directory.emplace_back(100 + k, pack_script_ref(0, 0, k));
    }
    SbinWriter chained;
    chained.label("first").op(ret).label("last").op(set16, {0xFFFF}).op(ret);
    for (int i = 0; i < 10; ++i) chained.entry("first");
    chained.entry("last");
    test::TempFolder content;
    test::write_event_folder(
        content.path(),
        {{0, test::directory_script(directory)}, {1, events.build()}, {2, chained.build()}},
        {{{1}, {2, 2, 2, 2}, {}, {}}});
    auto loaded = ScriptMachine::load(content.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    const auto machine = std::make_shared<const ScriptMachine>(std::move(*loaded));

    for (u32 k = 0; k < std::size(cases); ++k) {
        EventRun run = started(machine, 100 + k);
        const RunStep first = run.step(std::nullopt);
        if (cases[k].chains) {
            const auto chain = expect_kind<RunStep::Chain>(first);
            EXPECT_EQ(chain.acc, cases[k].acc) << k;
            EXPECT_EQ(chain.ref, (ScriptRef{1, 3, 10})) << k;
            EXPECT_EQ(expect_kind<RunStep::Finished>(run.step(std::nullopt)).acc, 0xFFFF) << k;
        } else {
            EXPECT_EQ(expect_kind<RunStep::Finished>(first).acc, static_cast<i32>(cases[k].acc))
                << k;
            EXPECT_TRUE(run.registers().halted) << k;
        }
    }
}

TEST(EventRun, PendingAndUnknownKeys) {
    // Script 0: event 1 returns to key 0x30 (absent) or 0x31 (its script's entry is out of
    // range), or calls 0x30; event 2 calls script 1, which returns to key 0x32 and runs on in
    // the caller before its own return takes the key.
    SbinWriter main;
    main.label("absent").op32(ret_key, 0x30);
    main.label("broken").op32(ret_key, 0x31);
    main.label("call_absent").op32(call, 0x30).op(ret);
    main.label("call_broken").op32(call, 0x31).op(ret);
    main.label("nested").op32(call, 0x40).op(set16, {8}).op(push).op(ret);
    main.entry("absent").entry("broken").entry("call_absent").entry("call_broken").entry("nested");
    SbinWriter callee;
    callee.label("returns").op(clear_text, {0}).op32(ret_key, 0x32);
    callee.label("target").op(pop).op(ret);
    callee.entry("returns").entry("target");
    const auto machine = synthetic({main, callee}, {{1, 0, 0},
                                                    {2, 0, 1},
                                                    {3, 0, 2},
                                                    {4, 0, 3},
                                                    {5, 0, 4},
                                                    {0x31, 0, 9},
                                                    {0x40, 1, 0},
                                                    {0x32, 1, 1}});

    struct Case {
        u32 event;
        u32 key;
        bool returns_first;  // ReturnTo before the stop
    };
    const Case unresolved[] = {{1, 0x30, true}, {2, 0x31, true}, {3, 0x30, false}};
    for (const auto& c : unresolved) {
        EventRun run = started(machine, c.event);
        if (c.returns_first) {
            EXPECT_EQ(expect_kind<RunStep::ReturnTo>(run.step(std::nullopt)).key, c.key);
        }
        EXPECT_EQ(expect_kind<RunStep::Unresolved>(run.step(std::nullopt)).key, c.key);
        EXPECT_TRUE(run.registers().halted);
        EXPECT_EQ(expect_kind<RunStep::Finished>(run.step(3)).acc, 0);
    }
    // A call whose script does not load faults with the load's text.
    EventRun broken = started(machine, 4);
    EXPECT_EQ(expect_kind<RunStep::Fault>(broken.step(std::nullopt)).message,
              "0000.sbin entry 9 is out of range");

    // The pending key outlives the return to the caller and is taken by the outermost return.
    EventRun nested = started(machine, 5);
    EXPECT_EQ(expect_kind<RunStep::Call>(nested.step(std::nullopt)).ref, (ScriptRef{0, 1, 0}));
    EXPECT_EQ(expect_kind<RunStep::ReturnTo>(nested.step(std::nullopt)).key, 0x32u);
    const auto taken = expect_kind<RunStep::Call>(nested.step(std::nullopt));
    EXPECT_EQ(taken.key, 0x32u);
    EXPECT_EQ(taken.ref, (ScriptRef{0, 1, 1}));
    EXPECT_EQ(nested.registers().stack, std::vector<i32>{8});  // the caller ran on
    EXPECT_EQ(expect_kind<RunStep::Finished>(nested.step(std::nullopt)).acc, 8);
}

TEST(EventRun, FaultsAndSkippedOpcodes) {
    struct Case {
        const char* what;
        Bytes code;
        std::string fault;  // with {} for the offset; empty for BadOpcode
        std::size_t string = 0;  // bytes of the one string of the table, reference 0
    };
    const Case cases[] = {
        {"text list 3", {128, 1, 0, 3}, "text buffer 3"},
        {"text list 7 for an id", {130, 2, 0, 7, 0, 1}, "text buffer 7"},
        {"string outside the script",
         {129, 3, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},
         "string outside script"},
        {"a string with a missing operand", {129, 2, 0, 0, 0, 0}, "missing operand at {}"},
        {"a key with one operand", {20, 1, 0, 1}, "missing operand at {}"},
        {"a call with no operand", {22, 0}, "missing operand at {}"},
        {"a command with one operand", {135, 1, 0, 1}, "missing operand at {}"},
        {"a text id missing", {132, 0}, "missing operand at {}"},
        {"truncated operands", {50, 2, 0, 1}, "truncated instruction at {}"},
        {"one byte left", {0}, "instruction outside script at {}"},
        {"opcode 5", {5, 0}, ""},
        {"opcode 137", {137, 1, 0, 0}, ""},
        // What a script builds is bounded: the 65th item of a text list, the 11th string of
        // 383 bytes (4,213 bytes of text), a command of 17 arguments.
        {"ids in a loop", {130, 2, 0, 1, 0, 1, 16, 1, 0xFF, 0xF6}, "text list 1 past 64 items at {}"},
        {"texts in a loop",
         {129, 3, 0, 0, 0, 0, 0, 0, 16, 1, 0xFF, 0xF4},
         "text list 0 past 4096 bytes at {}",
         383},
        {"17 arguments", {135, 2, 0, 0, 0, 1}, "command 1 past 16 arguments at {}"},
    };
    for (const auto& c : cases) {
        SbinWriter writer;
        if (c.string != 0) writer.string(std::string(c.string, 'x'));
        // Opcodes 21 and 23 to 31 are skipped here, not bad. The count 17 with 17 values below
        // it is on the stack.
        writer.label("main").op(21).op(23, {1}).op(31).op(set16, {17});
        for (int i = 0; i < 18; ++i) writer.op(push);
        writer.label("bad").raw(c.code).entry("main");
        EventRun run = run_of(writer);
        const RunStep step = run.step(std::nullopt);
        if (c.fault.empty()) {
            const auto bad = expect_kind<RunStep::BadOpcode>(step);
            EXPECT_EQ(bad.opcode, c.code[0]) << c.what;
            EXPECT_EQ(bad.pc, writer.offset("bad")) << c.what;
        } else {
            EXPECT_EQ(expect_kind<RunStep::Fault>(step).message,
                      fmt::format(fmt::runtime(c.fault), writer.offset("bad")))
                << c.what;
        }
        EXPECT_TRUE(run.registers().halted) << c.what;
        EXPECT_EQ(expect_kind<RunStep::Finished>(run.step(1)).acc, 17) << c.what;
    }
}

TEST(EventRun, StepLimit) {
    SbinWriter writer;
    writer.label("main").op(nop).label("loop").op(push).op(pop).jump(jump, "loop").entry("main");
    EventRun run = run_of(writer);
    // After the first instruction, rounds of three: instruction 200,001 is the second of a
    // round.
    const auto limit = expect_kind<RunStep::StepLimit>(run.step(std::nullopt));
    EXPECT_EQ(limit.pc, writer.offset("loop") + 2);
    EXPECT_EQ(run.registers().steps, 200'001u);

    EventRun short_run = run_of(writer);
    short_run.set_step_limit(3);
    EXPECT_EQ(expect_kind<RunStep::StepLimit>(short_run.step(std::nullopt)).pc,
              writer.offset("loop") + 4);
}

}  // namespace
}  // namespace km::scene
