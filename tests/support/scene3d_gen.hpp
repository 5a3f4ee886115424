#pragma once
// Seeded 3D test scenes for the rasteriser's tests and benchmarks: a polygon list with the
// registers and texture memory it is drawn with. The same seed always gives the same scene.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "guest/gx.hpp"
#include "guest/ram.hpp"

namespace km::test {

struct Scene3d {
    PolygonList list;
    std::uint32_t disp3dcnt = 0;
    std::uint32_t clear_color = 0;
    std::uint8_t alpha_test_ref = 0;
    std::array<std::uint16_t, 8> edge_color{};
    std::array<std::uint16_t, 32> toon_table{};
    std::vector<std::uint8_t> tex_image = std::vector<std::uint8_t>(0x80000);
    std::vector<std::uint8_t> tex_palette = std::vector<std::uint8_t>(0x20000);
};

// A toon-shaded, textured figure of about 1,800 triangles (head, body, arms and legs, each its
// own polygon ID) with edge marking and blending on, and a few translucent polygons in front.
Scene3d make_character_scene(std::uint64_t seed);

// An opaque background and `quads` full-screen translucent quads over it, blending on.
Scene3d make_fill_scene(std::uint64_t seed, std::size_t quads = 16);

// 2,048 polygons, the most one list holds: small triangles and quads of every mode, opaque and
// translucent, textured in three formats, with edge marking, blending and the alpha test on.
Scene3d make_limit_scene(std::uint64_t seed);

// Puts the scene on a bus as a frame would find it: its 3D registers written, banks B and F
// mapped as texture image slot 0 and texture palette slot 0 holding the first 128 KiB and
// 16 KiB of its texture memory (written through the LCDC window), and its polygon list
// published as the geometry engine's next list.
void place_scene3d(MemoryBus& bus, const Scene3d& scene);

// The scene in the developer tool's test-scene JSON form.
std::string scene3d_json(const Scene3d& scene);

}  // namespace km::test
