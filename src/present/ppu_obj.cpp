// The sprite layer: the front-most opaque sprite pixel of every screen pixel, made once a frame.

#include <bit>
#include <cstring>

#include "present/ppu_internal.hpp"
#include "present/wide_intrinsics.hpp"

namespace km {
namespace {

using ppu_detail::sprite_sizes;

// Reads OAM bytes `offset` and `offset + 1` as a little-endian halfword. Any byte past the end of
// the bus's OAM reads as 0, so an entry that is cut short gives a zero attribute and no fault.
u16 oam_half(const MemoryBus& bus, u32 offset) {
    const auto at = [&](u32 i) -> u32 { return i < bus.oam.size() ? bus.oam[i] : 0; };
    return static_cast<u16>(at(offset) | at(offset + 1) << 8);
}

// Where a bitmap sprite's image starts in sprite VRAM and how far apart its rows are.
struct BitmapLayout {
    u32 base;
    u32 row_pitch;  // in pixels
};

// With DISPCNT bit 6 set, the image starts at the tile number shifted by 7, or by 8 when bit 22 is
// set, and its rows are the sprite's own width apart. Otherwise the image sits in a 2D bitmap 256
// pixels wide (bit 5) or 128 pixels wide.
BitmapLayout bitmap_layout(u32 dispcnt, u32 tile, u32 width) {
    if (dispcnt & 0x40) {
        const u32 shift = (dispcnt & (1u << 22)) ? 8 : 7;
        return {(tile & 0x3FF) << shift, width};
    }
    // The tile number's low bits pick a 16-byte (8-pixel) column and its high bits pick an 8-row
    // band. Example, 256 wide with tile 0x21: 1 * 0x10 + 0x20 * 0x80 = 0x1010, which is column 1
    // of band 1, since one band is 8 rows of 512 bytes.
    if (dispcnt & 0x20) return {(tile & 0x1F) * 0x10 + (tile & 0x3E0) * 0x80, 256};
    return {(tile & 0xF) * 0x10 + (tile & 0x3F0) * 0x80, 128};
}

// Where a tile sprite's texels come from: the offset of the byte holding texel (tx & ~7, ty)
// of one tile row (4 bytes of 16-colour texels or 8 of 256-colour ones), and the palette.
struct TileSource {
    u32 tile;
    u32 width;
    bool colours_256;
    bool one_dimensional;
    // 5 plus DISPCNT bits 20 and 21, so a value from 5 to 8 that scales the tile number in 1D
    // mapping.
    u32 boundary_shift;
    const u16* palette;  // 16 entries (16 colours) or 256

    TileSource(const EngineFrame& frame, u32 attr0, u32 attr2, u32 width_)
        : tile(attr2 & 0x3FF),
          width(width_),
          colours_256((attr0 & 0x2000) != 0),
          one_dimensional((frame.dispcnt & 0x10) != 0),
          boundary_shift(5 + ((frame.dispcnt >> 20) & 3)) {
        // The top four bits of attr2 pick the palette. For 16 colours they pick one 16-entry bank;
        // for 256 colours they pick one of the extended palettes, used only when DISPCNT bit 31 is
        // set.
        const u32 bank = attr2 >> 12;
        if (!colours_256) {
            palette = frame.obj_palette.data() + 16 * bank;
        } else if (frame.dispcnt & (1u << 31)) {
            palette = frame.obj_ext_palette.data() + 256 * bank;
        } else {
            palette = frame.obj_palette.data();
        }
    }

    u32 row_offset(u32 tx, u32 ty) const {
        if (one_dimensional) {
            // In 1D mapping, the sprite's tiles follow one another row-major, so g counts tiles
            // before texel (tx, ty). Example: width 16, tx 9, ty 10 gives g = 1 + 1 * 2 = 3, then
            // 32 * 3 + 4 * 2 = 104 bytes past the base for 16 colours.
            const u32 g = tx / 8 + (ty / 8) * (width / 8);
            return colours_256 ? (tile << boundary_shift) + 64 * g + 8 * (ty & 7)
                               : (tile << boundary_shift) + 32 * g + 4 * (ty & 7);
        }
        // In 2D mapping, a row of tiles is 1024 bytes, so each 8 texel rows down adds 1024. In
        // 256-colour mode the tile number's low bit is dropped because each tile takes two 32-byte
        // slots.
        if (colours_256)
            return (tile & 0x3FE) * 32 + 64 * (tx / 8) + 1024 * (ty / 8) + 8 * (ty & 7);
        return 1024 * (ty / 8) + 32 * (tile + tx / 8) + 4 * (ty & 7);
    }

