#pragma once
// The two 2D graphics engines at the console's resolution: one engine's screen of a bus
// snapshot, composed per pixel from the register values as they stand at the end of the pass.
//
// Engine 0 is A (registers at 0x4000000), engine 1 is B (0x4001000). Colours are BGR555: red in
// bits 0-4, green 5-9, blue 10-14; bit 15 marks a drawn pixel and is ignored by the effects.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "guest/ram.hpp"

namespace km {

inline constexpr u32 screen_width = 256;
inline constexpr u32 screen_height = 192;
inline constexpr u32 screen_pixels = screen_width * screen_height;

// What one layer offers at one screen position.
enum class PixelKind : u8 {
    Plain = 0,        // no payload
    CaptureRef = 1,   // direct-colour bitmap pixel: flips and the halfword's VRAM address
    PlanePixel = 2,   // text background pixel: its map coordinates
    SpriteTexel = 3,  // non-affine tile sprite pixel: OAM index and texel (after flipping)
    Empty = 4,        // nothing here
};

inline constexpr u8 layer_obj = 4;
inline constexpr u8 layer_backdrop = 5;

struct LayerPixel {
    PixelKind kind = PixelKind::Empty;
    u8 layer = 0;     // 0-3 BG0-BG3, 4 OBJ, 5 backdrop
    u8 priority = 0;  // 0 (front) to 3; the backdrop has 4
    u8 alpha = 0;     // 0 none, 1 semi-transparent sprite, 2 + a for a bitmap sprite of alpha a
    u16 colour = 0;
    u8 flip_h = 0;  // CaptureRef, SpriteTexel
    u8 flip_v = 0;
    // CaptureRef: the VRAM address; PlanePixel: map x | map y << 16;
    // SpriteTexel: OAM index | texel x << 8 | texel y << 16.
    u32 ref = 0;

    u16 map_x() const { return static_cast<u16>(ref); }
    u16 map_y() const { return static_cast<u16>(ref >> 16); }
    u8 oam_index() const { return static_cast<u8>(ref); }
    u8 texel_x() const { return static_cast<u8>(ref >> 8); }
    u8 texel_y() const { return static_cast<u8>(ref >> 16); }

    friend bool operator==(const LayerPixel&, const LayerPixel&) = default;
};

using LayerRow = std::array<LayerPixel, screen_width>;
using BgRows = std::array<LayerRow, 4>;

// A 256 x 192 BGR555 plane (bit 15 = drawn), such as the 3D layer.
using Plane3d = std::span<const u16>;

// One of the engine's VRAM windows as bus_read_u8 sees it, resolved to a pointer per 16 KiB
// page once per frame. Offsets wrap at the window's period like the bus does.
class VramWindow {
  public:
    VramWindow() = default;
    VramWindow(const MemoryBus& bus, u32 base);
    // Pages may point into merged_, so the window moves but is never copied.
    VramWindow(const VramWindow&) = delete;
    VramWindow& operator=(const VramWindow&) = delete;
    VramWindow(VramWindow&&) = default;
    VramWindow& operator=(VramWindow&&) = default;

    u8 byte(u32 offset) const {
        offset &= mask_;
        return pages_[offset >> 14][offset & 0x3FFF];
    }
    u16 half(u32 offset) const {
        if ((offset & 1) == 0) {
            const u32 o = offset & mask_;
            const u8* p = pages_[o >> 14] + (o & 0x3FFF);
            return static_cast<u16>(p[0] | p[1] << 8);
        }
        return static_cast<u16>(byte(offset) | byte(offset + 1) << 8);
    }
    // The bytes [offset, offset + n) when they lie inside one page (n a power of two no larger
    // than the alignment of offset).
    const u8* span(u32 offset) const {
        offset &= mask_;
        return pages_[offset >> 14] + (offset & 0x3FFF);
    }
    // The bytes [offset, offset + length) as one run when the pages holding them follow each
    // other in memory and the window does not wrap inside them, else nullptr.
    const u8* run(u32 offset, u32 length) const {
        offset &= mask_;
        if (length == 0 || u64{offset} + length > u64{mask_} + 1) return nullptr;
        for (u32 p = (offset >> 14) + 1; p <= (offset + length - 1) >> 14; ++p)
            if (pages_[p] != pages_[p - 1] + 0x4000) return nullptr;
        return span(offset);
    }

