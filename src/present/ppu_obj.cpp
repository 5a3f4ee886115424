// The sprite layer: the front-most opaque sprite pixel of every screen pixel, made once a frame.

#include <bit>
#include <cstring>

#include "present/ppu_internal.hpp"

namespace km {
namespace {

using ppu_detail::sprite_sizes;

u16 oam_half(const MemoryBus& bus, u32 offset) {
    const auto at = [&](u32 i) -> u32 { return i < bus.oam.size() ? bus.oam[i] : 0; };
    return static_cast<u16>(at(offset) | at(offset + 1) << 8);
}

// Where a bitmap sprite's image starts in sprite VRAM and how far apart its rows are.
struct BitmapLayout {
    u32 base;
    u32 row_pitch;  // in pixels
};

BitmapLayout bitmap_layout(u32 dispcnt, u32 tile, u32 width) {
    if (dispcnt & 0x40) {
        const u32 shift = (dispcnt & (1u << 22)) ? 8 : 7;
        return {(tile & 0x3FF) << shift, width};
    }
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
    u32 boundary_shift;
    const u16* palette;  // 16 entries (16 colours) or 256

    TileSource(const EngineFrame& frame, u32 attr0, u32 attr2, u32 width_)
        : tile(attr2 & 0x3FF),
          width(width_),
          colours_256((attr0 & 0x2000) != 0),
          one_dimensional((frame.dispcnt & 0x10) != 0),
          boundary_shift(5 + ((frame.dispcnt >> 20) & 3)) {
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
            const u32 g = tx / 8 + (ty / 8) * (width / 8);
            return colours_256 ? (tile << boundary_shift) + 64 * g + 8 * (ty & 7)
                               : (tile << boundary_shift) + 32 * g + 4 * (ty & 7);
        }
        if (colours_256)
            return (tile & 0x3FE) * 32 + 64 * (tx / 8) + 1024 * (ty / 8) + 8 * (ty & 7);
        return 1024 * (ty / 8) + 32 * (tile + tx / 8) + 4 * (ty & 7);
    }

    // The texel's colour index from the tile row's bytes.
    u32 index(const u8* row, u32 tx) const {
        if (colours_256) return row[tx & 7];
        const u32 b = row[(tx & 7) / 2];
        return (tx & 1) ? b >> 4 : b & 0xF;
    }
};

}  // namespace

namespace ppu_detail {

u16 obj_texel_colour(const EngineFrame& frame, u32 attr0, u32 attr2, u32 width, u32 tx, u32 ty) {
    const TileSource source(frame, attr0, attr2, width);
    const u32 index = source.index(frame.obj_vram.span(source.row_offset(tx, ty)), tx);
    if (index == 0) return 0;
    return source.palette[index] | 0x8000;
}

}  // namespace ppu_detail

