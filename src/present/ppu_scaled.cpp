// Composition at a whole-number scale: the row driver's block fill and the scaled screens.
//
// A DS row is first composed at the console's resolution exactly as the native driver does it
// and spread over its blocks. Only the blocks where the 3D layer draws, or where a capture kept
// at the scale stands behind a bitmap pixel, are then composed again sub-pixel by sub-pixel.

#include "present/ppu_scaled.hpp"

#include <algorithm>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "present/capture.hpp"
#include "present/ppu_internal.hpp"

namespace km {
namespace {

using ppu_detail::ChannelTable;
using ppu_detail::EffectPixel;

// What the rows of one call share.
struct ScaledFrame {
    const EngineFrame& frame;
    u64 s;
    u64 width;                                // output pixels a row: 256s
    std::span<const u16> colour_3d;           // empty unless the engine shows the 3D layer on BG0
    const u8* coverage = nullptr;             // null without a coverage plane
    std::vector<const CaptureLayer*> layers;  // those holding their picture at the scale
    bool bg_refs = false;                     // some background offers capture references

    ScaledFrame(const EngineFrame& f, const ScaledInputs& inputs)
        : frame(f), s(std::max<u64>(inputs.scale, 1)), width(screen_width * s) {
        const u64 size = width * screen_height * s;
        if (frame.bg0_is_3d && inputs.colour_3d.size() >= size) {
            colour_3d = inputs.colour_3d.first(size);
            if (inputs.coverage_3d && inputs.coverage_3d->size() >= size)
                coverage = inputs.coverage_3d->data();
        }
        layers = layers_with_pixels(inputs.capture_layers, s);
        if (!layers.empty())
            for (u32 bg = 0; bg < 4; ++bg) bg_refs |= ppu_detail::bg_offers_capture_refs(f, bg);
    }
};

// A bitmap pixel's capture kept at the scale: the top-left sub-pixel of its block in the
// layer's picture, the picture's row length, and the pixel's flips.
struct FinePixels {
    const u16* origin = nullptr;
    u64 pitch = 0;
    bool flip_h = false;
    bool flip_v = false;

    u16 at(u64 s, u64 sx, u64 sy) const {
        return origin[(flip_v ? s - 1 - sy : sy) * pitch + (flip_h ? s - 1 - sx : sx)];
    }
};

// Where the s output rows of one DS row go: a BGR555 plane.
struct PlaneBand {
    u16* band;
    u64 width;
    u64 s;

    void fill(const u16* native) const {
        for (u32 x = 0; x < screen_width; ++x) std::fill_n(band + x * s, s, native[x]);
        for (u64 r = 1; r < s; ++r) std::memcpy(band + r * width, band, width * sizeof(u16));
    }
    void put(u64 column, u64 sub_row, u16 colour) const { band[sub_row * width + column] = colour; }
};

// The same as RGBA8 with the master brightness applied.
struct RgbaBand {
    u8* band;
    u64 width;
    u64 s;
    const ChannelTable& table;

