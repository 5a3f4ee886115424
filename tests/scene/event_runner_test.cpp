/*
 * Exercises run_event end to end: each test builds a ScriptHost over a script machine, runs an
 * event and checks the EventTrace, meaning its numbered effect lines, the host commands it
 * recorded and its RunOutcome. Some machines are built in memory from SbinWriter scripts and a
 * small directory; the fixture test writes the event scripts to a temporary folder and loads them.
 * The host is reused across runs inside a test, so its save state and limits carry from one run to
 * the next, and some tests depend on that.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scene/event_runner.hpp"
#include "support/event_scripts.hpp"
#include "support/sbin_writer.hpp"
#include "support/temp_folder.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

using namespace test::sbin;
using test::SbinWriter;

// Every host starts from heroine save state 1 and a default HeroineConfig.
ScriptHost host_of(std::shared_ptr<const ScriptMachine> machine) {
    return ScriptHost(std::move(machine), default_heroine_save_state(1), HeroineConfig{});
}

// The trace's effects, each as "{position} {text}".
std::vector<std::string> lines_of(const EventTrace& trace) {
    std::vector<std::string> lines;
    for (const auto& [effect, position] : trace.effects)
        lines.push_back(fmt::format("{} {}", position, effect.text()));
    return lines;
}

// On an error the failure is recorded and an empty trace is returned, so later expectations fail
// on content instead of dereferencing an error value; the rvalue default lets callers pass a
// temporary Answers object.
EventTrace traced(ScriptHost& host, u32 event, Answers&& answers = DefaultAnswers{}) {
    auto trace = run_event(host, event, answers);
    EXPECT_TRUE(trace) << trace.error().text;
    return trace ? std::move(*trace) : EventTrace{};
}

TEST(RunOutcome, TextForms) {
    const std::pair<RunOutcome, std::string> cases[] = {
        {{RunOutcome::Finished{5}}, "Finished(5)"},
        {{RunOutcome::Finished{0xFFFFFFFF}}, "Finished(4294967295)"},
        {{RunOutcome::StepLimit{}}, "StepLimit"},
        {{RunOutcome::Unresolved{0x1234}}, "Unresolved(4660)"},
        {{RunOutcome::EffectLimit{}}, "EffectLimit"},
        {{RunOutcome::Fault{"bad opcode 0x5 at 12"}}, R"(Fault("bad opcode 0x5 at 12"))"},
        {{RunOutcome::Fault{"say \"hi\"\\ now\n\t\r"}}, R"(Fault("say \"hi\"\\ now\n\t\r"))"},
        {{RunOutcome::Fault{std::string("\0\x01\x1f\x7f", 4) + "\u0085é少女"}},
         R"(Fault("\0\u{1}\u{1f}\u{7f}\u{85}é少女"))"},
    };
    for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome.text(), text);
}

// Over all 256 top bytes, only nine name a heroine, three for each; the low 24 bits are held at
// 0x123456 and play no part.
TEST(EventRunner, HeroineFromTheEventIdsTopByte) {
    for (u32 byte = 0; byte < 256; ++byte) {
        std::optional<u32> expected;
        if (byte == 0xA0 || byte == 0xA4 || byte == 0xA7) expected = 0;
        if (byte == 0x58 || byte == 0x5C || byte == 0x5F) expected = 1;
        if (byte == 0x08 || byte == 0x0C || byte == 0x0F) expected = 2;
        EXPECT_EQ(heroine_of_event(byte << 24 | 0x123456), expected) << byte;
    }

    SbinWriter writer;
    writer.label("main").op(ret).entry("main");
    const auto machine = synthetic({writer}, {{0x5C000001, 0, 0}, {0x10000001, 0, 0}});
    ScriptHost host = host_of(machine);
    // Top byte 0x10 names no heroine, so running its event leaves heroine 2; top byte 0x5C names
    // heroine 1 and the run switches to it.
    host.save_state.heroine = 2;
    traced(host, 0x10000001);
    EXPECT_EQ(host.save_state.heroine, 2u);
    traced(host, 0x5C000001);
    EXPECT_EQ(host.save_state.heroine, 1u);
    DefaultAnswers answers;
    // Although 0xA0 names heroine 0, an event missing from the directory still fails with the
    // directory error.
    const auto absent = run_event(host, 0xA0000009, answers);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text, "event id a0000009 is not in the script directory");
}

// The two host commands land in trace.commands with their arguments, while the effects list has
// four lines: three for the script's actions and the END line carrying the finishing value.
TEST(EventRunner, RecordsCommandsEffectsAndTheEnd) {
    SbinWriter writer;
    writer.label("main").host_command(104, {5}).host_command(66);
    // The query's value reaches the accumulator; a value of 1 names entry 1 of this one-entry
    // script, which does not load, so the run finishes with it.
    writer.op(push).op(yield).op(pop).op(ret).entry("main");
    ScriptHost host = host_of(synthetic({writer}, {{1, 0, 0}}));
    const EventTrace trace = traced(host, 1);
    EXPECT_EQ(lines_of(trace), (std::vector<std::string>{"0 bgm 5", "1 query get_season[] -> 1",
                                                         "2 wait for fade", "3 END (result 0x1)"}));
    ASSERT_EQ(trace.commands.size(), 2u);
    EXPECT_EQ(trace.commands[0].id, 104u);
    EXPECT_EQ(trace.commands[0].args, std::vector<i32>{5});
    EXPECT_EQ(trace.commands[1].id, 66u);
    EXPECT_TRUE(trace.commands[1].args.empty());
    EXPECT_EQ(trace.outcome.text(), "Finished(1)");
}

// The three cases end differently: a one-instruction loop reaches the step limit, a call to key
// 0x1234 (absent from the directory) ends as Unresolved(4660), and ret_key 3 makes the outer
// return call event 3, which then finishes normally.
TEST(EventRunner, EveryEndButFinishedAddsAStoppedEffect) {
    SbinWriter looping;
    looping.label("loop").jump(jump, "loop").entry("loop");
    SbinWriter calling;
    calling.label("main").host_command(1).op32(call, 0x1234).op(ret).entry("main");
    SbinWriter returning;  // opcode 20 hands the run to event 3 once the script returns
    returning.label("main").op32(ret_key, 3).op(ret).label("three").op(ret);
    returning.entry("main").entry("three");
    const auto machine =
        synthetic({looping, calling, returning}, {{1, 0, 0}, {2, 1, 0}, {4, 2, 0}, {3, 2, 1}});

    ScriptHost host = host_of(machine);
    // The limit stays on the host for the next two runs of this test.
    host.step_limit = 10;
    const EventTrace limited = traced(host, 1);
    EXPECT_EQ(lines_of(limited), std::vector<std::string>{"0 STOPPED: StepLimit"});
    EXPECT_EQ(limited.outcome.text(), "StepLimit");

    const EventTrace unresolved = traced(host, 2);
    EXPECT_EQ(lines_of(unresolved),
              (std::vector<std::string>{"0 yield", "1 STOPPED: Unresolved(4660)"}));

    const EventTrace returned = traced(host, 4);
    EXPECT_EQ(lines_of(returned),
              (std::vector<std::string>{"0 return to event 0x00000003", "1 call event 0x00000003",
                                        "2 END (result 0x0)"}));
}

TEST(EventRunner, EffectLimit) {
    SbinWriter writer;
    writer.label("main").host_command(52, {1}).host_command(52, {2}).op(zero).op(ret).entry("main");
    ScriptHost host = host_of(synthetic({writer}, {{1, 0, 0}}));
    struct Case {
        u64 limit;
        std::vector<std::string> lines;
        std::string outcome;
    };
    // A limit of 0 records nothing, not even the STOPPED line; a limit of n from 1 to 2 records n
    // effects and then STOPPED.
    const Case cases[] = {
        {0, {}, "EffectLimit"},
        {1, {"0 face mood 1", "1 STOPPED: EffectLimit"}, "EffectLimit"},
        {2, {"0 face mood 1", "1 face mood 2", "2 STOPPED: EffectLimit"}, "EffectLimit"},
        // The end is recorded past the limit: the limit is looked at after steps that go on.
        {3, {"0 face mood 1", "1 face mood 2", "2 END (result 0x0)"}, "Finished(0)"},
    };
    for (const auto& c : cases) {
        // The host is shared, so each case resets the limit before running the same event again.
        host.effect_limit = c.limit;
        const EventTrace trace = traced(host, 1);
        EXPECT_EQ(lines_of(trace), c.lines) << c.limit;
        EXPECT_EQ(trace.outcome.text(), c.outcome) << c.limit;
    }
}

// The fixture's events, run to their ends as a scene's whole-event trace shows them.
TEST(EventRunner, FixtureEvents) {
    const test::TempFolder content;
    test::write_event_scripts(content.path());
    auto machine = ScriptMachine::load(content.path());
    ASSERT_TRUE(machine) << machine.error().text;
    ScriptHost host = host_of(std::make_shared<const ScriptMachine>(std::move(*machine)));

    EXPECT_EQ(
        lines_of(traced(host, test::plain_event)),
        (std::vector<std::string>{"0 bgm 5 fade 30", "1 face mood 2", "2 Mio: Good / morning.",
                                  "3 flag 0x10e6 = 1", "4 END (result 0x0)"}));
    // The flag written by the plain event's effect lands in the host's save state and persists
    // after the run.
    EXPECT_TRUE(test_flag(host.save_state.flags, 0x10E6));

    // Each choice's answer goes to the script, which shows it as the next face's mood.
    EXPECT_EQ(lines_of(traced(host, test::choice_event, ScriptedAnswers({3}))),
              (std::vector<std::string>{"0 Mio: Tea or coffee?  <mode 2, chose 3>", "1 face mood 3",
                                        "2 Mio: Milk?  <mode 3, chose 1>", "3 face mood 1",
                                        "4 END (result 0x0)"}));

    // The bad opcode stops the run before any effect, so the STOPPED line is the only one, at
    // position 0.
    const EventTrace fault = traced(host, test::bad_opcode_event);
    EXPECT_EQ(lines_of(fault),
              std::vector<std::string>{R"(0 STOPPED: Fault("bad opcode 0x5 at 12"))"});
    EXPECT_TRUE(std::holds_alternative<RunOutcome::Fault>(fault.outcome.kind));
}

}  // namespace
}  // namespace km::scene
