#include "natives/flow/scene_flow.hpp"

#include <vector>

#include "natives/flow/dispatch.hpp"
#include "natives/flow/flow_steps.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/state_frame.hpp"

namespace km {
namespace {

using namespace routine_literals;

// Literal words of the game's code.
constexpr u32 boot_counter_word = 0x0204B0B8;  // the boot pass counter's address
constexpr u32 boot_overlay_word = 0x0204B0BC;  // the boot overlay's number
constexpr u32 scene_record_word = 0x0204AEF4;  // the scene record's address
constexpr u32 music16_key_word = 0x0204AEF8;   // compared in the selection for music 16
constexpr u32 sub_overlay_word = 0x0204AF00;   // the overlay state 90 unloads
constexpr u32 scene_state_word = 0x0204AF04;   // the address of the word that gets the state
// The scene's palette colour is the low half of the word at scene_run_half_word.

// Words of the scene record, by offset: the scene (also the first word whose manual time the
// loop clears), its music, the loop's two further manual-time words, a word zeroed when the scene
// starts, and the manual-time word of state 41. The overlay polls of states 80 and 90 get the
// word at offset 0.
constexpr u32 record_scene = 8;
constexpr u32 record_bgm = 12;
constexpr u32 record_loop_time_1 = 16;
constexpr u32 record_zeroed_on_start = 20;
constexpr u32 record_wait_time = 28;
constexpr u32 record_loop_time_2 = 32;

// The boot overlay's routines.
constexpr u32 boot_start = 0x02161674;
constexpr u32 boot_poll = 0x02161528;
constexpr u32 boot_step = 0x0216168C;
constexpr u32 boot_finish = 0x021616A8;

// The scene overlay's routines: the polls that open the sub-screens of states 70, 100, 80 and 90,
// the sub-screens' runs, and what opens and closes them (one routine for 70 and 100, one for 80
// and 90, each told which by its argument).
constexpr u32 trigger_70 = 0x021582F4;
constexpr u32 trigger_100 = 0x0215836C;
constexpr u32 trigger_80 = 0x02159A6C;
constexpr u32 trigger_90 = 0x02159A88;
constexpr u32 run_70 = 0x0215847C;
constexpr u32 run_100 = 0x02158584;
constexpr u32 run_80 = 0x02159C84;
constexpr u32 run_90 = 0x0215A148;
constexpr u32 open_70_100 = 0x021583E4;
constexpr u32 prepare_80 = 0x02159888;
constexpr u32 open_80_90 = 0x02159A98;
constexpr u32 close_70_100 = 0x02158298;
constexpr u32 close_80_90 = 0x021598D4;

constexpr u32 no_word = 0xFFFFFFFF;

using Word = std::optional<u32>;

u32 call_with(FlowContext& ctx, u32 address, std::vector<GuestArg> args) {
    return ctx.host.call(address, args);
}

GuestArg arg(Word word) {
    return FlowContext::guest_arg(word);
}

// Word i of a word buffer as the call left it.
Word read_back(const GuestArg& buffer, std::size_t i) {
    return i < buffer.words.size() ? buffer.words[i] : std::nullopt;
}

u32 state_field4(FlowContext& ctx) {
    return ctx.call("GameFlow_GetStateField4"_at);
}

u32 map_mode(FlowContext& ctx) {
    return ctx.call("MapArc_GetCurrentMode"_at);
}

u32 time_period_now(FlowContext& ctx) {
    return ctx.call("TimePeriod_FromHour"_at, {ctx.call("GameClock_GetHour"_at)});
}

// ---- Top_BootOverlays

StateStep boot_overlays_state(FlowContext& ctx, u32 state) {
    const u32 counter = ctx.lit(boot_counter_word);
    const u32 overlay = ctx.lit(boot_overlay_word);
    switch (state) {
        case 0:
            ctx.store_u32(counter, 0);
            advance(ctx);
            return {};
        case 1:
            ctx.call("Overlay_Load"_at, {overlay});
            ctx.call(boot_start);
            advance(ctx);
            return {};
        case 2:
            if (ctx.call(boot_poll) != 0) advance(ctx);
            return {};
        case 3:
            ctx.call(boot_step, {ctx.load_u32(counter)});
            advance(ctx);
            return {};
        case 4: {
            if (ctx.call(boot_poll) == 0) return {};
            const u32 passes = ctx.load_u32(counter);
            if (passes <= 1) {
                ctx.store_u32(counter, passes + 1);
                return {3};
            }
            advance(ctx);
            return {};
        }
        case 5:
            ctx.call(boot_finish);
            advance(ctx);
            return {};
        case 6:
            if (ctx.call(boot_poll) == 0) return {};
            ctx.call("Overlay_Unload"_at, {overlay});
            ctx.call("SaveData_InvokeCallbackWithField1ec"_at);
            return {std::nullopt, 1};
        default:
            return {};
    }
}

// ---- Scene set-up

// The map lookup's result, the scene, and the two words it reads back: the scene's music and the
// game state's pointer word.
struct MapLookup {
    u32 scene = 0;
    Word bgm;
    Word pointer;
};

MapLookup look_up_map(FlowContext& ctx, Word bgm, Word pointer) {
    std::vector<GuestArg> args{GuestArg::known(0), GuestArg::word_buffer({bgm}),
                               GuestArg::word_buffer({pointer})};
    const u32 scene = ctx.host.call("MapArc_GetActiveCharIdAndMode"_at, args);
    return {scene, read_back(args[1], 0), read_back(args[2], 0)};
}

void refresh_random_selection(FlowContext& ctx) {
    if (state_field4(ctx) != 9) return;
    ctx.call("GameFlags_GetField0x0"_at);
    ctx.call("TextRes_UpdateRandomSelection"_at);
}

void clear_both_fades(FlowContext& ctx) {
    ctx.call("ScreenFade_ToClear"_at, {1, 10, 0});
    ctx.call("ScreenFade_ToClear"_at, {2, 10, 0});
}

// The low half of the map selection for a scene with music 16: the event's own when the state logic
// agrees with the game's key for the event's bits 16-23, else what the state logic gives next.
u32 music16_selection(FlowContext& ctx, u32 event) {
    const u32 group = static_cast<u32>(static_cast<i32>(static_cast<i8>(event >> 16)));
    if (ctx.call("StateLogic_CalculateData_dd2e8"_at, {16, group}) == ctx.lit(music16_key_word))
        return event & 0xFFFF;
    return ctx.call("StateLogic_CalculateData_dd2e8"_at) & 0xFFFF;
}

void apply_map_selection(FlowContext& ctx, u32 event, u32 selection, u32 flag) {
    const u32 word = (event & 0xFFFF0000) | (selection & 0xFFFF);
    call_with(ctx, "Mod2049a04_ApplyMapSelection"_at,
              {GuestArg::word_buffer({word}), GuestArg::known(flag)});
}

// The steps of the set-up from the mode lookup on, for a map lookup that found a scene.
void set_up_found_scene(FlowContext& ctx, u32 scene, Word bgm, Word pointer) {
    u32 mode = map_mode(ctx);
    u32 selected = scene;
    if (flag(ctx, 1, 0)) {
        mode = 1;
        if (state_field4(ctx) == 9) selected = ctx.call("TextRes_GetRandomSelection"_at);
    }
    const u32 event = ctx.call("Schedule_DispatchEventLoad"_at, {mode, selected});

    u32 selection = event & 0xFFFF;
    u32 map_flag = 0;
    if (mode == 11) {
        selection = 300;
        map_flag = 1;
    } else if (bgm == 16u) {
        selection = music16_selection(ctx, event);
    } else if (bgm == 17u) {
        selection = 213;
    } else if (mode == 20) {
        selection = 142;
    }
    apply_map_selection(ctx, event, selection, map_flag);

    const u32 slot = ctx.call("GameFlags_GetField0x0"_at);
    ctx.call("GameFlags_PushField0x4"_at, {slot});
    ctx.call("GameFlags_SetField0x0"_at, {no_word});
    call_with(ctx, "DayEvent_GetResultIdForSlotEvent"_at, {arg(bgm), GuestArg::known(slot)});
    call_with(ctx, "GameSnd_PlaySceneAudio"_at,
              {arg(bgm), GuestArg::known(0), GuestArg::known(105)});
    if (flag(ctx, 1, 0) && state_field4(ctx) == 9)
        ctx.call("Schedule_IncrementPrimaryCounters"_at, {slot});
    else if (bgm == 14u)
        ctx.call("Schedule_IncrementPrimaryNormalCounters"_at, {slot});

    if (bgm == 16u) {
        if (call_with(ctx, "StateLogic_ClearDataPi_dd750"_at,
                      {GuestArg::known(scene), arg(pointer)}) != 0) {
            ctx.call("GameSnd_SetSceneAudioLock"_at, {3});
            ctx.call("GameSnd_PlaySceneAudio"_at, {no_word, 0, 105});
        }
        ctx.call("ColorMath_ComputeRampWrapper"_at);
    } else {
        ctx.call("ColorMath_ComputeRampWrapper"_at);
        if (bgm == 14u) ctx.call("FlowState_SetFlag0x20AndNotify"_at);
    }
    call_with(ctx, "UiMain_UpdateMode"_at, {arg(bgm), GuestArg::known(0)});

    if (state_field4(ctx) != 12) {
        const u32 period = time_period_now(ctx);
        const u32 year = ctx.call("GameClock_GetYear"_at);
        const u32 month = ctx.call("GameClock_GetMonth"_at);
        const u32 day = ctx.call("GameClock_GetDay"_at);
        call_with(ctx, "StateLogic_UpdateDataTau_dc9f8"_at,
                  {GuestArg::known(year), GuestArg::known(month), GuestArg::known(day),
                   GuestArg::known(period), arg(bgm), GuestArg::known(scene)});
    }
    if (bgm == 23u || bgm == 24u) ctx.call("ItemDb_StoreQueuedValue"_at, {scene, 0});
    if (bgm == 14u || bgm == 1u) {
        ctx.call("EventLogic_SetRecordFlagPrimary"_at, {1024, 1});
        ctx.call("SaveSlot_ClearWord_Ofs0x50"_at);
    }
}

// States 0 to 2: a scene from the map archive. The pointer word's "none" goes to the game as 0.
void set_up_scene(FlowContext& ctx) {
    ctx.call("Gfx_SetBgVisibleFlag"_at, {1, 0, 1});
    ctx.call("Gfx_SetBgVisibleFlag"_at, {1, 0, 0});
    const MapLookup map = look_up_map(ctx, 0, no_word);
    const Word pointer = map.pointer == no_word ? Word(0) : map.pointer;
    call_with(ctx, "GameState_SetPointer"_at, {arg(pointer)});
    refresh_random_selection(ctx);
    if (map.scene == 0)
        clear_both_fades(ctx);
    else
        set_up_found_scene(ctx, map.scene, map.bgm, pointer);
    if (ctx.call("Mod2049a04_IsIdInTables"_at, {map.scene}) != 0)
        ctx.call("Transform_SetContextEnabled"_at, {1});
}

// State 10: the next scene after a change of map. Unlike the first set-up it resets the scene
// systems instead of hiding the background, passes the pointer word on unchanged, knows no
// selections for music 17 or mode 20, replaces the scene by the random selection, counts the day's
// event only for a slot, and skips the state logic's updates.
void set_up_next_scene(FlowContext& ctx) {
    ctx.call("Mod2049a04_ResetSceneSystems"_at);
    const MapLookup map = look_up_map(ctx, 0, no_word);
    call_with(ctx, "GameState_SetPointer"_at, {arg(map.pointer)});
    refresh_random_selection(ctx);
    if (map.scene == 0) {
        clear_both_fades(ctx);
        return;
    }

    u32 mode = map_mode(ctx);
    u32 scene = map.scene;
    if (flag(ctx, 1, 0)) {
        mode = 1;
        if (state_field4(ctx) == 9) scene = ctx.call("TextRes_GetRandomSelection"_at);
    }
    const u32 event = ctx.call("Schedule_DispatchEventLoad"_at, {mode, scene});
    if (mode == 11)
        apply_map_selection(ctx, event, 300, 1);
    else
        apply_map_selection(ctx, event,
                            map.bgm == 16u ? music16_selection(ctx, event) : event & 0xFFFF, 0);

    const u32 slot = ctx.call("GameFlags_GetField0x0"_at);
    if (slot != no_word) {
        ctx.call("GameFlags_PushField0x4"_at, {slot});
        ctx.call("DayEvent_GetResultIdForSlotEvent"_at, {mode, slot});
        if (flag(ctx, 1, 0) && state_field4(ctx) == 9)
            ctx.call("Schedule_IncrementPrimaryCounters"_at, {slot});
        else if (map.bgm == 14u)
            ctx.call("Schedule_IncrementPrimaryNormalCounters"_at, {slot});
    }
    ctx.call("GameFlags_SetField0x0"_at, {no_word});
    call_with(ctx, "GameSnd_PlaySceneAudio"_at,
              {arg(map.bgm), GuestArg::known(0), GuestArg::known(105)});
    ctx.call("ColorMath_ComputeRampWrapper"_at);
    call_with(ctx, "UiMain_UpdateMode"_at, {arg(map.bgm), GuestArg::known(0)});
}

// ---- The scene's states

// State 22: once the main screen's fade is over, the scene found by the map lookup starts, or,
// without one, the scene fades out when the fade state says so.
StateStep wait_first_fade(FlowContext& ctx) {
    if (ctx.call("ScreenFade_IsActive"_at, {1}) != 0) return {};
    const MapLookup map = look_up_map(ctx, std::nullopt, std::nullopt);
    call_with(ctx, "GameState_SetPointer"_at, {arg(map.pointer)});
    ctx.call("GameFlags_SetField0x98"_at, {no_word});
    ctx.call("MapArc_ClearCurrentCharId"_at);
    ctx.call("MapArc_SetField34"_at, {map.scene});
    call_with(ctx, "MapArc_SetBgmId"_at, {arg(map.bgm)});
    if (map.scene != 0) {
        const u32 record = ctx.lit(scene_record_word);
        ctx.store_u32(record + record_scene, map.scene);
        ctx.store_u32_opt(record + record_bgm, map.bgm);
        call_with(ctx, "GameClock_SaveState"_at,
                  {GuestArg::known(map.scene), GuestArg::known(0), arg(map.bgm)});
        ctx.store_u32(record + record_zeroed_on_start, 0);
        return {30};
    }
    if (ctx.call("FadeState_InvokeCallbackA"_at) != 0) return {50};
    return {};
}

// State 30. The manual-time words come first: with all three clear the scene advances to 31,
// else a set flag ends it. Then the first poll that fires, the clock widget's or one of the
// sub-screens', sets the state it leads to over the one those steps left.
StateStep scene_loop(FlowContext& ctx) {
    const u32 record = ctx.lit(scene_record_word);
    const auto clears = [&](u32 offset) {
        return ctx.call("GameClock_ClearManualTime"_at, {ctx.load_u32(record + offset)}) == 0;
    };
    if (clears(record_scene) && clears(record_loop_time_1) && clears(record_loop_time_2)) {
        ctx.store_u32(record + record_scene, 0);
        ctx.store_u32(record + record_loop_time_1, 0);
        advance(ctx);
    } else if (flag(ctx, 0x80000000, 0)) {
        ctx.call("Mod2049a04_ResetClockScriptSoundFade"_at);
        ctx.call("Main_SetState"_at, {50});
    }

    if (ctx.call("ClockWidget_UpdateStateB"_at) != 0) return {40};
    if (ctx.call(trigger_70) != 0) {
        ctx.call(open_70_100, {1});
        return {70};
    }
    if (ctx.call(trigger_100) != 0) {
        load_scene_palette(ctx);
        ctx.call(open_70_100, {0});
        return {100};
    }
    if (ctx.call(trigger_80) != 0) {
        ctx.call("GameFlags_Assign"_at, {0x80000000, 0, 0});
        ctx.call("UiSelection_SetValue"_at, {0});
        ctx.call(prepare_80, {no_word});
        ctx.call(open_80_90, {1});
        return {80};
    }
    if (ctx.call(trigger_90) != 0) {
        load_scene_palette(ctx);
        ctx.call(open_80_90, {0});
        return {90};
    }
    return {};
}

// State 50: a change of map fades the main screen (and for mode 11 the sub screen) and goes to
// 60; the end of the scene fades both and advances to 51.
StateStep fade_out(FlowContext& ctx) {
    const auto to_black = [&ctx](u32 screen) { ctx.call("ScreenFade_ToBlack"_at, {screen, 10}); };
    ctx.call("Projection_SetCallback"_at, {0});
    if (flag(ctx, 1, 0)) {
        if (state_field4(ctx) != 18 && state_field4(ctx) != 12) {
            to_black(1);
            return {60};
        }
    } else if (ctx.call("GameFlags_SetBitRange"_at) != 0) {
        if (ctx.call("StateLogic_UpdateData_dd4dc"_at) != 0) {
            to_black(1);
            return {60};
        }
    } else if (ctx.call("MapArc_GetCurrentCharId"_at) != 0) {
        to_black(1);
        if (map_mode(ctx) == 11) to_black(2);
        return {60};
    }
    to_black(1);
    to_black(2);
    advance(ctx);
    return {};
}

// State 60: once the fade is over (both screens' for mode 11), the scene is torn down for the
// next one.
StateStep change_map(FlowContext& ctx) {
    u32 active = ctx.call("ScreenFade_IsActive"_at, {1});
    if (active == 0 && map_mode(ctx) == 11) active = ctx.call("ScreenFade_IsActive"_at, {2});
    if (active != 0) return {};
    ctx.call("Mod2049a04_TeardownSceneIfMapState0xb_0x14"_at);
    return {10};
}

// States 70 and 100: back to the scene when the sub-screen's run returns 5. States 80 and 90: when
// it returns 30.
StateStep sub_screen_70_100(FlowContext& ctx, u32 run) {
    if (ctx.call(run) != 5) return {};
    ctx.call(close_70_100);
    return {30};
}

StateStep sub_screen_80(FlowContext& ctx) {
    if (ctx.call(run_80, {ctx.load_u32(ctx.lit(scene_record_word))}) != 30) return {};
    ctx.call(close_80_90, {30});
    if (ctx.call("Bg_ComputeTimedValuePrimary"_at) != 0 &&
        ctx.call("Camera_GetAreaForCurrentPreset"_at) == 0)
        ctx.call("Bg_ResetAuxiliary"_at, {1});
    ctx.call("UiLists_ClearBoth"_at);
    ctx.call("GameFlags_Assign"_at, {0x800000, 0, 0});
    ctx.call("GameFlags_SetField0x110"_at, {0});
    return {30};
}

StateStep sub_screen_90(FlowContext& ctx) {
    if (ctx.call(run_90, {ctx.load_u32(ctx.lit(scene_record_word))}) != 30) return {};
    ctx.call(close_80_90, {30});
    const u32 overlay = ctx.lit(sub_overlay_word);
    if (ctx.call("Overlay_IsLoaded"_at, {overlay}) != 0) {
        ctx.call("Overlay_Unload"_at, {overlay});
        ctx.call("GameHeap_LoadOverlayInfo"_at, {overlay});
    }
    return {30};
}

StateStep scene_state(FlowContext& ctx, u32 state) {
    switch (state) {
        case 0:
            ctx.call("Mod2049a04_EnterSceneSaveClock"_at);
            advance(ctx);
            [[fallthrough]];
        case 1:
            advance(ctx);
            [[fallthrough]];
        case 2:
            set_up_scene(ctx);
            return {20};
        case 10:
            set_up_next_scene(ctx);
            return {20};
        case 20:
            advance(ctx);
            advance(ctx);
            return {};
        case 21:
            advance(ctx);
            return {};
        case 22:
            return wait_first_fade(ctx);
        case 30:
            return scene_loop(ctx);
        case 31:
            return {50};
        case 40: {
            const u32 widget = ctx.call("ClockWidget_RunStateMachine"_at);
            if (widget >= 2 && widget <= 5) ctx.call("GameFlow_InvokeCallbackMode8"_at, {0});
            return widget == 5 ? StateStep{30} : StateStep{};
        }
        case 41: {
            const u32 word = ctx.lit(scene_record_word) + record_wait_time;
            if (ctx.call("GameClock_ClearManualTime"_at, {ctx.load_u32(word)}) != 0) return {};
            ctx.store_u32(word, 0);
            return {30};
        }
        case 50:
            return fade_out(ctx);
        case 51:
            return {std::nullopt, fades_idle(ctx.host) ? finish_scene(ctx) : 0};
        case 60:
            return change_map(ctx);
        case 70:
            return sub_screen_70_100(ctx, run_70);
        case 80:
            return sub_screen_80(ctx);
        case 90:
            return sub_screen_90(ctx);
        case 100:
            return sub_screen_70_100(ctx, run_100);
        default:
            return {};
    }
}

// Every pass, whatever the state did: the state the next pass runs goes to the game's word.
void scene_tail(FlowContext& ctx) {
    ctx.call("GameFlags_ConfigureField0x90"_at);
    ctx.store_u32(ctx.lit(scene_state_word), ctx.call("Main_GetStateAtDepth"_at));
    if (map_mode(ctx) != 11) ctx.call("DateUi_SelectNightStyle"_at);
    ctx.call("Bg_DispatchState"_at);
}

// ---- The end of a scene

// For a scene of mode 28: the secondary schedule counts the day when its date and period match.
void settle_secondary_schedule(FlowContext& ctx) {
    std::vector<GuestArg> date{
        GuestArg::word_buffer({std::nullopt, std::nullopt, std::nullopt, std::nullopt})};
    ctx.host.call("GameClock_GetDate"_at, date);
    std::vector<Word> words(4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = read_back(date[0], i);
    const u32 period = time_period_now(ctx);
    if (call_with(ctx, "Schedule_TestSecondaryDateAndFlag"_at,
                  {GuestArg::word_buffer(std::move(words)), GuestArg::known(period)}) == 0)
        return;
    ctx.call("Schedule_IncrementSecondaryCounters"_at);
    ctx.call("Schedule_SubtractSecondaryField0x04By16"_at);
    ctx.call("EventLogic_DispatchTrigger"_at, {93, no_word});
    ctx.call("SaveSlot_UpdateRecordState"_at, {13, no_word});
}

// For a scene with the date's music (23 or 24): the schedule's entry for the game clock's time.
void count_dated_scene(FlowContext& ctx, u32 bgm) {
    const u32 weekday = ctx.call("GameClock_CallHookGetWeekday"_at);
    const u32 hour = ctx.call("GameClock_CallHookGetHour"_at);
    const u32 minute = ctx.call("GameClock_CallHookGetMinute"_at);
    const u32 second = ctx.call("GameClock_CallHookGetSecond"_at);
    const u32 year = ctx.call("GameClock_CallHookGetYear"_at);
    const u32 month = ctx.call("GameClock_CallHookGetMonth"_at);
    const u32 day = ctx.call("GameClock_CallHookGetDay"_at);
    const u32 entry =
        call_with(ctx, "Schedule_GetDateEntry"_at,
                  {GuestArg::word_buffer({weekday, hour, minute, second}), GuestArg::known(0)});
    call_with(ctx, "Schedule_GetFilteredCount"_at,
              {GuestArg::known(entry),
               GuestArg::word_buffer({year, month, day, weekday, hour, minute, second}),
               GuestArg::known(0)});
    ctx.call("ItemDb_IncrementQueueIndex"_at);
    ctx.call("SaveSlot_UpdateRecordState"_at, {14, no_word});
    if (bgm == 24) ctx.call("GameFlags_Assign"_at, {0, 0x80, 0});
}

// The day's bookkeeping after the teardown; returns the scene-end code.
u32 settle_day(FlowContext& ctx) {
    ctx.call("GameFlags_UpdateField0xa4"_at);
    if (flag(ctx, 4, 0)) {
        ctx.call("SaveCheck_UpdateStateTimerExtended"_at);
        if (ctx.call("GameState_GetField0x78"_at) != 0 &&
            ctx.call("GameFlags_GetField0xe0"_at) == 0)
            ctx.call("RandEvent_UpdateData_d9ce8"_at, {49, 1, 0, no_word});
    }
    if (map_mode(ctx) == 14) {
        ctx.call("SaveCheck_ResetCounter"_at);
        ctx.call("FlowState_ClearFlag0x20"_at);
    }

    u32 code = 2;
    if (flag(ctx, 0x100000, 0)) {
        dispatch_flow_call(ctx, "StateLogic_CalculateDataMu_dd5d8"_at, {});
        code = 4;
    } else if (flag(ctx, 0, 0x100)) {
        dispatch_flow_call(ctx, "Callback_InvokeWith0100"_at, {});
        code = 8;
    }
    if (flag(ctx, 0x80000, 0)) {
        ctx.call("GameFlags_Assign"_at, {0x80000, 0, 0});
        code = 3;
    }
    if (map_mode(ctx) == 11) code = 5;
    if (map_mode(ctx) == 6 && ctx.call("GameClock_GetTimePeriod"_at) == 3)
        ctx.call("Schedule_GetDataPsi_d85cc"_at, {0, no_word, 3});
    if (map_mode(ctx) == 13) {
        const u32 base = ctx.call("Stats_GetBase_Ofs0x2b5"_at);
        ctx.call("EventLogic_SetRecordFlagPrimary"_at, {32, base >= 129 ? 1u : 0u});
        ctx.call("EventLogic_SetRecordFlagPrimary"_at, {64, base < 129 ? 1u : 0u});
    }
    if (map_mode(ctx) == 27) {
        ctx.call("SaveSlot_UpdateRecordState"_at, {12, no_word});
        ctx.call("GameState_SetBitFlag"_at, {55, 1});
    }
    map_mode(ctx);

    if (code != 3 && code != 4 && code != 8 && ctx.call("GameFlags_CallHookWithConst"_at) != 0) {
        code = 2;
        if (ctx.call("GameClock_GetTimePeriod"_at) != 5 &&
            ctx.call("GameClock_GetTimePeriod"_at) != 0) {
            if (flag(ctx, 0, 1))
                ctx.call("GameFlags_Assign"_at, {0, 1, 0});
            else
                code = 6;
        }
    }
    if (const u32 mode = map_mode(ctx); mode == 8 || mode == 23 || mode == 24)
        ctx.call("EventQueue_BuildOutput"_at);
    ctx.call("Transform_SetContextEnabled"_at, {0});
    if (code != 8 && code != 4 && state_field4(ctx) != 12) {
        ctx.call("GameState_ResetToTitleAudio"_at);
        ctx.call("StateLogic_UpdateData_dd028"_at);
    }

    const u32 bgm = ctx.call("MapArc_GetBgmId"_at);
    if (bgm == 23 || bgm == 24) count_dated_scene(ctx, bgm);
    ctx.call("SaveSlot_CloseStorage"_at);
    if (bgm == 1 || bgm == 14)
        ctx.call("StateLogic_GetDataChi_cc3bc"_at,
                 {ctx.call("SaveSlot_ProcessStateRecord"_at, {no_word})});
    if (ctx.call("SaveData_IsRecord0Used"_at) == 0) {
        ctx.call("SaveData_EncodeRecord"_at, {0});
        ctx.call("SaveData_EncodeRecord"_at, {1});
        ctx.call("SaveData_EncodeRecord"_at, {2});
    }
    return code;
}

}  // namespace

std::optional<u32> run_boot_overlays(FlowContext& ctx, std::span<const GuestArg>) {
    return run_state_frame(ctx, [&ctx](u32 state) { return boot_overlays_state(ctx, state); });
}

std::optional<u32> run_scene(FlowContext& ctx, std::span<const GuestArg>) {
    const u32 state = open_state_frame(ctx);
    const StateStep step = scene_state(ctx, state);
    set_next_state(ctx, step.next);
    scene_tail(ctx);
    close_state_frame(ctx);
    return step.result;
}

u32 load_scene_palette(FlowContext& ctx) {
    ctx.call("UiLists_ClearSub"_at);
    ctx.call("TransitionBg_ClearVramBanks"_at);
    call_with(ctx, "GXS_LoadBGPltt"_at,
              {GuestArg::word_buffer({ctx.lit(scene_run_half_word)}), GuestArg::known(0),
               GuestArg::known(2)});
    return ctx.call("Gfx_GetBgScreenSize"_at, {2, 1});
}

u32 finish_scene(FlowContext& ctx) {
    if (flag(ctx, 0x80000000, 0)) {
        if (flag(ctx, 2, 0)) {
            ctx.call("EventAssets_CheckLoaded"_at);
            ctx.call("EventAssets_SetPrimary"_at);
            ctx.call("BgLoad_CallHookPtr"_at);
        }
        ctx.call("Transform_UpdateInputContext"_at);
    }
    if (map_mode(ctx) == 28) settle_secondary_schedule(ctx);
    ctx.call("Mod2049a04_TeardownSceneSystems"_at);
    const u32 code = state_field4(ctx) == 12 ? 1 : settle_day(ctx);
    ctx.call("MapArc_SetCurrentMode"_at, {0});
    ctx.call("GameFlags_Assign"_at, {0x80000000, 0, 0});
    ctx.call("UiSelection_SetValue"_at, {1});
    return code;
}

}  // namespace km
