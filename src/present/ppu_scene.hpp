#pragma once
// Test scenes for the 2D engines and the presenter: a JSON description of guest writes
// (registers, VRAMCNT, palettes, OAM, VRAM, geometry commands) applied in order to a bare bus,
// an optional 3D plane, and optionally frames: further writes applied in turn to the same bus,
// each ending in a display copy of it. The format is described in tests/present/README.md.

#include <optional>
#include <string_view>
#include <vector>

#include "guest/ram.hpp"
#include "platform/error.hpp"

namespace km {

struct Scene2d {
    MemoryBus bus;                             // after every write, the frames' included
    std::optional<std::vector<u16>> plane_3d;  // 256 x 192 BGR555, bit 15 = drawn
    std::vector<MemoryBus> frames;             // display copies, one after each frame's writes
};

// Bytes one scene may write in all (a guard against runaway repeat counts).
inline constexpr u64 scene_write_limit = 64ull << 20;
// Frames one scene may hold (each is a display copy of the bus).
inline constexpr u64 scene_frame_limit = 256;

Result<Scene2d> parse_scene_2d(std::string_view text);

}  // namespace km