    // The texel's colour index from the tile row's bytes.
    u32 index(const u8* row, u32 tx) const {
        // 256 colours use one byte per texel. For 16 colours each byte holds two texels, the even
        // one in the low nibble.
        if (colours_256) return row[tx & 7];
        const u32 b = row[(tx & 7) / 2];
        return (tx & 1) ? b >> 4 : b & 0xF;
    }
};

}  // namespace

namespace ppu_detail {

// Builds the tile source for a single texel, so this path suits the per-pixel and affine drawing
// rather than whole tile rows. Colour index 0 is transparent and gives 0, which is why opaque
// colours carry bit 15: a black opaque texel still differs from empty.
u16 obj_texel_colour(const EngineFrame& frame, u32 attr0, u32 attr2, u32 width, u32 tx, u32 ty) {
    const TileSource source(frame, attr0, attr2, width);
    const u32 index = source.index(frame.obj_vram.span(source.row_offset(tx, ty)), tx);
    if (index == 0) return 0;
    return source.palette[index] | 0x8000;
}

}  // namespace ppu_detail

namespace {

using Halves = u16 __attribute__((vector_size(16)));
using Words = u32 __attribute__((vector_size(32)));
using SignedHalves = i16 __attribute__((vector_size(16)));
using SignedWords = i32 __attribute__((vector_size(32)));

// One tile row of a sprite's texels as colours in screen order (bit 15 set, 0 where
// transparent).
template <ppu_detail::Lookup lookup>
[[gnu::always_inline]] inline Halves tile_row_colours(const EngineFrame& frame,
                                                      const TileSource& source, const u8* bytes,
                                                      bool flip_h, u32 bank) {
    // The 256-colour path gathers all eight palette entries first, then clears those whose index
    // byte is 0. The reversal for a horizontal flip comes last, so masks and colours stay in step.
    if (source.colours_256) {
        const u16* p = source.palette;
        const Halves colours = {p[bytes[0]], p[bytes[1]], p[bytes[2]], p[bytes[3]],
                                p[bytes[4]], p[bytes[5]], p[bytes[6]], p[bytes[7]]};
        u8 __attribute__((vector_size(8))) indices;
        std::memcpy(&indices, bytes, sizeof indices);
        const Halves opaque = std::bit_cast<Halves>(__builtin_convertvector(indices, Halves) != 0);
        const Halves row = (colours | 0x8000) & opaque;
        return flip_h ? __builtin_shuffle(row, Halves{7, 6, 5, 4, 3, 2, 1, 0}) : row;
    }
    u32 texels;
    std::memcpy(&texels, bytes, 4);
    // The shuffled lookup reads the frame's per-bank low-byte and high-byte tables, 16 bytes each,
    // instead of the palette itself.
    if constexpr (lookup == ppu_detail::Lookup::Shuffled) {
        return std::bit_cast<Halves>(ppu_detail::shuffled_tile_row(
            texels, flip_h, frame.obj_opaque_16_low.data() + 16 * bank,
            frame.obj_opaque_16_high.data() + 16 * bank));
    } else {
        // Texel i is nibble i of the little-endian word. XOR with 7 mirrors its place when
        // flipped: texel 0 lands in slot 7.
        const u32 flip = flip_h ? 7 : 0;
        u16 row[8];
        for (u32 i = 0; i < 8; ++i) {
            const u32 n = (texels >> 4 * i) & 15;
            row[i ^ flip] = n ? source.palette[n] | 0x8000 : 0;
        }
        return std::bit_cast<Halves>(row);
    }
}

// Lays 8 pixels of a sprite row (colours 0 where transparent, and their references) at plane
// index `at`, where no sprite of a higher priority is already: the rule plain_tile_sprite
// applies pixel by pixel at the screen's edges, with vector selects.
[[gnu::always_inline]] inline void lay_sprite_pixels(SpritePlane& pixels, u32 at, Halves colour,
                                                     Words ref, u16 meta, u16 priority) {
    // Reads 8 metas, colours and 32-bit refs, and blends in only the lanes where the new colour is
    // nonzero and no front sprite blocks it. Only a strictly smaller priority number blocks. OAM
    // is drawn from 127 down to 0, so at equal priority the lower OAM index overwrites and ends up
    // in front.
    u16* metas = pixels.metas() + at;
    u16* colours = pixels.colours() + at;
    u32* refs = pixels.refs() + at;
    Halves behind, old_colour;
    Words old_ref;
    std::memcpy(&behind, metas, sizeof behind);
    std::memcpy(&old_colour, colours, sizeof old_colour);
    std::memcpy(&old_ref, refs, sizeof old_ref);
    // Bit 2 clear with a stored priority below the new one is the vector form of the
    // `!pixels.empty(at) && pixels.priority(at) < priority` test used by the per-pixel path.
    const Halves before =
        std::bit_cast<Halves>(((behind & 4) == 0) & (((behind >> 3) & 3) < priority));
    const Halves write = std::bit_cast<Halves>(colour != 0) & ~before;
    // Sign-extending the all-ones or all-zero halfword masks to 32 bits gives masks that fit the
    // eight refs lanes.
    const Words write_words = std::bit_cast<Words>(
        __builtin_convertvector(std::bit_cast<SignedHalves>(write), SignedWords));
    const Halves new_meta = (write & meta) | (behind & ~write);
    const Halves new_colour = (write & colour) | (old_colour & ~write);
    const Words new_ref = (write_words & ref) | (old_ref & ~write_words);
    std::memcpy(metas, &new_meta, sizeof new_meta);
    std::memcpy(colours, &new_colour, sizeof new_colour);
    std::memcpy(refs, &new_ref, sizeof new_ref);
}

#if KM_WIDE_KERNELS
// lay_sprite_pixels by masked stores, reading only the kinds and priorities already there. Not
// forced inline: it may only be inlined into kernels built for the same instructions.
KM_WIDE_KERNEL inline void lay_sprite_pixels_masked(SpritePlane& pixels, u32 at, Halves colour,
                                                    Words ref, u16 meta, u16 priority) {
    // Only the metas are loaded. The masked stores leave unwritten lanes untouched, so old colours
    // and refs need no reading and blending.
    const __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels.metas() + at));
    const __m128i colours = std::bit_cast<__m128i>(colour);
    const __mmask8 before =
        _mm_testn_epi16_mask(behind, _mm_set1_epi16(4)) &
        _mm_cmplt_epu16_mask(_mm_and_si128(_mm_srli_epi16(behind, 3), _mm_set1_epi16(3)),
                             _mm_set1_epi16(static_cast<i16>(priority)));
    // A lane is written where its colour is nonzero and `before` is clear, the same rule as the
    // unmasked version.
    const __mmask8 write = _mm_test_epi16_mask(colours, colours) & static_cast<__mmask8>(~before);
    _mm_mask_storeu_epi16(pixels.metas() + at, write, _mm_set1_epi16(static_cast<i16>(meta)));
    _mm_mask_storeu_epi16(pixels.colours() + at, write, colours);
    _mm256_mask_storeu_epi32(pixels.refs() + at, write, std::bit_cast<__m256i>(ref));
}
#endif

