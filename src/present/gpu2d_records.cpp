// The GPU compositor's per-pixel records: the engine's layer logic at the console's resolution,
// keeping the front two candidates of each DS pixel and where their finer pictures are.
//
// The rows are made as the native renderer makes them: the backgrounds as colour rows, the
// sprites from the frame's sprite plane. Only backgrounds whose pixels may have a finer picture
// (a plane held in the pool, a bitmap that may show a capture) are drawn again as full layer
// pixels for their map coordinates or VRAM addresses.

#include <algorithm>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "present/capture.hpp"
#include "present/gpu2d.hpp"
#include "present/ppu_internal.hpp"

namespace km {
namespace {

// Every candidate word carries this bit, and so does every nonzero source word, so a record word
// of 0 means no candidate or no finer picture.
constexpr u32 present_bit = 0x80000000u;
// Set only in record word 0, above the candidate fields: the alpha field takes bits 20-24, so bits
// 25 and 26 are free there.
constexpr u32 effects_bit = 1u << 25;
constexpr u32 layer_3d_bit = 1u << 26;
constexpr u32 sprite_pool_source = 0xF8000000u;  // present, slot 15

// Bit layout: colour in bits 0-14, layer in 15-17, priority in 18-19, alpha in 20-24 and present
// in 31. Only the colour is masked, so callers keep priority within 0-3 and alpha within 0-31. For
// example, colour 0x7FFF, layer 2, priority 1 and alpha 0 give 0x80057FFF.
u32 candidate_word(u32 colour, u32 layer, u32 priority, u32 alpha) {
    return present_bit | alpha << 20 | priority << 18 | layer << 15 | (colour & 0x7FFF);
}

// Pool slot in bits 27-30, horizontal flip in 26, vertical flip in 25, y from bit 9 and x in the
// low bits. This is the same layout bg_source uses for pool planes, so the compositor reads both
// kinds alike.
u32 capture_source(const CaptureSpot& spot, u32 flip_h, u32 flip_v) {
    return present_bit | flip_h << 26 | flip_v << 25 | spot.layer->slot << 27 | spot.y << 9 |
           spot.x;
}

// What the rows of one call share.
struct RecordFrame {
    const EngineFrame& frame;
    std::span<const CaptureLayer* const> layers;
    const std::array<PlaneUse, 4>& plane_uses;
    std::span<const u8> replaced;
    std::array<bool, 4> full_row{};  // backgrounds drawn again as layer pixels
    // The background's priority from bits 0-1 of its control register. This value gives both the
    // candidate's key and its priority field.
    std::array<u32, 4> bg_priority{};
    bool sprite_sources = false;  // sprites may have finer pictures

    // A background is drawn again as layer pixels only when it shows, meaning BG0 is not the 3D
    // layer. It must also either hold a plane in the pool or be a possible capture reference while
    // capture layers exist. Sprites look for sources when there are capture layers or when any OAM
    // index is flagged 1.
    RecordFrame(const EngineFrame& f, std::span<const CaptureLayer* const> capture_layers,
                const std::array<PlaneUse, 4>& uses, std::span<const u8> replaced_sprites)
        : frame(f), layers(capture_layers), plane_uses(uses), replaced(replaced_sprites) {
        for (u32 n = 0; n < 4; ++n) {
            const bool shows = !(n == 0 && f.bg0_is_3d);
            full_row[n] = shows && (uses[n].used != 0 ||
                                    (!layers.empty() && ppu_detail::bg_offers_capture_refs(f, n)));
            bg_priority[n] = f.bg_control[n] & 3u;
        }
        sprite_sources = !layers.empty() ||
                         std::any_of(replaced.begin(), replaced.end(), [](u8 v) { return v == 1; });
    }

    // A sprite texel has a source only when its OAM index is flagged as replaced; an index past
    // the flags, as with an empty span, gives 0. The word names pool slot 15, the OAM index from
    // bit 18, and the texel's y and x. A capture reference gives a source only when a capture
    // layer holds that pixel.
    u32 sprite_source(u32 i) const {
        const LayerPixel p = frame.sprite_pixels[i];
        if (p.kind == PixelKind::SpriteTexel) {
            if (p.oam_index() >= replaced.size() || replaced[p.oam_index()] != 1) return 0;
            return sprite_pool_source | u32{p.oam_index()} << 18 | u32{p.texel_y()} << 9 |
                   p.texel_x() | u32{p.flip_h} << 26 | u32{p.flip_v} << 25;
        }
        if (p.kind == PixelKind::CaptureRef) {
            if (const auto spot = find_capture_pixel(layers, *frame.bus, p.ref))
                return capture_source(*spot, p.flip_h, p.flip_v);
        }
        return 0;
    }

