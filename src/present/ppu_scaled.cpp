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

using ppu_detail::EffectPlan;

// What the rows of one call share.
struct ScaledFrame {
    const EngineFrame& frame;
    u64 s;
    u64 width;                                // output pixels a row: 256s
    std::span<const u16> colour_3d;           // empty unless the engine shows the 3D layer on BG0
    const u8* coverage = nullptr;             // null without a coverage plane
    std::vector<const CaptureLayer*> layers;  // those holding their picture at the scale
    std::array<bool, 4> bg_refs{};            // backgrounds that offer capture references
    std::array<u8, 4> bg_priority{};

    ScaledFrame(const EngineFrame& f, const ScaledInputs& inputs)
        : frame(f), s(std::max<u64>(inputs.scale, 1)), width(screen_width * s) {
        const u64 size = width * screen_height * s;
        if (frame.bg0_is_3d && inputs.colour_3d.size() >= size) {
            colour_3d = inputs.colour_3d.first(size);
            if (inputs.coverage_3d && inputs.coverage_3d->size() >= size)
                coverage = inputs.coverage_3d->data();
        }
        layers = layers_with_pixels(inputs.capture_layers, s);
        for (u32 bg = 0; bg < 4; ++bg) {
            bg_refs[bg] = !layers.empty() && ppu_detail::bg_offers_capture_refs(f, bg);
            bg_priority[bg] = ppu_detail::reg16(*f.bus, f.register_base + 0x08 + 2 * bg) & 3;
        }
    }
};

// A bitmap pixel's capture kept at the scale: the top-left sub-pixel of its block in the
// layer's picture, the picture's row length, and the pixel's flips.
struct FinePixels {
    const u16* origin = nullptr;
    u64 pitch = 0;
    bool flip_h = false;
    bool flip_v = false;
};

// One of the front two candidates of a block as its sub-pixels see it: a colour, or a row of
// fine pixels walked left or right.
struct FrontPixel {
    u16 colour = 0;
    const u16* row = nullptr;
    i64 step = 0;

    void start_row(const FinePixels* fine, u64 s, u64 sy) {
        if (!fine) return;
        const u64 y = fine->flip_v ? s - 1 - sy : sy;
        row = fine->origin + y * fine->pitch + (fine->flip_h ? s - 1 : 0);
        step = fine->flip_h ? -1 : 1;
    }
    u16 at(u64 sx) const { return row ? row[static_cast<i64>(sx) * step] : colour; }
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
    u16* at(u64 column, u64 sub_row) const { return band + sub_row * width + column; }
};

u16 mix_coverage(u16 colour, u16 behind, u32 c) {
    u32 out = 0;
    for (u32 shift = 0; shift < 15; shift += 5) {
        const u32 a = (colour >> shift) & 31, b = (behind >> shift) & 31;
        out |= std::min<u32>((a * c + b * (16 - c)) >> 4, 31) << shift;
    }
    return static_cast<u16>(out);
}

