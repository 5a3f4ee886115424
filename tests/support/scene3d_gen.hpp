#pragma once
// Seeded 3D test scenes for the rasteriser's tests and benchmarks: a polygon list with the
// registers and texture memory it is drawn with. The same seed always gives the same scene.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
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

// POLYGON_ATTR with both sides drawn and the given mode, alpha and polygon ID.
std::uint32_t attr(std::uint32_t mode, std::uint32_t alpha, std::uint32_t id);

// A vertex at pixel (x, y) of the 256 x 192 screen with depth d (w = 1), colour (r, g, b) on
// the 0..31 scale and texture coordinates (s, t).
GxVertex at(double x, double y, double d, double r = 31, double g = 31, double b = 31, double s = 0,
            double t = 0);

GxPolygon polygon(std::uint32_t attribute, std::initializer_list<GxVertex> vertices,
                  std::uint32_t param = 0, std::uint32_t pltt = 0);

// Random bytes in the first three texture image slots and the first 64 KiB of the palette
// space.
void fill_random_texture_memory(Scene3d& scene, std::uint64_t seed);

// About 60 polygons that the software rasteriser and the GPU renderer must draw alike, with
// the given DISP3DCNT and clear alpha: polygons inside the screen with corners on a grid of
// 1/16 pixel, rectangles whose sides differ in parity (so that at scales 1, 2 and 4 no sample
// centre lies on a side or on the diagonal between their two triangles) and triangles kept
// off every sample centre; texture coordinates that follow the screen 1:1 from an offset of
// 0.3 of a texel (no sample centre on a texel boundary, filtered or not) over textures of every
// format; depths in separate layers, all tilted alike, so that no two polygons meet and no two
// neighbouring pixels tie; toon shading at vertex reds halfway between table entries;
// depth-equal polygons only over an opaque one in the same plane, with its polygon ID.
Scene3d make_agreement_scene(std::uint64_t seed, std::uint32_t disp3dcnt,
                             std::uint32_t clear_alpha);

// VRAMCNT bytes of banks A to I: A to D as texture image slots 0 to 3, E as texture palette
// slot 0, the others off.
inline constexpr std::array<std::uint8_t, 9> kSceneVramcnt = {0x83, 0x8B, 0x93, 0x9B, 0x83,
                                                              0,    0,    0,    0};

// A memory bus with the scene's 3D registers written and its texture spaces in the banks the
// VRAMCNT bytes map as texture slots (a slot's bytes copied into every bank mapped there).
MemoryBus scene3d_bus(const Scene3d& scene, std::span<const std::uint8_t> vramcnt = kSceneVramcnt);
// Puts the scene on a bus as a frame would find it: its 3D registers written, banks B and F
// mapped as texture image slot 0 and texture palette slot 0 holding the first 128 KiB and
// 16 KiB of its texture memory (written through the LCDC window), and its polygon list
// published as the geometry engine's next list.
void place_scene3d(MemoryBus& bus, const Scene3d& scene);

// The scene in the developer tool's test-scene JSON form.
std::string scene3d_json(const Scene3d& scene);

}  // namespace km::test