namespace {

// Lays `n` pixels (16 or 8) of a sprite row from `colours` (by screen column, 0 where
// transparent) at plane index `at`, where no sprite of a higher priority is already: the
// per-pixel rule of fill_plain_tile_sprite with vector selects. `refs` are the references of the
// n pixels.
template <u32 n>
struct PixelLanes;
template <>
struct PixelLanes<16> {
    using Halves = u16 __attribute__((vector_size(32)));
    using SignedHalves = i16 __attribute__((vector_size(32)));
    using Words = u32 __attribute__((vector_size(64)));
    using SignedWords = i32 __attribute__((vector_size(64)));
};
template <>
struct PixelLanes<8> {
    using Halves = u16 __attribute__((vector_size(16)));
    using SignedHalves = i16 __attribute__((vector_size(16)));
    using Words = u32 __attribute__((vector_size(32)));
    using SignedWords = i32 __attribute__((vector_size(32)));
};

template <u32 n>
[[gnu::always_inline]] inline void lay_sprite_pixels(u16* metas, u16* colours, u32* refs, u32 at,
                                                     const u16* from, u16 meta, u16 priority,
                                                     const u32* ref_of) {
    using Halves = typename PixelLanes<n>::Halves;
    using SignedHalves = typename PixelLanes<n>::SignedHalves;
    using Words = typename PixelLanes<n>::Words;
    using SignedWords = typename PixelLanes<n>::SignedWords;
    Halves colour, behind, old_colour;
    Words ref, old_ref;
    std::memcpy(&colour, from, sizeof colour);
    std::memcpy(&behind, metas + at, sizeof behind);
    std::memcpy(&old_colour, colours + at, sizeof old_colour);
    std::memcpy(&ref, ref_of, sizeof ref);
    std::memcpy(&old_ref, refs + at, sizeof old_ref);
    const Halves before =
        std::bit_cast<Halves>(((behind & 4) == 0) & (((behind >> 3) & 3) < priority));
    const Halves write = std::bit_cast<Halves>(colour != 0) & ~before;
    const Words write_words = std::bit_cast<Words>(
        __builtin_convertvector(std::bit_cast<SignedHalves>(write), SignedWords));
    const Halves new_meta = (write & meta) | (behind & ~write);
    const Halves new_colour = (write & colour) | (old_colour & ~write);
    const Words new_ref = (write_words & ref) | (old_ref & ~write_words);
    std::memcpy(metas + at, &new_meta, sizeof new_meta);
    std::memcpy(colours + at, &new_colour, sizeof new_colour);
    std::memcpy(refs + at, &new_ref, sizeof new_ref);
}

// A normal or semi-transparent sprite without affine transformation, row by row: each row's
// texels are decoded a tile row of 8 at a time in screen order, then laid 16 or 8 at a time
// where no front sprite is.
KM_ROW_KERNEL void fill_plain_tile_sprite(EngineFrame& frame, u32 index, u32 attr0, u32 attr2,
                                          i32 w, i32 h, i32 top, i32 left, bool flip_h,
                                          bool flip_v) {
    SpritePlane& pixels = frame.sprite_pixels;
    const TileSource source(frame, attr0, attr2, static_cast<u32>(w));
    const u8 priority = (attr2 >> 10) & 3;
    const u8 alpha = ((attr0 >> 10) & 3) == 1 ? 1 : 0;
    const u16 meta =
        SpritePlane::meta_of(LayerPixel{PixelKind::SpriteTexel, layer_obj, priority, alpha, 0,
                                        static_cast<u8>(flip_h), static_cast<u8>(flip_v), 0});
    u16* metas = pixels.metas();
    u16* colours = pixels.colours();
    u32* refs = pixels.refs();
    // Sprite widths are powers of two, so mirroring a column is an exclusive or.
    const u32 mirror = flip_h ? static_cast<u32>(w) - 1 : 0;
    const i32 r0 = std::max(0, -top), r1 = std::min(h, 192 - top);
    const u32 c0 = static_cast<u32>(std::max(0, -left));
    const u32 c1 = static_cast<u32>(std::min(w, 256 - left));
    u16 texels[64];  // by screen column: the colour with bit 15 set, 0 when transparent
    u32 ref_of[64];  // by screen column
    for (i32 r = r0; r < r1; ++r) {
        const u32 ty = static_cast<u32>(flip_v ? h - 1 - r : r);
        for (u32 tx = 0; tx < static_cast<u32>(w); tx += 8) {
            const u8* bytes = frame.obj_vram.span(source.row_offset(tx, ty));
            for (u32 i = 0; i < 8; ++i) {
                const u32 n = source.index(bytes, i);
                texels[(tx + i) ^ mirror] = n ? source.palette[n] | 0x8000 : 0;
            }
        }
        for (u32 c = c0; c < c1; ++c) ref_of[c] = index | (c ^ mirror) << 8 | ty << 16;
        const u32 row = static_cast<u32>(top + r) * screen_width + static_cast<u32>(left);
        u32 c = c0;
        for (; c + 16 <= c1; c += 16)
            lay_sprite_pixels<16>(metas, colours, refs, row + c, texels + c, meta, priority,
                                  ref_of + c);
        if (c + 8 <= c1) {
            lay_sprite_pixels<8>(metas, colours, refs, row + c, texels + c, meta, priority,
                                 ref_of + c);
            c += 8;
        }
        for (; c < c1; ++c) {
            const u16 colour = texels[c];
            const u32 at = row + c;
            const u32 behind = metas[at];
            // Skipped where transparent or where a sprite of a higher priority is.
            if (colour == 0 || ((behind & 4) == 0 && ((behind >> 3) & 3) < priority)) continue;
            pixels.set(at, meta, colour, ref_of[c]);
        }
    }
}

}  // namespace

std::optional<u16> obj_texel(const EngineFrame& frame, u16 attr0, u16 attr2, u32 width, u32 tx,
                             u32 ty) {
    const u16 colour = ppu_detail::obj_texel_colour(frame, attr0, attr2, width, tx, ty);
    if (colour == 0) return std::nullopt;
    return static_cast<u16>(colour & 0x7FFF);
}

