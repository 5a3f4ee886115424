/*
 * Natives that stand in for small game routines working on screen, display, background and
 * projection records. Most take a record's address from a literal word of the replaced routine
 * through lit and then read or write one word, halfword or byte at a fixed offset.
 * read_record_field instead finds the routine's first literal load in the static image and falls
 * back to a fixed address when there is none. Others call back into guest code: screen_begin runs
 * the draw-state dispatcher before marking the screen record, and the clear and hook natives pass
 * their arguments on to guest routines.
 */
#include "natives/screen_natives.hpp"

#include <optional>
#include <vector>

#include "content/static_image.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/flow/flow_code.hpp"
#include "natives/flow/screen_flow.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

constexpr u32 procedure_keys = 21;
constexpr u32 dispatch_draw_state = 0x020887B4;  // Sprite_DispatchDrawState
constexpr u32 clear_object_size = 0x29C;
constexpr u32 lcd_swap_bit = 0x8000;

u32 read_field(GuestCore& core, u32 literal, u32 field) {
    return bus_read_u32(core.bus, lit(core, literal) + field);
}

void write_field(GuestCore& core, u32 literal, u32 field, u32 value) {
    bus_write_u32(core.bus, lit(core, literal) + field, value);
}

// The field of the screen record that the routine at `routine` loads through its first literal
// word; routines built without one read the record's fixed place. A literal outside the image
// (a damaged one) reads as 0 and stops the game's code.
u32 read_record_field(GuestCore& core, u32 routine, u32 field, u32 fallback) {
    const GuestMachine& m = machine_of(core);
    // Without a static image the fault is reported and 0 is given.
    if (!m.static_image) {
        static_image_fault(core, routine);
        return 0;
    }
    const auto record = find_literal_load(*m.static_image, routine);
    if (!record) {
        static_image_fault(core, record.error().text);
        return 0;
    }
    // The inner optional is empty when the routine has no literal load; the fallback is the
    // field's own fixed address, so `field` is not added to it.
    return bus_read_u32(core.bus, *record ? **record + field : fallback);
}

}  // namespace

u32 screen_procedure_table(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 keys = lit(core, 0x02087564);
    const u32 table = lit(core, 0x02087568);
    const u32 key = arg_value(args, 0);
    // Starts past the last pair, so a missing key reads the word after all 21 entries, at offset
    // 168.
    u32 offset = 8 * procedure_keys;
    for (u32 k = 0; k < procedure_keys; ++k) {
        // Keys and procedures are both 8 bytes apart, so pair k uses keys + 8k and table + 8k.
        if (bus_read_u32(core.bus, keys + 8 * k) == key) {
            offset = 8 * k;
            break;
        }
    }
    return bus_read_u32(core.bus, table + offset);
}

u32 screen_clear_object(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    const u32 words[] = {arg_value(args, 0), 0, clear_object_size};
    return call_guest_words(core, host, lit(core, 0x0208758C), words);
}

u32 screen_begin(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    const u32 screen = arg_value(args, 0);
    // The no-screen value skips both the dispatch and the record write.
    if (screen == no_screen) return 0;
    GuestArg arg = GuestArg::known(screen);
    // The dispatcher gets the screen as its one known argument before the record changes.
    call_guest(core, host, dispatch_draw_state, std::span<GuestArg>(&arg, 1));
    const u32 record = lit(core, 0x020882C4);
    // Word 0 takes the screen, and the words at +8 and +12 are set to 1.
    bus_write_u32(core.bus, record, screen);
    bus_write_u32(core.bus, record + 8, 1);
    bus_write_u32(core.bus, record + 12, 1);
    return 0;
}

u32 screen_get_next(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return read_field(core, 0x020885F0, 4);
}

u32 screen_get_field10(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    // Field 16 of the record, or the word at 0x0214FDF0 when the routine loads no literal.
    return read_record_field(core, 0x020885F4, 16, 0x0214FDF0);
}

u32 screen_get_result(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return read_field(core, 0x02088620, 20);
}

u32 screen_get_alt_result(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return read_record_field(core, 0x02088634, 28, 0x0214FDFC);
}

u32 screen_get_entry_arg(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return read_field(core, 0x0208A1FC, 28);
}

u32 screen_set_entry_arg(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    write_field(core, 0x0208A20C, 28, arg_value(args, 0));
    return 0;
}

// Gives the literal word itself, not the memory it points at; the same holds for the saved size.
u32 screen_get_saved(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return lit(core, 0x0208A238);
}

u32 screen_get_saved_size(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return lit(core, 0x0208A290);
}

u32 gfx_set_bg_visible_flag(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 screen = arg_value(args, 1);
    const u32 background = arg_value(args, 2);
    // Out-of-range screens or backgrounds give 0 without writing.
    if (screen > 1 || background > 3) return 0;
    const u32 literal = screen == 0 ? 0x020430D8 : 0x020430DC;
    // Background b's flag sits at 4 + 4b, so background 3 writes offset 16 of that screen's
    // record.
    write_field(core, literal, 4 + 4 * background, arg_value(args, 0));
    return 0;
}

u32 display_set_lcd_screen_swap(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 address = lit(core, 0x020414E0);
    const u32 half = bus_read_u16(core.bus, address);
    // Only exactly 1 sets the bit; any other value clears it.
    const bool swap = arg_value(args, 0) == 1;
    // Read, modify and write keeps the other 15 bits of the halfword.
    bus_write_u16(core.bus, address, swap ? half | lcd_swap_bit : half & ~lcd_swap_bit);
    return 0;
}

u32 ui_set_flags_ofs4_0_1(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    // Field 4 of two records: the first is cleared and the second is set to 1.
    write_field(core, 0x020410FC, 4, 0);
    write_field(core, 0x02041100, 4, 1);
    return 0;
}

u32 gfx_res_call_hook_ptr(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    return forward_arguments(core, host, args, 0x02047D48);
}

u32 bg_load_call_hook_ptr(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    return forward_arguments(core, host, args, 0x02047D54);
}

u32 projection_set_callback(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 record = lit(core, 0x0205274C);
    // Only the argument's low byte is stored, and the halfword at +54 is cleared with it.
    bus_write_u8(core.bus, record + 52, static_cast<u8>(arg_value(args, 0)));
    bus_write_u16(core.bus, record + 54, 0);
    return 0;
}

}  // namespace km
