/*
 * Natives that stand in for the game's text routines. Each one reads guest memory through the bus,
 * does the game's work in host code and charges a fixed instruction cost. The machine's optional
 * proportional widths choose the path. With widths, single-byte characters are measured from their
 * inked glyph columns. Without them, the natives measure in fixed cells or run the game's routine
 * at the native's own address. The cursor natives call back into the game for character lengths
 * and line ends, then copy the line with the game's copy routine. The speaker lookup only rewrites
 * the name argument before the game's routine runs.
 */
#include "natives/text_natives.hpp"

#include <algorithm>
#include <string>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/game_routine.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

// The natives' own addresses, for running the game's routine in their place.
constexpr u32 invoke_callback_routine = 0x0208475C;
constexpr u32 lookup_id_by_name_routine = 0x020507FC;
constexpr u32 profile_text_entry_routine = 0x0217CA80;
constexpr u32 profile_text_by_id_routine = 0x0217CBA8;

// Game routines the natives call.
constexpr u32 char_length_routine = 0x0208BC14;  // (text) -> bytes of the character there
constexpr u32 line_end_routine = 0x0208BFB8;     // (text, last kind, out slot) -> extra bytes
constexpr u32 copy_bytes_routine = 0x0202CAF0;   // MemCopyBytes(destination, source, count)
constexpr u32 text_width_routine = 0x02084768;   // (text) -> width in pixels
constexpr u32 draw_text_routine = 0x02084328;
constexpr u32 text_by_id_routine = 0x0209EDE4;  // (u16, u8, u16) -> text address

constexpr u32 text_settings_literal = 0x02084B78;
constexpr u32 name_table_literal = 0x02050860;  // seven name pointers, 8 bytes apart
constexpr u32 name_kinds_literal = 0x02050864;  // a byte per name, same spacing
// Pixel width of one cell. It is the unit of the cursor natives' limits and the width of every
// multi-byte character on the proportional path.
constexpr u32 cell_width = 12;
constexpr u8 line_feed = 0x0A;

u8 byte_at(const GuestCore& core, u32 address) {
    return bus_read_u8(core.bus, address);
}

u32 font_mode(GuestCore& core) {
    return bus_read_u32(core.bus, lit(core, text_settings_literal) + 8);
}

// The width of a character of two or more bytes.
u32 wide_width(u32 mode) {
    return mode == 1 ? 12 : 10;
}

// The width of a single byte in the fixed cells.
u32 narrow_cell(u32 mode) {
    return mode == 1 ? 6 : 5;
}

// The bytes at `address` up to the first zero byte, at most `limit`.
std::string guest_text(const GuestCore& core, u32 address, u32 limit) {
    std::string text;
    for (u32 i = 0; i < limit; ++i) {
        const u8 b = byte_at(core, address + i);
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

// False for an empty text and for a text made wholly of bytes at or above 0x80. Those cases keep
// the game's own path.
bool has_single_byte(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<u8>(c) < 0x80; });
}

// The cursor loops treat a result of 0 as the end of the text.
u32 char_length(GuestCore& core, GuestHost& host, u32 text) {
    return call_with(core, host, char_length_routine, {text});
}

// MemCopyBytes of the line, then a zero byte one past the copy's end, where the game puts it.
void copy_line(GuestCore& core, GuestHost& host, u32 destination, u32 source, u32 count) {
    call_with(core, host, copy_bytes_routine, {destination, source, count});
    bus_write_u8(core.bus, destination + count + 1, 0);
}

// Reinterprets the unsigned cell product as signed, so the limit checks below can see a
// non-positive limit.
i32 as_signed(u32 value) {
    return static_cast<i32>(value);
}

}  // namespace

// Mode 1 reads font 0 of the table, any other mode font 1. Example: a glyph whose pair is (1, 5)
// measures 5 - 1 + 2 = 6. In the large font, a glyph without ink stores (0, 4 - 2), so it measures
// 4. The floor of 1 covers pairs whose last column precedes the first.
i32 proportional_width(const ProportionalWidths& widths, u32 c, u32 mode) {
    const bool large = mode == 1;
    if (c == 0x5C) return 0;
    if (c < 0x20) return large ? 6 : 5;
    if (c == 0x7F) return large ? 4 : 3;
    const InkPair pair = ink_pair(widths, large ? 0 : 1, c);
    return std::max(pair.last - pair.first + 2, 1);
}

