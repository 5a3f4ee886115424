#pragma once
// Test scenes for the 2D engines and the presenter: a JSON description of guest writes
// (registers, VRAMCNT, palettes, OAM, VRAM, geometry commands) applied in order to a bare bus,
// an optional 3D plane, and optionally frames: further writes applied in turn to the same bus,
// each ending as a pass does, in a display capture when one is asked for and a frame message.
// The format is described in tests/present/README.md.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "guest/ram.hpp"
#include "platform/error.hpp"

namespace km {

// A rectangle of the scene's 3D plane in DS pixels.
struct SceneRect {
    u32 x = 0;
    u32 y = 0;
    u32 w = 0;
    u32 h = 0;
    u16 colour = 0;
};

struct Scene2d {
    MemoryBus bus;                             // after every write, the frames' included
    std::optional<std::vector<u16>> plane_3d;  // 256 x 192 BGR555, bit 15 = drawn
    std::vector<SceneRect> plane_3d_rects;     // what plane_3d was painted from
    std::vector<FrameMessage> frames;          // one after each frame's writes
};

// Bytes one scene may write in all (a guard against runaway repeat counts).
inline constexpr u64 scene_write_limit = 64ull << 20;
// Frames one scene may hold (each is a display copy of the bus).
inline constexpr u64 scene_frame_limit = 256;

Result<Scene2d> parse_scene_2d(std::string_view text);

// The rectangles painted in order at a scale: 256s x 192s, all 0 first, each rectangle covering
// s x s output pixels per DS pixel, clipped to the screen.
std::vector<u16> paint_plane_3d(std::span<const SceneRect> rects, u64 scale);

// How a pass ends: when DISPCAPCNT bit 31 is set, the display capture with the 3D layer of the
// bus's polygon list; then the display copy of the bus, marked with the capture.
FrameMessage finish_scene_frame(MemoryBus& bus);

}  // namespace km
