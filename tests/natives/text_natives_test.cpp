#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "content/sha1.hpp"
#include "guest/ram.hpp"
#include "natives/text_natives.hpp"
#include "support/literal_machine.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

// Routines replaced by natives. Stubs put at some of these addresses stand for the game's own
// routine, and a stub call logged at that address means the native fell back to it.
constexpr u32 read_char_sjis = 0x02084A48;
constexpr u32 get_glyph_width = 0x02084A94;
constexpr u32 invoke_callback = 0x0208475C;
constexpr u32 cursor_initialize = 0x0208BA18;
constexpr u32 cursor_update = 0x0208BB14;
constexpr u32 lookup_id_by_name = 0x020507FC;
constexpr u32 profile_text_entry = 0x0217CA80;
constexpr u32 profile_text_by_id = 0x0217CBA8;

// Game routines the natives call; char_length gets the real ARM code below, and the others get
// logging stubs.
constexpr u32 char_length = 0x0208BC14;
constexpr u32 line_end = 0x0208BFB8;
constexpr u32 copy_bytes = 0x0202CAF0;
constexpr u32 text_width = 0x02084768;
constexpr u32 draw_text = 0x02084328;
constexpr u32 text_by_id = 0x0209EDE4;

// Where the test keeps the game's records and its texts.
constexpr u32 settings = 0x02300000;  // the font mode at +8
constexpr u32 names = 0x02301000;     // seven name pointers, 8 bytes apart
// One kind byte per name entry, also 8 bytes apart.
constexpr u32 name_kinds = 0x02301100;
constexpr u32 name_texts = 0x02301200;  // name k at + 0x20 * k
constexpr u32 text = 0x02302000;
constexpr u32 cursor = 0x02302F00;
constexpr u32 width_out = 0x02302F04;
constexpr u32 buffer = 0x02303000;
constexpr u32 box = 0x02304000;
constexpr u32 far_stubs = 0x02305000;
constexpr u32 scratch = 0x02306000;

// The game's character-length routine: 0 at the end of a text, 1 for a byte below 0x80, 2 for a
// lead byte 110xxxxx, else 3.
constexpr u32 char_length_code[] = {
    0xE5D01000,  // ldrb r1, [r0]
    0xE3510000,  // cmp r1, #0
    0x03A00000,  // moveq r0, #0
    0x012FFF1E,  // bxeq lr
    0xE3510080,  // cmp r1, #0x80
    0x33A00001,  // movlo r0, #1
    0x312FFF1E,  // bxlo lr
    0xE20110E0,  // and r1, r1, #0xE0
    0xE35100C0,  // cmp r1, #0xC0
    0x03A00002,  // moveq r0, #2
    0x13A00003,  // movne r0, #3
    0xE12FFF1E,  // bx lr
};

// Every pair of both fonts is (0, 4), a width of 6, except these.
ProportionalWidths test_widths() {
    // Every pair defaults to (0, 4). The width is last - first + 2, so (0, 4) gives 6, and it is
    // at least 1.
    ProportionalWidths widths{};
    for (std::size_t i = 0; i < widths.size(); i += 2) widths[i + 1] = 4;
    const auto set = [&](std::size_t font, u32 code, i8 first, i8 last) {
        // Font f's code c sits at f * 190 + (c - 32) * 2; font 1 'a' is at 190 + 65 * 2 = 320.
        const std::size_t at = font * 190 + (code - 32) * 2;
        widths[at] = static_cast<u8>(first);
        widths[at + 1] = static_cast<u8>(last);
    };
    set(0, 'a', 0, 3);   // 5
    set(0, 'w', 0, 6);   // 8
    set(0, 'i', 3, 1);   // 1, the least
    set(0, 'j', -1, 3);  // 6
    set(1, 'a', 1, 3);   // 4
    return widths;
}

