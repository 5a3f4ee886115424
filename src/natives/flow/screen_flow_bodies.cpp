// The native bodies of the screen-procedure flow.

#include <vector>

#include "guest/ram.hpp"
#include "natives/flow/bodies.hpp"
#include "natives/flow/flow_call.hpp"
#include "natives/flow/flow_steps.hpp"
#include "natives/flow/screen_flow.hpp"

namespace km {
namespace {

// Literal words of the game's screen routines.
constexpr u32 control_record_word = 0x02089E00;  // the screen-control record
constexpr u32 kept_bits_word = 0x0208A1D4;       // DISPCNT bits kept when a screen starts or ends
constexpr u32 window_out_word = 0x0208A1D0;      // the second engine's window-out register
constexpr u32 first_table_word = 0x0208A1D8;     // resource tables
constexpr u32 second_table_word = 0x0208A1DC;

// Fields of the screen-control record.
constexpr u32 runner_state = 0;
constexpr u32 request_kind = 4;
constexpr u32 current_screen = 12;
constexpr u32 request_mark = 16;
constexpr u32 screen_result = 20;
constexpr u32 alt_result = 24;
constexpr u32 request_parameter = 28;
constexpr u32 screen_object = 32;
constexpr u32 end_word = 36;

// Fields of the screen object.
constexpr u32 object_resource_table = 284;
constexpr u32 object_select_bg = 664;
constexpr u32 screen_object_size = 668;

constexpr u32 max_overlay_screen = 20;

// Display registers (DISPCNT in guest/ram.hpp).
constexpr u32 window_in = 0x04000048;
constexpr u32 window_out = 0x0400004A;
constexpr u32 blend_control = 0x04000050;

// Game routines the flow calls by address.
constexpr u32 enable_bg_layers = 0x02084ED4;
constexpr u32 allocate_object = 0x0203FDA8;

// Each field's address is recomputed from the literal word on every call, so nothing caches the
// record's base address.
u32 record(const FlowContext& ctx, u32 field) {
    return ctx.lit(control_record_word) + field;
}

u32 load_field(FlowContext& ctx, u32 field) {
    return ctx.load_u32(record(ctx, field));
}

void store_field(FlowContext& ctx, u32 field, u32 value) {
    ctx.store_u32(record(ctx, field), value);
}

// Reads `address` (size bytes), changes the value and writes it back.
template <class Change>
void update(FlowContext& ctx, u32 address, u32 size, Change change) {
    // The load and the store use the same size, so 2-byte registers are read and written as 2
    // bytes. The changed value is written back even when the change leaves it as it was.
    ctx.store_sized(address, change(ctx.load_sized(address, size)), size);
}

void open_resource_table(FlowContext& ctx, u32 table) {
    ctx.call(routine_address("ResTable_Open"), {1, table});
}

// The screen object's own resource table, 0 for none.
u32 object_table(FlowContext& ctx) {
    // Follows the object address stored at +32. Only a kind-0 start_screen stores a fresh object
    // there, so this needs that start to have run first.
    return ctx.load_u32(load_field(ctx, screen_object) + object_resource_table);
}

void switch_overlay(FlowContext& ctx, u32 routine, u32 screen) {
    flow_call(ctx, routine, {screen});
}

// The one entry of an overlay table a screen may use.
std::optional<u32> overlay_of(const std::vector<JumpEntry>& table, u32 screen) {
    // A screen gets an overlay only when it is at most 20, lies inside the table and its entry's
    // kind is 1. Screen 21, an entry of another kind and no_screen (0xffffffff) all give none, and
    // then the callers do nothing.
    if (screen > max_overlay_screen || screen >= table.size() || table[screen].kind != 1)
        return std::nullopt;
    return table[screen].value;
}

// The four steps that end a screen, leaving the runner in `state`.
void end_screen(FlowContext& ctx, u32 state) {
    // The runner state is written last, after the three calls and the clearing of +36. The state
    // passed in is what the next pass runs: 1 starts the next screen (transition 3), and 0 leaves
    // the runner idle and busy (result 7).
    ctx.call(routine_address("Screen_RestartSprites"));
    ctx.call(routine_address("Bg_AdvanceGfxSequence"));
    store_field(ctx, end_word, 0);
    ctx.call(routine_address("BgLoad_CallHookPtr"));
    store_field(ctx, runner_state, state);
}

void start_screen(FlowContext& ctx) {
    // w is the second engine's window-out register. Its window-in lies at w - 2 and its blend
    // control at w + 6, the same offsets that window_in and blend_control have from window_out on
    // the first engine.
    const u32 w = ctx.lit(window_out_word);
    ctx.call(routine_address("GfxRes_CallHookPtr"));
    // Before any request kind is acted on, this clears bits 13 to 15 of both DISPCNTs, the low six
    // bits of both window-out registers and bits 8 to 13 of both window-in registers. It then sets
    // both blend controls with zero arguments.
    update(ctx, dispcnt, 4, [](u32 v) { return v & ~0xE000u; });
    update(ctx, sub_dispcnt, 4, [](u32 v) { return v & ~0xE000u; });
    update(ctx, window_out, 2, [](u32 v) { return v & ~0x3Fu; });
    update(ctx, w, 2, [](u32 v) { return v & ~0x3Fu; });
    update(ctx, window_in, 2, [](u32 v) { return v & ~0x3F00u; });
    update(ctx, w - 2, 2, [](u32 v) { return v & ~0x3F00u; });
    ctx.call(routine_address("G2x_SetBlendAlpha_"), {blend_control, 0, 0, 0});
    ctx.call(routine_address("G2x_SetBlendAlpha_"), {w + 6, 0, 0, 0});

    // Kind 0 sets the display bits from screen_display and allocates a screen object. Kind 1 turns
    // the display on with the default banks and sets the first engine's bits 8 to 12 to 0x1800.
    // Any other kind does nothing more here. Every kind moves the runner to 2.
    const u32 kind = load_field(ctx, request_kind);
    if (kind == 0) {
        // Screen 0 skips this block. Every other screen turns the display on, applies the 2D-only
        // banks and sets bits 8 to 12 on both engines before the display bits are chosen.
        if (load_field(ctx, current_screen) != 0) {
            ctx.call(routine_address("GX_DispOn"));
            update(ctx, sub_dispcnt, 4, [](u32 v) { return v | 0x10000; });
            ctx.call(routine_address("Ui_SetFlagsOfs4_0_1"));
            ctx.call(routine_address("Gfx_Apply2dOnlyBanksAndInitVramMgrs"));
            update(ctx, dispcnt, 4, [](u32 v) { return v | 0x1F00; });
            update(ctx, sub_dispcnt, 4, [](u32 v) { return v | 0x1F00; });
            ctx.call(enable_bg_layers);
        }
        // Every DISPCNT bit outside the kept mask is replaced. For example, screen 5 gives the
        // main engine 0x200010 and the sub engine 0x10, each ORed with the bits that the kept word
        // keeps.
        const ScreenDisplay display = screen_display(load_field(ctx, current_screen));
        const u32 kept = ctx.lit(kept_bits_word);
        update(ctx, dispcnt, 4, [&](u32 v) { return display.main | (v & kept); });
        update(ctx, sub_dispcnt, 4, [&](u32 v) { return display.sub | (v & kept); });
        const u32 object = ctx.call(allocate_object, {screen_object_size});
        // The object address is stored before Screen_ClearObject runs, so load_screen and
        // begin_screen find it through the record on the later passes.
        store_field(ctx, screen_object, object);
        ctx.call(routine_address("Screen_ClearObject"), {object});
    } else if (kind == 1) {
        ctx.call(routine_address("GX_DispOn"));
        update(ctx, sub_dispcnt, 4, [](u32 v) { return v | 0x10000; });
        ctx.call(routine_address("Gfx_ApplyDefaultBanksAndInitVramMgrs"));
        update(ctx, dispcnt, 4, [](u32 v) { return (v & ~0x1F00u) | 0x1800; });
    }
    store_field(ctx, runner_state, 2);
}

void load_screen(FlowContext& ctx) {
    if (load_field(ctx, request_kind) == 0) {
        // Only kind 0 loads anything. The tables open in this order: the first table, then the
        // object's own table (or the second when it has none) for the backgrounds and sprites,
        // then the second table again. The second table is therefore the one left open.
        const u32 second_table = ctx.lit(second_table_word);
        open_resource_table(ctx, ctx.lit(first_table_word));
        const u32 procedures =
            ctx.call(routine_address("Screen_ProcedureTable"), {load_field(ctx, current_screen)});
        const u32 object = load_field(ctx, screen_object);
        ctx.call(routine_address("Screen_LoadLayout"), {object, procedures});
        const u32 own_table = object_table(ctx);
        open_resource_table(ctx, own_table != 0 ? own_table : second_table);
        ctx.call(routine_address("Screen_InitializeBgs"));
        ctx.call(routine_address("Screen_LoadSprites"));
        open_resource_table(ctx, second_table);
    }
    store_field(ctx, runner_state, 3);
}

// Does not set the runner state; screen_run stores 5 after it. For kind 0, a non-zero word at +664
// of the object selects background state (2, 1) and, when the object has its own table, draws the
// sprites under it. Kind 2 selects (2, 0) instead. Kind 1 does nothing here.
void begin_screen(FlowContext& ctx) {
    const u32 kind = load_field(ctx, request_kind);
    if (kind == 0) {
        ctx.call(routine_address("Screen_Begin"), {load_field(ctx, current_screen)});
        if (ctx.load_u32(load_field(ctx, screen_object) + object_select_bg) != 0) {
            ctx.call(routine_address("Bg_SelectState"), {2, 1});
            if (const u32 own_table = object_table(ctx); own_table != 0) {
                open_resource_table(ctx, own_table);
                ctx.call(routine_address("Screen_DrawSprites"));
                open_resource_table(ctx, ctx.lit(second_table_word));
            }
        }
    } else if (kind == 2) {
        ctx.call(routine_address("Bg_SelectState"), {2, 0});
        ctx.call(routine_address("Gfx_SetBgVisibleFlag"), {1, 0, 0});
    }
}

std::optional<u32> screen_request(FlowContext& ctx, std::span<const GuestArg> args) {
    // A missing kind or screen counts as 0. Kind and runner state 1 are stored before the kind is
    // tested, so kind 3 or above still restarts the runner but leaves the current screen, the mark
    // and the parameter unchanged.
    const u32 kind = flow_arg(args, 0).value_or(0);
    const u32 screen = flow_arg(args, 1).value_or(0);
    store_field(ctx, request_kind, kind);
    store_field(ctx, runner_state, 1);
    if (kind == 1 || kind == 2) {
        store_field(ctx, current_screen, no_screen);
    } else if (kind == 0) {
        // The overlay is loaded before the screen number is stored. Kinds 1 and 2 store no_screen,
        // which overlay_of rejects.
        switch_overlay(ctx, routine_address("Screen_LoadOverlay"), screen);
        store_field(ctx, current_screen, screen);
    } else {
        return std::nullopt;
    }
    store_field(ctx, request_mark, 0xFFFFFFFF);
    // An absent parameter writes nothing, so +28 keeps the value of an earlier request.
    ctx.store_u32_opt(record(ctx, request_parameter), flow_arg(args, 2));
    return std::nullopt;
}

std::optional<u32> screen_run(FlowContext& ctx, std::span<const GuestArg>) {
    // Runs one state per pass: 1 start, 2 load, 3 begin and go to 5, 4 go straight to 5, 5 run the
    // screen, 6 end it and restart at 1, 7 end it and report its result, 8 report the alternative
    // result and resume at 5. Every other pass returns screen_busy, including state 0 and unknown
    // states.
    switch (load_field(ctx, runner_state)) {
        case 1:
            start_screen(ctx);
            return screen_busy;
        case 2:
            load_screen(ctx);
            return screen_busy;
        case 3:
            begin_screen(ctx);
            store_field(ctx, runner_state, 5);
            return screen_busy;
        case 4:
            store_field(ctx, runner_state, 5);
            return screen_busy;
        case 5:
            // Only kind 0 has a screen to run. The request it returns goes to Screen_Transition,
            // which may set 6, 7 or 8 for the next pass. Bg_DispatchState runs for every kind.
            if (load_field(ctx, request_kind) == 0) {
                const u32 request = ctx.call(routine_address("Screen_RunCurrent"));
                flow_call(ctx, routine_address("Screen_Transition"), {request});
            }
            ctx.call(routine_address("Bg_DispatchState"));
            return screen_busy;
        case 6:
            end_screen(ctx, 1);
            return screen_busy;
        case 7: {
            // The result is read before end_screen. Afterwards the first engine's DISPCNT keeps
            // only the kept bits plus 0x200010, whichever screen ran.
            const u32 result = load_field(ctx, screen_result);
            end_screen(ctx, 0);
            const u32 kept = ctx.lit(kept_bits_word);
            update(ctx, dispcnt, 4, [kept](u32 v) { return (v & kept) | 0x200010; });
            return result;
        }
        case 8: {
            const u32 result = load_field(ctx, alt_result);
            // The screen is not ended, so it keeps running at 5 after reporting its alternative
            // result.
            store_field(ctx, runner_state, 5);
            return result;
        }
        default:
            return screen_busy;
    }
}

std::optional<u32> screen_transition(FlowContext& ctx, std::span<const GuestArg> args) {
    // The request is read as 0 when absent, and 0 or any value other than 3, 4 and 5 changes
    // nothing. Request 3 unloads the current overlay, stores the next screen and loads its
    // overlay, so the next pass ends the old screen and starts the new one. Request 4 leaves no
    // current screen and records the result.
    switch (flow_arg(args, 0).value_or(0)) {
        case 3: {
            switch_overlay(ctx, routine_address("Screen_UnloadOverlay"),
                           load_field(ctx, current_screen));
            store_field(ctx, runner_state, 6);
            const u32 next = ctx.call(routine_address("Screen_GetNext"));
            store_field(ctx, current_screen, next);
            switch_overlay(ctx, routine_address("Screen_LoadOverlay"), next);
            break;
        }
        case 4:
            switch_overlay(ctx, routine_address("Screen_UnloadOverlay"),
                           load_field(ctx, current_screen));
            store_field(ctx, runner_state, 7);
            store_field(ctx, current_screen, no_screen);
            store_field(ctx, screen_result, ctx.call(routine_address("Screen_GetResult")));
            break;
        case 5:
            store_field(ctx, alt_result, ctx.call(routine_address("Screen_GetAltResult")));
            store_field(ctx, runner_state, 8);
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<u32> screen_load_overlay_body(FlowContext& ctx, std::span<const GuestArg> args) {
    // When the screen argument is absent, the overlay work is skipped rather than done for screen
    // 0.
    if (const std::optional<u32> screen = flow_arg(args, 0)) load_screen_overlay(ctx, *screen);
    return std::nullopt;
}

std::optional<u32> screen_unload_overlay_body(FlowContext& ctx, std::span<const GuestArg> args) {
    if (const std::optional<u32> screen = flow_arg(args, 0)) unload_screen_overlay(ctx, *screen);
    return std::nullopt;
}

}  // namespace

ScreenDisplay screen_display(u32 screen) {
    if (screen < 1 || screen > 20 || screen == 10) return {0x10, 0x10};
    if (screen == 5) return {0x200010, 0x10};
    return {0x200010, 0x200010};
}

void request_screen(FlowContext& ctx, u32 kind, u32 screen, std::optional<u32> parameter) {
    flow_call(ctx, routine_address("Screen_Request"), {kind, screen, parameter});
}

u32 run_screen(FlowContext& ctx) {
    return flow_call(ctx, routine_address("Screen_Run"));
}

void load_screen_overlay(FlowContext& ctx, u32 screen) {
    if (const std::optional<u32> overlay = overlay_of(ctx.code.overlay_load, screen)) {
        load_overlay(ctx, *overlay);
    }
}

void unload_screen_overlay(FlowContext& ctx, u32 screen) {
    if (const std::optional<u32> overlay = overlay_of(ctx.code.overlay_unload, screen)) {
        // The game unloads whatever overlay is loaded; the table only names the heap information.
        unload_overlay(ctx, *overlay);
    }
}

std::span<const FlowBodyRow> screen_flow_bodies() {
    static constexpr FlowBodyRow rows[] = {
        {routine_address("Screen_Request"), screen_request},
        {routine_address("Screen_Run"), screen_run},
        {routine_address("Screen_Transition"), screen_transition},
        {routine_address("Screen_LoadOverlay"), screen_load_overlay_body},
        {routine_address("Screen_UnloadOverlay"), screen_unload_overlay_body},
    };
    return rows;
}

}  // namespace km
