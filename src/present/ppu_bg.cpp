// Background layers: text, affine, extended tile and bitmap backgrounds, and the 3D layer that
// stands in for BG0 of engine A.

#include <algorithm>
#include <cstring>

#include "present/ppu_internal.hpp"
#include "present/wide_intrinsics.hpp"

namespace km {
namespace {

using ppu_detail::reg16;
using ppu_detail::reg32;

// Writes the colour rows the renderer composes from: 0 for empty, colour | 0x8000 for opaque.
struct ColourSink {
    u16* out;
    // Keeps only the colour, with bit 15 set, so a row of zeros still reads as all empty; kind,
    // flips and reference are dropped.
    void put(u32 x, u16 colour, PixelKind, u8, u8, u32) const { out[x] = colour | 0x8000; }
};

// Writes full LayerPixels (the rows start empty).
struct LayerSink {
    LayerPixel* out;
    u8 layer;
    u8 priority;
    // Overwrites every field, alpha included. Slots never passed to put keep the default Empty
    // pixel the row started with.
    void put(u32 x, u16 colour, PixelKind kind, u8 flip_h, u8 flip_v, u32 ref) const {
        LayerPixel& p = out[x];
        p.kind = kind;
        p.layer = layer;
        p.priority = priority;
        p.alpha = 0;
        p.colour = colour | 0x8000;
        p.flip_h = flip_h;
        p.flip_v = flip_v;
        p.ref = ref;
    }
};

// The BGxCNT and DISPCNT fields each row routine needs, decoded once per row by bg_params.
struct BgParams {
    u32 cnt = 0;
    u32 char_base = 0;
    u32 screen_base = 0;
    bool colours_256 = false;
    bool ext_palettes = false;
    u32 text_slot = 0;
};

BgParams bg_params(const EngineFrame& frame, u32 bg) {
    BgParams p;
    p.cnt = frame.bg_control[bg];
    // Character base in 16 KiB steps from BGxCNT bits 2-5; the map base below uses 2 KiB steps
    // from bits 8-12.
    p.char_base = ((p.cnt >> 2) & 0xF) * 0x4000;
    p.screen_base = ((p.cnt >> 8) & 0x1F) * 0x800;
    // Only engine A adds the DISPCNT bases in 64 KiB steps. Bits 24-26 go to characters and 27-29
    // to the map; for example, bits 24-26 = 2 with a character field of 1 gives 0x20000 + 0x4000 =
    // 0x24000.
    if (frame.engine == 0) {
        p.char_base += ((frame.dispcnt >> 24) & 7) * 0x10000;
        p.screen_base += ((frame.dispcnt >> 27) & 7) * 0x10000;
    }
    p.colours_256 = (p.cnt & 0x80) != 0;
    p.ext_palettes = (frame.dispcnt & (1u << 30)) != 0;
    // BG0 and BG1 with BGxCNT bit 13 take the extended palette slot two above their own (BG0 uses
    // slot 2, BG1 slot 3). Every other background uses the slot equal to its number.
    p.text_slot = (bg < 2 && (p.cnt & 0x2000) != 0) ? bg + 2 : bg;
    return p;
}

// A 16-colour tile picks its 16-colour bank by the map entry's palette number. A 256-colour tile
// uses that number only with extended palettes, to choose one of its slot's 16 palettes; otherwise
// it reads the plain 256-colour palette and palette is ignored.
u16 text_colour(const EngineFrame& frame, const BgParams& p, u32 palette, u32 index) {
    if (!p.colours_256) return frame.bg_palette[palette * 16 + index];
    if (p.ext_palettes) return frame.bg_ext_palette[p.text_slot * 4096 + palette * 256 + index];
    return frame.bg_palette[index];
}

// The reference text row works texel by texel, rereading the map entry at each tile boundary, and
// hands each non-zero texel to the sink with its map coordinates.
template <class Sink>
void text_row(const EngineFrame& frame, u32 bg, u32 y, const Sink& sink) {
    const BgParams p = bg_params(frame, bg);
    const u32 size = p.cnt >> 14;
    const u32 width = (size & 1) ? 512 : 256;
    const u32 height = (size & 2) ? 512 : 256;
    // On 512-wide maps, two screen blocks sit side by side per 256-row band, so k doubles the
    // band's block stride.
    const u32 k = width == 512 ? 1 : 0;
    // Offsets keep 9 bits, enough for a 512 map; the & (width - 1) and & (height - 1) wrap them
    // for 256 maps.
    const u32 hofs = frame.bg_hofs[bg] & 0x1FFu;
    const u32 vofs = frame.bg_vofs[bg] & 0x1FFu;
    // Example: vofs 500, y 20 and height 256 give 520 & 255 = 8.
    const u32 my = (vofs + y) & (height - 1);
    // The row's band picks the block and its tile row picks 64 bytes, which is 32 two-byte
    // entries. Example on a 512 x 512 map with my 300: (1 << 1) * 0x800 = 0x1000, plus (37 & 31) *
    // 64 = 320.
    const u32 row_base = p.screen_base + ((my >> 8) << k) * 0x800 + ((my >> 3) & 31) * 64;
    const VramWindow& vram = frame.bg_vram;

    u32 entry = 0;
    const u8* texels = nullptr;
    for (u32 x = 0; x < screen_width; ++x) {
        const u32 mx = (hofs + x) & (width - 1);
        // The entry is also loaded at x == 0, since the first visible texel falls mid-tile when
        // hofs is not a multiple of 8.
        if (x == 0 || (mx & 7) == 0) {
            entry = vram.half(row_base + (mx >> 8) * 0x800 + ((mx >> 3) & 31) * 2);
            const u32 tile = entry & 0x3FF;
            const u32 ty = (entry & 0x800) ? 7 - (my & 7) : (my & 7);
            // A tile row is 8 bytes at 8-byte alignment or 4 at 4-byte alignment, so span never
            // crosses a page.
            texels = p.colours_256 ? vram.span(p.char_base + tile * 64 + ty * 8)
                                   : vram.span(p.char_base + tile * 32 + ty * 4);
        }
        const u32 tx = (entry & 0x400) ? 7 - (mx & 7) : (mx & 7);
        u32 index;
        if (p.colours_256) {
            index = texels[tx];
        } else {
            const u8 b = texels[tx >> 1];
            // The even texel is in the low nibble.
            index = (tx & 1) ? b >> 4 : b & 0xF;
        }
        // Index 0 is transparent: the sink is not called, so the slot keeps what the caller left
        // (Empty for LayerSink, and 0 for ColourSink after bg_colour_row's fill).
        if (index == 0) continue;
        sink.put(x, text_colour(frame, p, entry >> 12, index), PixelKind::PlanePixel,
                 (entry >> 10) & 1, (entry >> 11) & 1, mx | my << 16);
    }
}

// Where a text background's row lies: the map entries of the row (the 32 entries of each
// 256-pixel-wide screen block lie in one page) and the 1024 characters, in one run where the
// banks allow (none otherwise).
struct TextRowPlace {
    u32 width;
    u32 hofs;
    u32 fine_y;
    // map[0] is the left block's row and map[1] the right one. With width 256, k is 0, so both
    // point at the same row.
    const u8* map[2];
    // chars is nullptr when run finds the 1024 tiles not contiguous; callers then fall back to
    // span per tile.
    const u8* chars;
};

// Computes the same row base as text_row but resolves it to pointers once, so the tile loop reads
// entries straight from memory.
[[gnu::always_inline]] inline TextRowPlace text_row_place(const EngineFrame& frame,
                                                          const BgParams& p, u32 bg, u32 y,
                                                          u32 tile_bytes) {
    const u32 size = p.cnt >> 14;
    const u32 width = (size & 1) ? 512 : 256;
    const u32 height = (size & 2) ? 512 : 256;
    const u32 k = width == 512 ? 1 : 0;
    const u32 my = ((frame.bg_vofs[bg] & 0x1FFu) + y) & (height - 1);
    const VramWindow& vram = frame.bg_vram;
    const u32 row_base = p.screen_base + ((my >> 8) << k) * 0x800 + ((my >> 3) & 31) * 64;
    return TextRowPlace{width,
                        frame.bg_hofs[bg] & 0x1FFu,
                        my & 7,
                        {vram.span(row_base), vram.span(row_base + k * 0x800)},
                        vram.run(p.char_base, 1024 * tile_bytes)};
}

// The renderer's text row: a tile row of 8 texels decoded at a time, without branches per
// texel. `colours` holds the colour of each texel index with bit 15 set and 0 for index 0 (of
// the tile's palette for 16 colours); `banks` says how far apart the palettes a map entry
// chooses are (0 when it chooses none).
template <bool colours_256, ppu_detail::Lookup lookup = ppu_detail::Lookup::PerTexel>
[[gnu::always_inline]] inline void text_tile_row(const EngineFrame& frame, const BgParams& p,
                                                 u32 bg, u32 y, const u16* colours, u32 banks,
                                                 u16* out) {
    const VramWindow& vram = frame.bg_vram;
    constexpr u32 tile_bytes = colours_256 ? 64 : 32;
    constexpr u32 row_bytes = tile_bytes / 8;
    const auto [width, hofs, fine_y, map, chars] = text_row_place(frame, p, bg, y, tile_bytes);

    // Whole tile rows are written: the first one starts up to 7 entries before the row and the
    // last may end up to 7 after it, inside the caller's slack.
    u32 mx = hofs & (width - 1);
    // to starts mx & 7 slots early so the texel at mx lands on out[0]. For hofs 13, writing starts
    // at out - 5 and texels 0-4 of that tile fill the slack.
    u16* to = out - (mx & 7);
    mx &= ~7u;
    // This gives 32 tile rows when mx is a multiple of 8 and 33 otherwise; for hofs 13 the last
    // ends 3 past the row.
    for (u16* const end = out + screen_width; to < end; to += 8) {
        const u8* at = map[mx >> 8] + ((mx >> 3) & 31) * 2;
        // The map entry is read little-endian from its two bytes.
        const u32 entry = at[0] | u32{at[1]} << 8;
        const u32 ty = (entry & 0x800) ? 7 - fine_y : fine_y;
        // XOR with 7 mirrors a position within 0-7 (i ^ 7 = 7 - i), so one expression serves
        // flipped and plain tiles.
        const u32 flip = (entry & 0x400) ? 7 : 0;
        const u32 offset = (entry & 0x3FF) * tile_bytes + ty * row_bytes;
        const u8* bytes = chars ? chars + offset : vram.span(p.char_base + offset);
        // banks is 16 for the 16-colour banks, 256 for an extended slot's palettes, and 0 for the
        // plain 256-colour palette, which makes the entry's palette bits irrelevant.
        const u16* palette = colours + (entry >> 12) * banks;
        if constexpr (colours_256) {
            // Gathered in a register and stored at once.
            using Halves = u16 __attribute__((vector_size(16)));
            // Index 0 already maps to 0 in colours, so transparency needs no branch.
            const Halves row = {palette[bytes[0 ^ flip]], palette[bytes[1 ^ flip]],
                                palette[bytes[2 ^ flip]], palette[bytes[3 ^ flip]],
                                palette[bytes[4 ^ flip]], palette[bytes[5 ^ flip]],
                                palette[bytes[6 ^ flip]], palette[bytes[7 ^ flip]]};
            std::memcpy(to, &row, sizeof row);
        } else {
            u32 texels;
            // The four bytes hold eight nibbles; texel i sits at bits 4i to 4i+3.
            std::memcpy(&texels, bytes, 4);
            if constexpr (lookup == ppu_detail::Lookup::Shuffled) {
                // Reads the palette's 16 low and 16 high bytes straight from the frame tables at
                // palette * 16, with the horizontal-flip bit passed in.
                const auto row = ppu_detail::shuffled_tile_row(
                    texels, (entry >> 10) & 1, frame.bg_opaque_16_low.data() + (entry >> 12) * 16,
                    frame.bg_opaque_16_high.data() + (entry >> 12) * 16);
                std::memcpy(to, &row, sizeof row);
            } else {
                // The destination index is flipped, so source texel i lands at 7 - i on flipped
                // tiles.
                for (u32 i = 0; i < 8; ++i) to[i ^ flip] = palette[(texels >> 4 * i) & 15];
            }
        }
        // Wraps at the map width, so a 256-wide map repeats after 32 tiles.
        mx = (mx + 8) & (width - 1);
    }
}

// Sixteen-colour text rows.
#if KM_SHUFFLE_CLONES
KM_SHUFFLE_CLONE void text_row_16(const EngineFrame& frame, const BgParams& p, u32 bg, u32 y,
                                  u16* out) {
    // The shuffled lookup reads bg_opaque_16_low/high itself, so no colour table or bank stride is
    // passed.
    text_tile_row<false, ppu_detail::Lookup::Shuffled>(frame, p, bg, y, nullptr, 0, out);
}
// The per-texel lookup goes through bg_opaque_16 with 16 colours per bank.
KM_LOOKUP_CLONE void text_row_16(const EngineFrame& frame, const BgParams& p, u32 bg, u32 y,
                                 u16* out) {
    text_tile_row<false>(frame, p, bg, y, frame.bg_opaque_16.data(), 16, out);
}
#else
// Without the clone macros, 16-colour rows always use the shuffled lookup.
void text_row_16(const EngineFrame& frame, const BgParams& p, u32 bg, u32 y, u16* out) {
    text_tile_row<false, ppu_detail::Lookup::Shuffled>(frame, p, bg, y, nullptr, 0, out);
}
#endif

#if KM_WIDE_KERNELS
// A text row on processors that permute bytes across 64 lanes: the row's texel indices are laid
// first, a tile row of 8 bytes at a time (a sixteen-colour texel with its palette number in the
// high nibble), and then looked up 64 at a time among the 256 low and 256 high bytes of the
// colours (bit 15 set, 0 where transparent).
template <bool colours_256>
KM_WIDE_PERMUTES_KERNEL void text_row_permuted(const EngineFrame& frame, const BgParams& p, u32 bg,
                                               u32 y, const u8* low, const u8* high, u16* out) {
    const VramWindow& vram = frame.bg_vram;
    constexpr u32 tile_bytes = colours_256 ? 64 : 32;
    constexpr u32 row_bytes = tile_bytes / 8;
    const auto [width, hofs, fine_y, map, chars] = text_row_place(frame, p, bg, y, tile_bytes);

    // Whole tile rows, the first starting up to 7 bytes before the row's first texel: 33 of
    // them, or 40 when laid eight at a time.
    alignas(64) u8 indices[8 + 40 * 8];
    u32 mx = hofs & (width - 1);
    u8* to = indices + 8 - (mx & 7);
    if (chars) {
        // The map row's entries from its first tile on, without wrapping: its 256-pixel blocks
        // repeated.
        alignas(64) u16 line[128];
        // One 64-byte block row holds 32 entries. Repeating both blocks twice gives 128 entries,
        // so entries + (mx >> 3) + 39 is at most 63 + 39 and stays inside without wrapping.
        // Width-256 maps repeat every 32 entries because map[1] equals map[0].
        const __m512i block_0 = _mm512_loadu_si512(map[0]), block_1 = _mm512_loadu_si512(map[1]);
        for (u32 i = 0; i < 128; i += 64) {
            _mm512_store_si512(line + i, block_0);
            _mm512_store_si512(line + i + 32, block_1);
        }
        const u16* entries = line + (mx >> 3);
        // These are the row-within-tile offsets for the unflipped and vertically flipped
        // orientation, chosen per lane by bit 11.
        const __m512i fine = _mm512_set1_epi64(fine_y * row_bytes);
        const __m512i fine_flipped = _mm512_set1_epi64((7 - fine_y) * row_bytes);
        const __m512i reversed = _mm512_set_epi64(
            0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607,
            0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607);
        // Five groups of 8 entries give 40 tile rows, 320 bytes from at most indices + 8, which
        // ends at the buffer's end.
        for (u32 group = 0; group < 40; group += 8, to += 64) {
            const __m512i entry = _mm512_cvtepu16_epi64(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + group)));
            // The offset is the tile number shifted by 6 (64 bytes per tile) or 5 (32), plus the
            // fine row offset.
            const __m512i offset = _mm512_add_epi64(
                _mm512_slli_epi64(_mm512_and_si512(entry, _mm512_set1_epi64(0x3FF)),
                                  colours_256 ? 6 : 5),
                _mm512_mask_blend_epi64(_mm512_test_epi64_mask(entry, _mm512_set1_epi64(0x800)),
                                        fine, fine_flipped));
            __m512i row;
            if constexpr (colours_256) {
                // Each active lane gathers the tile row's 8 bytes from chars at its byte offset.
                row = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, offset, chars, 1);
            } else {
                // Texel i to the low nibble of byte i, the palette number to the high nibbles.
                const __m512i texels = _mm512_cvtepu32_epi64(
                    _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), 0xFF, offset, chars, 1));
                // Entry bits 12-15, the palette number, are placed above the 32 texel bits in the
                // same lane.
                const __m512i both = _mm512_or_si512(texels, _mm512_slli_epi64(entry, 32));
                row = _mm512_ternarylogic_epi64(
                    _mm512_set1_epi64(0x0F0F0F0F0F0F0F0F),
                    _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x1C1814100C080400), both),
                    _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x2828282828282828), both),
                    0xCA);
            }
            // Lanes with entry bit 10 take the byte-reversed row, which matches the bswap in the
            // scalar path.
            row = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(entry, _mm512_set1_epi64(0x400)),
                                          row, _mm512_shuffle_epi8(row, reversed));
            _mm512_storeu_si512(to, row);
        }
    } else {
        // The characters are not one run, so each tile row goes through span.
        mx &= ~7u;
        for (u8* const end = indices + 8 + screen_width; to < end; to += 8) {
            const u8* at = map[mx >> 8] + ((mx >> 3) & 31) * 2;
            const u32 entry = at[0] | u32{at[1]} << 8;
            const u32 ty = (entry & 0x800) ? 7 - fine_y : fine_y;
            const u32 offset = (entry & 0x3FF) * tile_bytes + ty * row_bytes;
            const u8* bytes = vram.span(p.char_base + offset);
            u64 row;
            if constexpr (colours_256) {
                std::memcpy(&row, bytes, sizeof row);
            } else {
                u32 texels;
                std::memcpy(&texels, bytes, sizeof texels);
                // pdep spreads the eight nibbles into the low nibbles of eight bytes, and the
                // multiply puts the palette number into every high nibble. For example, palette 3
                // and texel 5 give 0x35, which is index 53 of the 256-entry tables, and texel 0
                // gives 0x30, where the table holds 0.
                row = _pdep_u64(texels, 0x0F0F0F0F0F0F0F0Full) |
                      (entry >> 12) * 0x1010101010101010ull;
            }
            // Reversing the 8 bytes mirrors the tile row horizontally.
            if (entry & 0x400) row = __builtin_bswap64(row);
            std::memcpy(to, &row, sizeof row);
            mx = (mx + 8) & (width - 1);
        }
    }

    // The 256-byte low and high tables are loaded as four 64-byte quarters each.
    const __m512i low_0 = _mm512_loadu_si512(low), low_1 = _mm512_loadu_si512(low + 64);
    const __m512i low_2 = _mm512_loadu_si512(low + 128), low_3 = _mm512_loadu_si512(low + 192);
    const __m512i high_0 = _mm512_loadu_si512(high), high_1 = _mm512_loadu_si512(high + 64);
    const __m512i high_2 = _mm512_loadu_si512(high + 128), high_3 = _mm512_loadu_si512(high + 192);
    // The low and high bytes of lanes 0-31 and of lanes 32-63 interleaved into halfwords.
    alignas(64) u8 order[2][64];
    // order[0] is 0, 64, 1, 65, …, which takes low byte i from l and high byte i from h (second
    // source, offset 64), giving halfwords for lanes 0-31; order[1] does lanes 32-63.
    for (u32 i = 0; i < 64; ++i) {
        order[0][i] = static_cast<u8>((i & 1) * 64 + i / 2);
        order[1][i] = static_cast<u8>((i & 1) * 64 + 32 + i / 2);
    }
    const __m512i first = _mm512_load_si512(order[0]), second = _mm512_load_si512(order[1]);
    for (u32 x = 0; x < screen_width; x += 64) {
        const __m512i index = _mm512_loadu_si512(indices + 8 + x);
        // Bit 7 of each index selects quarters 2-3 over 0-1; the permutes use the low 7 bits
        // across each pair.
        const __mmask64 upper = _mm512_movepi8_mask(index);
        const __m512i l =
            _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(low_0, index, low_1),
                                   _mm512_permutex2var_epi8(low_2, index, low_3));
        const __m512i h =
            _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(high_0, index, high_1),
                                   _mm512_permutex2var_epi8(high_2, index, high_3));
        // 64 texels make 128 bytes, stored as two runs of 32 halfwords.
        _mm512_storeu_si512(out + x, _mm512_permutex2var_epi8(l, first, h));
        _mm512_storeu_si512(out + x + 32, _mm512_permutex2var_epi8(l, second, h));
    }
}
#endif