struct Text : test::LiteralMachine {
    explicit Text(bool widths, u32 mode = 1)
        : LiteralMachine({{0x02084B78, settings}, {0x02050860, names}, {0x02050864, name_kinds}}) {
        // Only some cases get widths, so the fallback without widths is exercised too.
        if (widths) m.widths = test_widths();
        set(settings + 8, mode);
        for (u32 i = 0; i < std::size(char_length_code); ++i)
            set(char_length + 4 * i, char_length_code[i]);
        for (const u32 routine : {line_end, text_width, draw_text, lookup_id_by_name,
                                  profile_text_entry, profile_text_by_id})
            test::put_logging_stub(m.bus, routine, 0);
        // A logged call that returns 0x99 marks the game's callback routine as the one that ran.
        test::put_far_logging_stub(m.bus, invoke_callback, far_stubs, 0x99);
        // Overlay 6 must be loaded for the profile natives to act, as the last test shows.
        m.loaded_overlays.push_back({6, 0x0217C000, 0x02180000});
    }

    void put_text(u32 address, const std::string& bytes) {
        bus_write_bytes(m.bus, address, Bytes(bytes.begin(), bytes.end()));
        // Terminates the text with a 0 byte.
        bus_write_u8(m.bus, address + static_cast<u32>(bytes.size()), 0);
    }
    u8 byte(u32 address) const { return bus_read_u8(m.bus, address); }
    std::vector<StubCall> calls() const { return test::stub_calls(m.bus); }
    std::vector<u32> called() const {
        std::vector<u32> out;
        for (const StubCall& call : calls()) out.push_back(call.address);
        return out;
    }
    // Zeroes the stub log so that later checks see only the native's calls.
    void clear_calls() { set(test::fixture_stub_log, 0); }

    // What a guest call of `routine` costs by itself, measured on a copy of this machine's bus.
    u64 cost_of(u32 routine, const std::vector<u32>& words) {
        // Restoring the bus undoes the memory writes and stub-log entries made by the measuring
        // call.
        const MemoryBus saved = m.bus;
        const u64 cost = call_native(m, routine, words).cost;
        m.bus = saved;
        return cost;
    }
};

TEST(TextNatives, ProportionalWidthOfASingleByte) {
    const ProportionalWidths widths = test_widths();
    const struct {
        u32 c;
        u32 mode;
        i32 width;
    } cases[] = {
        {'i', 1, 1}, {'w', 1, 8},  {'j', 1, 6},  {'b', 1, 6},  {'a', 1, 5},  {'a', 0, 4},
        {'a', 7, 4}, {0x5C, 1, 0}, {0x0A, 1, 6}, {0x0A, 0, 5}, {0x7F, 1, 4}, {0x7F, 0, 3},
    };
    // Besides the table codes, 0x5C has width 0, and 0x0A and 0x7F come out as listed for each
    // mode.
    for (const auto& c : cases)
        EXPECT_EQ(proportional_width(widths, c.c, c.mode), c.width) << c.c << " mode " << c.mode;
}

TEST(TextNatives, ReadCharSjis) {
    const struct {
        std::string bytes;
        bool widths;
        u32 result;
        u32 advance;
        u64 cost;
    } cases[] = {
        {"", true, 0, 0, 8},
        {"\x82\xA0", false, 0x82A0, 2, 13},
        {"A", false, 0x8260, 1, 14},
        {"A", true, 0x41, 1, 14},
    };
    // An empty text returns 0 without moving the cursor. Without widths a single byte is returned
    // as the two-byte code 0x8260 for 'A', and with widths as itself.
    for (const auto& c : cases) {
        Text t(c.widths);
        t.put_text(text, c.bytes);
        t.set(cursor, text);
        const auto call = call_native(t.m, read_char_sjis, {cursor});
        EXPECT_EQ(call.r0, c.result) << c.bytes;
        EXPECT_EQ(t.word(cursor), text + c.advance) << c.bytes;
        EXPECT_EQ(call.cost, c.cost) << c.bytes;
    }
}

