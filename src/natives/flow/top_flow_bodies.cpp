// The native bodies of the top flow: Main_ScopedFadeCheck and Top_Run.

#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "natives/flow/bodies.hpp"
#include "natives/flow/flow_call.hpp"
#include "natives/flow/flow_steps.hpp"
#include "natives/flow/screen_flow.hpp"
#include "natives/flow/state_frame.hpp"
#include "natives/flow/top_flow.hpp"

namespace km {
namespace {

using namespace routine_literals;
using namespace top_step;

// Literal words of Top_Run: three literal states (the date screens' first state, the date
// scene's, the calendar's), the overlays its screens load (named by the state that loads them
// where nothing better names them) and two scoped flag bits.
constexpr u32 date_state_word = 0x0204C078;
constexpr u32 title_overlay_word = 0x0204C07C;
constexpr u32 time_overlay_word = 0x0204C080;
constexpr u32 date_scene_state_word = 0x0204C084;
constexpr u32 date_scene_overlay_word = 0x0204C088;
constexpr u32 state_100_overlay_word = 0x0204C08C;
constexpr u32 calendar_state_word = 0x0204C090;
constexpr u32 state_80_overlay_word = 0x0204C094;
constexpr u32 event_flag_word = 0x0204C098;
constexpr u32 text_entry_overlay_word = 0x0204C09C;
constexpr u32 clock_overlay_word = 0x0204C0A0;
constexpr u32 slot_flag_word = 0x0204C0A4;
constexpr u32 calendar_overlay_word = 0x0204C0A8;

// Routines of the game's overlays.
constexpr u32 title_run = 0x0216A9A8;
constexpr u32 time_screen_choice = 0x0216AC5C;
constexpr u32 time_screen_start = 0x0216A920;
constexpr u32 time_screen_run = 0x0216A938;
constexpr u32 state_100_start = 0x0216F5E0;
constexpr u32 state_80_start = 0x0216F07C;
constexpr u32 state_80_run = 0x0216F110;
constexpr u32 state_80_finish = 0x0216F0E4;
constexpr u32 state_100_run = 0x0216F858;
constexpr u32 text_entry_start = 0x021708AC;
constexpr u32 text_entry_run = 0x021709F8;
constexpr u32 text_entry_finish = 0x021709A8;
constexpr u32 scene_sequence = 0x0216E790;
constexpr u32 clock_finish = 0x0216E97C;
constexpr u32 calendar_start = 0x0216AA98;
constexpr u32 calendar_run = 0x0216ACBC;
constexpr u32 calendar_finish = 0x0216ACE0;

constexpr u32 hub = 40;
constexpr u32 no_value = 0xFFFFFFFF;

// The routines Top_Run calls every pass, in order.
constexpr u32 per_pass_routines[] = {
    "GameClock_LoadState"_at,         "SceneRoute_ProcessClockTransition"_at,
    "Transform_UpdateFrame"_at,       "GameFlags_AdvanceCalendarEvents"_at,
    "MapCtl_UpdateTouchSelection"_at, "SprFx_SelectDataMu_d2c38"_at,
};

// The value is read as signed, so 0 and every value with the top bit set, such as 0xffffffff, are
// not positive. State 11 uses this to keep the title running on 0 and to pass a negative result up
// to scoped_top_run, which turns it into 2.
bool signed_positive(u32 value) {
    return static_cast<i32>(value) > 0;
}

void clock_hook(FlowContext& ctx) {
    if (ctx.call("GameState_GetField0x78"_at) != 0) ctx.call("GameClock_CallHookWith0"_at);
}

// Requests screen 17 with the value the saved-screen record holds.
void resume_screen(FlowContext& ctx) {
    const u32 saved = ctx.call("Screen_GetSaved"_at);
    // The saved record's first word becomes screen 17's parameter. States that store no_value
    // (211, 280) or 130 (clock synchronization) into that word choose what the next resume passes.
    request_screen(ctx, 0, 17, ctx.load_u32(saved));
}

void disable_context(FlowContext& ctx) {
    ctx.call("Transform_SetContextEnabled"_at, {0});
}

void set_sprite_fields(FlowContext& ctx) {
    ctx.call("Sprite_SetField8"_at, {4});
    ctx.call("Sprite_SetFieldc"_at, {2});
}

void set_char_and_mode(FlowContext& ctx, u32 character, u32 mode) {
    ctx.call("MapArc_SetCurrentCharId"_at, {character});
    ctx.call("MapArc_SetCurrentMode"_at, {mode});
}

// Saves the game clock for a character and drops its update callback.
void save_clock_for(FlowContext& ctx, u32 character) {
    ctx.call("GameClock_SaveState"_at, {character, 0});
    ctx.call("GameClock_ClearUpdateCallback"_at);
}

// Clears the saved-screen record.
void clear_saved_screen(FlowContext& ctx) {
    const u32 saved = ctx.call("Screen_GetSaved"_at);
    const u32 size = ctx.call("Screen_GetSavedSize"_at);
    // Zeroes the whole saved record, so a later resume_screen passes 0 until something stores a
    // new first word.
    ctx.call("memset"_at, {saved, 0, size});
}

// ---- The date words of states 240 and 250

using Word = std::optional<u32>;
using Date = std::array<Word, 4>;

// Calls a routine that fills a buffer of four words (with `more` after it) and reads them back.
Date read_four_words(FlowContext& ctx, u32 routine, std::vector<GuestArg> more = {}) {
    // The buffer starts as four unknown words, and whatever the host writes back replaces them. If
    // the host gives back fewer than four words, the rest stay absent. Any extra arguments follow
    // the buffer.
    std::vector<GuestArg> args{
        GuestArg::word_buffer({std::nullopt, std::nullopt, std::nullopt, std::nullopt})};
    args.insert(args.end(), more.begin(), more.end());
    ctx.host.call(routine, args);
    Date words{};
    for (std::size_t i = 0; i < words.size() && i < args[0].words.size(); ++i)
        words[i] = args[0].words[i];
    return words;
}

void compute_field_0x104(FlowContext& ctx, const Date& date, u32 new_day) {
    std::vector<GuestArg> args;
    // Absent date words are passed on as unknown arguments. The day flag is appended as a known
    // fifth argument.
    for (const Word& word : date) args.push_back(FlowContext::guest_arg(word));
    args.push_back(GuestArg::known(new_day));
    ctx.host.call("GameFlags_ComputeField0x104"_at, args);
}

void start_day_record(FlowContext& ctx, u32 new_day, bool store_slot) {
    // Shared opening of both day states. It runs the time-mode change with new_day (1 for a new
    // day, 0 for the same day) and, optionally, the slot cache. It then clears the saved record
    // and requests screen 17 with no_value, so the hub's next screen starts from an empty record.
    ctx.call("GameFlags_HandleTimeModeChange"_at, {new_day, 0});
    if (store_slot) ctx.call("Schedule_CacheCurrentSlot"_at);
    clear_saved_screen(ctx);
    request_screen(ctx, 0, 17, no_value);
}

void reset_sprites_after_day(FlowContext& ctx) {
    ctx.call("RandEvent_InvokeCallbackData_d9fc8"_at);
    ctx.call("Sprite_ClearContext"_at);
    ctx.call("Sprite_SetField20"_at, {30});
}

// A new day.
TopStep new_day(FlowContext& ctx) {
    ctx.call("Schedule_UpdateDataPhi_d84c8"_at);
    start_day_record(ctx, 1, true);
    // The four clock words are passed unchanged to the bookkeeping with 1. The day ends by
    // assigning flags (0, 4096, 1) and returning to the hub.
    const Date date = read_four_words(ctx, "GameClock_GetDate"_at);
    compute_field_0x104(ctx, date, 1);
    ctx.call("Schedule_UpdateTimeDataRho_d7f70"_at, {0});
    reset_sprites_after_day(ctx);
    ctx.call("RandEvent_UpdateData_d9fd4"_at, {0});
    ctx.call("RandEvent_UpdateData_d9ffc"_at, {0});
    ctx.call("RandEvent_UpdateData_da024"_at, {0});
    ctx.call("GameFlags_Assign"_at, {0, 4096, 1});
    return Goto{hub};
}

// The same day, carried on: whether the stored date is today's decides the schedule update.
TopStep same_day(FlowContext& ctx) {
    start_day_record(ctx, 0, false);
    const Date stored =
        read_four_words(ctx, "GameFlags_CopyVec4_Ofs0xb8_0xc8"_at, {GuestArg::known(0)});
    const Date today = read_four_words(ctx, "GameClock_GetDate"_at);
    // The comparison is decided only when both first words are present. It is then True only if
    // words 0 to 2 match; the fourth word is never compared. For example, {3, 12, 5, a} against
    // {3, 12, 5, b} is True.
    FlowCondition same = FlowCondition::Undecided;
    if (stored[0] && today[0])
        same = stored[0] == today[0] && stored[1] == today[1] && stored[2] == today[2]
                   ? FlowCondition::True
                   : FlowCondition::False;
    const FlowOutcome outcomes[] = {{1, "Schedule_UpdateDataUpsilon_d83e0"_at},
                                    {0, "Schedule_UpdateTimeDataRho_d7f70"_at}};
    // host.branch settles the answer from `same` and the outcome list, which tells it that 1 leads
    // to the Upsilon update and 0 to the Rho update. The call below follows its answer.
    if (ctx.host.branch(same, outcomes))
        ctx.call("Schedule_UpdateDataUpsilon_d83e0"_at, {0});
    else
        ctx.call("Schedule_UpdateTimeDataRho_d7f70"_at, {0});
    // The bookkeeping uses today's date, not the stored one, with 0 for the same day.
    compute_field_0x104(ctx, today, 0);
    reset_sprites_after_day(ctx);
    return Goto{hub};
}

// ---- The event screen (state 110)

// An event that leads into a scene.
TopStep event_scene(FlowContext& ctx) {
    ctx.call(scene_sequence);
    ctx.call("Sprite_ProcessAnimationFrame"_at);
    // The character returned by the state-segment update becomes current with mode 14. The save
    // slot's field value is copied into two game-flag fields and then replaced with no_value
    // before the flow enters scene state 90.
    set_char_and_mode(ctx, ctx.call("StateSegment_UpdateStateDataPhi_dbf4c"_at), 14);
    const u32 field = ctx.call("SaveSlot_GetField1c"_at);
    ctx.call("GameFlags_SetField0xc"_at, {field});
    ctx.call("GameFlags_SetField0x0"_at, {field});
    ctx.call("SaveSlot_SetField1c"_at, {no_value});
    return Goto{90};
}

// An event that ends back at the hub.
TopStep event_to_hub(FlowContext& ctx) {
    set_sprite_fields(ctx);
    clock_hook(ctx);
    return Goto{hub};
}

// An event that leads to a slot's clock screen, when the slot has a character.
std::optional<TopStep> event_slot_clock(FlowContext& ctx) {
    // Returns none, so the caller goes to the hub, when flag 256 is clear, the combined save-slot
    // flag is 0, the scoped event bit is set, or the slot table value is 0. The slot table value
    // is read again for the clock save after the mode change.
    if (!flag(ctx, 256, 0) || ctx.call("SaveSlot_GetCombinedFlag_Ofs0x39ff_3a00_3a02"_at) == 0 ||
        ctx.call("GameFlags_TestScopedBit"_at, {ctx.lit(event_flag_word)}) != 0)
        return std::nullopt;
    const u32 character = ctx.call("GameState_GetSlotTableValue_0210e1a0"_at);
    if (character == 0) return std::nullopt;
    set_char_and_mode(ctx, character, 20);
    ctx.call("GameFlags_SetField0x102"_at, {1});
    ctx.call("GfxRes_CallHookPtr"_at);
    ctx.call("TaskList_InitGlobalWithFnPtr"_at);
    save_clock_for(ctx, ctx.call("GameState_GetSlotTableValue_0210e1a0"_at));
    return Goto{210};
}

// Counts one up in a nibble of the save slot's byte 0x67.
void count_nibble(FlowContext& ctx, u32 get, u32 set) {
    // Does nothing unless flag 256 is set. The count is masked to a byte, incremented and masked
    // again. For example, 0x0F passes 0x10 to the setter, and 0xFF passes 0.
    if (!flag(ctx, 256, 0)) return;
    const u32 count = ctx.call(get) & 0xFF;
    ctx.call(set, {(count + 1) & 0xFF});
}

TopStep event_screen(FlowContext& ctx) {
    // Stays until the event state machine returns non-zero. Context 2 goes to the hub when flag
    // 0x2000000 is set, and otherwise falls into context 0's test. There, flag 256 leads into the
    // scene and no flag leads to the hub. Contexts 1 and 3 try the slot clock screen; 5 and 6
    // count into the two nibbles; all others go to the hub.
    if (ctx.call("EventLogic_RunEventStateMachine"_at) == 0) return Stay{};
    ctx.call("Transform_UpdateInputContext"_at);
    switch (ctx.call("EventLogic_GetContextField"_at)) {
        case 2:
            if (flag(ctx, 0x2000000, 0)) return event_to_hub(ctx);
            [[fallthrough]];
        case 0:
            if (flag(ctx, 256, 0)) return event_scene(ctx);
            return event_to_hub(ctx);
        case 1:
        case 3:
            if (const auto step = event_slot_clock(ctx)) return *step;
            return event_to_hub(ctx);
        case 5:
            count_nibble(ctx, "SaveSlot_GetLowNibble_Ofs0x67"_at,
                         "SaveSlot_SetLowNibble_Ofs0x67"_at);
            return event_to_hub(ctx);
        case 6:
            count_nibble(ctx, "SaveSlot_GetHighNibble_Ofs0x67"_at,
                         "SaveSlot_SetHighNibble_Ofs0x67"_at);
            return event_to_hub(ctx);
        default:
            return event_to_hub(ctx);
    }
}

// ---- The clock screen (state 210); it sets its next state itself

void leave_clock_screen(FlowContext& ctx) {
    set_sprite_fields(ctx);
    ctx.call(clock_finish);
}

void finish_slot_clock(FlowContext& ctx) {
    ctx.call("Gfx_GetBgScreenSize"_at, {1, 3});
    ctx.call("GameFlags_SetField0x102"_at, {0});
}

TopStep clock_screen(FlowContext& ctx) {
    // Every branch sets its own next state, either the hub or the next state via advance, and the
    // function then returns Stay so apply_step changes nothing. The tail calls run after all three
    // branches. The screen stays while GameClock_ClearRtcCache returns non-zero.
    if (ctx.call("GameClock_ClearRtcCache"_at) != 0) return Stay{};
    ctx.call("TaskList_ClearGlobalPtr"_at);
    ctx.call("Transform_UpdateInputContext"_at);
    if (ctx.call("MapArc_GetCurrentMode"_at) != 20) {
        leave_clock_screen(ctx);
        set_state(ctx, hub);
    } else if (ctx.call("Transform_GetContextStatePlusOne"_at) != 1) {
        leave_clock_screen(ctx);
        const u32 bit = ctx.lit(slot_flag_word);
        ctx.call("GameFlags_SetScopedBit"_at, {bit, 0});
        ctx.call("MapArc_SetCurrentMode"_at, {0});
        const u32 flagged = ctx.call("GameFlags_GetField0x102"_at);
        // The second scoped bit lies below the slot flag word: 25 below when field 0x102 is
        // non-zero, 26 below when it is 0. For example, a word of 100 gives 75 or 74.
        ctx.call("GameFlags_SetScopedBit"_at, {bit - 25 - (flagged == 0 ? 1u : 0u), 1});
        set_state(ctx, hub);
        finish_slot_clock(ctx);
    } else {
        // Field 0x102, which event_slot_clock sets to 1, picks the conditional transition; 0 picks
        // the flagged one. The character the transition returns becomes current with mode 20, and
        // both screens fade to white over 10 before the state advances.
        const u32 transition = ctx.call("GameFlags_GetField0x102"_at) == 0
                                   ? "GameState_RequestFlaggedSlotTransition"_at
                                   : "GameState_RequestSlotTransitionIfCond"_at;
        set_char_and_mode(ctx, flow_call(ctx, transition), 20);
        ctx.call("ScreenFade_ToWhite"_at, {1, 10});
        ctx.call("ScreenFade_ToWhite"_at, {2, 10});
        ctx.call("UiFlow_ThunkTertiary"_at, {30});
        advance(ctx);
        finish_slot_clock(ctx);
    }
    clock_hook(ctx);
    ctx.call("BgLoad_CallHookPtr"_at);
    disable_context(ctx);
    return Stay{};
}

// ---- The hub (state 40): the screen runner's result picks the next screen

TopStep hub_screen(FlowContext& ctx) {
    // Maps the runner's result to the next top state. screen_busy and any result above 15 keep the
    // hub. Result 4 returns to save select the way state 30 does. Result 10 opens the date fields
    // with one more than the saved record's word at 4732, so a stored 6 gives 7.
    const u32 result = run_screen(ctx);
    switch (result) {
        case 0:
            ctx.call("UiScreen_InitializeDateFields"_at, {0, no_value});
            return Goto{50};
        case 1:
            return Goto{90};
        case 2:
            return Goto{60};
        case 3:
            return Goto{80};
        case 4:
            ctx.call("Display_ResetBgAndVram"_at);
            ctx.call("SaveData_InitializeClockFields"_at);
            request_screen(ctx, 0, 0, no_value);
            return Goto{31};
        case 5:
            load_overlay(ctx, ctx.lit(state_100_overlay_word));
            disable_context(ctx);
            ctx.call(state_100_start, {ctx.call("MapArc_GetCurrentCharId"_at), 0});
            return Goto{100};
        case 6:
            ctx.call("EventLogic_SelectEvent"_at);
            return Goto{110};
        case 7:
            return Goto{130};
        case 8:
            return Goto{140};
        case 9:
            return Goto{150};
        case 10: {
            const u32 saved = ctx.call("Screen_GetSaved"_at);
            const u32 value = ctx.load_u32(saved + 4732);
            ctx.call("UiScreen_InitializeDateFields"_at, {1, value + 1});
            return Goto{160};
        }
        case 11:
            return Goto{190};
        case 12: {
            ctx.call("GfxRes_CallHookPtr"_at);
            ctx.call("TaskList_InitGlobalWithFnPtr"_at);
            // In mode 20 the clock is saved for the slot table's character; otherwise it is saved
            // for the current character.
            const u32 character = ctx.call("MapArc_GetCurrentMode"_at) == 20
                                      ? flow_call(ctx, "GameState_GetSlotTableValue_0210e1ac"_at)
                                      : flow_call(ctx, "MapArc_GetCurrentCharId"_at);
            save_clock_for(ctx, character);
            return Goto{210};
        }
        case 13:
            return Goto{240};
        case 14:
            return Goto{250};
        case 15:
            return Goto{ctx.lit(calendar_state_word)};
        default:
            return Stay{};
    }
}

// ---- The scene (state 90): the scene's end code picks what follows

TopStep scene_screen(FlowContext& ctx) {
    // Dispatches on the scene-end code; 0 and unknown codes stay. Codes 2, 6 and 7 set the state
    // themselves and return Stay, so apply_step leaves that state as it is. Codes 3, 4 and 8
    // return to the hub by one of two paths.
    switch (flow_call(ctx, "Scene_Run"_at)) {
        case 1:
            disable_context(ctx);
            ctx.call("UiScreen_InitializeDateFields"_at, {4, no_value});
            return Goto{230};
        case 2:
            disable_context(ctx);
            resume_screen(ctx);
            set_state(ctx, hub);
            clock_hook(ctx);
            return Stay{};
        case 3:
        case 4:
        case 8:
            disable_context(ctx);
            // With flag (0, 16) set, the two flag bytes are set to 0, GameFlags_Assign(0, 16, 0)
            // runs and screen 4 is requested with 2. Otherwise screen 17 resumes from the saved
            // word.
            if (flag(ctx, 0, 16)) {
                ctx.call("GameFlags_SetByte0x104"_at, {0});
                ctx.call("GameFlags_SetByte0x105"_at, {0});
                ctx.call("GameFlags_Assign"_at, {0, 16, 0});
                request_screen(ctx, 0, 4, 2);
            } else {
                resume_screen(ctx);
                clock_hook(ctx);
            }
            return Goto{hub};
        case 5:
            disable_context(ctx);
            ctx.call("Overlay_LoadInit"_at);
            return Goto{220};
        case 6:
            set_state(ctx, 150);
            clock_hook(ctx);
            // The 0x20000 flag is assigned only when the hook returns non-zero, and by then the
            // state is already 150.
            if (ctx.call("GameFlags_CallHookWithConst"_at) != 0)
                ctx.call("GameFlags_Assign"_at, {0, 0x20000, 1});
            return Stay{};
        case 7:
            set_state(ctx, ctx.lit(calendar_state_word));
            clock_hook(ctx);
            return Stay{};
        default:
            return Stay{};
    }
}

// ---- The text entry (states 150 and 151)

void swap_text_buffers(FlowContext& ctx, u32 freed, u32 processed) {
    // Called with (1, 2) on entering the text entry and (2, 1) on leaving it, so the buffer freed
    // on entry is the one processed on leaving.
    ctx.call("TextRes_FreeBuffer"_at, {freed});
    ctx.call("BgLoad_CallHookPtr"_at);
    ctx.call("GfxRes_CallHookPtr"_at);
    ctx.call("TextRes_ProcessInputText"_at, {processed});
}

TopStep text_entry_begin(FlowContext& ctx) {
    // Flag 0x10000000 is assigned 1 here, and text_entry_screen assigns it back to 0 once the
    // entry returns non-zero.
    ctx.call("GameFlags_Assign"_at, {0x10000000, 0, 1});
    swap_text_buffers(ctx, 1, 2);
    load_overlay(ctx, ctx.lit(text_entry_overlay_word));
    ctx.call(text_entry_start, {0});
    return Advance{};
}

TopStep text_entry_screen(FlowContext& ctx) {
    // Result 0 keeps the entry running. Any non-zero result finishes and unloads the overlay and
    // requests screen 17 with 100. After that, 1 goes to the hub, 2 clears both fades, loads the
    // schedule storage and goes to 300, and any other value returns Stay.
    const u32 result = ctx.call(text_entry_run);
    if (result == 0) return Stay{};
    ctx.call(text_entry_finish, {result});
    unload_overlay(ctx, ctx.lit(text_entry_overlay_word));
    ctx.call("Transform_UpdateInputContext"_at);
    swap_text_buffers(ctx, 2, 1);
    ctx.call("GameFlags_Assign"_at, {0x10000000, 0, 0});
    ctx.call("GameFlags_ClearSequenceState"_at);
    request_screen(ctx, 0, 17, 100);
    disable_context(ctx);
    if (result == 1) return Goto{hub};
    if (result != 2) return Stay{};
    ctx.call("ScreenFade_ToClear"_at, {1, 1, 0});
    ctx.call("ScreenFade_ToClear"_at, {2, 1, 0});
    ctx.call("Schedule_AllocateStorage"_at);
    const u32 field = ctx.call("GameState_GetField0x98"_at);
    ctx.call("GameState_GetField0x98"_at);
    const u32 hook = ctx.call("SaveSlot_CallStateHook"_at);
    ctx.call("Schedule_LoadStorage"_at, {1, field, hook});
    return Goto{300};
}

// ---- States up to 260, by number

TopStep debug_menu(FlowContext& ctx) {
    switch (ctx.call("DebugMenu_Main"_at)) {
        case 0:
            return Goto{hub};
        case 1:
            return Goto{50};
        default:
            return Stay{};
    }
}

TopStep date_fields_screen(FlowContext& ctx) {
    const u32 result = ctx.call("UiScreen_RunStateMachine"_at);
    if (result != 1 && result != 2) return Stay{};
    request_screen(ctx, 0, 17, result == 1 ? 40 : 50);
    return Goto{hub};
}

TopStep numbered_state(FlowContext& ctx, u32 state) {
    // States 0 to 260 are matched by value, and a number without a case, such as 12 or 70, stays.
    // State 0 calls advance itself and then returns Advance, so apply_step advances the sequence a
    // second time in the same pass.
    switch (state) {
        case 0:
            ctx.call("Gfx_ApplyDefaultBanksAndInitVramMgrs"_at);
            advance(ctx);
            ctx.call("Mod204af08_InitGameSystems"_at);
            return Advance{};
        case 1:
            ctx.call("Mod204af08_InitGameSystems"_at);
            return Advance{};
        case 2:
            if (flow_call(ctx, "Top_BootOverlays"_at) != 0) return Advance{};
            return Stay{};
        case 3:
            if (ctx.call("Transform_GetInputContextStatus"_at) != 0) return Goto{10};
            return Stay{};
        case 10:
            load_overlay(ctx, ctx.lit(title_overlay_word));
            return Advance{};
        case 11: {
            const u32 result = ctx.call(title_run);
            // A result of 0 or below is returned as Top_Run's result with the state unchanged. A
            // positive result unloads the title, moves to 30 and is returned as well.
            if (!signed_positive(result)) return ReturnValue{result};
            unload_overlay(ctx, ctx.lit(title_overlay_word));
            return GotoReturn{30, result};
        }
        case 30:
            ctx.call("Display_ResetBgAndVram"_at);
            ctx.call("Sprite_ClearAnimation"_at);
            request_screen(ctx, 0, 0, no_value);
            return Goto{31};
        case 31: {
            const u32 result = flow_call(ctx, "SaveSelect_Run"_at);
            // A no_value result returns to the title, 1 continues, and anything else keeps save
            // select running. With flag 0x20000000 set, that flag is assigned 0 and the flow skips
            // to 280.
            if (result == no_value) return Goto{10};
            if (result != 1) return Stay{};
            ctx.call("FlowState_InitSingleton"_at);
            if (flag(ctx, 0x20000000, 0)) {
                ctx.call("GameFlags_Assign"_at, {0x20000000, 0, 0});
                return Goto{280};
            }
            ctx.call("UiChoice_ResetPrimary"_at);
            return Advance{};
        }
        case 32: {
            if (ctx.call("UiChoice_DispatchInput"_at) == 0) return Stay{};
            ctx.call("UiChoice_ResetSecondary"_at);
            ctx.call("Transform_UpdateInputContext"_at);
            ctx.call("Overlay_Load"_at, {ctx.lit(time_overlay_word)});
            // Sets its next state itself and returns Stay. The time overlay stays loaded only for
            // time_screen_choice. A zero choice gives 280 when field 0x78 is 0 and the literal
            // date state otherwise. A non-zero choice gives the literal date-scene state.
            u32 next = ctx.lit(date_scene_state_word);
            if (ctx.call(time_screen_choice) == 0)
                next = ctx.call("GameState_GetField0x78"_at) == 0 ? 280 : ctx.lit(date_state_word);
            set_state(ctx, next);
            ctx.call("Overlay_Unload"_at, {ctx.lit(time_overlay_word)});
            return Stay{};
        }
        case 40:
            return hub_screen(ctx);
        case 50: {
            const u32 result = ctx.call("UiScreen_RunStateMachine"_at);
            if (result == 1 || result == 2) return request_and_show(ctx, 10);
            return Stay{};
        }
        case 60:
            return debug_menu(ctx);
        case 80:
            load_overlay(ctx, ctx.lit(state_80_overlay_word));
            ctx.call(state_80_start);
            return Advance{};
        case 81:
            if (ctx.call(state_80_run) != 0) return Stay{};
            ctx.call(state_80_finish);
            unload_overlay(ctx, ctx.lit(state_80_overlay_word));
            return request_and_show(ctx, 10);
        case 90:
            return scene_screen(ctx);
        case 91:
            return Goto{90};
        case 100:
            if (ctx.call(state_100_run) == 0) return Stay{};
            unload_overlay(ctx, ctx.lit(state_100_overlay_word));
            resume_screen(ctx);
            disable_context(ctx);
            clock_hook(ctx);
            return Goto{hub};
        case 110:
            return event_screen(ctx);
        case 130:
        case 140: {
            // States 130 and 140 share this code, and the state picks the routine. Any non-zero
            // return requests screen 17 with no_value and goes to the hub.
            const u32 screen =
                state == 130 ? "Menu_RunOptionScreenState"_at : "Settings_RunScreenState"_at;
            if (flow_call(ctx, screen) == 0) return Stay{};
            request_screen(ctx, 0, 17, no_value);
            return Goto{hub};
        }
        case 150:
            return text_entry_begin(ctx);
        case 151:
            return text_entry_screen(ctx);
        case 160:
            return date_fields_screen(ctx);
        case 190:
            load_overlay(ctx, ctx.lit(clock_overlay_word));
            return Advance{};
        case 191:
            if (ctx.call(time_screen_start) == 0) return Stay{};
            unload_overlay(ctx, ctx.lit(clock_overlay_word));
            ctx.call("SaveData_InitializeClockFields"_at);
            return Goto{30};
        case 210:
            return clock_screen(ctx);
        case 211: {
            // Waits for both fades to be idle. Then the saved record's first word is set to
            // no_value before the scene sequence starts.
            if (!fades_idle(ctx.host)) return Stay{};
            ctx.store_u32(ctx.call("Screen_GetSaved"_at), no_value);
            ctx.call(scene_sequence);
            ctx.call("Sprite_ProcessAnimationFrame"_at);
            ctx.call("GameClock_CallHookWith1"_at);
            return Goto{90};
        }
        case 220:
            if (ctx.call("Overlay_UpdateInitState"_at) == 0) return Stay{};
            ctx.call("Overlay_UnloadCleanup"_at);
            ctx.call("GameFlags_Assign"_at, {0x1000000, 0, 1});
            ctx.call("SaveData_InitializeClockFields"_at);
            return Goto{31};
        case 230: {
            const u32 result = ctx.call("UiScreen_RunStateMachine"_at);
            if (result != 1 && result != 2) return Stay{};
            // Script variable 38 gets 0 for result 1 and 1 for result 2.
            ctx.call("Script_WriteVariable"_at, {38, result == 1 ? 0u : 1u});
            return Goto{90};
        }
        case 240:
            return new_day(ctx);
        case 250:
            return same_day(ctx);
        case 260:
            // Returns Fail, whose 0xffffffff scoped_top_run turns into 2.
            ctx.call("Mod204af08_ShutdownGameSystems"_at);
            return Fail{};
        default:
            return Stay{};
    }
}

// ---- States above 260: numbers and literal states, in the game's order of tests

TopStep date_state(FlowContext& ctx) {
    request_screen(ctx, 0, 12, no_value);
    return Advance{};
}

TopStep date_screen(FlowContext& ctx) {
    // Any result other than screen_busy moves on to 280, whatever its value.
    if (run_screen(ctx) == screen_busy) return Stay{};
    return Goto{280};
}

TopStep after_title_choice(FlowContext& ctx) {
    // A non-zero field 0x7a advances the sequence. Otherwise the input is reset, the saved word is
    // set to no_value and the state becomes 91, which the next pass turns into scene state 90.
    if (ctx.call("GameState_GetField0x7a"_at) != 0) return Advance{};
    ctx.call("UiInput_Reset"_at);
    set_state(ctx, 91);
    ctx.store_u32(ctx.call("Screen_GetSaved"_at), no_value);
    return Stay{};
}

TopStep clock_synchronization(FlowContext& ctx) {
    // Flag 0x40000000 is 1 only around the synchronization. A zero result requests screen 17 and
    // goes to the hub; a non-zero one goes through 91 to the scene. When the hook returns
    // non-zero, the saved word becomes 130 for the next resume_screen.
    ctx.call("GameFlags_Assign"_at, {0x40000000, 0, 1});
    if (ctx.call("GameFlags_RunClockSynchronization"_at) == 0) {
        request_screen(ctx, 0, 17, no_value);
        set_state(ctx, hub);
    } else {
        ctx.call("GameClock_CallHookWith1"_at);
        set_state(ctx, 91);
    }
    ctx.call("GameFlags_Assign"_at, {0x40000000, 0, 0});
    if (ctx.call("GameFlags_CallHookWithConst"_at) != 0)
        ctx.store_u32(ctx.call("Screen_GetSaved"_at), 130);
    return Stay{};
}

TopStep date_scene_start(FlowContext& ctx) {
    const u32 overlay = ctx.lit(date_scene_overlay_word);
    ctx.call("Overlay_Load"_at, {overlay});
    ctx.call("Mod2049a04_CallThreeExtFuncs"_at);
    // A non-zero initialization goes to date + 21 with the overlay still loaded, and date_scene
    // unloads it later. A zero one sets the date state and unloads the overlay here.
    if (ctx.call("DateScene_Initialize"_at) != 0) return Goto{ctx.lit(date_state_word) + 21};
    set_state(ctx, ctx.lit(date_state_word));
    ctx.call("Overlay_Unload"_at, {overlay});
    return Stay{};
}

TopStep date_scene(FlowContext& ctx) {
    if (ctx.call("DateScene_Update"_at) == 0) return Stay{};
    ctx.call("Overlay_Unload"_at, {ctx.lit(date_scene_overlay_word)});
    ctx.call("Overlay_Load"_at, {ctx.lit(time_overlay_word)});
    ctx.call(time_screen_start);
    // The date-scene overlay is swapped for the time overlay and the time screen is started. State
    // 292 then runs it until it returns non-zero and goes back to the literal date state.
    return Goto{292};
}

TopStep time_screen(FlowContext& ctx) {
    if (ctx.call(time_screen_run) == 0) return Stay{};
    ctx.call("Overlay_Unload"_at, {ctx.lit(time_overlay_word)});
    return Goto{ctx.lit(date_state_word)};
}

TopStep schedule_storage(FlowContext& ctx) {
    // Stays while the storage routine returns non-zero. Then state 150 is set before the storage
    // is updated and freed, and the progress unlocks get the slot's state pointer plus 0x3A20.
    if (ctx.call("Schedule_ProcessStorage"_at) != 0) return Stay{};
    set_state(ctx, 150);
    ctx.call("Schedule_UpdateStorage"_at);
    ctx.call("Schedule_FreeStorage"_at);
    const u32 state = ctx.call("GameState_GetPtrForSlotOrDefault"_at, {no_value});
    ctx.call("GameState_UpdateProgressUnlocks"_at, {state + 0x3A20});
    return Stay{};
}

TopStep calendar_start_state(FlowContext& ctx) {
    load_overlay(ctx, ctx.lit(calendar_overlay_word));
    ctx.call(calendar_start, {ctx.call("MapArc_GetCurrentCharId"_at), 0});
    // The calendar uses three consecutive states counted from its literal word: start, run (+1)
    // and end (+2). The run passes its non-zero result to calendar_finish, and the end unloads the
    // overlay and resumes screen 17.
    return Goto{ctx.lit(calendar_state_word) + 1};
}

TopStep calendar_screen(FlowContext& ctx) {
    const u32 result = ctx.call(calendar_run);
    if (result == 0) return Stay{};
    ctx.call(calendar_finish, {result});
    return Goto{ctx.lit(calendar_state_word) + 2};
}

TopStep calendar_end(FlowContext& ctx) {
    unload_overlay(ctx, ctx.lit(calendar_overlay_word));
    resume_screen(ctx);
    disable_context(ctx);
    return Goto{hub};
}

TopStep high_state(FlowContext& ctx, u32 state) {
    // The literal words are read again on every pass, and the first row with an equal state runs.
    // For example, with date word D, state D + 11 runs clock_synchronization unless D or D + 1
    // also equals it. A state matching no row stays.
    const u32 date = ctx.lit(date_state_word);
    const u32 calendar = ctx.lit(calendar_state_word);
    using Row = TopStep (*)(FlowContext&);
    const struct {
        u32 state;
        Row row;
    } rows[] = {
        {date, date_state},
        {date + 1, date_screen},
        {280, after_title_choice},
        {date + 11, clock_synchronization},
        {ctx.lit(date_scene_state_word), date_scene_start},
        {date + 21, date_scene},
        {292, time_screen},
        {300, schedule_storage},
        {calendar, calendar_start_state},
        {calendar + 1, calendar_screen},
        {calendar + 2, calendar_end},
    };
    for (const auto& row : rows)
        if (row.state == state) return row.row(ctx);
    return Stay{};
}

TopStep top_state(FlowContext& ctx, u32 state) {
    // State 260 itself is a numbered state; only 261 and above go to the table.
    return state <= 260 ? numbered_state(ctx, state) : high_state(ctx, state);
}

// Carries out a state's step; returns Top_Run's result.
u32 apply_step(FlowContext& ctx, const TopStep& step) {
    // Only GotoReturn, Goto and Advance change the state. Stay and ReturnValue leave it as it is,
    // and Fail returns 0xffffffff without changing it.
    return std::visit(
        [&ctx](const auto& s) -> u32 {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, ReturnValue>) {
                return s.value;
            } else if constexpr (std::is_same_v<S, GotoReturn>) {
                set_state(ctx, s.next);
                return s.value;
            } else if constexpr (std::is_same_v<S, Goto>) {
                set_state(ctx, s.next);
                return 0;
            } else if constexpr (std::is_same_v<S, Advance>) {
                advance(ctx);
                return 0;
            } else if constexpr (std::is_same_v<S, Fail>) {
                return 0xFFFFFFFF;
            } else {
                return 0;
            }
        },
        step);
}

std::optional<u32> run_top(FlowContext& ctx, std::span<const GuestArg>) {
    // The step is applied before the six per-pass routines run, so they already see the state set
    // for the next pass. The frame closes after them in every case, Fail included.
    const u32 state = open_state_frame(ctx);
    const u32 result = apply_step(ctx, top_state(ctx, state));
    for (const u32 routine : per_pass_routines) ctx.call(routine);
    close_state_frame(ctx);
    return result;
}

// One level up from Top_Run: Top_Run runs only while the state there is 0, and a negative result
// of it becomes 2.
u32 scoped_top_run(FlowContext& ctx) {
    u32 result = 0;
    // The frame closes whether or not Top_Run ran. For example, Top_Run returning 0xffffffff gives
    // 2, while 0 or any result below 0x80000000 gives 0.
    if (open_state_frame(ctx) == 0)
        result = static_cast<i32>(flow_call(ctx, "Top_Run"_at)) < 0 ? 2 : 0;
    close_state_frame(ctx);
    return result;
}

std::optional<u32> run_scoped_fade_check(FlowContext& ctx, std::span<const GuestArg>) {
    return scoped_top_run(ctx);
}

}  // namespace

u32 run_top_flow(const FlowCode& code, FlowHost& host) {
    // Builds a context over the given code and host for this single pass and runs the same scoped
    // step as Main_ScopedFadeCheck's body.
    FlowContext ctx{code, host};
    return scoped_top_run(ctx);
}

TopStep request_and_show(FlowContext& ctx, u32 value) {
    request_screen(ctx, 0, 17, value);
    return top_step::Goto{hub};
}

std::span<const FlowBodyRow> top_flow_bodies() {
    static constexpr FlowBodyRow rows[] = {
        {"Main_ScopedFadeCheck"_at, run_scoped_fade_check},
        {"Top_Run"_at, run_top},
    };
    return rows;
}

}  // namespace km