void text_colour_row(const EngineFrame& frame, u32 bg, u32 y, u16* out) {
    const BgParams p = bg_params(frame, bg);
#if KM_WIDE_KERNELS
    // 256-colour rows with extended palettes stay off this path, since its byte tables hold only
    // the plain 256-entry palette.
    if (ppu_detail::wide_permutes() && !(p.colours_256 && p.ext_palettes)) {
        if (p.colours_256) {
            text_row_permuted<true>(frame, p, bg, y, frame.bg_opaque_256_low.data(),
                                    frame.bg_opaque_256_high.data(), out);
        } else {
            text_row_permuted<false>(frame, p, bg, y, frame.bg_opaque_16_low.data(),
                                     frame.bg_opaque_16_high.data(), out);
        }
        return;
    }
#endif
    if (!p.colours_256) {
        text_row_16(frame, p, bg, y, out);
    } else if (p.ext_palettes) {
        // The slot's 4096 colours are passed with a stride of 256 per palette number.
        text_tile_row<true>(frame, p, bg, y, frame.bg_ext_opaque.data() + p.text_slot * 4096, 256,
                            out);
    } else {
        text_tile_row<true>(frame, p, bg, y, frame.bg_opaque_256.data(), 0, out);
    }
}

template <class Sink>
void affine_row(const EngineFrame& frame, u32 bg, u32 y, BgKind kind, const Sink& sink) {
    // The affine parameters are read from the bus on each row, not from the frame.
    const MemoryBus& bus = *frame.bus;
    const BgParams p = bg_params(frame, bg);
    // BG2's registers are at +0x20 and BG3's at +0x30.
    const u32 r = frame.register_base + (bg == 2 ? 0x20 : 0x30);
    // pa to pd are signed 8.8 fixed point, so 256 means 1.0.
    const i32 pa = static_cast<i16>(reg16(bus, r + 0));
    const i32 pb = static_cast<i16>(reg16(bus, r + 2));
    const i32 pc = static_cast<i16>(reg16(bus, r + 4));
    const i32 pd = static_cast<i16>(reg16(bus, r + 6));
    // Shifting left 4 then arithmetically right 4 sign-extends the 28-bit reference point:
    // 0x08000000 becomes 0xF8000000.
    const i32 x0 = static_cast<i32>(reg32(bus, r + 8) << 4) >> 4;
    const i32 y0 = static_cast<i32>(reg32(bus, r + 12) << 4) >> 4;
    const u32 size = p.cnt >> 14;
    const bool wrap = (p.cnt & 0x2000) != 0;
    // An Extended background with BGxCNT bit 7 is a bitmap, and a direct-colour one if bit 2 is
    // set too.
    const bool bitmap = kind == BgKind::Extended && (p.cnt & 0x80) != 0;
    const bool direct = bitmap && (p.cnt & 0x4) != 0;
    i32 width, height;
    if (bitmap) {
        static constexpr i32 widths[] = {128, 256, 512, 512};
        static constexpr i32 heights[] = {128, 256, 256, 512};
        width = widths[size];
        height = heights[size];
    } else {
        // Affine tile maps are square, from 128 to 1024 pixels.
        width = height = 128 << size;
    }
    // The bitmap base uses BGxCNT bits 8-12 in 16 KiB steps, without DISPCNT bases.
    const u32 bitmap_base = ((p.cnt >> 8) & 0x1F) * 0x4000;
    // Only an unrotated, unscaled background gives CaptureRef pixels, so their VRAM address maps
    // one-to-one to screen positions.
    const bool identity = pa == 256 && pb == 0 && pc == 0 && pd == 256;
    const u32 vram_address = frame.engine == 0 ? 0x6000000 : 0x6200000;
    const VramWindow& vram = frame.bg_vram;

    // Row start in 8.8: x0 + pb * y, then pa added per x. Example: pa 256 and x0 0x1000 (16.0)
    // give (0x1000 + 3 * 256) >> 8 = 19 at x = 3.
    const i32 sx = x0 + pb * static_cast<i32>(y);
    const i32 sy = y0 + pd * static_cast<i32>(y);
    for (u32 x = 0; x < screen_width; ++x) {
        i32 tx = (sx + pa * static_cast<i32>(x)) >> 8;
        i32 ty = (sy + pc * static_cast<i32>(x)) >> 8;
        if (wrap) {
            // Every width and height is a power of two, so masking wraps.
            tx &= width - 1;
            ty &= height - 1;
        } else if (tx < 0 || ty < 0 || tx >= width || ty >= height) {
            continue;
        }
        const u32 ux = static_cast<u32>(tx), uy = static_cast<u32>(ty);
        const u32 w = static_cast<u32>(width);
        if (direct) {
            const u32 offset = bitmap_base + (ux + w * uy) * 2;
            const u16 colour = vram.half(offset);
            // A direct-colour halfword with bit 15 clear is transparent.
            if ((colour & 0x8000) == 0) continue;
            // The reference is the halfword's bus address: the engine's BG VRAM base plus the
            // offset.
            sink.put(x, colour, identity ? PixelKind::CaptureRef : PixelKind::Plain, 0, 0,
                     identity ? vram_address + offset : 0);
        } else if (bitmap) {
            const u32 index = vram.byte(bitmap_base + ux + w * uy);
            if (index == 0) continue;
            sink.put(x, frame.bg_palette[index], PixelKind::Plain, 0, 0, 0);
        } else if (kind == BgKind::Extended) {
            // Extended tile maps use 16-bit entries with flips and a palette number, w / 8 entries
            // per map row.
            const u32 entry = vram.half(p.screen_base + ((w / 8) * (uy / 8) + ux / 8) * 2);
            const u32 tile = entry & 0x3FF;
            const u32 ix = (entry & 0x400) ? 7 - (ux & 7) : (ux & 7);
            const u32 iy = (entry & 0x800) ? 7 - (uy & 7) : (uy & 7);
            const u32 index = vram.byte(p.char_base + tile * 64 + iy * 8 + ix);
            if (index == 0) continue;
            // The extended slot here is the background number itself.
            const u16 colour = p.ext_palettes
                                   ? frame.bg_ext_palette[bg * 4096 + (entry >> 12) * 256 + index]
                                   : frame.bg_palette[index];
            sink.put(x, colour, PixelKind::Plain, 0, 0, 0);
        } else {
            // Plain affine maps use one byte per tile and have no flips; tiles are always
            // 256-colour.
            const u32 tile = vram.byte(p.screen_base + (w / 8) * (uy / 8) + ux / 8);
            const u32 index = vram.byte(p.char_base + tile * 64 + (uy & 7) * 8 + (ux & 7));
            if (index == 0) continue;
            sink.put(x, frame.bg_palette[index], PixelKind::Plain, 0, 0, 0);
        }
    }
}

