#pragma once
// Whole layers of a snapshot for the enhanced paths: a text background's whole map and every
// eligible sprite as pictures, the key pair under which the planes index names a background,
// and a one-line description of each background. All of them read the registers and tables the
// screen renderer reads and follow the same BG-mode kind table; none changes the snapshot.

#include <optional>
#include <string>
#include <vector>

#include "guest/ram.hpp"

namespace km {

// A text background's whole map: (tiles wide * 8) x (tiles high * 8) pixels, row-major, each
// the colour with bit 15 set where opaque and 0 where transparent.
struct PlaneBitmap {
    u64 width = 0;
    u64 height = 0;
    std::vector<u16> pixels;

    friend bool operator==(const PlaneBitmap&, const PlaneBitmap&) = default;
};

// One sprite's own image, not flipped (flips are applied where it is shown): the texel colour
// with bit 15 set, or 0 where transparent.
struct SpriteImage {
    u64 width = 0;
    u64 height = 0;
    u32 oam_index = 0;
    std::vector<u16> pixels;

    friend bool operator==(const SpriteImage&, const SpriteImage&) = default;
};

// FNV-1a 64 of the first 512 bytes at a background's screen base and of the first 256 bytes at
// its character base: the keys the planes index holds for the game's screen and character files.
struct PlaneIndexKey {
    u64 screen = 0;
    u64 characters = 0;

    friend bool operator==(const PlaneIndexKey&, const PlaneIndexKey&) = default;
};

// Engines are 0 (A) and 1 (B), backgrounds 0 to 3.

// A text background's whole map, drawn from one copy of the engine's CPU-visible background
// VRAM (reads past its end give transparent texels), rows on the caller's worker pool. None
// when the background is off, is engine A's BG0 showing the 3D layer, or is affine or extended.
std::optional<PlaneBitmap> extract_bg_plane(const MemoryBus& bus, u32 engine, u32 bg);

// The normal and semi-transparent tile sprites in OAM order, wherever they stand, off screen
// included; affine, double-size, hidden, OBJ-window and bitmap sprites are left out. Empty when
// the engine's sprites are off.
std::vector<SpriteImage> collect_sprites(const MemoryBus& bus, u32 engine);

// None when the background is off or affine or extended; the 3D switch of BG0 is not consulted.
std::optional<PlaneIndexKey> plane_index_key(const MemoryBus& bus, u32 engine, u32 bg);

// "off", "3D", "affine tiles", "extended tiles", "256-colour bitmap 512x256", "text 256x256,
// 16 colours" ...; affine and extended ones end in ", scaled" unless their parameters are the
// identity.
std::string describe_plane(const MemoryBus& bus, u32 engine, u32 bg);

}  // namespace km
