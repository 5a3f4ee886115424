// finish_scene: the codes it leaves and the bookkeeping of the day by mode.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string_view>

#include "scene_flow_fixture.hpp"

namespace km {
namespace {

using namespace test::scene_flow;
using namespace routine_literals;

// The pairs in host.flags are the ones GameFlags_Test answers 1 for, as the full-day log below
// shows. When GameFlow_GetStateField4 answers 12, the log goes from that query straight to
// MapArc_SetCurrentMode(0), the closing flag assignment and UiSelection_SetValue(1). None of the
// day's bookkeeping from BookkeepingOfAFullDay runs, and flags 4 and 0x100000 are never tested
// even though they are set.
TEST(FinishScene, StateField12SkipsTheBookkeeping) {
    Flow flow;
    flow.host.flags = {{4, 0}, {0x100000, 0}};
    flow.answer("GameFlow_GetStateField4"_at, 12);
    EXPECT_EQ(finish_scene(flow.ctx), 1u);
    EXPECT_EQ(flow.host.rec.log(), (Log{
                                       "call GameFlags_Test(0x80000000, 0) -> 0",
                                       "call MapArc_GetCurrentMode() -> 0",
                                       "call Mod2049a04_TeardownSceneSystems() -> 0",
                                       "call GameFlow_GetStateField4() -> 12",
                                       "call MapArc_SetCurrentMode(0) -> 0",
                                       "call GameFlags_Assign(0x80000000, 0, 0) -> 0",
                                       "call UiSelection_SetValue(1) -> 0",
                                   }));
}

// Each case gets a fresh Flow and checks two things: the code finish_scene returns, and, in order,
// the calls among the routines in `marks` that mark its path. GameFlags_CallHookWithConst must be
// asked exactly when the code is not 3, 4 or 8.
TEST(FinishScene, Codes) {
    using Setup = std::function<void(Flow&)>;
    // An empty setup, with no flags and no answers, gives code 2 by way of
    // GameState_ResetToTitleAudio alone. That path is the default the other cases depart from.
    const struct {
        Setup setup;
        u32 code;
        Log marks;  // calls that belong to the path
    } cases[] = {
        {[](Flow&) {}, 2, {"call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             // With 0x100000 and 0x100 both set, the result is 4 and Callback_InvokeWith0100 never
             // runs. Flag 0x100000 is tested first, as the Test order in the full-day log also
             // shows, so it wins over 0x100.
             f.host.flags = {{0x100000, 0}, {0, 0x100}};
         },
         4,
         {"call StateLogic_CalculateDataMu_dd5d8() -> 0"}},
        {[](Flow& f) {
             // Flag 0x100 alone leads to code 8 through Callback_InvokeWith0100.
             f.host.flags = {{0, 0x100}};
         },
         8,
         {"call Callback_InvokeWith0100() -> 0"}},
        {[](Flow& f) {
             // Adding 0x80000 to 0x100000 turns 4 into 3. The 0x100000 work still runs, then
             // 0x80000 is cleared with GameFlags_Assign(0x80000, 0, 0), and the path goes on to
             // the title-audio reset.
             f.host.flags = {{0x100000, 0}, {0x80000, 0}};
         },
         3,
         {"call StateLogic_CalculateDataMu_dd5d8() -> 0",
          "call GameFlags_Assign(0x80000, 0, 0) -> 0", "call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             // Flag 0x80000 in mode 11 gives 5. It is cleared and the title-audio reset still
             // follows, with no 0x100000 work.
             f.host.flags = {{0x80000, 0}};
             f.answer("MapArc_GetCurrentMode"_at, 11);
         },
         5,
         {"call GameFlags_Assign(0x80000, 0, 0) -> 0", "call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             // With the hook answering 1 and time period 2, the code is 6.
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 2);
         },
         6,
         {"call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             // Flag (0, 1) turns that 6 into 2, and the flag is cleared by GameFlags_Assign(0, 1,
             // 0).
             f.host.flags = {{0, 1}};
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 2);
         },
         2,
         {"call GameFlags_Assign(0, 1, 0) -> 0", "call GameState_ResetToTitleAudio() -> 0"}},
        // The hook turns mode 11's 5 into 2 at night and in the morning.
        {[](Flow& f) {
             // The periods are answered in turn, 3 and then 0, so two queries see different
             // periods. Both must give 2.
             f.answer("MapArc_GetCurrentMode"_at, 11);
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer_in_turn("GameClock_GetTimePeriod"_at, {{3, {}}, {0, {}}});
         },
         2,
         {"call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             // Period 5 with the hook set also gives 2.
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 5);
         },
         2,
         {"call GameState_ResetToTitleAudio() -> 0"}},
        // The hook is not asked for 3, 4 or 8.
        {[](Flow& f) {
             // The same hook answers as the case that gives 6, but flag 0x100 ends the path at 8
             // before the hook is asked.
             f.host.flags = {{0, 0x100}};
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 2);
         },
         8,
         {"call Callback_InvokeWith0100() -> 0"}},
    };
    // GameFlags_Assign is a marker here because the flags a path clears tell its branches apart.
    const std::set<std::string_view> marks{"StateLogic_CalculateDataMu_dd5d8",
                                           "Callback_InvokeWith0100", "GameFlags_Assign",
                                           "GameState_ResetToTitleAudio"};
    // A fresh Flow per case keeps one case's flags and answers out of the next.
    for (const auto& c : cases) {
        Flow flow;
        c.setup(flow);
        EXPECT_EQ(finish_scene(flow.ctx), c.code);
        Log seen;
        for (const std::string& line : flow.host.rec.log()) {
            // Log lines start with "call " (five characters) and the name runs up to '(', so "call
            // GameFlags_Assign(0x80000, 0, 0) -> 0" gives "GameFlags_Assign".
            const std::string name = line.substr(5, line.find('(') - 5);
            // The assignment that clears 0x80000000 ends both full logs in this file, so it marks
            // no particular path and is left out.
            if (marks.contains(name) && line != "call GameFlags_Assign(0x80000000, 0, 0) -> 0")
                seen.push_back(line);
        }
        EXPECT_EQ(seen, c.marks) << c.code;
        // The expression is true for every code except 3, 4 and 8, matching the second comment
        // among the cases.
        EXPECT_EQ(flow.called("GameFlags_CallHookWithConst"),
                  c.code != 3 && c.code != 4 && c.code != 8);
    }
}

