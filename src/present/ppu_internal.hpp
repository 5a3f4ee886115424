#pragma once
// What the screen renderer, the background rows and the sprite layer share inside the library.

#include "present/ppu.hpp"

namespace km::ppu_detail {

inline u16 reg16(const MemoryBus& bus, u32 address) {
    return static_cast<u16>(bus_read(bus, address, 2));
}
inline u32 reg32(const MemoryBus& bus, u32 address) {
    return bus_read(bus, address, 4);
}

// One background's row as colours only: 0 where empty, the colour with bit 15 set where opaque.
// The renderer's own rows; render_bg_row gives the same pixels as LayerPixels. `out` must have
// row_slack writable entries before and after its 256, which are left with any value.
inline constexpr u32 row_slack = 8;
void bg_colour_row(const EngineFrame& frame, u32 bg, u32 y, u16* out);

// The four background extended-palette slots of the engine, 4096 colours each, bit 15 cleared.
std::vector<u16> bg_ext_palette_colours(const MemoryBus& bus, u32 engine);

// What the sprite texels are read from: the sprite palettes (the extended one when DISPCNT
// bit 31 is set) and the sprite VRAM window. Needs the frame's bus, engine and DISPCNT.
void load_sprite_sources(EngineFrame& frame);

// Width and height of a sprite by shape (0 to 2) and size.
inline constexpr u8 sprite_sizes[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// A sprite texel's colour with bit 15 set, or 0 when transparent.
u16 obj_texel_colour(const EngineFrame& frame, u32 attr0, u32 attr2, u32 width, u32 tx, u32 ty);

// The front pixel and the one behind it, as the colour effects see them.
struct EffectPixel {
    u16 colour;
    u8 layer;
    u8 alpha;
};
u16 apply_effects(EffectPixel top, EffectPixel second, u32 mask, const EngineFrame& frame);

}  // namespace km::ppu_detail