// Composes the s x s block of DS pixel (x, y) sub-pixel by sub-pixel. Only the two front-most
// candidates reach the colour effects, so the candidates are ordered once, the 3D pixel (which
// no candidate ties with: BG0 offers nothing while it shows 3D) is placed among them, and the
// effects are planned once for the block with and without it.
void fill_block(const ScaledFrame& f, const Candidates& cands, const FinePixels (&fine)[5], u8 mask,
                bool with_3d, u32 x, u32 y, const PlaneBand& band) {
    const EngineFrame& frame = f.frame;
    const u32 n = cands.count;
    u32 order[5] = {0, 1, 2, 3, 4};
    for (u32 i = 1; i < n; ++i)
        for (u32 j = i; j > 0 && ppu_detail::order_key(cands.items[order[j]]) <
                                     ppu_detail::order_key(cands.items[order[j - 1]]);
             --j)
            std::swap(order[j], order[j - 1]);

    // The front two and their layers and alpha codes; the backdrop where there are fewer.
    FrontPixel front[2];
    const FinePixels* front_fine[2] = {nullptr, nullptr};
    u32 layer[2] = {layer_backdrop, layer_backdrop}, alpha[2] = {0, 0};
    const u32 key_3d = frame.bg0_priority * 8u + 1;
    u32 place_3d = 0;  // how many candidates stand in front of the 3D pixel
    for (u32 j = 0; j < 2; ++j) {
        front[j].colour = frame.backdrop;
        if (j >= n) continue;
        const LayerPixel& p = cands.items[order[j]];
        front[j].colour = p.colour;
        layer[j] = p.layer;
        alpha[j] = p.alpha;
        if (fine[order[j]].origin) front_fine[j] = &fine[order[j]];
        if (ppu_detail::order_key(p) <= key_3d) ++place_3d;
    }
    // Without finer pixels in front and with the 3D pixel absent or behind the front two, the
    // block keeps the colour the row was composed with.
    const bool coarse = !front_fine[0] && !front_fine[1];
    if (coarse && (!with_3d || place_3d >= 2)) return;
    const EffectPlan plain = ppu_detail::plan_effects(layer[0], alpha[0], layer[1], mask, frame);
    const u16 coarse_colour = plain.apply(front[0].colour, front[1].colour);
    EffectPlan over;  // with the 3D pixel among the front two
    if (with_3d && place_3d == 0) over = ppu_detail::plan_effects(0, 0, layer[0], mask, frame);
    if (with_3d && place_3d == 1)
        over = ppu_detail::plan_effects(layer[0], alpha[0], 0, mask, frame);

    const u64 s = f.s;
    if ((!with_3d || place_3d >= 2) && plain.kind == EffectPlan::Keep) {
        // The front pixel alone: its fine pixels copied row by row, without a test per pixel
        // (a coarse front pixel keeps the colour the row was composed with).
        if (!front_fine[0]) return;
        for (u64 sy = 0; sy < s; ++sy) {
            front[0].start_row(front_fine[0], s, sy);
            u16* out = band.at(x * s, sy);
            if (front[0].step > 0) {
                std::memcpy(out, front[0].row, s * sizeof(u16));
            } else {
                for (u64 sx = 0; sx < s; ++sx) out[sx] = front[0].row[-static_cast<i64>(sx)];
            }
        }
        return;
    }
    for (u64 sy = 0; sy < s; ++sy) {
        const u64 row = (y * s + sy) * f.width + x * s;
        front[0].start_row(front_fine[0], s, sy);
        front[1].start_row(front_fine[1], s, sy);
        const u16* c3_row = with_3d ? f.colour_3d.data() + row : nullptr;
        for (u64 sx = 0; sx < s; ++sx) {
            const u16 top = front[0].at(sx), second = front[1].at(sx);
            const u16 behind = coarse ? coarse_colour : plain.apply(top, second);
            const u16 c3 = c3_row ? c3_row[sx] : u16{0};
            u16 colour = behind;
            if ((c3 & 0x8000) != 0 && place_3d < 2) {
                colour = place_3d == 0 ? over.apply(c3, top) : over.apply(top, c3);
                const u32 c = f.coverage ? f.coverage[row + sx] : 16u;
                if (c >= 1 && c <= 15) colour = mix_coverage(colour, behind, c);
            }
            band.put(x * s + sx, sy, colour);
        }
    }
}

// Whether a sprite of row y may show a capture.
bool sprite_refs_in_row(const EngineFrame& frame, u32 y) {
    for (u32 i = y * screen_width; i < (y + 1) * screen_width; ++i)
        if (frame.sprite_pixels.kind(i) == PixelKind::CaptureRef) return true;
    return false;
}