// With flags 0x80000000, 2 and 4 set and mode 28, the whole log is pinned down. This covers event
// asset loading, the schedule update for the date, the record state, the random event, the date
// entry, the save encoding, and the closing mode, flag and selection calls. The code is 2.
TEST(FinishScene, BookkeepingOfAFullDay) {
    Flow flow;
    // Flag 0x80000000 is the first one tested, and 2 and 4 are tested later in the log. All three
    // answer 1.
    flow.host.flags = {{0x80000000, 0}, {2, 0}, {4, 0}};
    flow.answer("MapArc_GetCurrentMode"_at, 28);
    // GameClock_GetDate returns 0 and writes [2008, 4, ?, 2] into its buffer. The same words are
    // then passed to Schedule_TestSecondaryDateAndFlag.
    flow.answer("GameClock_GetDate"_at, {0, {{2008, 4, std::nullopt, 2}}});
    flow.answer("GameClock_GetHour"_at, 21);
    // Hour 21 is converted through TimePeriod_FromHour(21), and its 4 becomes the second argument
    // of Schedule_TestSecondaryDateAndFlag.
    flow.answer("TimePeriod_FromHour"_at, 4);
    // When this answers 1, the log goes on to increment the secondary counters and subtract 16
    // from their field.
    flow.answer("Schedule_TestSecondaryDateAndFlag"_at, 1);
    // With this answering 1, RandEvent_UpdateData_d9ce8(49, 1, 0, 0xffffffff) follows
    // GameFlags_GetField0xe0 in the log.
    flow.answer("GameState_GetField0x78"_at, 1);
    flow.answer("MapArc_GetBgmId"_at, 24);
    // Weekday, hour, minute and second (2, 21, 30, 5) make up the buffer for
    // Schedule_GetDateEntry. Its 17, together with [2008, 4, 1, 2, 21, 30, 5] (year, month and day
    // first), goes to Schedule_GetFilteredCount.
    const std::pair<u32, u32> clock[] = {
        {"GameClock_CallHookGetWeekday"_at, 2}, {"GameClock_CallHookGetHour"_at, 21},
        {"GameClock_CallHookGetMinute"_at, 30}, {"GameClock_CallHookGetSecond"_at, 5},
        {"GameClock_CallHookGetYear"_at, 2008}, {"GameClock_CallHookGetMonth"_at, 4},
        {"GameClock_CallHookGetDay"_at, 1},     {"Schedule_GetDateEntry"_at, 17}};
    // Each pair is a routine address and the value it answers with.
    for (const auto& [address, value] : clock) flow.answer(address, value);
    EXPECT_EQ(finish_scene(flow.ctx), 2u);
    EXPECT_EQ(flow.host.rec.log(),
              (Log{
                  "call GameFlags_Test(0x80000000, 0) -> 1",
                  "call GameFlags_Test(2, 0) -> 1",
                  "call EventAssets_CheckLoaded() -> 0",
                  "call EventAssets_SetPrimary() -> 0",
                  "call BgLoad_CallHookPtr() -> 0",
                  "call Transform_UpdateInputContext() -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call GameClock_GetDate([?, ?, ?, ?]) -> 0, read back [2008, 4, ?, 2]",
                  "call GameClock_GetHour() -> 21",
                  "call TimePeriod_FromHour(21) -> 4",
                  "call Schedule_TestSecondaryDateAndFlag([2008, 4, ?, 2], 4) -> 1, read back "
                  "[2008, 4, ?, 2]",
                  "call Schedule_IncrementSecondaryCounters() -> 0",
                  "call Schedule_SubtractSecondaryField0x04By16() -> 0",
                  "call EventLogic_DispatchTrigger(93, 0xffffffff) -> 0",
                  "call SaveSlot_UpdateRecordState(13, 0xffffffff) -> 0",
                  "call Mod2049a04_TeardownSceneSystems() -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call GameFlags_UpdateField0xa4() -> 0",
                  "call GameFlags_Test(4, 0) -> 1",
                  "call SaveCheck_UpdateStateTimerExtended() -> 0",
                  "call GameState_GetField0x78() -> 1",
                  "call GameFlags_GetField0xe0() -> 0",
                  "call RandEvent_UpdateData_d9ce8(49, 1, 0, 0xffffffff) -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call GameFlags_Test(0x100000, 0) -> 0",
                  "call GameFlags_Test(0, 256) -> 0",
                  "call GameFlags_Test(0x80000, 0) -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call GameFlags_CallHookWithConst() -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call Transform_SetContextEnabled(0) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call GameState_ResetToTitleAudio() -> 0",
                  "call StateLogic_UpdateData_dd028() -> 0",
                  "call MapArc_GetBgmId() -> 24",
                  "call GameClock_CallHookGetWeekday() -> 2",
                  "call GameClock_CallHookGetHour() -> 21",
                  "call GameClock_CallHookGetMinute() -> 30",
                  "call GameClock_CallHookGetSecond() -> 5",
                  "call GameClock_CallHookGetYear() -> 2008",
                  "call GameClock_CallHookGetMonth() -> 4",
                  "call GameClock_CallHookGetDay() -> 1",
                  "call Schedule_GetDateEntry([2, 21, 30, 5], 0) -> 17, read back [2, 21, 30, 5]",
                  "call Schedule_GetFilteredCount(17, [2008, 4, 1, 2, 21, 30, 5], 0) -> 0, read "
                  "back [2008, 4, 1, 2, 21, 30, 5]",
                  "call ItemDb_IncrementQueueIndex() -> 0",
                  "call SaveSlot_UpdateRecordState(14, 0xffffffff) -> 0",
                  "call GameFlags_Assign(0, 128, 0) -> 0",
                  "call SaveSlot_CloseStorage() -> 0",
                  "call SaveData_IsRecord0Used() -> 0",
                  "call SaveData_EncodeRecord(0) -> 0",
                  "call SaveData_EncodeRecord(1) -> 0",
                  "call SaveData_EncodeRecord(2) -> 0",
                  "call MapArc_SetCurrentMode(0) -> 0",
                  "call GameFlags_Assign(0x80000000, 0, 0) -> 0",
                  "call UiSelection_SetValue(1) -> 0",
              }));
}

