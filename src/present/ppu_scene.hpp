#pragma once
// Test scenes for the 2D engines: a JSON description of guest writes (registers, VRAMCNT,
// palettes, OAM, VRAM) applied in order to a bare bus, plus an optional 3D plane. The format is
// described in tests/present/README.md.

#include <optional>
#include <string_view>
#include <vector>

#include "guest/ram.hpp"
#include "platform/error.hpp"

namespace km {

struct Scene2d {
    MemoryBus bus;
    std::optional<std::vector<u16>> plane_3d;  // 256 x 192 BGR555, bit 15 = drawn
};

// Bytes one scene may write in all (a guard against runaway repeat counts).
inline constexpr u64 scene_write_limit = 64ull << 20;

Result<Scene2d> parse_scene_2d(std::string_view text);

}  // namespace km