void fill_sprite_pixels(EngineFrame& frame) {
    const MemoryBus& bus = *frame.bus;
    const u32 oam_base = 0x400 * frame.engine;
    const u32 vram_address = frame.engine == 0 ? 0x6400000 : 0x6600000;
    SpritePlane& pixels = frame.sprite_pixels;

    for (int index = 127; index >= 0; --index) {
        const u32 entry = oam_base + 8 * static_cast<u32>(index);
        const u32 attr0 = oam_half(bus, entry);
        const u32 attr1 = oam_half(bus, entry + 2);
        const u32 attr2 = oam_half(bus, entry + 4);
        const bool affine = (attr0 & 0x100) != 0;
        const bool bit9 = (attr0 & 0x200) != 0;
        const u32 shape = attr0 >> 14;
        const u32 mode = (attr0 >> 10) & 3;
        if ((bit9 && !affine) || shape == 3 || mode == 2) continue;
        const u8 priority = (attr2 >> 10) & 3;
        const u32 alpha = attr2 >> 12;
        if (mode == 3 && alpha == 0) continue;

        const i32 w = sprite_sizes[shape][attr1 >> 14][0];
        const i32 h = sprite_sizes[shape][attr1 >> 14][1];
        const bool double_size = affine && bit9;
        const i32 box_w = double_size ? 2 * w : w;
        const i32 box_h = double_size ? 2 * h : h;
        i32 top = static_cast<i32>(attr0 & 0xFF);
        if (top + box_h > 256) top -= 256;
        const i32 left = static_cast<i32>(attr1 << 23) >> 23;

        i32 pa = 256, pb = 0, pc = 0, pd = 256;
        bool flip_h = false, flip_v = false;
        if (affine) {
            const u32 group = oam_base + 32 * ((attr1 >> 9) & 31);
            pa = static_cast<i16>(oam_half(bus, group + 6));
            pb = static_cast<i16>(oam_half(bus, group + 14));
            pc = static_cast<i16>(oam_half(bus, group + 22));
            pd = static_cast<i16>(oam_half(bus, group + 30));
        } else {
            flip_h = (attr1 & 0x1000) != 0;
            flip_v = (attr1 & 0x2000) != 0;
        }
        if (!affine && mode != 3) {
            fill_plain_tile_sprite(frame, static_cast<u32>(index), attr0, attr2, w, h, top, left,
                                   flip_h, flip_v);
            continue;
        }
        const BitmapLayout layout =
            bitmap_layout(frame.dispcnt, attr2 & 0x3FF, static_cast<u32>(w));

        const i32 r0 = std::max(0, -top), r1 = std::min(box_h, 192 - top);
        const i32 c0 = std::max(0, -left), c1 = std::min(box_w, 256 - left);
        for (i32 r = r0; r < r1; ++r) {
            const i32 dy = r - box_h / 2;
            const u32 row = static_cast<u32>(top + r) * screen_width;
            for (i32 c = c0; c < c1; ++c) {
                const u32 at = row + static_cast<u32>(left + c);
                if (!pixels.empty(at) && pixels.priority(at) < priority) continue;
                const i32 dx = c - box_w / 2;
                i32 tx = ((pa * dx + pb * dy) >> 8) + w / 2;
                i32 ty = ((pc * dx + pd * dy) >> 8) + h / 2;
                if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
                if (flip_h) tx = w - 1 - tx;
                if (flip_v) ty = h - 1 - ty;
                const u32 utx = static_cast<u32>(tx), uty = static_cast<u32>(ty);
                if (mode == 3) {
                    const u32 offset = layout.base + 2 * (utx + uty * layout.row_pitch);
                    const u16 colour = frame.obj_vram.half(offset);
                    if ((colour & 0x8000) == 0) continue;
                    pixels.set(
                        at, LayerPixel{affine ? PixelKind::Plain : PixelKind::CaptureRef, layer_obj,
                                       priority, static_cast<u8>(alpha + 2), colour,
                                       static_cast<u8>(flip_h), static_cast<u8>(flip_v),
                                       affine ? 0 : vram_address + offset});
                } else {
                    const u16 colour = ppu_detail::obj_texel_colour(frame, attr0, attr2,
                                                                    static_cast<u32>(w), utx, uty);
                    if (colour == 0) continue;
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