void scaled_row(const ScaledFrame& f, u32 y, const PlaneBand& band) {
    const EngineFrame& frame = f.frame;
    constexpr u32 slack = ppu_detail::row_slack;
    u16 storage[4][slack + screen_width + slack];
    u16* const bg[4] = {storage[0] + slack, storage[1] + slack, storage[2] + slack,
                        storage[3] + slack};
    u16 native[screen_width];
    ppu_detail::compose_row_colours(frame, y, bg, native);
    band.fill(native);

    const bool sprite_refs = !f.layers.empty() && sprite_refs_in_row(frame, y);
    const bool refs = sprite_refs || f.bg_refs[0] || f.bg_refs[1] || f.bg_refs[2] || f.bg_refs[3];
    const bool has_3d = !f.colour_3d.empty();
    if (!refs && !has_3d) return;

    // Per DS pixel: whether the 3D layer draws any of its sub-pixels. The s rows are ORed
    // together in vector lanes first, then each run of s columns.
    u8 drawn[screen_width] = {};
    if (has_3d) {
        const u64 s = f.s;
        thread_local std::vector<u16> rows_or;
        rows_or.assign(f.width, 0);
        for (u64 sy = 0; sy < s; ++sy) {
            const u16* line = f.colour_3d.data() + (y * s + sy) * f.width;
            for (u64 i = 0; i < f.width; ++i) rows_or[i] |= line[i];
        }
        for (u32 x = 0; x < screen_width; ++x) {
            u32 any = 0;
            for (u64 sx = 0; sx < s; ++sx) any |= rows_or[x * s + sx];
            drawn[x] = static_cast<u8>(any >> 15);
        }
    }
    // The VRAM addresses of the bitmap pixels that may show a capture, per background.
    std::array<std::optional<LayerRow>, 4> ref_rows;
    for (u32 n = 0; n < 4; ++n)
        if (f.bg_refs[n]) ref_rows[n] = render_bg_row(frame, n, y);

    // The candidates as collect_candidates makes them, the backgrounds' from their colour rows.
    const u8* masks = frame.window_mask ? frame.window_mask->data() + y * screen_width : nullptr;
    Candidates cands;
    FinePixels fine[5];  // only those of the candidates are cleared, pixel by pixel
    for (u32 x = 0; x < screen_width; ++x) {
        const u8 mask = masks ? masks[x] : u8{63};
        const bool with_3d = drawn[x] && (mask & 1);
        if (!with_3d && !refs) continue;
        const u32 i = y * screen_width + x;
        cands.count = 0;
        if (!frame.sprite_pixels.empty(i) && (mask & 16))
            cands.items[cands.count++] = frame.sprite_pixels[i];
        for (u32 n = 0; n < 4; ++n) {
            if ((bg[n][x] & 0x8000) == 0 || (mask >> n & 1) == 0) continue;
            LayerPixel p{
                PixelKind::Plain, static_cast<u8>(n), f.bg_priority[n], 0, bg[n][x], 0, 0, 0};
            if (ref_rows[n] && (*ref_rows[n])[x].kind == PixelKind::CaptureRef) {
                p.kind = PixelKind::CaptureRef;
                p.ref = (*ref_rows[n])[x].ref;
            }
            cands.items[cands.count++] = p;
        }
        for (u32 k = 0; k < cands.count; ++k) fine[k] = {};
        bool any_fine = false;
        for (u32 k = 0; k < cands.count && refs; ++k) {
            const LayerPixel& p = cands.items[k];
            if (p.kind != PixelKind::CaptureRef) continue;
            const auto spot = find_capture_pixel(f.layers, *frame.bus, p.ref);
            if (!spot) continue;
            const u64 pitch = spot->layer->width * f.s;
            fine[k] = {spot->layer->pixels.data() + spot->y * f.s * pitch + spot->x * f.s, pitch,
                       p.flip_h != 0, p.flip_v != 0};
            any_fine = true;
        }
        if (!with_3d && !any_fine) continue;
        fill_block(f, cands, fine, mask, with_3d, x, y, band);
    }
}

// Engine A's VRAM display at the scale: the bank's halfwords, or a capture's fine pixels where
// one covers them.
void vram_display_row(const MemoryBus& bus, u64 bank, std::span<const CaptureLayer* const> layers,
                      u64 s, u32 y, const PlaneBand& band) {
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

std::vector<u8> compose_screen_scaled(const MemoryBus& bus, u32 engine, const ScaledInputs& inputs,
                                      std::vector<u8> storage) {
    const u64 s = std::max<u64>(inputs.scale, 1);
    const u64 width = screen_width * s;
    const u32 base = engine == 0 ? 0x4000000 : 0x4001000;
    const u32 dispcnt = ppu_detail::reg32(bus, base);
    const u32 display_mode = (dispcnt >> 16) & 3;
    std::vector<u8> rgba = std::move(storage);
    rgba.resize(width * screen_height * s * 4);
    if ((dispcnt & 0x80) || display_mode == 0) {
        std::fill(rgba.begin(), rgba.end(), u8{0xFF});
        return rgba;
    }
    // Each DS row is composed into a band of s BGR555 rows kept by the thread between frames,
    // which is then converted to RGBA8 whole rows at a time in vector lanes; every output row is
    // written.
    const auto convert_band = [&](u32 y, const auto& compose) {
        thread_local std::vector<u16> band;
        band.resize(width * s);
        compose(PlaneBand{band.data(), width, s});
        ppu_detail::convert_colour_rows(bus, base, band.data(), static_cast<u32>(width * s),
                                        rgba.data() + 4 * y * s * width);
    };

    if (engine == 0 && display_mode == 2) {
        const std::vector<const CaptureLayer*> layers =
            layers_with_pixels(inputs.capture_layers, s);
        const u64 bank = (dispcnt >> 18) & 3;
        tbb::parallel_for(tbb::blocked_range<u32>(0, screen_height, 8),
                          [&](const tbb::blocked_range<u32>& rows) {
                              for (u32 y = rows.begin(); y < rows.end(); ++y)
                                  convert_band(y, [&](const PlaneBand& band) {
                                      vram_display_row(bus, bank, layers, s, y, band);
                                  });
                          });
        return rgba;
    }

    const EngineFrame frame = prepare_engine(bus, engine);
    const ScaledFrame f(frame, inputs);
    tbb::parallel_for(
        tbb::blocked_range<u32>(0, screen_height, 4), [&](const tbb::blocked_range<u32>& rows) {
            for (u32 y = rows.begin(); y < rows.end(); ++y)
                convert_band(y, [&](const PlaneBand& band) { scaled_row(f, y, band); });
        });
    return rgba;
}

}  // namespace km