// A zero byte leaves the cursor where it is and returns 0. A byte of 0x80 or above is taken as a
// lead byte, and the pair is returned as lead << 8 | trail: bytes 0x82 0xA0 give 0x82A0.
u32 text_read_char_sjis(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 cursor = arg_value(args, 0);
    const u32 p = bus_read_u32(m.bus, cursor);
    const u32 b = byte_at(m, p);
    if (b == 0) {
        charge_instructions(m, 8);
        return 0;
    }
    if (b >= 0x80) {
        bus_write_u32(m.bus, cursor, p + 2);
        charge_instructions(m, 13);
        return b << 8 | byte_at(m, p + 1);
    }
    bus_write_u32(m.bus, cursor, p + 1);
    charge_instructions(m, 14);
    // Without widths, 'A' (0x41) becomes 0x41 + 0x821F = 0x8260. With widths the raw byte comes
    // back, so the width native can measure it proportionally.
    return m.widths ? b : b + 0x821F;
}

u32 text_get_glyph_width(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 mode = font_mode(m);
    const u32 cursor = arg_value(args, 0);
    const u32 p = bus_read_u32(m.bus, cursor);
    const u32 c = byte_at(m, p);
    u32 result = 0, advance = 0, width = 0, cost = 0;
    if (c == 0) {
        cost = 17;
    } else if (c == 0x5C) {
        advance = 1;
        cost = 25;
    } else if (c >= 0x80) {
        width = wide_width(mode);
        const u32 second = byte_at(m, p + 1) & 0x3F;
        if ((c & 0xE0) == 0xC0) {
            result = (c & 0x1F) << 6 | second;
            advance = 2;
            cost = 39;
        } else {
            result = (c << 12 | second << 6 | (byte_at(m, p + 2) & 0x3F)) & 0xFFFF;
            advance = 3;
            cost = 42;
        }
    } else {
        result = c;
        advance = 1;
        cost = 25;
        width =
            m.widths ? static_cast<u32>(proportional_width(*m.widths, c, mode)) : narrow_cell(mode);
    }
    // On a zero byte the advance stays 0, so the cursor rests on the terminator, and a width of 0
    // is still written through the second argument.
    bus_write_u32(m.bus, cursor, p + advance);
    const u32 out[] = {width};
    write_output_words(m, args, 1, out);
    charge_instructions(m, cost);
    return result;
}

u32 text_invoke_callback(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const auto game = [&] { return run_game_routine(m, host, invoke_callback_routine, args); };
    if (!m.widths) return game();

    // The callers measured in cells: their return address, the word there, the cell width.
    struct Caller {
        u32 return_address;
        u32 word;
        i32 divisor;
    };
    static constexpr Caller callers[] = {
        {0x02173A68, 0xE3A0100C, 12},
        {0x02173C5C, 0xE3A0100C, 12},
        {0x0216DADC, 0xE88D0030, 11},
    };
    // The return address has its low bit cleared, the ARM Thumb marker. A caller matches only when
    // both that address and the instruction word stored there agree with the table.
    const u32 r = m.native_caller_lr & ~1u;
    const auto caller = std::ranges::find(callers, r, &Caller::return_address);
    if (caller == std::end(callers) || bus_read_u32(m.bus, r) != caller->word) return game();

    const u32 text_address = arg_value(args, 0);
    const std::string text = guest_text(m, text_address, 512);
    if (!has_single_byte(text)) return game();

    const u32 mode = font_mode(m);
    i32 width = 0;
    // A multi-byte character adds one wide width and skips two or three bytes, chosen by its lead
    // byte. An ASCII byte adds its proportional width.
    for (u32 i = 0; i < text.size();) {
        const u32 c = static_cast<u8>(text[i]);
        if (c >= 0x80) {
            width += static_cast<i32>(wide_width(mode));
            i += (c & 0xE0) == 0xC0 ? 2 : 3;
        } else {
            width += proportional_width(*m.widths, byte_at(m, text_address + i), mode);
            i += 1;
        }
    }
    // Cost grows with length: a 5-byte text charges 12 * 5 + 20 = 80.
    charge_instructions(m, 12 * u64{text.size()} + 20);
    // Rounds to the nearest cell. With a divisor of 12, a width of 30 gives (30 + 6) / 12 = 3 and
    // a width of 29 gives 35 / 12 = 2.
    return static_cast<u32>((width + caller->divisor / 2) / caller->divisor);
}