// A normal or semi-transparent sprite without affine transformation, row by row and a tile row
// of 8 pixels at a time: decoded in screen order and laid where no front sprite is.
template <ppu_detail::Lookup lookup, bool masked = false>
[[gnu::always_inline]] inline void plain_tile_sprite(EngineFrame& frame, u32 index, u32 attr0,
                                                     u32 attr2, i32 w, i32 h, i32 top, i32 left,
                                                     bool flip_h, bool flip_v) {
    SpritePlane& pixels = frame.sprite_pixels;
    const TileSource source(frame, attr0, attr2, static_cast<u32>(w));
    const u8 priority = (attr2 >> 10) & 3;
    // Alpha flag 1 marks a semi-transparent sprite (mode 1). Mode 3 bitmaps never reach this
    // function.
    const u8 alpha = ((attr0 >> 10) & 3) == 1 ? 1 : 0;
    const u16 meta =
        SpritePlane::meta_of(LayerPixel{PixelKind::SpriteTexel, layer_obj, priority, alpha, 0,
                                        static_cast<u8>(flip_h), static_cast<u8>(flip_v), 0});
    // Sprite widths are powers of two, so mirroring a column is an exclusive or.
    const u32 mirror = flip_h ? static_cast<u32>(w) - 1 : 0;
    // Clips the rows to the 192 visible lines and the columns to the 256 visible pixels. A sprite
    // partly above or left of the screen starts at the first visible row or column.
    const i32 r0 = std::max(0, -top), r1 = std::min(h, 192 - top);
    const u32 c0 = static_cast<u32>(std::max(0, -left));
    const u32 c1 = static_cast<u32>(std::min(w, 256 - left));
    const Words lane = {0, 1, 2, 3, 4, 5, 6, 7};
    // A texel row's tile rows lie a tile apart; the sprite's bytes, in one run where the banks
    // allow.
    const u32 tile_bytes = source.colours_256 ? 64 : 32;
    // The span runs from the sprite's first tile row to the end of its last one: the offset of
    // tile row (w - 8, h - 1) plus one tile row of 4 or 8 bytes. When `run` gives no pointer, each
    // tile row is fetched by its offset instead.
    const u32 first = source.row_offset(0, 0);
    const u32 length = source.row_offset(static_cast<u32>(w) - 8, static_cast<u32>(h) - 1) +
                       tile_bytes / 8 - first;
    const u8* const bytes = frame.obj_vram.run(first, length);
    for (i32 r = r0; r < r1; ++r) {
        const u32 ty = static_cast<u32>(flip_v ? h - 1 - r : r);
        const u32 row = static_cast<u32>(top + r) * screen_width + static_cast<u32>(left);
        const u32 texel_row = source.row_offset(0, ty);
        // c starts on the 8-column boundary at or below c0, so every step decodes one whole tile
        // row. Columns outside [c0, c1) are dropped in the edge loop.
        for (u32 c = c0 & ~7u; c < c1; c += 8) {
            // For a flipped sprite, c ^ (w - 1) picks the tile from the right. Example: w 32, c 0
            // gives 31 >> 3 = 3, the last tile, whose texels tile_row_colours then reverses.
            const u32 offset = texel_row + ((c ^ mirror) >> 3) * tile_bytes;
            const Halves colours = tile_row_colours<lookup>(
                frame, source, bytes ? bytes + (offset - first) : frame.obj_vram.span(offset),
                flip_h, attr2 >> 12);
            // Each ref packs the OAM index, the texel column (mirrored when flipped) at bit 8, and
            // the texel row at bit 16. This matches the per-pixel path's layout. Example: index 5,
            // ty 3, c 8, lane 2, unflipped gives 5 | 10 << 8 | 3 << 16.
            const Words refs = (Words{} + (index | ty << 16)) | ((lane + c) ^ mirror) << 8;
            if (c >= c0 && c + 8 <= c1) {
#if KM_WIDE_KERNELS
                if constexpr (masked) {
                    lay_sprite_pixels_masked(pixels, row + c, colours, refs, meta, priority);
                    continue;
                }
#endif
                lay_sprite_pixels(pixels, row + c, colours, refs, meta, priority);
                continue;
            }
            // A tile row cut by the screen's edge.
            for (u32 i = std::max(c, c0) - c; i < 8 && c + i < c1; ++i) {
                // The same blocking rule as lay_sprite_pixels, applied one pixel at a time where
                // the tile row crosses c0 or c1.
                const u32 at = row + c + i;
                const u32 behind = pixels.metas()[at];
                // Skipped where transparent or where a sprite of a higher priority is.
                if (colours[i] == 0 || ((behind & 4) == 0 && ((behind >> 3) & 3) < priority))
                    continue;
                pixels.set(at, meta, colours[i], refs[i]);
            }
        }
    }
}