  private:
    std::array<const u8*, 32> pages_{};
    u32 mask_ = 0;
    std::vector<std::unique_ptr<std::array<u8, 0x4000>>> merged_;  // pages several banks answer at
};

// The sprite pixels of one engine: a LayerPixel per screen pixel (256 x 192, row-major), held
// as planes so that a new frame only has to clear one of them. The storage is taken from a
// small pool and returned to it, so frames do not allocate it afresh.
class SpritePlane {
  public:
    SpritePlane();  // every pixel empty
    SpritePlane(SpritePlane&&) noexcept = default;
    SpritePlane& operator=(SpritePlane&&) noexcept = default;

    LayerPixel operator[](u32 i) const;
    // Everything of a pixel but its colour and reference, packed.
    static u16 meta_of(const LayerPixel& p) {
        return static_cast<u16>(static_cast<u32>(p.kind) | (p.priority & 3u) << 3 |
                                (p.alpha & 31u) << 5 | (p.flip_h & 1u) << 10 |
                                (p.flip_v & 1u) << 11 | u32{p.layer} << 12);
    }
    void set(u32 i, const LayerPixel& p) { set(i, meta_of(p), p.colour, p.ref); }
    void set(u32 i, u16 meta, u16 colour, u32 ref) {
        meta_[i] = meta;
        colour_[i] = colour;
        ref_[i] = ref;
    }
    bool empty(u32 i) const { return (meta_[i] & 7) == static_cast<u16>(PixelKind::Empty); }
    PixelKind kind(u32 i) const { return static_cast<PixelKind>(meta_[i] & 7); }
    u8 priority(u32 i) const { return (meta_[i] >> 3) & 3; }
    u8 alpha(u32 i) const { return (meta_[i] >> 5) & 31; }
    u16 colour(u32 i) const { return colour_[i]; }
    // The packed planes for code that walks whole rows: meta_of values and colours.
    const u16* metas() const { return meta_; }
    const u16* colours() const { return colour_; }
    // The same planes and the references, for code that lays whole rows of sprite pixels.
    u16* metas() { return meta_; }
    u16* colours() { return colour_; }
    u32* refs() { return ref_; }

    struct Storage;
    struct Release {
        void operator()(Storage* storage) const;
    };

  private:
    std::unique_ptr<Storage, Release> storage_;
    u16* meta_ = nullptr;  // kind, priority, alpha, flips, layer
    u16* colour_ = nullptr;
    u32* ref_ = nullptr;
};

// Everything about one engine that stays the same within a frame.
struct EngineFrame {
    SpritePlane sprite_pixels;
    std::optional<std::vector<u8>> window_mask;
    const MemoryBus* bus = nullptr;
    u32 register_base = 0x4000000;
    u16 bldcnt = 0;
    u16 bldalpha = 0;
    u32 evy = 0;
    u16 backdrop = 0;
    u32 engine = 0;
    u32 dispcnt = 0;
    bool bg0_is_3d = false;
    u8 bg0_priority = 0;
    std::array<u16, 4> bg_control{};  // BGxCNT
    std::array<u16, 4> bg_hofs{};     // BGxHOFS, BGxVOFS
    std::array<u16, 4> bg_vofs{};