    // A plane pixel counts only when the background's plane is held in the pool, and the source
    // then addresses that slot by map coordinates. Capture references resolve as they do for
    // sprites, and anything else gives 0.
    u32 bg_source(u32 n, const LayerPixel& p) const {
        if (p.kind == PixelKind::PlanePixel && plane_uses[n].used != 0)
            return present_bit | plane_uses[n].slot << 27 | u32{p.map_y()} << 9 | p.map_x();
        if (p.kind == PixelKind::CaptureRef) {
            if (const auto spot = find_capture_pixel(layers, *frame.bus, p.ref))
                return capture_source(*spot, p.flip_h, p.flip_v);
        }
        return 0;
    }
};

// Builds one screen row of records. The colour rows of all four backgrounds are made, and full
// layer rows only for those in full_row. Then each pixel keeps its front two candidates and looks
// up the finer picture of each.
void layer_row(const RecordFrame& f, u32 y, Gpu2dRecord* out) {
    const EngineFrame& frame = f.frame;
    constexpr u32 slack = ppu_detail::row_slack;
    u16 storage[4][slack + screen_width + slack];
    // Each pointer starts past the leading slack, so indices from -slack up to screen_width +
    // slack - 1 stay inside storage.
    u16* const bg[4] = {storage[0] + slack, storage[1] + slack, storage[2] + slack,
                        storage[3] + slack};
    for (u32 n = 0; n < 4; ++n) ppu_detail::bg_colour_row(frame, n, y, bg[n]);
    std::array<std::optional<LayerRow>, 4> full;
    for (u32 n = 0; n < 4; ++n)
        if (f.full_row[n]) full[n] = render_bg_row(frame, n, y);

    const u8* masks = frame.window_mask ? frame.window_mask->data() + y * screen_width : nullptr;
    const u32 row = y * screen_width;
    const u16* sprite_metas = frame.sprite_pixels.metas() + row;
    const u16* sprite_colours = frame.sprite_pixels.colours() + row;
    for (u32 x = 0; x < screen_width; ++x) {
        // With no window mask, every bit of 63 is set. Bits 0-3 enable BG0-BG3, 16 the sprite and
        // 32 colour effects, as the tests below read them.
        const u32 mask = masks ? masks[x] : 63u;
        // The front two in the order compose gives them: by key, the earlier collected first
        // among equal keys (the sprite, then BG0 to BG3). Source 0-3 a background, 4 the sprite.
        u32 key[2] = {~0u, ~0u}, word[2] = {0, 0}, from[2] = {5, 5};
        // A strict comparison keeps the earlier offer when keys are equal. Sprite keys are
        // priority*8 and background keys priority*8+n+1, so a sprite comes before every background
        // of its priority. For example, BG0 at priority 0 (key 1), a sprite at priority 1 (key 8)
        // and BG2 at priority 1 (key 11) leave BG0 in front and the sprite second.
        const auto offer = [&](u32 k, u32 w, u32 source) {
            if (k < key[0]) {
                key[1] = key[0], word[1] = word[0], from[1] = from[0];
                key[0] = k, word[0] = w, from[0] = source;
            } else if (k < key[1]) {
                key[1] = k, word[1] = w, from[1] = source;
            }
        };
        const u32 meta = sprite_metas[x];
        // Sprite meta: the kind in bits 0-2, the priority in 3-4 and the alpha in 5-9.
        if ((meta & 7) != static_cast<u32>(PixelKind::Empty) && (mask & 16)) {
            const u32 priority = (meta >> 3) & 3, alpha = (meta >> 5) & 31;
            offer(priority * 8, candidate_word(sprite_colours[x], layer_obj, priority, alpha), 4);
        }
        for (u32 n = 0; n < 4; ++n) {
            const u16 c = bg[n][x];
            // Bit 15 of a colour-row pixel marks it as drawn; pixels without it, or outside the
            // window, are not offered.
            if ((c & 0x8000) == 0 || (mask >> n & 1) == 0) continue;
            offer(f.bg_priority[n] * 8 + n + 1, candidate_word(c, n, f.bg_priority[n], 0), n);
        }
        Gpu2dRecord& r = out[x];
        // Record layout: word 0 is the front candidate plus the 3D and effects bits, word 1 the
        // second candidate, and words 2 and 3 their sources. The 3D bit follows the window's BG0
        // bit even when no BG0 pixel was offered.
        r[0] = word[0] | ((mask & 1) != 0 && frame.bg0_is_3d ? layer_3d_bit : 0u) |
               ((mask & 32) != 0 ? effects_bit : 0u);
        r[1] = word[1];
        for (u32 j = 0; j < 2; ++j) {
            u32 source = 0;
            // A source is looked up only where a finer picture may exist. A background without a
            // full row gives 0 without a lookup.
            if (from[j] == 4 && f.sprite_sources) {
                source = f.sprite_source(row + x);
            } else if (from[j] < 4 && full[from[j]]) {
                source = f.bg_source(from[j], (*full[from[j]])[x]);
            }
            r[2 + j] = source;
        }
    }
}

// Engine A's VRAM display: the bank's halfwords, with the capture kept for the bank offset
// where one covers it.
void vram_row(const MemoryBus& bus, u64 bank, std::span<const CaptureLayer* const> layers, u32 y,
              Gpu2dRecord* out) {
    // A bank past the bus's banks reads as all zero halfwords.
    const Bytes* bytes = bank < bus.vram.banks.size() ? &bus.vram.banks[bank] : nullptr;
    for (u32 x = 0; x < screen_width; ++x) {
        // Two bytes per pixel, row by row; for example y 1, x 0 is byte offset 2 * screen_width.
        const u64 offset = 2 * (u64{y} * screen_width + x);
        const u32 half = bytes && offset + 1 < bytes->size()
                             ? static_cast<u32>((*bytes)[offset] | (*bytes)[offset + 1] << 8)
                             : 0u;
        u32 source = 0;
        if (!layers.empty()) {
            if (const auto spot = capture_layer_spot(layers, bank, offset))
                source = present_bit | spot->layer->slot << 27 | spot->y << 9 | spot->x;
        }
        // The halfword drops bit 15 and gains the present bit. There is no second candidate, and
        // only the front has a source, from a capture layer covering this bank offset.
        out[x] = {present_bit | (half & 0x7FFF), 0, source, 0};
    }
}

}  // namespace

// Reads the engine's display registers and picks one of three outputs. There may be nothing to
// show (backdrop only), engine A's VRAM display, or the layer records. A capture always takes the
// layer path, since both early returns need `capture` false.
Gpu2dFrame build_gpu2d_records(const MemoryBus& bus, u32 engine,
                               std::span<const CaptureLayer* const> capture_layers, bool capture,
                               const std::array<PlaneUse, 4>& plane_uses,
                               std::span<const u8> replaced_sprites) {
    const u32 base = engine == 0 ? 0x4000000 : 0x4001000;
    const u32 dispcnt = ppu_detail::reg32(bus, base);
    const u32 display_mode = (dispcnt >> 16) & 3;
    Gpu2dFrame out;
    out.master_bright = ppu_detail::reg16(bus, base + 0x6C);
    // With DISPCNT bit 7 set or display mode 0, `show` stays unset and only the backdrop and the
    // master brightness are filled.
    if (!capture && ((dispcnt & 0x80) || display_mode == 0)) {
        out.backdrop = read_engine_palette_colour(bus, engine, 0, 0);
        return out;
    }
    out.show = 1;
    out.records.resize(screen_pixels);

    if (!capture && engine == 0 && display_mode == 2) {
        out.backdrop = read_engine_palette_colour(bus, engine, 0, 0);
        // The bank comes from DISPCNT bits 18-19, so it is one of banks 0-3.
        const u64 bank = (dispcnt >> 18) & 3;
        // Each row writes only its own screen_width records, so rows in different tasks never
        // share output.
        tbb::parallel_for(
            tbb::blocked_range<u32>(0, screen_height, 8), [&](const tbb::blocked_range<u32>& rows) {
                for (u32 y = rows.begin(); y < rows.end(); ++y)
                    vram_row(bus, bank, capture_layers, y, out.records.data() + y * screen_width);
            });
        return out;
    }

    // The engine state, read once here, is shared read-only by every row task through RecordFrame.
    const EngineFrame frame = prepare_engine(bus, engine);
    out.backdrop = frame.backdrop;
    out.bldcnt = frame.bldcnt;
    out.bldalpha = frame.bldalpha;
    out.evy = frame.evy;
    out.bg0_priority = frame.bg0_priority;
    const RecordFrame f(frame, capture_layers, plane_uses, replaced_sprites);
    tbb::parallel_for(tbb::blocked_range<u32>(0, screen_height, 4),
                      [&](const tbb::blocked_range<u32>& rows) {
                          for (u32 y = rows.begin(); y < rows.end(); ++y)
                              layer_row(f, y, out.records.data() + y * screen_width);
                      });
    return out;
}

}  // namespace km