TEST(TextNatives, GetGlyphWidthReadsUtf8AndStoresTheWidth) {
    const struct {
        std::string bytes;
        bool widths;
        u32 mode;
        u32 result;
        u32 advance;
        u32 width;
        u64 cost;
    } cases[] = {
        {"", true, 1, 0, 0, 0, 17},
        {"\\", true, 1, 0, 1, 0, 25},
        {"\xE3\x81\x82", true, 1, 0x3042, 3, 12, 42},
        {"\xE3\x81\x82", false, 0, 0x3042, 3, 10, 42},
        {"\xC3\xA9", true, 0, 0xE9, 2, 10, 39},
        {"a", true, 1, 'a', 1, 5, 25},
        {"a", true, 0, 'a', 1, 4, 25},
        {"a", false, 1, 'a', 1, 6, 25},
        {"a", false, 0, 'a', 1, 5, 25},
        {"\t", true, 0, '\t', 1, 5, 25},
    };
    // UTF-8 is decoded: E3 81 82 gives 0x3042 and advances 3. Its width is 12 with widths in mode
    // 1 and 10 otherwise. A backslash returns 0 with width 0, and an empty text stores width 0
    // over the 0xEEEE. The cost grows with the byte count, from 25 to 39 to 42.
    for (const auto& c : cases) {
        Text t(c.widths, c.mode);
        t.put_text(text, c.bytes);
        t.set(cursor, text);
        t.set(width_out, 0xEEEE);
        const auto call = call_native(t.m, get_glyph_width, {cursor, width_out});
        EXPECT_EQ(call.r0, c.result) << c.bytes;
        EXPECT_EQ(t.word(cursor), text + c.advance) << c.bytes;
        EXPECT_EQ(t.word(width_out), c.width) << c.bytes;
        EXPECT_EQ(call.cost, c.cost) << c.bytes;
    }
}

// A caller, entered at `lr` - 12, whose call returns to `lr`, where `word` stands. The words the
// game has there store into the stack frame or set a register.
void put_caller(Text& t, u32 lr, u32 word) {
    const u32 call_at = lr - 4;
    // ARM reads pc 8 bytes past the branch, so the 24-bit word offset is (target - (call_at + 8))
    // / 4.
    const u32 offset = ((invoke_callback - (call_at + 8)) >> 2) & 0xFFFFFF;
    t.set(call_at - 8, 0xE52DE004);       // push {lr}
    t.set(call_at - 4, 0xE24DD008);       // sub sp, sp, #8
    t.set(call_at, 0xEB000000 | offset);  // bl Text_InvokeCallback
    t.set(lr, word);
    t.set(lr + 4, 0xE28DD008);  // add sp, sp, #8
    t.set(lr + 8, 0xE49DF004);  // pop {pc}
}

// The native looks at the word at the return address to tell its callers apart; a wrong word or
// another address leaves the work to the game's routine.
TEST(TextNatives, InvokeCallbackMeasuresForItsCallersInCells) {
    // "ab" is 5 + 6 = 11 pixels, "ab" and a character of three bytes 11 + 12.
    const struct {
        const char* what;
        u32 lr;
        u32 word;
        std::string bytes;
        bool widths;
        std::optional<u32> cells;  // nothing: the game's routine ran
    } cases[] = {
        {"D 11", 0x0216DADC, 0xE88D0030, "ab", true, 1},
        {"D 12", 0x02173A68, 0xE3A0100C, "ab", true, 1},
        {"D 12, wide", 0x02173C5C, 0xE3A0100C, "ab\xE3\x81\x82", true, 2},
        {"D 11, wide", 0x0216DADC, 0xE88D0030,
         "\xE3\x81\x82"
         "ab\xE3\x81\x82"
         "ab",
         true, 4},
        {"wrong word", 0x02173A68, 0xE3A0100D, "ab", true, std::nullopt},
        {"other caller", 0x02173A6C, 0xE3A0100C, "ab", true, std::nullopt},
        {"only multi-byte", 0x02173A68, 0xE3A0100C, "\xE3\x81\x82", true, std::nullopt},
        {"empty", 0x02173A68, 0xE3A0100C, "", true, std::nullopt},
        {"no widths", 0x02173A68, 0xE3A0100C, "ab", false, std::nullopt},
    };
    // Cells round to the nearest: in cells of 11 the wide text is 12 + 5 + 6 + 12 + 5 + 6 = 46
    // pixels, and (46 + 5) / 11 gives 4.
    for (const auto& c : cases) {
        Text t(c.widths);
        t.put_text(text, c.bytes);
        put_caller(t, c.lr, c.word);
        const auto call = call_native(t.m, c.lr - 12, {text});
        EXPECT_TRUE(t.m.faults.empty()) << c.what << ": " << t.m.faults.front();
        if (c.cells) {
            EXPECT_EQ(call.r0, *c.cells) << c.what;
            EXPECT_TRUE(t.calls().empty()) << c.what;
        } else {
            EXPECT_EQ(call.r0, 0x99u) << c.what;
            ASSERT_EQ(t.calls().size(), 1u) << c.what;
            // The fallback gets the text pointer unchanged and returns the stub's 0x99.
            EXPECT_EQ(t.calls()[0], (StubCall{invoke_callback, {text, 0, 0, 0}})) << c.what;
        }
    }

    Text t(true);
    t.put_text(text, "abc");
    // The low Thumb bit is dropped, so the caller's word is read from 0x0216DADC.
    t.m.native_caller_lr = 0x0216DADD;  // a Thumb return address
    t.set(0x0216DADC, 0xE88D0030);
    const auto call = call_native(t.m, invoke_callback, {text});
    EXPECT_EQ(call.r0, 2u);  // (17 + 5) / 11
    // 'a', 'b' and 'c' cost 12 each, on top of 20.
    EXPECT_EQ(call.cost, 12u * 3 + 20);
}