#if KM_SHUFFLE_CLONES
// The AVX2 build uses byte shuffles for 16-colour rows, while the default build below reads the
// palette per texel. The loader picks between them.
KM_SHUFFLE_CLONE void fill_plain_tile_sprite(EngineFrame& frame, u32 index, u32 attr0, u32 attr2,
                                             i32 w, i32 h, i32 top, i32 left, bool flip_h,
                                             bool flip_v) {
    plain_tile_sprite<ppu_detail::Lookup::Shuffled>(frame, index, attr0, attr2, w, h, top, left,
                                                    flip_h, flip_v);
}
KM_LOOKUP_CLONE void fill_plain_tile_sprite(EngineFrame& frame, u32 index, u32 attr0, u32 attr2,
                                            i32 w, i32 h, i32 top, i32 left, bool flip_h,
                                            bool flip_v) {
    plain_tile_sprite<ppu_detail::Lookup::PerTexel>(frame, index, attr0, attr2, w, h, top, left,
                                                    flip_h, flip_v);
}
#else
// Where the processor shuffles bytes natively, a single build with the shuffled lookup is enough.
void fill_plain_tile_sprite(EngineFrame& frame, u32 index, u32 attr0, u32 attr2, i32 w, i32 h,
                            i32 top, i32 left, bool flip_h, bool flip_v) {
    plain_tile_sprite<ppu_detail::Lookup::Shuffled>(frame, index, attr0, attr2, w, h, top, left,
                                                    flip_h, flip_v);
}
#endif