    // Per-frame copies and resolved windows the rows read instead of the bus.
    std::array<u16, 256> bg_palette{};  // bit 15 cleared
    // The background palette as the renderer's rows hold colours: bit 15 set, 0 for index 0 of
    // each 16-colour palette (for 16-colour tiles) or for index 0 only (for 256-colour tiles).
    std::array<u16, 256> bg_opaque_16{};
    std::array<u16, 256> bg_opaque_256{};
    // bg_opaque_16 split into its low and high bytes, for looking up sixteen-colour texels by
    // byte shuffles.
    alignas(16) std::array<u8, 256> bg_opaque_16_low{};
    alignas(16) std::array<u8, 256> bg_opaque_16_high{};
    // bg_opaque_256 split the same way.
    alignas(16) std::array<u8, 256> bg_opaque_256_low{};
    alignas(16) std::array<u8, 256> bg_opaque_256_high{};
    std::array<u16, 256> obj_palette{};  // bit 15 cleared
    // The sprite palette's 16-colour palettes with bit 15 set and 0 for index 0, split into
    // their low and high bytes.
    alignas(16) std::array<u8, 256> obj_opaque_16_low{};
    alignas(16) std::array<u8, 256> obj_opaque_16_high{};
    std::vector<u16> bg_ext_palette;   // 4 slots x 4096 colours, when DISPCNT bit 30
    std::vector<u16> bg_ext_opaque;    // the same with bit 15 set, 0 for each index 0
    std::vector<u16> obj_ext_palette;  // 4096 colours, when DISPCNT bit 31
    VramWindow bg_vram;
    VramWindow obj_vram;
};

EngineFrame prepare_engine(const MemoryBus& bus, u32 engine);

// One engine's screen as 256 x 192 BGR555, row-major. The 3D plane stands in for BG0 of engine
// A when DISPCNT bits 3 and 8 are set.
std::vector<u16> render_engine_rows(const MemoryBus& bus, u32 engine,
                                    std::optional<Plane3d> plane_3d = std::nullopt);

// The pixels that may be seen at (x, y), sprite first, then BG0 to BG3; returns the window mask
// there (63 without windows).
struct Candidates {
    std::array<LayerPixel, 5> items;
    u32 count = 0;
};
u8 collect_candidates(const EngineFrame& frame, const BgRows& rows, u32 x, u32 y, Candidates& out);

// The candidates ordered by priority and layer, the colour effects applied to the front two.
u16 compose(std::span<const LayerPixel> candidates, u8 mask, const EngineFrame& frame);

// blend(a, b, ea, eb) per 5-bit channel, bit 15 cleared.
u16 blend_colours(u16 a, u16 b, u32 ea, u32 eb);

// --- Background layers ---------------------------------------------------------------------

// The four background rows of DS row y, BG0 first.
BgRows render_bg_rows(const EngineFrame& frame, u32 y, std::optional<Plane3d> plane_3d);
// One background's row by the kind table of the BG mode.
LayerRow render_bg_row(const EngineFrame& frame, u32 bg, u32 y);
LayerRow render_3d_row(Plane3d plane, u32 y, u8 bg0_priority);

// What a background is in a BG mode.
enum class BgKind : u8 { Text, Affine, Extended };
BgKind bg_kind(u32 bg_mode, u32 bg);

// The colour (bit 15 cleared) of a text background's texel at a point of its whole map, or
// none when transparent.
std::optional<u16> text_bg_texel(const EngineFrame& frame, u32 bg, u32 map_x, u32 map_y);

// --- Sprite layer --------------------------------------------------------------------------

// How plain tile sprites are laid: a tile row of pixels at a time, or pixel by pixel like the
// affine ones (the slow reference the rows are checked against).
enum class SpriteFill : u8 { Rows, PerPixel };
void fill_sprite_pixels(EngineFrame& frame, SpriteFill fill = SpriteFill::Rows);
// A tile sprite's texel (flips already applied), bit 15 cleared; none when transparent.
std::optional<u16> obj_texel(const EngineFrame& frame, u16 attr0, u16 attr2, u32 width, u32 tx,
                             u32 ty);

// --- Screens -------------------------------------------------------------------------------

// The two RGBA8 images, 256 x 192 each, top screen first.
struct ScreenImages {
    std::vector<u8> top;
    std::vector<u8> bottom;
};

// BGR555 to RGBA8 (each channel floor(c * 255 / 31), alpha 255), bit 15 ignored.
void bgr555_to_rgba8(std::span<const u16> colours, std::span<u8> rgba);
void apply_master_brightness(std::span<u8> rgba, const MemoryBus& bus, u32 register_base);

// One engine's screen as RGBA8: forced blank and display mode 0 white, engine A's VRAM display,
// else the composed picture; master brightness applied.
std::vector<u8> compose_screen_native(const MemoryBus& bus, u32 engine,
                                      std::optional<Plane3d> plane_3d = std::nullopt);

// Both engines of a machine's bus, engine A with the 3D plane, ordered by POWCNT1 bit 15.
ScreenImages render_native_screens(const MemoryBus& bus, std::optional<Plane3d> plane_3d);

// POWCNT1 bit 15: engine A is on the top screen.
bool read_display_swap(const MemoryBus& bus);

u16 read_engine_palette_colour(const MemoryBus& bus, u32 engine, u32 bank, u32 index);
u16 read_ext_palette_colour(const MemoryBus& bus, u32 engine, bool sprite, u32 slot, u32 index);
u8 read_bg_vram_byte(const MemoryBus& bus, u32 engine, u32 offset);

}  // namespace km