template <class Sink>
void bg_row(const EngineFrame& frame, u32 bg, u32 y, const Sink& sink) {
    const BgKind kind = bg_kind(frame.dispcnt & 7, bg);
    if (kind == BgKind::Text) {
        text_row(frame, bg, y, sink);
    } else {
        affine_row(frame, bg, y, kind, sink);
    }
}

// DISPCNT bits 8-11 enable BG0-BG3.
bool bg_enabled(const EngineFrame& frame, u32 bg) {
    return (frame.dispcnt >> (8 + bg) & 1) != 0;
}

}  // namespace

BgKind bg_kind(u32 bg_mode, u32 bg) {
    static constexpr BgKind A = BgKind::Affine, E = BgKind::Extended, T = BgKind::Text;
    static constexpr BgKind table[8][4] = {{T, T, T, T}, {T, T, T, A}, {T, T, A, A}, {T, T, T, E},
                                           {T, T, A, E}, {T, T, E, E}, {T, T, T, T}, {T, T, T, T}};
    // Masking keeps any mode or background number inside the table.
    return table[bg_mode & 7][bg & 3];
}

namespace ppu_detail {

void bg_colour_row(const EngineFrame& frame, u32 bg, u32 y, u16* out) {
    // Enabled text backgrounds take the tile kernels, which write every slot, with 0 for
    // transparent texels, plus up to 7 halfwords before and after out. Other kinds start from
    // zeros and go through the reference path. Disabled backgrounds and a 3D BG0 stay all zeros.
    if (bg_enabled(frame, bg) && !(bg == 0 && frame.bg0_is_3d) &&
        bg_kind(frame.dispcnt & 7, bg) == BgKind::Text) {
        text_colour_row(frame, bg, y, out);
        return;
    }
    std::fill(out, out + screen_width, u16{0});
    if (!bg_enabled(frame, bg) || (bg == 0 && frame.bg0_is_3d)) return;
    bg_row(frame, bg, y, ColourSink{out});
}

bool bg_offers_capture_refs(const EngineFrame& frame, u32 bg) {
    // These are the same conditions under which affine_row emits CaptureRef pixels: Extended kind,
    // BGxCNT bits 7 and 2, and the identity matrix.
    if (!bg_enabled(frame, bg) || (bg == 0 && frame.bg0_is_3d) ||
        bg_kind(frame.dispcnt & 7, bg) != BgKind::Extended)
        return false;
    const u32 cnt = frame.bg_control[bg];
    if ((cnt & 0x84) != 0x84) return false;
    const u32 r = frame.register_base + (bg == 2 ? 0x20 : 0x30);
    // The raw halfwords are compared; 256 and 0 are the same signed or unsigned.
    return reg16(*frame.bus, r) == 256 && reg16(*frame.bus, r + 2) == 0 &&
           reg16(*frame.bus, r + 4) == 0 && reg16(*frame.bus, r + 6) == 256;
}

}  // namespace ppu_detail