TEST(TextNatives, CursorInitializeFitsOneLine) {
    const struct {
        const char* what;
        std::string bytes;
        bool widths;
        u32 cells;
        u32 copied;
        u32 result;
        std::optional<std::pair<u32, u32>> line_end;  // the position and kind it was given
    } cases[] = {
        {"line feed, widths", "ab\ncd", true, 2, 2, 3, std::nullopt},
        {"line feed, cells", "ab\ncd", false, 2, 2, 3, std::nullopt},
        {"past the limit, widths", "awx", true, 1, 1, 1, std::pair{text + 1, 1u}},
        {"past the limit, cells", "awx", false, 1, 2, 2, std::pair{text + 2, 1u}},
        {"to the end, wide", "a\xE3\x81\x82", true, 2, 4, 4, std::pair{text + 4, 3u}},
        {"to the end, cells", "a\xE3\x81\x82", false, 2, 4, 4, std::pair{text + 4, 3u}},
        {"empty, widths", "", true, 2, 0, 0, std::pair{text, 0u}},
        {"empty, cells", "", false, 2, 0, 0, std::pair{text, 0u}},
        {"no cells", "ab", false, 0, 0, 0, std::pair{text, 0u}},
    };
    // The third argument is the cell limit. The result counts the bytes taken, which may include a
    // line feed that is not copied. line_end gets the stop position and a kind: 1 at the limit, 3
    // at the text's end, 0 for an empty text or no cells.
    for (const auto& c : cases) {
        Text t(c.widths);
        t.put_text(text, c.bytes);
        bus_write_bytes(t.m.bus, buffer, Bytes(8, 0xEE));
        const auto call = call_native(t.m, cursor_initialize, {text, buffer, c.cells});
        EXPECT_EQ(call.r0, c.result) << c.what;
        for (u32 i = 0; i < c.copied; ++i)
            EXPECT_EQ(t.byte(buffer + i), t.byte(text + i)) << c.what << " " << i;
        // Right after the copy the byte keeps its 0xEE, and the one after it is zeroed.
        EXPECT_EQ(t.byte(buffer + c.copied), 0xEE) << c.what;
        EXPECT_EQ(t.byte(buffer + c.copied + 1), 0) << c.what;
        std::vector<StubCall> expected;
        if (c.line_end)
            expected.push_back({line_end, {c.line_end->first, c.line_end->second, 0, 0}});
        const auto calls = t.calls();
        ASSERT_EQ(calls.size(), expected.size()) << c.what;
        if (!expected.empty()) {
            EXPECT_EQ(calls[0].address, line_end);
            EXPECT_EQ(calls[0].r[0], expected[0].r[0]) << c.what;
            EXPECT_EQ(calls[0].r[1], expected[0].r[1]) << c.what;
        }
    }
}

