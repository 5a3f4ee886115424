// The native bodies of the save-select flow.

#include <array>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "natives/flow/bodies.hpp"
#include "natives/flow/flow_call.hpp"
#include "natives/flow/flow_steps.hpp"
#include "natives/flow/save_select.hpp"
#include "natives/flow/screen_flow.hpp"
#include "natives/flow/state_frame.hpp"

namespace km {
namespace {

// Literal words of the game's save-select routine.
constexpr u32 switch_bits_word = 0x020755C4;     // bits the display switch sets
constexpr u32 switch_mask_word = 0x020755C8;     // bits the display switch keeps
// Compared at run time after the switch in save_select_state, together with its value plus 20,
// because the value comes from the image.
constexpr u32 s1_word = 0x020755CC;              // the state of the overlay of state 280
constexpr u32 s2_word = 0x020755DC;              // the state of the sub-program of state 520
constexpr u32 second_display_word = 0x020755E0;  // the second display-control word
constexpr u32 overlay_80_word = 0x02076670;      // overlay numbers, by the state loading them
constexpr u32 overlay_280_word = 0x02076674;
constexpr u32 overlay_560_word = 0x02076664;
constexpr u32 overlay_460_word = 0x02076C60;
constexpr u32 overlay_480_word = 0x02076C64;
constexpr u32 overlay_440_word = 0x02076C6C;
constexpr u32 overlay_540_word = 0x02076C54;
constexpr u32 pair_overlay_word = 0x02076C5C;
constexpr u32 palette_word = 0x02076C70;  // the message screen's 16 colours
constexpr u32 message_box_word = 0x02076C74;

// The game's routines in the overlays the sub-programs load, called by address.
constexpr u32 overlay_80_start = 0x021708AC;
constexpr u32 overlay_280_poll = 0x0216B3F8;
constexpr u32 overlay_440_start = 0x0216CFC4;
constexpr u32 overlay_440_poll = 0x0216CFDC;
constexpr u32 overlay_440_finish = 0x0216CFF0;
constexpr u32 pair_start = 0x02161624;
constexpr u32 overlay_460_poll = 0x0218C048;
constexpr u32 pair_poll = 0x021613E8;
constexpr u32 overlay_480_poll = 0x02173844;
constexpr u32 s2_poll = 0x020F444C;
constexpr u32 overlay_540_poll = 0x02178804;
constexpr u32 overlay_560_start = 0x02170890;
constexpr u32 overlay_560_poll = 0x02171910;
constexpr u32 overlay_560_finish = 0x021709D4;

// State 260 hands this back as the second member of its step.
constexpr u32 left_save_select = 0xFFFFFFFF;  // the result when the player backs out
// No case of save_select_state names 360, so this state ends in the checks after the switch.
constexpr u32 message_state = 360;

// The menu's answers 1 to 22 and their states (0: no entry).
constexpr std::array<u32, 22> answer_states{80,  100, 120, 140, 160, 180, 200, 220, 0,   280, 300,
                                            440, 460, 480, 380, 400, 100, 500, 560, 520, 420, 540};

void shut_down(FlowContext& ctx) {
    ctx.call(routine_address("SaveSelect_Shutdown"));
}

// The same fade, once with first argument 1 and once with 2.
void white_fades(FlowContext& ctx) {
    ctx.call(routine_address("ScreenFade_ToWhite"), {1, 30});
    ctx.call(routine_address("ScreenFade_ToWhite"), {2, 30});
}

void display_switch(FlowContext& ctx, u32 address) {
    const u32 v = ctx.load_u32(address);
    // Keeps the bits the mask word allows, then sets the bits word's bits. Example: 0x1234 with
    // mask 0xFF00 and bits 0x0001 becomes 0x1201.
    ctx.store_u32(address, (v & ctx.lit(switch_mask_word)) | ctx.lit(switch_bits_word));
}

// The display steps every menu screen and overlay on the second display starts with.
void to_second_display(FlowContext& ctx) {
    // The save-select is shut down before the screen swap and before the display word changes.
    shut_down(ctx);
    ctx.call(routine_address("Display_SetLcdScreenSwap"), {2});
    display_switch(ctx, ctx.lit(second_display_word));
}

void allocate_schedule(FlowContext& ctx) {
    ctx.call(routine_address("Schedule_AllocateAuxState"));
    ctx.call(routine_address("Schedule_AllocateEventState"));
}

void load_text(FlowContext& ctx) {
    ctx.call(routine_address("TextRes_ProcessInputText"), {6});
}

StateStep back_to_menu(FlowContext& ctx, u32 code) {
    ctx.call(routine_address("Display_ResetBgAndVram"));
    // The code reaches the menu as request_screen's third argument, and the returned step is
    // always {0, 0}.
    request_screen(ctx, 0, 0, code);
    return {0, 0};
}

// States 60, 140, 160 and 220: the sub-program starts once both fades are idle.
StateStep shut_down_after_fades(FlowContext& ctx) {
    // Until both fades are idle, the function neither shuts down nor advances, and returns an
    // empty step.
    if (fades_idle(ctx.host)) {
        shut_down(ctx);
        advance(ctx);
    }
    return {};
}

// A menu screen of the game on the second display.
StateStep open_menu_screen(FlowContext& ctx, u32 screen) {
    to_second_display(ctx);
    // Opens the given screen with 0xFFFFFFFF in place of a return code.
    request_screen(ctx, 0, screen, 0xFFFFFFFF);
    advance(ctx);
    return {};
}

// Waits for a menu screen's result.
StateStep wait_for_screen(FlowContext& ctx, u32 code) {
    // Any result other than screen_busy ends the wait.
    if (run_screen(ctx) != screen_busy) return back_to_menu(ctx, code);
    return {};
}

// Waits for a routine of the game to report 1.
StateStep wait_for_one(FlowContext& ctx, u32 routine, u32 code) {
    // Only exactly 1 ends the wait; 0 or any other value keeps the state.
    if (ctx.call(routine) == 1) return back_to_menu(ctx, code);
    return {};
}

// Waits for the overlay of a text sub-program and unloads it once its poll reports.
StateStep finish_text_overlay(FlowContext& ctx, u32 poll, u32 word) {
    if (ctx.call(poll) != 0) {
        unload_overlay(ctx, ctx.lit(word));
        // Buffer 6 is the one load_text filled.
        ctx.call(routine_address("TextRes_FreeBuffer"), {6});
        advance(ctx);
    }
    return {};
}

StateStep free_schedule_to_menu(FlowContext& ctx, u32 code) {
    // Frees in the reverse of allocate_schedule's order.
    ctx.call(routine_address("Schedule_FreeEventState"));
    ctx.call(routine_address("Schedule_FreeAuxState"));
    ctx.call(routine_address("BgLoad_CallHookPtr"));
    return back_to_menu(ctx, code);
}

StateStep start_menu(FlowContext& ctx) {
    // With that flag set, the menu is skipped for state 61, which runs SceneLoopA_Run; a failed
    // SaveSelect_Init leads to the message screen, 340.
    if (flag(ctx, 0x1000000, 0)) return {61, 0};
    if (ctx.call(routine_address("SaveSelect_Init")) == 0) return {340, 0};
    set_state(ctx, 40);
    ctx.call(routine_address("SaveSelect_RefreshNewestSlotDisplay"));
    return {};
}

StateStep run_menu(FlowContext& ctx) {
    const u32 answer = run_screen(ctx);
    // Answer 0 fades and goes to 60, which shuts down once the fades are idle.
    if (answer == 0) {
        white_fades(ctx);
        return {60, 0};
    }
    // Answer 9 has no entry in answer_states; state 260 shuts down after the fades and returns
    // left_save_select.
    if (answer == 9) {
        white_fades(ctx);
        set_state(ctx, 260);
        ctx.call(routine_address("UiFlow_ThunkTertiary"), {0});
        ctx.call(routine_address("SaveSelect_TickWaitCounter"));
        return {};
    }
    const std::optional<u32> next = save_select_next_state(answer);
    // An answer with no state (above 22, or a 0 entry) leaves the menu running and does not fade.
    if (!next) return {};
    // Answers 6 and 7 lead to 180 and 200, the menu screens 16 and 15, which start without the
    // white fades.
    if (answer != 6 && answer != 7) white_fades(ctx);
    set_state(ctx, *next);
    ctx.call(routine_address("UiFlow_ThunkTertiary"), {0});
    return {};
}

// State 340, when the save-select cannot start: a message on both screens, for good.
StateStep message_screen(FlowContext& ctx) {
    shut_down(ctx);
    ctx.call(routine_address("Gfx_Apply2dOnlyBanksAndInitVramMgrs"));

    const u32 palette = ctx.lit(palette_word);
    std::vector<std::optional<u32>> colours(8);
    for (u32 k = 0; k < 8; ++k) {
        // The palette is read as halfwords and paired into words. Example: low 0x7FFF and high
        // 0x001F give 0x001F7FFF, so eight words carry the 16 colours.
        const u32 low = ctx.load_sized(palette + 4 * k, 2);
        const u32 high = ctx.load_sized(palette + 4 * k + 2, 2);
        colours[k] = low | high << 16;
    }
    for (const u32 routine :
         {routine_address("GX_LoadBGPltt"), routine_address("GXS_LoadBGPltt")}) {
        // The call goes through ctx.host directly because the palette travels as a word buffer,
        // which FlowContext::call's plain words cannot carry.
        std::vector<GuestArg> args{GuestArg::word_buffer(colours), GuestArg::known(0),
                                   GuestArg::known(2)};
        ctx.host.call(routine, args);
    }

    const u32 second_display = ctx.lit(second_display_word);
    // Both words lose bits 8-12. The first gains bits 10 and 12, the second only bit 12; the
    // addition acts as an OR because those bits were cleared.
    ctx.store_u32(dispcnt, (ctx.load_u32(dispcnt) & 0xFFFFE0FF) + 0x1400);
    ctx.store_u32(second_display, (ctx.load_u32(second_display) & 0xFFFFE0FF) + 0x1000);

    ctx.call(routine_address("MsgBox_Open"), {ctx.lit(message_box_word), 2, 0, 15});
    ctx.call(routine_address("MsgBox_DrawAdvanceMarker"), {0});
    for (u32 line = 0; line < 5; ++line)
        ctx.call(routine_address("MsgBox_PrintLine"), {line, 7 - line, 1});

    set_state(ctx, message_state);
    ctx.call(routine_address("ScreenFade_ToClear"), {1, 20, 0});
    ctx.call(routine_address("ScreenFade_ToClear"), {2, 20, 0});
    return {};
}

// State 460: the event pair's overlay when the pair test says so (three states on, 463), else
// the text overlay (461).
StateStep start_event_overlay(FlowContext& ctx) {
    switch_displays(ctx);
    if (ctx.call(routine_address("GameState_HasAsymmetricEventPair")) != 0) {
        ctx.call(routine_address("GfxRes_CallHookPtr"));
        ctx.call(routine_address("GameState_SetSecondEventBits"));
        ctx.call(routine_address("Overlay_Load"), {ctx.lit(pair_overlay_word)});
        ctx.call(pair_start);
        // The step goes three states past the game's current state: from 460, to 463.
        return {ctx.call(routine_address("Main_GetStateAtDepth")) + 3, 0};
    }
    // Without the pair, the sequence advances to the text overlay (461) and the schedule and text
    // load before the overlay does.
    advance(ctx);
    ctx.call(routine_address("GfxRes_CallHookPtr"));
    allocate_schedule(ctx);
    load_text(ctx);
    load_overlay(ctx, ctx.lit(overlay_460_word));
    return {};
}

// State 463: the event pair's overlay is done; the background takes over (464).
StateStep finish_pair_overlay(FlowContext& ctx) {
    // A poll result of 0 keeps waiting in 463.
    if (ctx.call(pair_poll) == 0) return {};
    ctx.call(routine_address("Overlay_Unload"), {ctx.lit(pair_overlay_word)});
    ctx.call(routine_address("Bg_Initialize"), {213, 0xFFFFFFFF, 0xFFFFFFFF, 0});
    ctx.call(routine_address("Bg_SelectState"), {1, 1});
    ctx.call(routine_address("ScreenFade_ToClear"), {1, 0, 0});
    ctx.call(routine_address("RandEvent_UpdateData_d9ce8"), {10, 2, 0, 0xFFFFFFFF});
    advance(ctx);
    return {};
}

// State 464: after a selection, three states back to the text overlay (461).
StateStep pair_selection(FlowContext& ctx) {
    if (ctx.call(routine_address("RandEvent_SelectDataUpsilon_d9c7c")) == 0) return {};
    ctx.call(routine_address("RandEvent_UpdateData_d9d94"), {10, 2});
    ctx.call(routine_address("ScreenFade_ToWhite"), {1, 0});
    // Sets the state three below the game's current one: from 464, back to 461.
    set_state(ctx, ctx.call(routine_address("Main_GetStateAtDepth")) - 3);
    allocate_schedule(ctx);
    load_text(ctx);
    load_overlay(ctx, ctx.lit(overlay_460_word));
    ctx.call(routine_address("Bg_ClearState"));
    return {};
}

bool in(u32 state, u32 first, u32 last) {
    // Both bounds are inclusive.
    return state >= first && state <= last;
}

bool is_wireless_state(u32 state) {
    // The ranges take in the menu's states 100, 120, 380, 400, 420 and 500, which have no case of
    // their own in save_select_state.
    return in(state, 81, 135) || in(state, 380, 439) || in(state, 500, 519);
}

// A sub-program that needs the wireless hardware: a notice once the fades are idle, then back to
// the menu.
StateStep wireless_notice(FlowContext& ctx, u32 state) {
    // While a fade runs, the step stays empty and no notice is given yet.
    if (!fades_idle(ctx.host)) return {};
    ctx.host.notice(fmt::format("SaveSelect state {:#x} (a wireless feature)", state));
    shut_down(ctx);
    // The code depends on the state: 500-519 and 100-105 give 6, 420-439 gives 4, and the rest
    // give 2. State 120, for example, goes back with code 2.
    u32 code = 2;
    if (in(state, 500, 519) || in(state, 100, 105))
        code = 6;
    else if (in(state, 420, 439))
        code = 4;
    return back_to_menu(ctx, code);
}

StateStep save_select_state(FlowContext& ctx, u32 state) {
    switch (state) {
        case 0:
            return start_menu(ctx);
        case 20:
            return {40, 0};
        case 40:
            return run_menu(ctx);
        case 60:
        case 140:
        case 160:
        case 220:
            return shut_down_after_fades(ctx);
        case 61:
            // flow_call goes through dispatch_flow_call, so SceneLoopA_Run runs its native body
            // when one is registered. Result 1 returns to the menu, 2 leads to 320, and anything
            // else waits.
            switch (flow_call(ctx, routine_address("SceneLoopA_Run"))) {
                case 1:
                    return back_to_menu(ctx, 0);
                case 2:
                    return {320, 0};
                default:
                    return {};
            }
        case 80:
            shut_down(ctx);
            load_overlay(ctx, ctx.lit(overlay_80_word));
            ctx.call(overlay_80_start, {0});
            advance(ctx);
            return {};
        case 141:
            return wait_for_one(ctx, routine_address("SelectScreen_Update"), 3);
        case 161:
            return wait_for_one(ctx, routine_address("MainScene_RunStateMachine"), 3);
        case 180:
            return open_menu_screen(ctx, 16);
        case 200:
            return open_menu_screen(ctx, 15);
        case 181:
        case 201:
            return wait_for_screen(ctx, 1);
        case 221:
            if (flow_call(ctx, routine_address("SceneLoopB_Run")) == 1) return back_to_menu(ctx, 1);
            return {};
        case 240:
            if (fades_idle(ctx.host)) return {320, 0};
            return {};
        case 260:
            if (!fades_idle(ctx.host)) return {};
            shut_down(ctx);
            return {0, left_save_select};
        case 280:
            switch_displays(ctx);
            advance(ctx);
            load_overlay(ctx, ctx.lit(overlay_280_word));
            return {};
        case 300:
            return open_menu_screen(ctx, 13);
        case 320:
            return {0, 1};
        case 340:
            return message_screen(ctx);
        case 440:
            to_second_display(ctx);
            ctx.call(routine_address("GfxRes_CallHookPtr"));
            load_overlay(ctx, ctx.lit(overlay_440_word));
            ctx.call(overlay_440_start);
            advance(ctx);
            return {};
        case 441:
            // The nonzero poll result is handed to the overlay's finish routine.
            if (const u32 r = ctx.call(overlay_440_poll); r != 0) {
                ctx.call(overlay_440_finish, {r});
                unload_overlay(ctx, ctx.lit(overlay_440_word));
                ctx.call(routine_address("BgLoad_CallHookPtr"));
                advance(ctx);
            }
            return {};
        case 442:
            return back_to_menu(ctx, 1);
        case 460:
            return start_event_overlay(ctx);
        case 461:
            return finish_text_overlay(ctx, overlay_460_poll, overlay_460_word);
        case 462:
        case 482:
            return free_schedule_to_menu(ctx, 2);
        case 463:
            return finish_pair_overlay(ctx);
        case 464:
            return pair_selection(ctx);
        case 480:
            switch_displays(ctx);
            advance(ctx);
            ctx.call(routine_address("GfxRes_CallHookPtr"));
            allocate_schedule(ctx);
            load_text(ctx);
            load_overlay(ctx, ctx.lit(overlay_480_word));
            return {};
        case 481:
            return finish_text_overlay(ctx, overlay_480_poll, overlay_480_word);
        case 520:
            if (!fades_idle(ctx.host)) return {};
            shut_down(ctx);
            // The next state is read from the image; the checks after the switch handle it by
            // polling s2_poll.
            return {ctx.lit(s2_word), 0};
        case 540:
            switch_displays(ctx);
            advance(ctx);
            ctx.call(routine_address("GfxRes_CallHookPtr"));
            load_text(ctx);
            allocate_schedule(ctx);
            load_overlay(ctx, ctx.lit(overlay_540_word));
            return {};
        case 541:
            return finish_text_overlay(ctx, overlay_540_poll, overlay_540_word);
        case 542:
            return free_schedule_to_menu(ctx, 4);
        case 560:
            switch_displays(ctx);
            load_overlay(ctx, ctx.lit(overlay_560_word));
            ctx.call(overlay_560_start);
            advance(ctx);
            return {};
        case 561:
            // Unlike the other overlays, this one is done when its poll reports 0.
            if (ctx.call(overlay_560_poll) != 0) return {};
            // Runs only after the poll has reported 0.
            ctx.call(overlay_560_finish);
            unload_overlay(ctx, ctx.lit(overlay_560_word));
            return back_to_menu(ctx, 6);
        default:
            break;
    }

    // A case above takes precedence if one of these image values equals a case label.
    const u32 s1 = ctx.lit(s1_word);
    if (state == s1) {
        if (ctx.call(overlay_280_poll) == 0) return {};
        unload_overlay(ctx, ctx.lit(overlay_280_word));
        return back_to_menu(ctx, 3);
    }
    // The state 20 above s1 waits for a menu screen and returns with code 3.
    if (state == s1 + 20) return wait_for_screen(ctx, 3);
    if (state == ctx.lit(s2_word)) return wait_for_one(ctx, s2_poll, 3);
    // The wireless ranges are checked last, and any other state yields an empty step.
    if (is_wireless_state(state)) return wireless_notice(ctx, state);
    return {};
}

std::optional<u32> save_select_run(FlowContext& ctx, std::span<const GuestArg>) {
    // run_state_frame supplies each state; the lambda holds ctx by reference for the call.
    return run_state_frame(ctx, [&ctx](u32 state) { return save_select_state(ctx, state); });
}

}  // namespace

std::optional<u32> save_select_next_state(u32 answer) {
    // Answer 0 fails the first test, 9 hits a 0 entry, and 23 or more fails the size test.
    // Example: answer 12 reads answer_states[11], which is 440.
    if (answer < 1 || answer > answer_states.size() || answer_states[answer - 1] == 0)
        return std::nullopt;
    return answer_states[answer - 1];
}

void switch_displays(FlowContext& ctx) {
    shut_down(ctx);
    ctx.call(routine_address("Display_SetLcdScreenSwap"), {2});
    // Unlike to_second_display, this switches the first display word (dispcnt) as well as the
    // second.
    display_switch(ctx, dispcnt);
    display_switch(ctx, ctx.lit(second_display_word));
}

std::span<const FlowBodyRow> save_select_bodies() {
    // The only row: SaveSelect_Run's address, fixed while compiling, with save_select_run as its
    // body.
    static constexpr FlowBodyRow rows[] = {
        {routine_address("SaveSelect_Run"), save_select_run},
    };
    return rows;
}

}  // namespace km