#if KM_WIDE_KERNELS
// Shuffled lookup plus masked stores, called only when wide_kernels() reports them available.
KM_WIDE_KERNEL void fill_plain_tile_sprite_wide(EngineFrame& frame, u32 index, u32 attr0, u32 attr2,
                                                i32 w, i32 h, i32 top, i32 left, bool flip_h,
                                                bool flip_v) {
    plain_tile_sprite<ppu_detail::Lookup::Shuffled, true>(frame, index, attr0, attr2, w, h, top,
                                                          left, flip_h, flip_v);
}
#endif

}  // namespace

// The public form of a texel lookup: the colour without its opaque bit, or nothing where the texel
// is transparent.
std::optional<u16> obj_texel(const EngineFrame& frame, u16 attr0, u16 attr2, u32 width, u32 tx,
                             u32 ty) {
    const u16 colour = ppu_detail::obj_texel_colour(frame, attr0, attr2, width, tx, ty);
    if (colour == 0) return std::nullopt;
    return static_cast<u16>(colour & 0x7FFF);
}

// Walks all 128 OAM entries of the engine, from 127 down to 0, so later writes come from lower
// indices. Non-affine tile sprites go to the row kernel when `fill` is Rows. Every other sprite,
// and every sprite when `fill` is not Rows, is drawn per pixel through the affine mapping.
void fill_sprite_pixels(EngineFrame& frame, SpriteFill fill) {
    const MemoryBus& bus = *frame.bus;
    const u32 oam_base = 0x400 * frame.engine;
    const u32 vram_address = frame.engine == 0 ? 0x6400000 : 0x6600000;
    SpritePlane& pixels = frame.sprite_pixels;
#if KM_WIDE_KERNELS
    const bool wide = ppu_detail::wide_kernels();
#endif

    for (int index = 127; index >= 0; --index) {
        const u32 entry = oam_base + 8 * static_cast<u32>(index);
        const u32 attr0 = oam_half(bus, entry);
        const u32 attr1 = oam_half(bus, entry + 2);
        const u32 attr2 = oam_half(bus, entry + 4);
        const bool affine = (attr0 & 0x100) != 0;
        const bool bit9 = (attr0 & 0x200) != 0;
        const u32 shape = attr0 >> 14;
        const u32 mode = (attr0 >> 10) & 3;
        // Skips entries with bit 9 set but affine clear, shape 3, or mode 2.
        if ((bit9 && !affine) || shape == 3 || mode == 2) continue;
        const u8 priority = (attr2 >> 10) & 3;
        const u32 alpha = attr2 >> 12;
        // For a mode 3 bitmap, attr2's top four bits are its alpha, and alpha 0 draws nothing.
        if (mode == 3 && alpha == 0) continue;

        const i32 w = sprite_sizes[shape][attr1 >> 14][0];
        const i32 h = sprite_sizes[shape][attr1 >> 14][1];
        const bool double_size = affine && bit9;
        const i32 box_w = double_size ? 2 * w : w;
        const i32 box_h = double_size ? 2 * h : h;
        i32 top = static_cast<i32>(attr0 & 0xFF);
        // The Y coordinate is 8 bits. A box that would run past 256 wraps to a negative top, so y
        // 250 with height 16 becomes top -6.
        if (top + box_h > 256) top -= 256;
        // Sign-extends the 9-bit X coordinate. Example: 0x1F0 gives -16.
        const i32 left = static_cast<i32>(attr1 << 23) >> 23;

        // The parameters are 8.8 fixed point, with 256 meaning 1. Non-affine sprites keep the
        // identity, so the per-pixel mapping gives tx = c.
        i32 pa = 256, pb = 0, pc = 0, pd = 256;
        bool flip_h = false, flip_v = false;
        if (affine) {
            // Parameter group n occupies halfword 3 of each of the four OAM entries from 4n, which
            // puts PA, PB, PC and PD at byte offsets 6, 14, 22 and 30 of a 32-byte group.
            const u32 group = oam_base + 32 * ((attr1 >> 9) & 31);
            pa = static_cast<i16>(oam_half(bus, group + 6));
            pb = static_cast<i16>(oam_half(bus, group + 14));
            pc = static_cast<i16>(oam_half(bus, group + 22));
            pd = static_cast<i16>(oam_half(bus, group + 30));
        } else {
            flip_h = (attr1 & 0x1000) != 0;
            flip_v = (attr1 & 0x2000) != 0;
        }
        if (!affine && mode != 3 && fill == SpriteFill::Rows) {
#if KM_WIDE_KERNELS
            if (wide) {
                fill_plain_tile_sprite_wide(frame, static_cast<u32>(index), attr0, attr2, w, h, top,
                                            left, flip_h, flip_v);
                continue;
            }
#endif
            fill_plain_tile_sprite(frame, static_cast<u32>(index), attr0, attr2, w, h, top, left,
                                   flip_h, flip_v);
            continue;
        }
        // The layout is worked out for every sprite on this path but used only by mode 3 bitmaps.
        const BitmapLayout layout =
            bitmap_layout(frame.dispcnt, attr2 & 0x3FF, static_cast<u32>(w));

        const i32 r0 = std::max(0, -top), r1 = std::min(box_h, 192 - top);
        const i32 c0 = std::max(0, -left), c1 = std::min(box_w, 256 - left);
        for (i32 r = r0; r < r1; ++r) {
            // dx and dy are measured from the box centre. In a double-size box, texels map about
            // centre (w, h), which lets a rotated sprite spill past its nominal size. Example:
            // identity with c = w gives tx = w / 2.
            const i32 dy = r - box_h / 2;
            const u32 row = static_cast<u32>(top + r) * screen_width;
            for (i32 c = c0; c < c1; ++c) {
                const u32 at = row + static_cast<u32>(left + c);
                // Checked before the texel is fetched, so pixels hidden behind a front sprite cost
                // no VRAM read.
                if (!pixels.empty(at) && pixels.priority(at) < priority) continue;
                const i32 dx = c - box_w / 2;
                i32 tx = ((pa * dx + pb * dy) >> 8) + w / 2;
                i32 ty = ((pc * dx + pd * dy) >> 8) + h / 2;
                if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
                if (flip_h) tx = w - 1 - tx;
                if (flip_v) ty = h - 1 - ty;
                const u32 utx = static_cast<u32>(tx), uty = static_cast<u32>(ty);
                if (mode == 3) {
                    // Bitmap pixels are halfwords, and bit 15 of each marks it opaque.
                    const u32 offset = layout.base + 2 * (utx + uty * layout.row_pitch);
                    const u16 colour = frame.obj_vram.half(offset);
                    if ((colour & 0x8000) == 0) continue;
                    // A bitmap stores alpha + 2 (2 to 17) so it is not confused with the tile
                    // sprites' 0 and 1. Only non-affine bitmaps carry a capture reference, the
                    // pixel's bus address in sprite VRAM.
                    pixels.set(
                        at, LayerPixel{affine ? PixelKind::Plain : PixelKind::CaptureRef, layer_obj,
                                       priority, static_cast<u8>(alpha + 2), colour,
                                       static_cast<u8>(flip_h), static_cast<u8>(flip_v),
                                       affine ? 0 : vram_address + offset});
                } else {
                    const u16 colour = ppu_detail::obj_texel_colour(frame, attr0, attr2,
                                                                    static_cast<u32>(w), utx, uty);
                    if (colour == 0) continue;
                    // Affine tile sprites carry no texel reference, because their texel position
                    // varies with the transformation.
                    pixels.set(
                        at,
                        LayerPixel{affine ? PixelKind::Plain : PixelKind::SpriteTexel, layer_obj,
                                   priority, static_cast<u8>(mode == 1 ? 1 : 0), colour,
                                   static_cast<u8>(flip_h), static_cast<u8>(flip_v),
                                   affine ? 0 : static_cast<u32>(index) | utx << 8 | uty << 16});
                }
            }
        }
    }
}

}  // namespace km