TEST(TextNatives, CursorInitializeTakesTheLineEndsExtraBytes) {
    // The routine gives 2 and leaves its slot at 0: the copy takes the 2 bytes. It gives 5 and
    // sets the slot: only the result grows.
    for (const bool slot_set : {false, true}) {
        Text t(true);
        t.put_text(text, "aw");
        // Slot not set and 2 returned: 1 + 2 = 3 bytes copied, result 3. Slot set and 5 returned:
        // 1 byte copied, result 6.
        const u32 value = slot_set ? 5 : 2;
        t.set(line_end, slot_set ? 0xE3A03001 : 0xE1A00000);      // mov r3, #1 / nop
        // r2 points at the slot the native reads after line_end returns.
        t.set(line_end + 4, slot_set ? 0xE5823000 : 0xE1A00000);  // str r3, [r2] / nop
        t.set(line_end + 8, 0xE3A00000 | value);                  // mov r0, #value
        t.set(line_end + 12, 0xE12FFF1E);                         // bx lr
        bus_write_bytes(t.m.bus, buffer, Bytes(8, 0xEE));
        const auto call = call_native(t.m, cursor_initialize, {text, buffer, 1});
        const u32 copied = slot_set ? 1 : 3;
        EXPECT_EQ(call.r0, 1 + value) << slot_set;
        EXPECT_EQ(t.byte(buffer + copied - 1), t.byte(text + copied - 1)) << slot_set;
        EXPECT_EQ(t.byte(buffer + copied), 0xEE) << slot_set;
        EXPECT_EQ(t.byte(buffer + copied + 1), 0) << slot_set;
    }
}

TEST(TextNatives, CursorInitializeCost) {
    Text t(true);
    t.put_text(text, "ab\ncd");
    // char_length runs once for each of 'a', 'b' and the line feed, and copy_bytes once.
    const u64 length = t.cost_of(char_length, {text});
    const u64 copy = t.cost_of(copy_bytes, {scratch, text, 2});
    // 15, then 'a' and 'b' 25 each and the line feed 28, then 14 for the copy.
    EXPECT_EQ(call_native(t.m, cursor_initialize, {text, buffer, 2}).cost,
              15 + 25 + 25 + 28 + 14 + 3 * length + copy);

    Text cells(false);
    cells.put_text(text, "ab\ncd");
    // 21, then 'a' and 'b' 25 each, then the line feed 22, and 14.
    EXPECT_EQ(call_native(cells.m, cursor_initialize, {text, buffer, 2}).cost,
              21 + 25 + 25 + 22 + 14 + 3 * length + copy);
}

TEST(TextNatives, CursorUpdateCopiesTheNextLineIntoItsSlot) {
    const struct {
        const char* what;
        std::string bytes;
        bool widths;
        u32 cells;
        u32 copied;
        u32 result;
        u8 lines;  // added to the line number
    } cases[] = {
        {"exact fill, then a line feed", "bc\ncd", true, 1, 2, 3, 1},
        {"exact fill, cells", "ab\ncd", false, 1, 2, 3, 1},
        {"line feed inside", "a\nb", true, 2, 1, 2, 1},
        {"past the limit, widths", "awx", true, 1, 1, 1, 0},
        {"past the limit, cells", "awx", false, 1, 2, 2, 0},
        {"wide",
         "\xE3\x81\x82"
         "a",
         true, 2, 4, 4, 0},
        {"line feed alone", "\nab", true, 2, 0, 1, 1},
    };
    for (const auto& c : cases) {
        Text t(c.widths);
        t.put_text(text, c.bytes);
        bus_write_u8(t.m.bus, box + 10, 2);  // the current line
        bus_write_u8(t.m.bus, box + 7, 4);   // its byte counter
        // With 1 as the third argument, the line lands at box + 12 + 64.
        const u32 slot = box + 12 + 64;
        bus_write_bytes(t.m.bus, slot, Bytes(8, 0xEE));
        // The byte counter at box + 7 goes up by one when anything was copied. The line number at
        // box + 10 goes up when a line feed ends the line, as in "bc", which fills one cell with 6
        // + 6 pixels and then takes the line feed along.
        const auto call = call_native(t.m, cursor_update, {text, box, 1, c.cells});
        EXPECT_EQ(call.r0, c.result) << c.what;
        EXPECT_EQ(t.byte(box + 10), 2 + c.lines) << c.what;
        EXPECT_EQ(t.byte(box + 7), c.copied != 0 ? 5 : 4) << c.what;
        for (u32 i = 0; i < c.copied; ++i)
            EXPECT_EQ(t.byte(slot + i), t.byte(text + i)) << c.what << " " << i;
        EXPECT_EQ(t.byte(slot + c.copied), 0xEE) << c.what;
        EXPECT_EQ(t.byte(slot + c.copied + 1), 0) << c.what;
        // Unlike initialization, an update calls no stubbed routine, line_end included.
        EXPECT_TRUE(t.calls().empty()) << c.what;
    }
}

