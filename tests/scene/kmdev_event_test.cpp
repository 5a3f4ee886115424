/*
 * Runs the kmdev tool as a child process and checks its exact output for single scene commands,
 * fixture event runs and event schedules over updates. expect_outputs appends each case's
 * arguments to the subcommand's leading ones, then requires exit code 0 and exactly the expected
 * text. The event tests first have kmdev fixture-scene write a scene content folder, which every
 * run in that test reads.
 */
#include <gtest/gtest.h>

#include <span>

#include <fmt/format.h>

#include "content/bytes.hpp"
#include "support/event_scripts.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// One run of the tool: the arguments it appends and the whole standard output it must print.
struct Case {
    std::vector<std::string> args;  // after the subcommand's leading arguments
    std::string out;
};

// Each case's run of the subcommand with the leading arguments succeeds and prints its text.
void expect_outputs(const std::vector<std::string>& leading, std::span<const Case> cases) {
    for (const auto& c : cases) {
        std::vector<std::string> args = leading;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The joined argument list names the failing case in the message.
        EXPECT_EQ(run.out, c.out) << fmt::format("{}", fmt::join(args, " "));
    }
}

// Lowercase hex with a 0x prefix, the form event-run takes for an event id on its command line.
std::string event(u32 id) {
    return fmt::format("{:#x}", id);
}

TEST(KmdevSceneCommand, PrintsEffectsAndValue) {
    const Case cases[] = {
        {{"167", "100", "--seed", "1"}, "query rand[100] -> 36\nvalue=36\n"},
        {{"167", "100", "--answer", "7"}, "query rand[100] -> 7\nvalue=7\n"},
        {{"435"}, "[unknown/?] cmd_1b3[]\n"},
        {{"13", "4294967291"}, "fade out 10 (screen 0)\n"},
        {{"2"}, "set actor 0x80000000\n"},
        {{"507", "--heroine", "2"}, "query get_current_slot[] -> 2\nvalue=2\n"},
        {{"24", "0x80000000", "--text", "0=少女", "--heroine", "0"},
         "query get_char_slot_b[2147483648] -> 3\nvalue=3\n"},
    };
    expect_outputs({"scene-command"}, cases);
    // A --text index for which the command has no argument is a usage error that exits with code
    // 1.
    const auto bad = test::run_program(KMDEV_PATH, {"scene-command", "1", "--text", "1=x"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "--text names no argument\n");
}

class KmdevEvent : public ::testing::Test {
  protected:
    // Builds the scene content afresh in each test's own folder; a failure stops the test before
    // any case runs.
    void SetUp() override {
        const auto fixture = test::run_program(KMDEV_PATH, {"fixture-scene", content_});
        ASSERT_EQ(fixture.exit_code, 0) << fixture.err;
    }

    test::TempFolder dir_;
    // Declared after dir_, and members are initialized in declaration order, so the folder exists
    // when this path is built from it.
    const std::string content_ = (dir_ / "scene").string();
};

TEST_F(KmdevEvent, Run) {
    const Case cases[] = {
        {{event(test::plain_event)},
         "0 bgm 5 fade 30\n1 face mood 2\n2 Mio: Good / morning.\n3 flag 0x10e6 = 1\n"
         "4 END (result 0x0)\nFinished(0)\n"},
        {{event(test::bad_opcode_event)},
         "0 STOPPED: Fault(\"bad opcode 0x5 at 12\")\nFault(\"bad opcode 0x5 at 12\")\n"},
        {{event(test::choice_event), "--answers", "3,1"},
         "0 Mio: Tea or coffee?  <mode 2, chose 3>\n1 face mood 3\n"
         "2 Mio: Milk?  <mode 3, chose 1>\n3 face mood 1\n4 END (result 0x0)\nFinished(0)\n"},
        {{event(test::wait_event), "--effect-limit", "1"},
         "0 wait 3\n1 STOPPED: EffectLimit\nEffectLimit\n"},
    };
    expect_outputs({"event-run", content_}, cases);
    // An id absent from the script directory prints nothing on standard output and names the id as
    // eight hex digits on standard error.
    const auto absent = test::run_program(KMDEV_PATH, {"event-run", content_, "0x4321"});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "event id 00004321 is not in the script directory\n");
}

TEST_F(KmdevEvent, Schedule) {
    const Case cases[] = {
        // The command after a wait of 3 at update 0 comes at update 4.
        {{event(test::wait_event), "--updates", "8"},
         "0 Command 68\n0 Command 1\n4 Command 52\n4 End\n"},
        {{event(test::fade_event), "--updates", "8"},
         "0 Command 14\n0 Command 1\n4 Command 52\n4 End\n"},
        // Shown at update 1 (frame 4), revealed from frame 18 one character a frame: the press
        // at frame 20 completes it, the one at 24 releases it at update 6 + 5.
        {{event(test::voice_text_event), "--updates", "12", "--press", "20", "24"},
         "0 Command 92\n1 Text 6\n11 Released\n11 Command 52\n11 End\n"},
        // Shown whole at frame 18: the press at frame 20 releases it.
        {{event(test::voice_text_event), "--updates", "12", "--press", "20", "--speed-index", "-1",
          "--press", "21"},
         "0 Command 92\n1 Text 6\n10 Released\n10 Command 52\n10 End\n"},
        {{event(test::choice_event), "--updates", "20", "--press", "5", "6", "30", "40"},
         "1 Text 14\n6 Released\n6 Command 52\n7 Text 5\n15 Released\n15 Command 52\n15 End\n"},
        {{event(test::bad_opcode_event), "--updates", "2"}, "0 End\n"},
    };
    expect_outputs({"event-schedule", content_}, cases);
}

}  // namespace
}  // namespace km
