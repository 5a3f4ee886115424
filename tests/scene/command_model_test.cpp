/*
 * Tests the scene command model by building a ScriptHost over a synthetic script, with a default
 * heroine save state and made-up heroine names, and driving it one command id at a time through
 * model_command. Each test checks the Effect texts a command yields, whether it returns a value,
 * and how it changes the save state's counters, flags and heroine records. An answers object sits
 * between the model and the result: DefaultAnswers for plain runs, and ScriptedAnswers to override
 * query values or choices. The random test checks the model's draws against a Python oracle run as
 * a separate process.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scene/command_model.hpp"
#include "support/run.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

// Made-up names: the game's own are not part of the program.
HeroineConfig test_config() {
    return {.surnames = {"Aoki", "Beppu", "Chiba"},
            .second_given_name = "Hana",
            .model_prefixes = {"a", "b", "c"}};
}

// Each call builds a fresh host, so tests that change the save state do not leak into one another;
// random_state seeds the save state's random sequence.
ScriptHost test_host(u64 random_state = 1, HeroineConfig config = test_config()) {
    return ScriptHost(synthetic({}, {}), default_heroine_save_state(random_state),
                      std::move(config));
}

// Keeps the effects' order, so comparing against a vector checks both the count and the order of
// effects.
std::vector<std::string> texts_of(const CommandResult& result) {
    std::vector<std::string> texts;
    for (const Effect& effect : result.effects) texts.push_back(effect.text());
    return texts;
}

// Runs a command under DefaultAnswers; texts holds one optional text per argument and is empty by
// default, so no argument carries a text.
CommandResult command(ScriptHost& host, u32 id, const std::vector<i32>& args,
                      const std::vector<std::optional<std::string>>& texts = {}) {
    DefaultAnswers answers;
    return model_command(host, id, args, texts, answers);
}

// A new host has no command tables, uses the built-in command table, and holds the player's name
// as text 0; its step and effect limits start at 200000 and 20000.
TEST(ScriptHost, StartsOverTheSharedTableWithThePlayersName) {
    HeroineSaveState state = default_heroine_save_state(9);
    state.player_name = "Taro";
    const ScriptHost host(synthetic({}, {}), state, test_config());
    EXPECT_EQ(host.save_state, state);
    EXPECT_FALSE(host.command_tables);
    EXPECT_EQ(host.commands, &builtin_commands());
    EXPECT_EQ(host.texts, (std::map<u16, std::string>{{0, "Taro"}}));
    EXPECT_EQ(host.step_limit, 200'000u);
    EXPECT_EQ(host.effect_limit, 20'000u);
    EXPECT_EQ(host.config.model_prefixes[2], "c");
}

// Commands that are not queries: their effects as traces show them, and no value.
TEST(CommandModel, EffectsOfCommands) {
    struct Case {
        u32 id;
        std::vector<i32> args;
        std::string text;
    };
    // Missing arguments show defaults: a fade has length 10 and screen 0, set actor 0x80000000,
    // and voice clip -1; a negative fade length (-5) also shows 10. Commands shown in brackets
    // print their category and conf columns before the name, with the arguments as unsigned words,
    // so -1 prints as 4294967295.
    const Case cases[] = {
        {68, {-1}, "wait (indefinitely: input or native state)"},
        {68, {}, "wait 0"},
        {68, {12}, "wait 12"},
        {13, {-5}, "fade out 10 (screen 0)"},
        {13, {0, -1}, "fade out 0 (screen -1)"},
        {14, {}, "fade in 10 (screen 0)"},
        {14, {30, 1}, "fade in 30 (screen 1)"},
        {2, {}, "set actor 0x80000000"},
        {2, {0x1F}, "set actor 0x1f"},
        {1, {}, "yield"},
        {3, {}, "wait for voice"},
        {6, {5, 9}, "camera preset 5"},
        {7, {5, 20}, "camera preset 5 over 20 (no snap)"},
        {11, {5}, "camera preset 5 (no snap)"},
        {15, {3}, "motion 3"},
        {15, {3, 4, 5}, "motion 3 blend 4 hold 5"},
        {18, {9}, "change scene 9"},
        {52, {2}, "face mood 2"},
        {52, {2, -3}, "face mood 2 delay -3"},
        {92, {}, "voice clip -1"},
        {92, {7, 100}, "voice clip 7 level 100"},
        {92, {7, 100, 30}, "voice clip 7 level 100 frames 30"},
        {93, {1}, "queue motion 1 (timeout 0, blend 0)"},
        {104, {5}, "bgm 5"},
        {104, {5, 30}, "bgm 5 fade 30"},
        {105, {1, 2}, "se player 1 id 2"},
        {105, {1, 2, 3}, "se player 1 id 2 vol 3"},
        {106, {1, 2, 3}, "ambient player 1 seq 2 vol 3"},
        {108, {4}, "stop sequence (fade 4)"},
        {110, {}, "stop ambient (fade 0)"},
        {251, {1, 2}, "voice slot 1 id 2"},
        {302, {4, 255, 16}, "flow dispatch kind 4 (0xff, 0x10)"},
        {310, {6}, "face (after transition) mood 6"},
        // Absent from the table; known but not modelled, with its table's columns.
        {0x1B3, {}, "[unknown/?] cmd_1b3[]"},
        {0x1000, {1}, "[unknown/?] cmd_1000[1]"},
        {112, {3, -1}, "[/] fade_bgm[3, 4294967295]"},
        {29, {0, 11}, "[actor/M] char_stage_set[0, 11]"},
        {30, {}, "[actor/M] char_state_update[]"},
    };
    // A fresh host per case keeps one case's state changes out of the next.
    for (const auto& c : cases) {
        ScriptHost host = test_host();
        const CommandResult result = command(host, c.id, c.args);
        EXPECT_EQ(texts_of(result), std::vector<std::string>{c.text}) << c.id;
        // None of these commands yields a value, even those with arguments.
        EXPECT_FALSE(result.value) << c.id;
    }
}

TEST(CommandModel, TextFormsOfTheOtherEffects) {
    // A text's newline prints as " / "; mode and choice are printed only when a mode is present,
    // so the fourth case drops its choice 2. Query arguments print unsigned, and event ids are
    // padded to eight hex digits.
    const std::pair<Effect, std::string> cases[] = {
        {{Effect::Text{"", "", "a\nb", std::nullopt, std::nullopt}}, "a / b"},
        {{Effect::Text{"Mio", "note", "Hi", std::nullopt, 7}}, "Mio: Hi [note]  <mode 7>"},
        {{Effect::Text{"Mio", "", "Yes?", 2, 3}}, "Mio: Yes?  <mode 3, chose 2>"},
        {{Effect::Text{"", "", "x", 2, std::nullopt}}, "x"},
        {{Effect::Flag{0x10E6, false}}, "flag 0x10e6 = 0"},
        {{Effect::Counter{0x2005, -3, 0}}, "counter 0x2005 -3 -> 0"},
        {{Effect::Query{"rand", {100, -1}, 167, 36, true}}, "query rand[100, 4294967295] -> 36"},
        {{Effect::CallEvent{0x1234}}, "call event 0x00001234"},
        {{Effect::ReturnToEvent{0x5C000001}}, "return to event 0x5c000001"},
        {{Effect::End{0xFFFFFFFD}}, "END (result 0xfffffffd)"},
        {{Effect::Stopped{"StepLimit"}}, "STOPPED: StepLimit"},
        {{Effect::WaitForFade{}}, "wait for fade"},
    };
    for (const auto& [effect, text] : cases) EXPECT_EQ(effect.text(), text);
    // The kinds keep their numbers.
    EXPECT_EQ(Effect{Effect::Yield{}}.kind.index(), 1u);
    EXPECT_EQ(Effect{Effect::Bgm{}}.kind.index(), 14u);
    EXPECT_EQ(Effect{Effect::StopAmbient{}}.kind.index(), 18u);
    EXPECT_EQ(Effect{Effect::Stopped{}}.kind.index(), 29u);
}

// Command 263 adds its second argument to a byte counter and clamps the sum to the range 0 to 255.
TEST(CommandModel, CountersAreLimitedToAByte) {
    ScriptHost host = test_host();
    // Bank 0 keys the counter of bank 1.
    host.save_state.scoped_bytes[{1, 0x25}] = 250;
    // 250 + 10 = 260, clamped to 255.
    EXPECT_EQ(texts_of(command(host, 263, {0x0025, 10})),
              std::vector<std::string>{"counter 0x25 +10 -> 255"});
    EXPECT_EQ(host.save_state.scoped_bytes.at({1, 0x25}), 255);
    // 255 - 300 = -45, clamped to 0.
    EXPECT_EQ(texts_of(command(host, 263, {0x0025, -300})),
              std::vector<std::string>{"counter 0x25 -300 -> 0"});
    EXPECT_EQ(host.save_state.scoped_bytes.at({1, 0x25}), 0);
    // An absent counter counts from 0; bit 14 of the id is bit 12 of the index.
    EXPECT_EQ(texts_of(command(host, 263, {0x6003, 7})),
              std::vector<std::string>{"counter 0x6003 +7 -> 7"});
    // So id 0x6003 lands in bank 2 at index 0x1003.
    EXPECT_EQ(host.save_state.scoped_bytes.at({2, 0x1003}), 7);
}

// Command 85 sets or clears a flag and command 89 tests one; the bank comes from the id's high
// bits, with 0x20E6 in bank 2.
TEST(CommandModel, FlagsOfBankZeroChangeBanksOneToThree) {
    ScriptHost host = test_host();
    EXPECT_EQ(texts_of(command(host, 85, {0x00E6})), std::vector<std::string>{"flag 0xe6 = 1"});
    EXPECT_EQ(host.save_state.flags, (FlagSet{{1, 0xE6}, {2, 0xE6}, {3, 0xE6}}));
    // The bank 0 write above also set bank 2, so this test reads 1.
    EXPECT_EQ(command(host, 89, {0x20E6}).value, 1u);
    // Clearing through a bank 2 id removes only the bank 2 entry and leaves banks 1 and 3 set.
    EXPECT_EQ(texts_of(command(host, 85, {0x20E6, 0})),
              std::vector<std::string>{"flag 0x20e6 = 0"});
    EXPECT_EQ(host.save_state.flags, (FlagSet{{1, 0xE6}, {3, 0xE6}}));
    EXPECT_EQ(command(host, 89, {0x20E6}).value, 0u);
    EXPECT_EQ(command(host, 89, {0x00E6}).value, 1u);  // bank 0 tests bank 1
    // With no argument the test query returns 0 here.
    EXPECT_EQ(command(host, 89, {}).value, 0u);
    // Any second argument but 0 sets.
    command(host, 85, {0x3001, 2});
    // Id 0x3001 addresses bank 3, index 1.
    EXPECT_TRUE(host.save_state.flags.contains({3, 1}));
}

// Commands 29 and 30 write the current heroine's record: 29 sets a bit of stage_set from its
// second argument, and 30 stores its second argument as the state word.
TEST(CommandModel, StageAndStateWordsOfTheSaveStatesHeroine) {
    ScriptHost host = test_host();
    host.save_state.heroine = 4;  // record 1
    const HeroineSaveState before = host.save_state;
    // 1 and 10 are accepted below and 0, 11 and -1 are not, and a call with no second argument
    // also changes nothing.
    for (const i32 out_of_range : {11, 0, -1}) command(host, 29, {0, out_of_range});
    command(host, 29, {1});
    EXPECT_EQ(host.save_state, before);
    command(host, 29, {0, 1});
    command(host, 29, {0, 10});
    command(host, 30, {0, -2});
    // Values 1 and 10 set bits 0 and 9: 0x001 | 0x200 = 0x201.
    EXPECT_EQ(host.save_state.heroines[1].stage_set, 0x201u);
    // -2 is stored as its unsigned word, 0xFFFFFFFE.
    EXPECT_EQ(host.save_state.heroines[1].state, 0xFFFFFFFEu);
    EXPECT_EQ(host.save_state.heroines[0], before.heroines[0]);
}

TEST(CommandModel, QueryValues) {
    ScriptHost host = test_host();
    HeroineSaveState& state = host.save_state;
    state.heroine = 2;
    state.heroines[2].stage_column = -1;
    state.heroines[2].flags = 0x400;
    state.month = 7;
    state.hour = 4;
    struct Case {
        u32 id;
        std::vector<i32> args;
        u32 value;
        std::string text;
    };
    // Query 22 returns the stage column sign-extended, so -1 becomes 0xFFFFFFFF; the current-slot
    // queries all return the save state's heroine, 2.
    const Case cases[] = {
        {22, {}, 0xFFFFFFFF, "query get_char_slot[] -> 4294967295"},
        {24, {}, 0, "query get_char_slot_b[] -> 0"},
        {66, {}, 2, "query get_season[] -> 2"},
        {158, {}, 2, "query get_current_slot_b[] -> 2"},
        {182, {}, 2, "query get_current_slot_c[] -> 2"},
        {220, {}, 2, "query get_current_slot_d[] -> 2"},
        {507, {3}, 2, "query get_current_slot[3] -> 2"},
        {369, {}, 5, "query cmd_171[] -> 5"},
        // Without the command tables the stage is not modelled.
        {23, {}, 0, "query clear_char_record[] -> 0 (unmodelled)"},
        // A query the model does not know.
        {25, {1, 2}, 0, "query cmd_019[1, 2] -> 0 (unmodelled)"},
    };
    for (const auto& c : cases) {
        const CommandResult result = command(host, c.id, c.args);
        EXPECT_EQ(result.value, c.value) << c.id;
        EXPECT_EQ(texts_of(result), std::vector<std::string>{c.text}) << c.id;
    }

    // With the tables: stage byte 5 is below threshold 3 (index 3 = 9); column 1's row (bytes 20
    // to 23) puts 3 between its second and third values.
    CommandTables tables;
    tables.thresholds = {1, 2, 4, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    tables.rows[20] = 1;
    tables.rows[21] = 2;
    tables.rows[22] = 4;
    tables.rows[23] = 8;
    host.command_tables = tables;
    state.heroines[2].stage_column = 1;
    state.heroines[2].stage_byte = 5;
    // With the tables present, query 23 now returns a modelled value instead of the unmodelled 0.
    EXPECT_EQ(command(host, 23, {}).value, 2u);

    // Answers win over the model; an answered unknown query counts as modelled.
    ScriptedAnswers answers({}, {{25, 44}, {66, 9}});
    // The scripted answer maps query id 25 to 44 and 66 to 9; query text then drops the
    // "(unmodelled)" mark.
    const CommandResult unknown = model_command(host, 25, {}, {}, answers);
    EXPECT_EQ(unknown.value, 44u);
    EXPECT_EQ(texts_of(unknown), std::vector<std::string>{"query cmd_019[] -> 44"});
    EXPECT_EQ(model_command(host, 66, {}, {}, answers).value, 9u);
    // Answers to commands that are not queries are not taken.
    ScriptedAnswers for_wait({}, {{68, 5}});
    // Command 68 is a wait, so the scripted 5 is ignored and the result has no value at all.
    EXPECT_FALSE(model_command(host, 68, {}, {}, for_wait).value);
}

// The heroine a query is about comes from its first argument's text, else from the save state.
TEST(CommandModel, HeroineFromTheFirstArgumentsText) {
    struct Case {
        std::optional<std::string> text;
        i8 column;  // the stage column of the heroine named
    };
    const Case cases[] = {
        {"少女", 11},  {"Aoki", 10},  {"Beppu", 11},      {"Hana", 11},
        {"Chiba", 12}, {"Daiba", 12}, {std::nullopt, 12}, {"", 12},
    };
    for (const auto& c : cases) {
        ScriptHost host = test_host();
        host.save_state.heroine = 5;  // modulo 3: heroine 2
        for (u32 h = 0; h < 3; ++h)
            host.save_state.heroines[h].stage_column = static_cast<i8>(10 + h);
        // The first argument is 0x80000000; only its text decides which heroine is meant.
        const CommandResult result = command(host, 22, {static_cast<i32>(0x80000000)}, {c.text});
        EXPECT_EQ(result.value, static_cast<u32>(c.column)) << c.text.value_or("none");
    }
    // Without names only the one the program knows matches; an empty name matches nothing.
    ScriptHost unnamed = test_host(1, HeroineConfig{});
    // Columns 0, 1 and 2 make the chosen record readable from the returned value.
    for (u32 h = 0; h < 3; ++h) unnamed.save_state.heroines[h].stage_column = static_cast<i8>(h);
    EXPECT_EQ(command(unnamed, 22, {0}, {""}).value, 0u);
    EXPECT_EQ(command(unnamed, 22, {0}, {"少女"}).value, 1u);
    EXPECT_EQ(command(unnamed, 22, {0}, {"Aoki"}).value, 0u);
}

// The random sequence against a model of it written apart from the program.
TEST(CommandModel, RandomSequenceMatchesItsModel) {
    // Three seeds, including 0 and a large 64-bit value, exercise the sequence from different
    // starting states.
    for (const u64 seed : {u64{1}, u64{0}, u64{0xDEADBEEFCAFEF00D}}) {
        // "-" marks a draw made with no argument; the others pass their bound, including 0, 1 and
        // the largest unsigned word.
        const std::vector<std::string> bounds = {"100", "100", "-", "1", "0", "4294967295", "7"};
        std::vector<std::string> args = {std::string(TEST_SOURCE_DIR) + "/scene/rand_oracle.py",
                                         fmt::format("{}", seed)};
        args.insert(args.end(), bounds.begin(), bounds.end());
        // The oracle takes the seed and then the bounds, and prints one decimal value per line.
        const auto oracle = test::run_program("/usr/bin/python3", args);
        ASSERT_EQ(oracle.exit_code, 0) << oracle.err;

        std::vector<u32> expected;
        for (std::size_t at = 0; at < oracle.out.size();) {
            const std::size_t line_end = oracle.out.find('\n', at);
            expected.push_back(static_cast<u32>(std::stoul(oracle.out.substr(at, line_end - at))));
            at = line_end + 1;
        }
        // The second draw is answered, yet it advances the state as the others do.
        expected.at(1) = 7;

        ScriptHost host = test_host(seed);
        ScriptedAnswers unanswered;
        ScriptedAnswers answered({}, {{167, 7}});
        std::vector<u32> values;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            std::vector<i32> arg;
            // Bounds are parsed as unsigned and cast, so "4294967295" reaches the command as -1.
            if (bounds[i] != "-") arg.push_back(static_cast<i32>(std::stoul(bounds[i])));
            const CommandResult result =
                model_command(host, 167, arg, {}, i == 1 ? answered : unanswered);
            // 0xBAD stands in for a missing value, so a draw that returns nothing shows up as a
            // mismatch.
            values.push_back(result.value.value_or(0xBAD));
        }
        EXPECT_EQ(values, expected) << seed;
    }
    // Seed 1: 167 with 100 answered 7, then 167 with 100.
    ScriptHost host = test_host(1);
    // With seed 1, the plain draw after the answered one gives 88; that holds only if the answered
    // draw advanced the state too.
    ScriptedAnswers answered({}, {{167, 7}});
    EXPECT_EQ(model_command(host, 167, std::vector<i32>{100}, {}, answered).value, 7u);
    EXPECT_EQ(command(host, 167, {100}).value, 88u);
}

// ScriptedAnswers takes its choices first and its query answers second; once its one scripted
// choice is used, choices follow the default rule, giving 1 for modes 2 to 5 and nothing
// otherwise.
TEST(Answers, ScriptedAndDefault) {
    ScriptedAnswers scripted({2});
    EXPECT_EQ(scripted.choice("", "", 3), 2u);
    EXPECT_EQ(scripted.choice("", "", 4), 1u);
    EXPECT_EQ(scripted.choice("", "", 7), std::nullopt);
    EXPECT_EQ(scripted.position(), 2u);
    EXPECT_EQ(scripted.choice("", "", 1), std::nullopt);
    EXPECT_EQ(scripted.choice("", "", 5), 1u);
    EXPECT_EQ(scripted.query(167, {}), std::nullopt);

    DefaultAnswers defaults;
    // The last argument is the mode: modes 2 to 5 get answer 1.
    for (const u16 mode : {2, 3, 4, 5}) EXPECT_EQ(defaults.choice("", "", mode), 1u);
    for (const u16 mode : {0, 1, 6}) EXPECT_EQ(defaults.choice("", "", mode), std::nullopt);
    EXPECT_EQ(defaults.query(167, {}), std::nullopt);
}

// text_of joins items in order: strings as written, u16 ids looked up in host.texts, and an id
// with no text printed as "{v" followed by the id and "}".
TEST(CommandModel, TextOfItems) {
    ScriptHost host = test_host();
    host.texts[0] = "Taro";
    const std::vector<TextItem> items = {std::string("A"), u16{0}, u16{9}, std::string(",")};
    EXPECT_EQ(text_of(host, items), "ATaro{v9},");
    EXPECT_EQ(text_of(host, {}), "");
}

// sound_event_of turns sound effects into events: a Bgm without a fade gets fade false and length
// 0, and a SePlayer's volume is not carried over.
TEST(CommandModel, SoundEventsOfEffects) {
    const auto event = [](Effect effect) { return sound_event_of(effect); };
    const auto music = event({Effect::Bgm{5, 30}});
    ASSERT_TRUE(music);
    const auto& bgm = std::get<MusicEvent>(*music);
    EXPECT_EQ(std::tuple(bgm.id, bgm.fade, bgm.fade_length), std::tuple(5u, true, 30u));
    const auto plain = std::get<MusicEvent>(*event({Effect::Bgm{6, std::nullopt}}));
    EXPECT_EQ(std::tuple(plain.id, plain.fade, plain.fade_length), std::tuple(6u, false, 0u));
    const auto se = std::get<SoundEffectEvent>(*event({Effect::SePlayer{1, 2, 3}}));
    EXPECT_EQ(std::tuple(se.archive, se.index), std::tuple(1u, 2u));
    const auto ambient = std::get<AmbientEvent>(*event({Effect::AmbientPlayer{1, 2, 3}}));
    EXPECT_EQ(std::tuple(ambient.archive, ambient.index, ambient.fade_length),
              std::tuple(1u, 2u, 3u));
    EXPECT_EQ(std::get<StopSequenceEvent>(*event({Effect::StopSequence{4}})).fade_length, 4u);
    EXPECT_EQ(std::get<StopAmbientEvent>(*event({Effect::StopAmbient{5}})).fade_length, 5u);
    EXPECT_EQ(std::get<VoiceClipEvent>(*event({Effect::VoiceClip{0}})).clip, 0u);
    // Clip -1 yields no event, while clip 0 does.
    EXPECT_FALSE(event({Effect::VoiceClip{-1}}));
    EXPECT_FALSE(event({Effect::VoiceSlot{1, 2}}));
    EXPECT_FALSE(event({Effect::Fade{}}));
}

}  // namespace
}  // namespace km::scene