u32 text_cursor_initialize(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 text = arg_value(args, 0);
    const u32 buffer = arg_value(args, 1);
    // The limit is in pixels: 20 cells give 240.
    const i64 limit = as_signed(arg_value(args, 2) * cell_width);

    // kind records the last copied character, 1 for a single byte and 3 otherwise, for the
    // line-end routine. It stays 0 when nothing was copied.
    u32 pos = text, n = 0, kind = 0;
    u64 cost = 0;
    // The loops end at a line feed with the count to copy and the result, or else at the line's
    // end, where the game's routine tells how many more bytes the line takes.
    const auto finish = [&](u32 copy, u32 result) {
        copy_line(m, host, buffer, text, copy);
        charge_instructions(m, cost + 14);
        return result;
    };

    // Each step stops at the text's end, when the line is already full, or when a character that
    // is not a line feed would overflow it. A line feed is never refused: it ends the line with
    // result n + d, so it is consumed but not copied.
    if (m.widths) {
        const u32 mode = font_mode(m);
        i64 used = 0;
        cost = 15;
        for (;;) {
            const u32 d = char_length(m, host, pos);
            if (d == 0) {
                cost += 4;
                break;
            }
            cost += 6;
            if (used >= limit) break;
            const u8 ch = byte_at(m, pos);
            const i64 w = d == 1 ? proportional_width(*m.widths, ch, mode) : cell_width;
            if (ch != line_feed && used + w > limit) break;
            cost += d != 3 ? 9 : 4;
            if (ch == line_feed) {
                cost += 13;
                return finish(n, n + d);
            }
            kind = d == 1 ? 1 : 3;
            pos += d;
            n += d;
            used += w;
            cost += 10;
        }
    } else {
        u32 d = char_length(m, host, text);
        if (d == 0) {
            cost = 19;
        } else if (limit <= 0) {
            cost = 21;
        } else {
            cost = 21;
            i64 used = 0;
            for (;;) {
                const u8 ch = byte_at(m, pos);
                cost += d != 3 ? 9 : 4;
                if (ch == line_feed) {
                    cost += 13;
                    return finish(n, n + d);
                }
                pos += d;
                n += d;
                const u32 next = char_length(m, host, pos);
                if (next == 0) {
                    kind = d == 1 ? 1 : 3;
                    cost += 14;
                    break;
                }
                used += d == 1 ? 6 : 12;
                cost += 16;
                if (used >= limit) {
                    kind = d == 1 ? 1 : 3;
                    break;
                }
                d = next;
            }
        }
    }

    // The out slot is a one-word buffer started at zero, so the slot can be checked afterwards for
    // whether the routine wrote it.
    GuestArg line_end_args[] = {GuestArg::known(pos), GuestArg::known(kind),
                                GuestArg::word_buffer({0u})};
    const u32 extra = call_guest(m, host, line_end_routine, line_end_args);
    cost += 9;
    const auto& slot = line_end_args[2].words;
    // When the routine stored a non-zero word in the slot, the extra bytes are consumed but left
    // out of the copy. Otherwise they are copied with the line. The result counts them either way.
    const bool slot_set = !slot.empty() && slot[0] && *slot[0] != 0;
    return finish(n + (slot_set ? 0 : extra), n + extra);
}

u32 text_cursor_update(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 text = arg_value(args, 0);
    const u32 box = arg_value(args, 1);
    const u32 slot = arg_value(args, 2);
    const i64 limit = as_signed(arg_value(args, 3) * cell_width);
    const u32 mode = m.widths ? font_mode(m) : 0;
    // The byte at +10 of the text box is its line count. It rises by one for each line feed
    // consumed.
    const u32 line_number = box + 10;

    const auto count_line = [&] {
        bus_write_u8(m.bus, line_number, static_cast<u8>(byte_at(m, line_number) + 1));
    };

    const i8 first_line = static_cast<i8>(byte_at(m, line_number));
    u32 pos = text, n = 0, result = 0;
    i64 used = 0;
    u64 cost = 13;
    bool line_fed = false;
    for (;;) {
        const u32 d = char_length(m, host, pos);
        if (d == 0) {
            cost += 4;
            break;
        }
        if (used >= limit) {
            cost += 6;
            break;
        }
        const u8 ch = byte_at(m, pos);
        // Without widths, a two-byte character also counts 6. The fit check that follows is
        // skipped, so only the fullness test before each character ends the line, and the last
        // character may pass the limit.
        const i64 w = d == 1 && m.widths ? proportional_width(*m.widths, ch, mode)
                      : d == 3           ? 12
                                         : 6;
        if (m.widths && ch != line_feed && used + w > limit) {
            cost += 6;
            break;
        }
        used += w;
        // The line feed counts as a line and is included in the result, but n excludes it, so it
        // is not copied.
        if (ch == line_feed) {
            count_line();
            pos += d;
            result = n + d;
            line_fed = true;
            cost += 20;
            break;
        }
        pos += d;
        n += d;
        cost += 15;
    }
    if (!line_fed) result = n;

    if (n != 0) {
        // The line count from before this call, read as signed, selects which counter byte from
        // box + 5 rises when the line copied anything.
        const u32 counter = box + 5 + static_cast<u32>(i32{first_line});
        bus_write_u8(m.bus, counter, static_cast<u8>(byte_at(m, counter) + 1));
    }
    // Line slots start at box + 12, 64 bytes apart: slot 2 lands at box + 140.
    copy_line(m, host, box + 12 + slot * 64, text, n);
    cost += 18;

    // A line that fills the width exactly takes a line feed that follows it along.
    if (used == limit && byte_at(m, pos) == line_feed) {
        result += char_length(m, host, pos);
        count_line();
        cost += 6;
    }
    charge_instructions(m, cost);
    return result;
}