TEST(FinishScene, BookkeepingByMode) {
    // Each case sets only the mode and the music ID. The remaining answers, fixed in the loop,
    // feed values such as 129 and 7 into the routines that depend on them.
    const struct {
        u32 mode;
        u32 bgm;
        Log calls;  // of the routines that depend on the mode and the music
    } cases[] = {
        {14,
         1,
         {"call SaveCheck_ResetCounter() -> 0", "call FlowState_ClearFlag0x20() -> 0",
          "call SaveSlot_ProcessStateRecord(0xffffffff) -> 7",
          "call StateLogic_GetDataChi_cc3bc(7) -> 0"}},
        {6,
         14,
         {"call Schedule_GetDataPsi_d85cc(0, 0xffffffff, 3) -> 0",
          "call SaveSlot_ProcessStateRecord(0xffffffff) -> 7",
          "call StateLogic_GetDataChi_cc3bc(7) -> 0"}},
        {13,
         0,
         {"call Stats_GetBase_Ofs0x2b5() -> 129",
          "call EventLogic_SetRecordFlagPrimary(32, 1) -> 0",
          "call EventLogic_SetRecordFlagPrimary(64, 0) -> 0"}},
        {27,
         0,
         {"call SaveSlot_UpdateRecordState(12, 0xffffffff) -> 0",
          "call GameState_SetBitFlag(55, 1) -> 0"}},
        {8,
         23,
         {"call EventQueue_BuildOutput() -> 0", "call ItemDb_IncrementQueueIndex() -> 0",
          "call SaveSlot_UpdateRecordState(14, 0xffffffff) -> 0"}},
        {24, 0, {"call EventQueue_BuildOutput() -> 0"}},
    };
    const std::set<std::string_view> routines{"SaveCheck_ResetCounter",
                                              "FlowState_ClearFlag0x20",
                                              "Schedule_GetDataPsi_d85cc",
                                              "Stats_GetBase_Ofs0x2b5",
                                              "EventLogic_SetRecordFlagPrimary",
                                              "SaveSlot_UpdateRecordState",
                                              "GameState_SetBitFlag",
                                              "EventQueue_BuildOutput",
                                              "ItemDb_IncrementQueueIndex",
                                              "SaveSlot_ProcessStateRecord",
                                              "StateLogic_GetDataChi_cc3bc",
                                              "GameFlags_Assign"};
    // No case lists a GameFlags_Assign, so with no flags set, any flag assignment besides the
    // closing one fails the comparison.
    for (const auto& c : cases) {
        Flow flow;
        flow.answer("MapArc_GetCurrentMode"_at, c.mode);
        flow.answer("MapArc_GetBgmId"_at, c.bgm);
        // Period 3 is answered for every mode, so the mode and the music are the only things that
        // change between cases.
        flow.answer("GameClock_GetTimePeriod"_at, 3);
        // The 129 answered here appears as Stats_GetBase_Ofs0x2b5's result in mode 13. That mode
        // then sets record flag 32 to 1 and flag 64 to 0.
        flow.answer("Stats_GetBase_Ofs0x2b5"_at, 129);
        // The 7 comes back out as the argument of StateLogic_GetDataChi_cc3bc in modes 14 and 6.
        flow.answer("SaveSlot_ProcessStateRecord"_at, 7);
        flow.answer("SaveData_IsRecord0Used"_at, 1);
        // The code is not checked. Only the calls made along the way matter here.
        finish_scene(flow.ctx);
        Log seen;
        for (const std::string& line : flow.host.rec.log()) {
            // This uses the same name extraction and exclusion of the closing assignment as the
            // Codes test.
            const std::string name = line.substr(5, line.find('(') - 5);
            if (routines.contains(name) && line != "call GameFlags_Assign(0x80000000, 0, 0) -> 0")
                seen.push_back(line);
        }
        // Streaming c.mode into the assertion tags a failure with the case's mode.
        EXPECT_EQ(seen, c.calls) << c.mode;
        EXPECT_FALSE(flow.called("SaveData_EncodeRecord"));
    }
}

}  // namespace
}  // namespace km
