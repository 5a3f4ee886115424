#pragma once
// The text natives: reading, measuring and splitting the game's text, which holds English in
// UTF-8 once translated, and finding a speaker by its English name. With proportional widths
// they measure a single-byte character by the inked columns of its glyph; without them they
// measure in the game's fixed cells or hand the call to the game's own routine.
//
// The font mode is the word at +8 of the text settings record the literal at 0x02084B78 names:
// 1 selects the larger font (font 0 of the widths), anything else the smaller one.

#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"
#include "natives/text_data.hpp"

namespace km {

// The width in pixels of a single byte c below 0x80 in font mode `mode`: 0 for '\', a fixed
// width for control characters and DEL, else last - first + 2 of its inked columns, at least 1.
i32 proportional_width(const ProportionalWidths& widths, u32 c, u32 mode);

// --- Native handlers -----------------------------------------------------------------------

// Text_ReadCharSJIS(cursor): the character at the cursor, which moves past it. A single byte
// reads as its full-width Shift-JIS form unless the widths are present.
u32 text_read_char_sjis(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// Text_GetGlyphWidth(cursor, width out): the UTF-8 character at the cursor, which moves past it,
// and its width in pixels.
u32 text_get_glyph_width(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// Text_InvokeCallback(text): for three known callers, confirmed by the instruction word at their
// return address, the width of a text holding single-byte characters in the caller's cells;
// otherwise the game's own routine.
u32 text_invoke_callback(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// TextCursor_Initialize(text, buffer, cells): copies the part of the text that fits a line of
// 12-pixel cells into the buffer; gives the bytes of the text consumed.
u32 text_cursor_initialize(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// TextCursor_Update(text, text box, slot, cells): copies the next line of the text into a line
// slot of the text box and counts it; gives the bytes of the text consumed.
u32 text_cursor_update(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// Char_LookupIdByName(name): an English speaker name is replaced by the game's own name when its
// specs agree on one character; then the game's routine runs.
u32 char_lookup_id_by_name(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// Overlay 6's profile texts: a translated entry drawn left- or right-aligned by its width, and
// a text by id that holds single-byte characters left undrawn.
u32 draw_profile_text_entry(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 draw_profile_text_by_id(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