LayerRow render_bg_row(const EngineFrame& frame, u32 bg, u32 y) {
    // The row starts all Empty; priority comes from BGxCNT bits 0-1.
    LayerRow row{};
    if (!bg_enabled(frame, bg)) return row;
    const u8 priority = frame.bg_control[bg] & 3;
    bg_row(frame, bg, y, LayerSink{row.data(), static_cast<u8>(bg), priority});
    return row;
}

LayerRow render_3d_row(Plane3d plane, u32 y, u8 bg0_priority) {
    LayerRow row{};
    for (u32 x = 0; x < screen_width; ++x) {
        const u64 i = u64{y} * screen_width + x;
        // The plane may be shorter than a full screen; positions past its end, and pixels without
        // bit 15, stay Empty.
        if (i >= plane.size() || (plane[i] & 0x8000) == 0) continue;
        row[x] = LayerPixel{PixelKind::Plain, 0, bg0_priority, 0, plane[i], 0, 0, 0};
    }
    return row;
}

BgRows render_bg_rows(const EngineFrame& frame, u32 y, std::optional<Plane3d> plane_3d) {
    BgRows rows;
    for (u32 bg = 0; bg < 4; ++bg) {
        if (bg == 0 && frame.bg0_is_3d) {
            // Without a 3D plane, a 3D BG0 is an empty row.
            rows[0] = plane_3d ? render_3d_row(*plane_3d, y, frame.bg0_priority) : LayerRow{};
        } else {
            rows[bg] = render_bg_row(frame, bg, y);
        }
    }
    return rows;
}