    void fill(const u16* native) const {
        for (u32 x = 0; x < screen_width; ++x) {
            const u32 v = ppu_detail::rgba_word(native[x], table);
            for (u64 k = 0; k < s; ++k) std::memcpy(band + 4 * (x * s + k), &v, 4);
        }
        for (u64 r = 1; r < s; ++r) std::memcpy(band + 4 * r * width, band, 4 * width);
    }
    void put(u64 column, u64 sub_row, u16 colour) const {
        const u32 v = ppu_detail::rgba_word(colour, table);
        std::memcpy(band + 4 * (sub_row * width + column), &v, 4);
    }
};

u16 mix_coverage(u16 colour, u16 behind, u32 c) {
    u32 out = 0;
    for (int i = 0; i < 3; ++i) {
        const u32 a = (colour >> (5 * i)) & 31, b = (behind >> (5 * i)) & 31;
        out |= std::min<u32>((a * c + b * (16 - c)) >> 4, 31) << (5 * i);
    }
    return static_cast<u16>(out);
}

// Composes the s x s block of DS pixel (x, y) sub-pixel by sub-pixel. Only the two front-most
// candidates reach the colour effects, so the candidates are ordered once and the 3D pixel,
// which no candidate ties with (BG0 offers nothing while it shows 3D), is placed among them.
template <class Band>
void fill_block(const ScaledFrame& f, const Candidates& cands, const FinePixels (&fine)[5], u8 mask,
                bool with_3d, u32 x, u32 y, const Band& band) {
    const EngineFrame& frame = f.frame;
    const u32 n = cands.count;
    u32 order[5] = {0, 1, 2, 3, 4};
    for (u32 i = 1; i < n; ++i)
        for (u32 j = i; j > 0 && ppu_detail::order_key(cands.items[order[j]]) <
                                     ppu_detail::order_key(cands.items[order[j - 1]]);
             --j)
            std::swap(order[j], order[j - 1]);

    EffectPixel front[2];
    const FinePixels* front_fine[2] = {nullptr, nullptr};
    const u32 key_3d = frame.bg0_priority * 8u + 1;
    u32 place_3d = 0;  // how many candidates stand in front of the 3D pixel
    for (u32 j = 0; j < 2; ++j) {
        if (j < n) {
            const LayerPixel& p = cands.items[order[j]];
            front[j] = {p.colour, p.layer, p.alpha};
            if (fine[order[j]].origin) front_fine[j] = &fine[order[j]];
            if (ppu_detail::order_key(p) <= key_3d) ++place_3d;
        } else {
            front[j] = {frame.backdrop, layer_backdrop, 0};
        }
    }

    const u64 s = f.s;
    for (u64 sy = 0; sy < s; ++sy) {
        const u64 row = (y * s + sy) * f.width;
        for (u64 sx = 0; sx < s; ++sx) {
            EffectPixel top = front[0], second = front[1];
            if (front_fine[0]) top.colour = front_fine[0]->at(s, sx, sy);
            if (front_fine[1]) second.colour = front_fine[1]->at(s, sx, sy);
            const u64 column = x * s + sx;
            const u16 c3 = with_3d ? f.colour_3d[row + column] : u16{0};
            u16 colour;
            if (c3 & 0x8000) {
                const EffectPixel p3{c3, 0, 0};
                colour = place_3d == 0   ? ppu_detail::apply_effects(p3, top, mask, frame)
                         : place_3d == 1 ? ppu_detail::apply_effects(top, p3, mask, frame)
                                         : ppu_detail::apply_effects(top, second, mask, frame);
                const u32 c = f.coverage ? f.coverage[row + column] : 16u;
                if (c >= 1 && c <= 15)
                    colour = mix_coverage(colour,
                                          ppu_detail::apply_effects(top, second, mask, frame), c);
            } else {
                colour = ppu_detail::apply_effects(top, second, mask, frame);
            }
            band.put(column, sy, colour);
        }
    }
}

// Whether a sprite of row y may show a capture.
bool sprite_refs_in_row(const EngineFrame& frame, u32 y) {
    for (u32 i = y * screen_width; i < (y + 1) * screen_width; ++i)
        if (frame.sprite_pixels.kind(i) == PixelKind::CaptureRef) return true;
    return false;
}

template <class Band>
void scaled_row(const ScaledFrame& f, u32 y, const Band& band) {
    const EngineFrame& frame = f.frame;
    u16 native[screen_width];
    ppu_detail::compose_row_colours(frame, y, native);
    band.fill(native);

    const bool refs = !f.layers.empty() && (f.bg_refs || sprite_refs_in_row(frame, y));
    const bool has_3d = !f.colour_3d.empty();
    if (!refs && !has_3d) return;

    // Per DS pixel: whether the 3D layer draws any of its sub-pixels.
    u8 drawn[screen_width] = {};
    if (has_3d) {
        const u64 s = f.s;
        for (u64 sy = 0; sy < s; ++sy) {
            const u16* line = f.colour_3d.data() + (y * s + sy) * f.width;
            for (u32 x = 0; x < screen_width; ++x) {
                u32 any = 0;
                for (u64 sx = 0; sx < s; ++sx) any |= line[x * s + sx];
                drawn[x] |= static_cast<u8>(any >> 15);
            }
        }
    }

    const u8* masks = frame.window_mask ? frame.window_mask->data() + y * screen_width : nullptr;
    std::optional<BgRows> rows;
    Candidates cands;
    for (u32 x = 0; x < screen_width; ++x) {
        const u8 mask = masks ? masks[x] : u8{63};
        const bool with_3d = drawn[x] && (mask & 1);
        if (!with_3d && !refs) continue;
        if (!rows) rows.emplace(render_bg_rows(frame, y, std::nullopt));
        collect_candidates(frame, *rows, x, y, cands);
        FinePixels fine[5];
        bool any_fine = false;
        if (refs) {
            for (u32 i = 0; i < cands.count; ++i) {
                const LayerPixel& p = cands.items[i];
                if (p.kind != PixelKind::CaptureRef) continue;
                const auto spot = find_capture_pixel(f.layers, *frame.bus, p.ref);
                if (!spot) continue;
                const u64 pitch = spot->layer->width * f.s;
                fine[i] = {spot->layer->pixels.data() + spot->y * f.s * pitch + spot->x * f.s,
                           pitch, p.flip_h != 0, p.flip_v != 0};
                any_fine = true;
            }
        }
        if (!with_3d && !any_fine) continue;
        fill_block(f, cands, fine, mask, with_3d, x, y, band);
    }
}

// Engine A's VRAM display at the scale: the bank's halfwords, or a capture's fine pixels where
// one covers them.
template <class Band>
void vram_display_row(const MemoryBus& bus, u64 bank, std::span<const CaptureLayer* const> layers,
                      u64 s, u32 y, const Band& band) {
    const Bytes* bytes = bank < bus.vram.banks.size() ? &bus.vram.banks[bank] : nullptr;
    u16 native[screen_width];
    for (u32 x = 0; x < screen_width; ++x) {
        const u64 offset = 512 * y + 2 * x;
        native[x] = bytes && offset + 1 < bytes->size()
                        ? static_cast<u16>((*bytes)[offset] | (*bytes)[offset + 1] << 8)
                        : u16{0};
    }
    band.fill(native);
    if (layers.empty()) return;
    for (u32 x = 0; x < screen_width; ++x) {
        const auto spot = capture_layer_spot(layers, bank, 512 * y + 2 * x);
        if (!spot) continue;
        for (u64 sy = 0; sy < s; ++sy)
            for (u64 sx = 0; sx < s; ++sx)
                band.put(x * s + sx, sy, capture_spot_pixel(*spot, s, sx, sy));
    }
}

}  // namespace

std::vector<u16> render_engine_rows(const MemoryBus& bus, u32 engine, const ScaledInputs& inputs) {
    const EngineFrame frame = prepare_engine(bus, engine);
    const ScaledFrame f(frame, inputs);
    std::vector<u16> out(f.width * screen_height * f.s, u16{0});
    tbb::parallel_for(
        tbb::blocked_range<u32>(0, screen_height, 4), [&](const tbb::blocked_range<u32>& rows) {
            for (u32 y = rows.begin(); y < rows.end(); ++y)
                scaled_row(f, y, PlaneBand{out.data() + y * f.s * f.width, f.width, f.s});
        });
    return out;
}

std::vector<u8> compose_screen_scaled(const MemoryBus& bus, u32 engine,
                                      const ScaledInputs& inputs) {
    const u64 s = std::max<u64>(inputs.scale, 1);
    const u64 width = screen_width * s;
    const u32 base = engine == 0 ? 0x4000000 : 0x4001000;
    const u32 dispcnt = ppu_detail::reg32(bus, base);
    const u32 display_mode = (dispcnt >> 16) & 3;
    std::vector<u8> rgba(width * screen_height * s * 4, u8{0xFF});
    if ((dispcnt & 0x80) || display_mode == 0) return rgba;
    const ChannelTable table = ppu_detail::channel_table(bus, base);
    const auto band_of = [&](u32 y) {
        return RgbaBand{rgba.data() + 4 * y * s * width, width, s, table};
    };

    if (engine == 0 && display_mode == 2) {
        const std::vector<const CaptureLayer*> layers =
            layers_with_pixels(inputs.capture_layers, s);
        const u64 bank = (dispcnt >> 18) & 3;
        tbb::parallel_for(tbb::blocked_range<u32>(0, screen_height, 8),
                          [&](const tbb::blocked_range<u32>& rows) {
                              for (u32 y = rows.begin(); y < rows.end(); ++y)
                                  vram_display_row(bus, bank, layers, s, y, band_of(y));
                          });
        return rgba;
    }

    const EngineFrame frame = prepare_engine(bus, engine);
    const ScaledFrame f(frame, inputs);
    tbb::parallel_for(tbb::blocked_range<u32>(0, screen_height, 4),
                      [&](const tbb::blocked_range<u32>& rows) {
                          for (u32 y = rows.begin(); y < rows.end(); ++y)
                              scaled_row(f, y, band_of(y));
                      });
    return rgba;
}

}  // namespace km