TEST(TextNatives, CursorUpdateCost) {
    Text t(true);
    t.put_text(text, "bc\ncd");
    const u64 length = t.cost_of(char_length, {text});
    const u64 copy = t.cost_of(copy_bytes, {scratch, text, 2});
    // 13, 'a' and 'b' 15 each, the full line 6, the copy 18, the line feed taken along 6.
    EXPECT_EQ(call_native(t.m, cursor_update, {text, box, 0, 1}).cost,
              13 + 15 + 15 + 6 + 18 + 6 + 4 * length + copy);
}

TEST(TextNatives, LookupIdByNameReplacesAnEnglishName) {
    const std::string game_names[] = {"N0", "N1", "N2", "N3", "N4", "N5", "N6"};
    const auto name_at = [](u32 k) { return name_texts + 0x20 * k; };
    const struct {
        const char* what;
        std::vector<std::string> specs;
        std::optional<u32> replaced_by;  // the entry whose pointer replaces the name
    } cases[] = {
        {"one exact spec", {"N2"}, 2},
        {"by digest", {"sha1:" + sha1_hex(ByteSpan(reinterpret_cast<const u8*>("N4"), 2))}, 4},
        {"different kinds", {"N1", "N2"}, std::nullopt},
        {"the same kind", {"N1", "N5"}, 1},
        {"offsets 24 and 48", {"N3", "N6"}, 3},
        {"offset 24 against its byte", {"N1", "N3"}, std::nullopt},
        {"no entry matches", {"N1", "M"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Text t(true);
        for (u32 k = 0; k < 7; ++k) {
            t.put_text(name_at(k), game_names[k]);
            t.set(names + 8 * k, name_at(k));
            // Every kind is 1 except entry 2 (9) and entry 6 (7).
            bus_write_u8(t.m.bus, name_kinds + 8 * k, static_cast<u8>(k == 2 ? 9 : k == 6 ? 7 : 1));
        }
        t.m.speakers = {{"Kana", c.specs}};
        t.put_text(text, "Kana");
        // The native forwards to the game's routine, replacing the name pointer with a matched
        // entry's pointer only when the speaker's specs all match and the cases' kind and offset
        // conditions hold; otherwise the name is passed on as given.
        call_native(t.m, lookup_id_by_name, {text, 7});
        const u32 expected = c.replaced_by ? name_at(*c.replaced_by) : text;
        EXPECT_EQ(t.calls(), (std::vector<StubCall>{{lookup_id_by_name, {expected, 7, 0, 0}}}))
            << c.what;
    }

    // A name not in the map, and a machine without speakers, keep the name.
    for (const bool with_speakers : {true, false}) {
        Text t(true);
        t.put_text(name_at(0), "N0");
        t.set(names, name_at(0));
        if (with_speakers) t.m.speakers = {{"Kana", {"N0"}}};
        // The map is keyed by the exact name, so "Kanae" does not match "Kana".
        t.put_text(text, "Kanae");
        call_native(t.m, lookup_id_by_name, {text});
        ASSERT_EQ(t.calls().size(), 1u);
        EXPECT_EQ(t.calls()[0].r[0], text);
    }
}

TEST(TextNatives, ProfileTextEntryAlignsByTheTextsWidth) {
    const struct {
        const char* what;
        std::string bytes;
        bool widths;
        std::vector<u32> args;
        std::optional<u32> x;  // nothing: the game's routine ran
    } cases[] = {
        {"right", "ab", true, {1, text, 3, 100, 0, 0, 1, 0}, 100 - 0x30 + 12},
        {"left", "ab", true, {1, text, 3, 100, 0, 0, 0, 0}, 100},
        {"flag not passed", "ab", true, {1, text, 3, 100, 0, 0}, 100},
        {"only multi-byte", "\xE3\x81\x82", true, {1, text, 3, 100, 0, 0, 1, 0}, std::nullopt},
        {"no widths", "ab", false, {1, text, 3, 100, 0, 0, 1, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        Text t(c.widths);
        test::put_logging_stub(t.m.bus, text_width, 0x30);
        t.put_text(text, c.bytes);
        const u64 width_cost = t.cost_of(text_width, {text});
        t.clear_calls();
        // Argument 6 is the right-align flag. With it set, x becomes 100 - 0x30 (the stubbed
        // width) + 12 = 64, and a missing flag counts as left.
        const auto call = call_native(t.m, profile_text_entry, c.args);
        const bool right = c.args.size() > 6 && c.args[6] != 0;
        if (c.x) {
            EXPECT_EQ(call.r0, 0u) << c.what;
            std::vector<StubCall> expected;
            if (right) expected.push_back({text_width, {text, 0, 0, 0}});
            expected.push_back({draw_text, {1, text, 3, *c.x}});
            EXPECT_EQ(t.calls(), expected) << c.what;
            const u64 draw_cost = t.cost_of(draw_text, {1, text, 3, *c.x, 0, 0, 2, 32});
            // 40 for the native itself, plus the draw and, when right-aligned, the width
            // measurement.
            EXPECT_EQ(call.cost, 40 + draw_cost + (right ? width_cost : 0)) << c.what;
        } else {
            EXPECT_EQ(t.called(), (std::vector<u32>{profile_text_entry})) << c.what;
        }
    }
}

TEST(TextNatives, ProfileTextByIdLeavesSingleByteTextsUndrawn) {
    const struct {
        const char* what;
        std::string bytes;
        bool widths;
        std::vector<u32> args;
        bool drawn;
    } cases[] = {
        {"an ASCII byte",
         "\x82\xA0"
         "A",
         true,
         {0, 0x12345, 0x1FF, 0x10007, 8},
         false},
        {"only multi-byte", "\x82\xA0\x82\xA2", true, {0, 0x12345, 0x1FF, 0x10007, 8}, true},
        {"ASCII past the limit",
         "\x82\xA0"
         "A",
         true,
         {0, 0x12345, 0x1FF, 0x10007, 2},
         true},
        {"no limit", "A", true, {0, 0x12345, 0x1FF, 0x10007, 0}, true},
        {"four arguments", "A", true, {0, 0x12345, 0x1FF, 0x10007}, true},
        {"no widths", "A", false, {0, 0x12345, 0x1FF, 0x10007, 8}, true},
    };
    for (const auto& c : cases) {
        Text t(c.widths);
        // The stub returns the test text's address, so the native inspects that text.
        test::put_logging_stub(t.m.bus, text_by_id, text);
        t.put_text(text, c.bytes);
        const u64 by_id_cost = t.cost_of(text_by_id, {0x2345, 0xFF, 7});
        t.clear_calls();
        const auto call = call_native(t.m, profile_text_by_id, c.args);
        const auto calls = t.calls();
        const bool looked_up = !calls.empty() && calls[0].address == text_by_id;
        if (looked_up) {
            // Only the low bits of the arguments reach text_by_id: 0x12345, 0x1FF and 0x10007
            // become 0x2345, 0xFF and 7.
            EXPECT_EQ(calls[0], (StubCall{text_by_id, {0x2345, 0xFF, 7, 0}})) << c.what;
        }
        // The text is left undrawn only when an ASCII byte appears within the limit given as the
        // fifth argument. A limit of 2 stops before the 'A' at byte 2, and a zero or missing limit
        // always draws.
        if (c.drawn) {
            ASSERT_FALSE(calls.empty()) << c.what;
            EXPECT_EQ(calls.back().address, profile_text_by_id) << c.what;
        } else {
            EXPECT_EQ(call.r0, 0u) << c.what;
            EXPECT_EQ(call.cost, 30 + by_id_cost) << c.what;
            EXPECT_EQ(t.called(), (std::vector<u32>{text_by_id})) << c.what;
        }
    }
}

TEST(TextNatives, OverlayNativesOnlyWhileOverlaySixIsLoaded) {
    Text t(true);
    t.m.loaded_overlays.clear();
    t.put_text(text, "ab");
    call_native(t.m, profile_text_entry, {1, text, 3, 100, 0, 0, 1, 0});
    // Without overlay 6 loaded, the native leaves the call to the game's routine even with widths
    // present.
    EXPECT_EQ(t.called(), (std::vector<u32>{profile_text_entry}));
}

}  // namespace
}  // namespace km