std::optional<u16> text_bg_texel(const EngineFrame& frame, u32 bg, u32 map_x, u32 map_y) {
    const BgParams p = bg_params(frame, bg);
    const u32 size = p.cnt >> 14;
    const u32 width = (size & 1) ? 512 : 256;
    const u32 height = (size & 2) ? 512 : 256;
    // The coordinates wrap to the map size like the rows' scrolling does.
    const u32 mx = map_x & (width - 1), my = map_y & (height - 1);
    const u32 k = width == 512 ? 1 : 0;
    // Block index (mx >> 8) + ((my >> 8) << k): on a 512 x 512 map, mx 300 and my 300 give 1 + 2 =
    // 3, so the block is at 0x1800.
    const u32 entry = frame.bg_vram.half(p.screen_base + ((mx >> 8) + ((my >> 8) << k)) * 0x800 +
                                         ((my >> 3) & 31) * 64 + ((mx >> 3) & 31) * 2);
    const u32 tile = entry & 0x3FF;
    const u32 tx = (entry & 0x400) ? 7 - (mx & 7) : (mx & 7);
    const u32 ty = (entry & 0x800) ? 7 - (my & 7) : (my & 7);
    u32 index;
    if (p.colours_256) {
        index = frame.bg_vram.byte(p.char_base + tile * 64 + ty * 8 + tx);
    } else {
        const u8 b = frame.bg_vram.byte(p.char_base + tile * 32 + ty * 4 + tx / 2);
        index = (tx & 1) ? b >> 4 : b & 0xF;
    }
    // Index 0 is transparent whatever the palette.
    if (index == 0) return std::nullopt;
    return text_colour(frame, p, entry >> 12, index);
}

}  // namespace km