// Each spec of the speaker is tried against the seven name entries at offsets 0 to 48, taking the
// first entry that matches. Every spec must match, and all matches must share a kind. The first
// match's name pointer then replaces argument 0.
u32 char_lookup_id_by_name(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const auto game = [&] { return run_game_routine(m, host, lookup_id_by_name_routine, args); };
    if (m.speakers.empty()) return game();
    const auto speaker = m.speakers.find(guest_text(m, arg_value(args, 0), 64));
    if (speaker == m.speakers.end()) return game();

    const u32 names = lit(m, name_table_literal);
    const u32 kinds = lit(m, name_kinds_literal);
    struct Entry {
        u32 name = 0;
        i32 kind = 0;
    };
    std::optional<Entry> first;
    for (const std::string& spec : speaker->second) {
        std::optional<Entry> found;
        for (u32 offset = 0; offset <= 48 && !found; offset += 8) {
            const u32 name = bus_read_u32(m.bus, names + offset);
            const std::string text = guest_text(m, name, 64);
            const auto bytes = std::span(reinterpret_cast<const u8*>(text.data()), text.size());
            if (!match_name_spec(bytes, spec)) continue;
            // Entries at 24 and 48 take kind -2 instead of their kind byte, so they agree with
            // each other whatever those bytes hold.
            const bool shared = offset == 24 || offset == 48;
            found = Entry{name, shared ? -2 : static_cast<i8>(byte_at(m, kinds + offset))};
        }
        // A spec with no match, or a match of another kind, leaves the argument unchanged.
        if (!found || (first && found->kind != first->kind)) return game();
        if (!first) first = found;
    }
    if (!args.empty()) args[0] = GuestArg::known(first->name);
    return game();
}

u32 draw_profile_text_entry(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 text = arg_value(args, 1);
    if (!m.widths || !has_single_byte(guest_text(m, text, 256)))
        return run_game_routine(m, host, profile_text_entry_routine, args);

    // The seventh argument, when present and non-zero, right-aligns the text: x 200 with a
    // measured width of 60 places it at 200 - 60 + 12 = 152.
    const bool right = args.size() >= 7 && arg_value(args, 6) != 0;
    const u32 x = arg_value(args, 3);
    const u32 placed = right ? x - call_with(m, host, text_width_routine, {text}) + cell_width : x;
    call_with(m, host, draw_text_routine,
              {arg_value(args, 0), text, arg_value(args, 2), placed, 0, 0, 2, 32});
    charge_instructions(m, 40);
    return 0;
}

u32 draw_profile_text_by_id(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const auto game = [&] { return run_game_routine(m, host, profile_text_by_id_routine, args); };
    const i32 limit = as_signed(arg_value(args, 4));
    // The count argument must be known and positive. Otherwise, or without widths, the game draws.
    if (!m.widths || args.size() < 5 || args[4].tag != GuestArg::Tag::Known || limit <= 0)
        return game();
    const u32 text = call_with(
        m, host, text_by_id_routine,
        {arg_value(args, 1) & 0xFFFF, arg_value(args, 2) & 0xFF, arg_value(args, 3) & 0xFFFF});
    // Scans at most limit bytes of the text found by id. The first ASCII byte before a zero ends
    // the native with 0 and nothing drawn. A text of only high bytes, or one that ends early at a
    // zero, goes to the game.
    for (i32 i = 0; i < limit; ++i) {
        const u8 b = byte_at(m, text + static_cast<u32>(i));
        if (b == 0) break;
        if (b < 0x80) {
            charge_instructions(m, 30);
            return 0;
        }
    }
    return game();
}

}  // namespace km
