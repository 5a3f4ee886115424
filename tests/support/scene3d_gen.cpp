/*
 * Builds seeded 3D rasteriser test scenes and loads them onto a memory bus or into JSON. A small
 * generator drives every random choice, and helpers pack colours, polygon attribute words and
 * texture parameters into the bit layouts the scene's registers use. Each scene maker fills a
 * Scene3d's registers, toon and edge tables and texture memory, then appends polygons to its list.
 * Each maker uses one Random in a fixed order of draws, so adding, removing or reordering a draw
 * changes every later value for the same seed.
 */
#include "support/scene3d_gen.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace km::test {
namespace {

// Deterministic 64-bit generator whose only state is `state`; every helper below derives its value
// from one call to next.
struct Random {
    std::uint64_t state;
    // Advances the state by a fixed constant, then mixes the result with two xor-shift-multiply
    // rounds and a final xor-shift.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // 0 <= value < n
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) with every value
    // exactly representable.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Half-open range: range(10, 31) can give 10 but stays below 31.
    double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

// Packs three 5-bit channels with red lowest and drops higher bits; for example, bgr(4, 6, 10) = 4
// + 6*32 + 10*1024 = 10436.
std::uint16_t bgr(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint16_t>((r & 31) | (g & 31) << 5 | (b & 31) << 10);
}

// Writes `value` little-endian; bytes `offset` and `offset + 1` must already exist in the vector.
void put16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Mode goes into bits 4-5, alpha into bits 16-20 and ID into bits 24-29; `sides` is ORed in
// unmasked, so 0x80 sets bit 7 and 0xC0 sets bits 6 and 7.
std::uint32_t attribute_word(std::uint32_t mode, std::uint32_t alpha, std::uint32_t id,
                             std::uint32_t sides = 0x80) {
    return (mode & 3) << 4 | sides | (alpha & 31) << 16 | (id & 63) << 24;
}

// The offset is stored in 8-byte units, so it should be a multiple of 8. Repeat sets bits 16 and
// 17, and size_log goes into both bits 20 and 23, giving a square texture. For example,
// teximage(0x1000, 0, 1, true) gives 0x200 | 3<<16 | 1<<26.
std::uint32_t teximage(std::uint32_t offset_bytes, std::uint32_t size_log, std::uint32_t format,
                       bool repeat) {
    return (offset_bytes / 8) | (repeat ? 3u << 16 : 0) | size_log << 20 | size_log << 23 |
           format << 26;
}

// A camera with depth at the origin looking along +z, x to the right, y up.
struct Camera {
    double focal = 1.7;
    double near = 1.0, far = 10.0;
    // x is scaled by focal * 0.75 and y by focal, the 192/256 screen ratio. z maps so that after
    // division by w = z, the near plane gives -1 and the far plane +1: at z = 1, 11/9 - 20/9 = -1;
    // at z = 10, 110/9 - 20/9 = 10, which is w.
    GxVertex project(double x, double y, double z) const {
        GxVertex v;
        v.x = x * focal * 0.75;
        v.y = y * focal;
        v.z = z * (far + near) / (far - near) - 2 * far * near / (far - near);
        v.w = z;
        return v;
    }
};

struct Vec {
    double x, y, z;
};
Vec sub(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
// Right-handed cross product; the winding test in make_character_scene depends on this operand
// order.
Vec cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// A 16-colour 32 x 32 texture of stripes and speckles at `offset`, its palette at `pltt * 16`.
void add_cloth_texture(Scene3d& scene, Random& random, std::uint32_t offset, std::uint32_t pltt) {
    // Each byte holds two 4-bit texels, so s steps by 2 across the 32 columns of row t.
    for (std::uint32_t t = 0; t < 32; ++t) {
        for (std::uint32_t s = 0; s < 32; s += 2) {
            // Stripes four texels wide run diagonally, since (ss + t) / 4 alternates. Stripe
            // texels take indices 1-3 or 8-10, and one texel in eight is a speckle of 1-15, so
            // index 0 is never produced.
            const auto texel = [&](std::uint32_t ss) {
                const std::uint32_t stripe = ((ss + t) / 4) % 2 ? 8 : 1;
                return random.below(8) == 0 ? 1 + random.below(15) : stripe + random.below(3);
            };
            // Row-major byte index: the even texel is the low nibble. The whole texture spans
            // offset to offset + 511.
            scene.tex_image[offset + (t * 32 + s) / 2] =
                static_cast<std::uint8_t>(texel(s) | texel(s + 1) << 4);
        }
    }
    // 16 two-byte entries starting at byte pltt * 16; every channel is drawn from 16-31, the
    // brighter half.
    for (std::uint32_t i = 0; i < 16; ++i)
        put16(scene.tex_palette, pltt * 16 + i * 2,
              bgr(16 + random.below(16), 16 + random.below(16), 16 + random.below(16)));
}

}  // namespace

Scene3d make_character_scene(std::uint64_t seed) {
    Random random{seed};
    Scene3d scene;
    scene.disp3dcnt = 1u << 5 | 1u << 3;  // edge marking, blending
    // The 15-bit colour sits in the low bits, alpha 0 in bits 16 and up, and ID 63 in bits 24 and
    // up, the same positions attribute_word uses.
    scene.clear_color = bgr(4, 6, 10) | 0u << 16 | 63u << 24;
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Entries 0-9 get level 8, 10-21 get 20 and 22-31 get 30. Green is two below and blue four
        // below, plus one on odd entries; the lowest level, 8, keeps level - 4 from wrapping.
        const std::uint32_t level = i < 10 ? 8 : i < 22 ? 20 : 30;  // three bands of shade
        scene.toon_table[i] = bgr(level, level - 2, level - 4 + (i & 1));
    }
    // Dark edge colours, 0-7 per channel.
    for (auto& e : scene.edge_color) e = bgr(random.below(8), random.below(8), random.below(8));
    add_cloth_texture(scene, random, 0, 0);
    const std::uint32_t param = teximage(0, 2, 3, true);  // 32 x 32, 16 colours, repeating

    const Camera camera;
    // Not unit length; vertex divides by its length when lighting.
    const Vec light{-0.4, 0.6, -0.7};
    struct Part {
        Vec centre, radius;
        std::uint32_t id;
    };
    // Six ellipsoids, each with its own centre, per-axis radii and polygon ID, all centred at z =
    // 4, between the camera's near and far planes.
    const Part parts[] = {
        {{0, 1.1, 4}, {0.45, 0.45, 0.45}, 8},      {{0, 0.2, 4}, {0.5, 0.7, 0.35}, 16},
        {{-0.75, 0.25, 4}, {0.15, 0.6, 0.15}, 24}, {{0.75, 0.25, 4}, {0.15, 0.6, 0.15}, 25},
        {{-0.25, -1.0, 4}, {0.18, 0.6, 0.18}, 32}, {{0.25, -1.0, 4}, {0.18, 0.6, 0.18}, 33},
    };
    // 15 * 10 grid cells, each split into two triangles, gives 300 triangles per part, or 1,800
    // for the six parts.
    constexpr int slices = 15, stacks = 10;  // 300 triangles a part
    const double pi = std::numbers::pi;
    for (const Part& part : parts) {
        // Theta runs from the +y pole (j = 0) to the -y pole (j = stacks), and phi runs around y.
        // The function returns the ellipsoid point and the unit-sphere direction n, which serves
        // as the lighting normal.
        const auto point = [&](int i, int j) {
            const double theta = pi * j / stacks, phi = 2 * pi * i / slices;
            const Vec n{std::sin(theta) * std::cos(phi), std::cos(theta),
                        std::sin(theta) * std::sin(phi)};
            return std::pair{
                Vec{part.centre.x + part.radius.x * n.x, part.centre.y + part.radius.y * n.y,
                    part.centre.z + part.radius.z * n.z},
                n};
        };
        // Lambert term against the normalised light, clamped at 0. Colour is 31 * (0.15 + 0.85 *
        // lit), so unlit faces get 4.65 and fully lit ones 31, in grey. s and t each run 0-64 over
        // the grid.
        const auto vertex = [&](int i, int j) {
            const auto [p, n] = point(i, j);
            GxVertex v = camera.project(p.x, p.y, p.z);
            const double lit = std::max(0.0, dot(n, light) / std::sqrt(dot(light, light)));
            v.r = std::min(31.0, 31 * (0.15 + 0.85 * lit));
            v.g = v.r;
            v.b = v.r;
            v.s = 64.0 * i / slices;
            v.t = 64.0 * j / stacks;
            return std::pair{v, p};
        };
        for (int j = 0; j < stacks; ++j) {
            for (int i = 0; i < slices; ++i) {
                // Each cell is split along its (i, j)-(i+1, j+1) diagonal; the corners are
                // recomputed for each triangle.
                const auto corners = {
                    std::array{vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)},
                    std::array{vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)}};
                // tri is a copy, so the swap below leaves the shared corner arrays untouched.
                for (auto tri : corners) {
                    // Outward winding: the face normal points away from the part's centre.
                    const Vec n =
                        cross(sub(tri[1].second, tri[0].second), sub(tri[2].second, tri[0].second));
                    const Vec out = sub(tri[0].second, part.centre);
                    // A positive dot swaps corners 1 and 2, so every triangle ends up with one
                    // orientation relative to its part's centre, whatever order the grid gave.
                    if (dot(n, out) > 0) std::swap(tri[1], tri[2]);
                    GxPolygon polygon;
                    for (const auto& [v, p] : tri) polygon.vertices.push_back(v);
                    // Mode 2 and alpha 31, drawn with the cloth texture and palette 0 set up
                    // above.
                    polygon.polygon_attr = attribute_word(2, 31, part.id, 0x80);
                    polygon.teximage_param = param;
                    polygon.pltt_base = 0;
                    scene.list.polygons.push_back(polygon);
                }
            }
        }
    }
    // A few translucent panes in front of the figure.
    for (int k = 0; k < 6; ++k) {
        // Panes sit at z 2.5-3.5, nearer than any part's front, whose nearest point is 4 - 0.45 =
        // 3.55 on the head.
        const double x = random.range(-1.0, 0.6), y = random.range(-1.4, 1.0);
        const double z = random.range(2.5, 3.5), size = random.range(0.3, 0.6);
        GxPolygon quad;
        const double corners[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
        for (const auto& c : corners) {
            GxVertex v = camera.project(x + c[0] * size, y + c[1] * size, z);
            v.r = random.range(10, 31);
            v.g = random.range(10, 31);
            v.b = random.range(10, 31);
            quad.vertices.push_back(v);
        }
        // Mode 0 and alpha 8-23; IDs 40-45 differ from every part's ID.
        quad.polygon_attr = attribute_word(0, 8 + random.below(16), 40 + k, 0xC0);
        scene.list.polygons.push_back(quad);
    }
    return scene;
}

Scene3d make_fill_scene(std::uint64_t seed, std::size_t quads) {
    Random random{seed};
    Scene3d scene;
    scene.disp3dcnt = 1u << 3;
    scene.clear_color = bgr(0, 0, 0) | 31u << 16;
    add_cloth_texture(scene, random, 0, 0);
    // Corners sit at ±1 directly, with w = 1, so no projection is applied. s runs 0-128 and t
    // 0-96; the zero colours in the initialiser are replaced below.
    const auto full_screen = [&](double z, std::uint32_t a, bool textured) {
        GxPolygon quad;
        const double corners[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
        for (const auto& c : corners) {
            GxVertex v{c[0], c[1], z, 1, (c[0] + 1) * 64, (c[1] + 1) * 48, 0, 0, 0};
            v.r = random.range(0, 31);
            v.g = random.range(0, 31);
            v.b = random.range(0, 31);
            quad.vertices.push_back(v);
        }
        // Every quad shares ID 1.
        quad.polygon_attr = attribute_word(0, a, 1, 0xC0);
        quad.teximage_param = textured ? teximage(0, 2, 3, true) : 0;
        return quad;
    };
    scene.list.polygons.push_back(full_screen(0.9, 31, true));
    // Each later quad gets a smaller z: with 16 quads, k = 0 gives 0.8 and k = 15 gives 0.8 - 1.6
    // * 15/17 ≈ -0.61, so every z stays above -0.8. Alpha is 4-27, and odd k are textured.
    for (std::size_t k = 0; k < quads; ++k)
        scene.list.polygons.push_back(
            full_screen(0.8 - 1.6 * static_cast<double>(k) / static_cast<double>(quads + 1),
                        4 + random.below(24), k % 2 == 1));
    scene.list.swap_param = 1;  // keep the list's order
    return scene;
}

Scene3d make_limit_scene(std::uint64_t seed) {
    Random random{seed};
    Scene3d scene;
    scene.disp3dcnt = 1u << 5 | 1u << 3 | 1u << 2;  // edge marking, blending, alpha test
    // Used together with the alpha-test bit set in disp3dcnt.
    scene.alpha_test_ref = 3;
    scene.clear_color = bgr(8, 8, 8) | 31u << 16 | 0u << 24;
    // Gradient toon table: red rises, green falls and blue rises at half of red's rate across the
    // 32 entries.
    for (std::uint32_t i = 0; i < 32; ++i) scene.toon_table[i] = bgr(i, 31 - i, i / 2);
    for (auto& e : scene.edge_color) e = bgr(random.below(32), random.below(32), random.below(32));
    add_cloth_texture(scene, random, 0, 0);
    // An 8 x 8 A3I5 texture at 0x1000 (palette base 2) and an 8 x 8 direct one at 0x2000.
    for (std::uint32_t i = 0; i < 64; ++i) {
        scene.tex_image[0x1000 + i] = static_cast<std::uint8_t>(random.below(256));
        put16(scene.tex_image, 0x2000 + i * 2,
              static_cast<std::uint16_t>(random.below(0x8000) | (i % 5 ? 0x8000 : 0)));
    }
    // 32 entries starting at byte 32, which is palette base 2 under the pltt * 16 addressing used
    // by add_cloth_texture.
    for (std::uint32_t i = 0; i < 32; ++i)
        put16(scene.tex_palette, 32 + i * 2, static_cast<std::uint16_t>(random.below(0x8000)));
    // Index 0 is untextured, 1 is the 32 x 32 cloth texture, 2 is the 8 x 8 A3I5 texture and 3 is
    // the 8 x 8 direct texture without repeat. pltts holds each one's palette base at the same
    // index.
    const std::uint32_t params[4] = {0, teximage(0, 2, 3, true), teximage(0x1000, 0, 1, true),
                                     teximage(0x2000, 0, 7, false)};
    const std::uint32_t pltts[4] = {0, 0, 2, 0};

    for (std::size_t k = 0; k < gx_max_polygons; ++k) {
        const bool quad = random.below(2) == 0;
        // Centres reach ±1.1, so some polygons cross the screen edge. x, y and z are multiplied by
        // w, so dividing by w gives the same screen shape for any w while perspective still
        // varies.
        const double cx = random.range(-1.1, 1.1), cy = random.range(-1.1, 1.1);
        const double size = random.range(0.03, 0.25);
        const double w = random.range(1.0, 3.0);
        GxPolygon polygon;
        const int n = quad ? 4 : 3;
        for (int i = 0; i < n; ++i) {
            // Evenly spaced angles, each jittered by at most half a step, keep the vertices in
            // angular order, so every polygon is convex.
            const double angle = 2 * std::numbers::pi * (i + random.range(0, 0.5)) / n;
            GxVertex v;
            v.x = (cx + size * std::cos(angle)) * w;
            v.y = (cy + size * std::sin(angle)) * w;
            v.z = random.range(-0.9, 0.9) * w;
            v.w = w;
            v.s = random.range(-8, 40);
            v.t = random.range(-8, 40);
            v.r = random.range(0, 31);
            v.g = random.range(0, 31);
            v.b = random.range(0, 31);
            polygon.vertices.push_back(v);
        }
        const std::uint32_t roll = random.below(10);
        // 60% of polygons get alpha 31, 30% get 6-29 and 10% get alpha 0.
        const std::uint32_t alpha = roll < 6 ? 31 : roll < 9 ? 6 + random.below(24) : 0;
        // The second draw happens only when the first is nonzero, so the number of draws varies
        // per polygon.
        const std::uint32_t mode = random.below(16) == 0 ? 3 : random.below(3);
        std::uint32_t a = attribute_word(mode, alpha, random.below(64), 0xC0);
        if (random.below(8) == 0) a |= 1u << 11;
        // Bit 14 is the depth-equal bit also used for the labels in make_agreement_scene.
        if (random.below(16) == 0) a |= 1u << 14;
        polygon.polygon_attr = a;
        const std::uint32_t t = random.below(4);
        polygon.teximage_param = params[t] | (random.below(4) == 0 ? 1u << 29 : 0);
        polygon.pltt_base = pltts[t];
        scene.list.polygons.push_back(polygon);
    }
    return scene;
}

void fill_random_texture_memory(Scene3d& scene, std::uint64_t seed) {
    Random random{seed};
    // Each next() fills eight bytes, lowest byte first: 0x30000 image bytes and then 0x10000
    // palette bytes.
    for (std::size_t i = 0; i < 0x30000; i += 8) {
        const std::uint64_t bytes = random.next();
        for (std::size_t k = 0; k < 8; ++k)
            scene.tex_image[i + k] = static_cast<std::uint8_t>(bytes >> (8 * k));
    }
    for (std::size_t i = 0; i < 0x10000; i += 8) {
        const std::uint64_t bytes = random.next();
        for (std::size_t k = 0; k < 8; ++k)
            scene.tex_palette[i + k] = static_cast<std::uint8_t>(bytes >> (8 * k));
    }
}

namespace {

// Whether a sample centre of the 256 x 192 screen at scale 1, 2 or 4 lies within 1/1000 of a
// pixel of the line through a and b.
bool near_a_sample(std::array<double, 2> a, std::array<double, 2> b) {
    // a and b must differ, since the distance is divided by their length. The test measures
    // distance to the infinite line, but only sample centres within the segment's bounding box,
    // padded by one sample on each side, are checked. For example, with a = (0, 0) and b = (2, 2)
    // at scale 1, the centre (0.5, 0.5) lies on the line, so the result is true.
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double length = std::hypot(dx, dy);
    for (const double scale : {1.0, 2.0, 4.0}) {
        const auto lo = [&](double p, double q) { return std::floor(std::min(p, q) * scale) - 1; };
        const auto hi = [&](double p, double q) { return std::ceil(std::max(p, q) * scale) + 1; };
        for (double i = lo(a[0], b[0]); i <= hi(a[0], b[0]); ++i) {
            for (double j = lo(a[1], b[1]); j <= hi(a[1], b[1]); ++j) {
                const double px = (i + 0.5) / scale, py = (j + 0.5) / scale;
                if (std::fabs(dx * (py - a[1]) - dy * (px - a[0])) / length < 1e-3) return true;
            }
        }
    }
    return false;
}

}  // namespace

Scene3d make_agreement_scene(std::uint64_t seed, std::uint32_t disp3dcnt,
                             std::uint32_t clear_alpha) {
    Random random{seed};
    Scene3d scene;
    // Texture memory is random first; the parameters below only point into it.
    fill_random_texture_memory(scene, seed);
    scene.disp3dcnt = disp3dcnt;
    scene.clear_color = random.below(0x8000) | clear_alpha << 16 | random.below(64) << 24;
    scene.alpha_test_ref = static_cast<std::uint8_t>(random.below(10));
    for (auto& e : scene.toon_table) e = static_cast<std::uint16_t>(random.below(0x8000));
    for (auto& e : scene.edge_color) e = static_cast<std::uint16_t>(random.below(0x8000));
    // Two textures of each format, 8 to 32 texels a side, with random repeat, flip and
    // colour-0 transparency.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> textures;
    for (std::uint32_t format = 1; format <= 7; ++format) {
        for (std::uint32_t variant = 0; variant < 2; ++variant) {
            // Offsets are 8 KiB apart, from 0x4000 (format 1, variant 0) to 0x1E000 (format 7,
            // variant 1), all inside the randomised 0x30000 bytes. The largest texture, 32 x 32 at
            // two bytes each, is 2 KiB.
            const std::uint32_t offset = 0x2000 * (2 * format + variant);
            // Width and height logs are drawn separately (0-2), the four bits at 16 are random,
            // and so is bit 29; each texture gets a random palette base of 0-0x7FF.
            const std::uint32_t param = offset / 8 | random.below(3) << 20 | random.below(3) << 23 |
                                        format << 26 | random.below(16) << 16 |
                                        random.below(2) << 29;
            textures.push_back({param, random.below(0x800)});
        }
    }

    constexpr std::uint32_t kPolygons = 60;
    std::vector<double> depths(kPolygons);
    // Centres of 60 equal bands from 0.05 to 0.95 (0.0575 up to 0.9425, spaced 0.015 apart),
    // shuffled by Fisher-Yates so each polygon gets its own layer.
    for (std::uint32_t i = 0; i < kPolygons; ++i) depths[i] = 0.05 + 0.9 * (i + 0.5) / kPolygons;
    for (std::uint32_t i = kPolygons - 1; i > 0; --i)
        std::swap(depths[i], depths[random.below(i + 1)]);

    // A whole number plus 1/16, so corners lie on the 1/16 grid but never on a whole pixel; for
    // example, grid(200) gives 0.0625 to 199.0625.
    const auto grid = [&](std::uint32_t cells) { return random.below(cells) + 1.0 / 16; };
    for (std::uint32_t n = 0; n < kPolygons; ++n) {
        const std::uint32_t roll = random.below(20);
        // Modes 0, 1, 2 and 3 with chances 12, 3, 4 and 1 in 20.
        const std::uint32_t mode = roll < 12 ? 0 : roll < 15 ? 1 : roll < 19 ? 2 : 3;
        const std::uint32_t a = random.below(10);
        const std::uint32_t alpha = a < 7 ? 31 : a < 9 ? 6 + random.below(24) : 0;
        const std::uint32_t id = random.below(64);
        std::uint32_t attribute = attribute_word(mode, alpha, id, 0xC0);
        if (random.below(3) == 0) attribute |= 1u << 11;
        const bool textured = random.below(10) < 7;
        const auto [param, pltt] =
            textured ? textures[random.below(14)] : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        const double d = depths[n];
        // A whole-texel offset plus 0.3 keeps texture coordinates off texel boundaries.
        const double su = 0.3 + random.below(32), sv = 0.3 + random.below(32);
        const auto colour = [&] {
            // Mode 2 gets grey at k + 0.5, halfway between toon entries. The colour is drawn anew
            // for each vertex.
            if (mode == 2) {
                const double red = random.below(31) + 0.5;
                return std::array<double, 3>{red, red, red};
            }
            return std::array<double, 3>{double(random.below(32)), double(random.below(32)),
                                         double(random.below(32))};
        };
        // A vertex at screen pixel (x, y), w = 1; every polygon tilts the same way.
        const auto vertex = [&](double x, double y) {
            const auto [r, g, b] = colour();
            // Every polygon shares this tilt, so at any pixel two polygons differ by exactly their
            // layer gap. The tilt adds at most 0.00512 + 0.00288 = 0.008, keeping depth inside 0
            // to 1.
            const double depth = d + 4e-5 * (x - 128) - 3e-5 * (y - 96);
            // Pixel to clip space with y pointing down, depth mapped from 0-1 to -1 to 1, and s, t
            // following pixels 1:1 from the offset.
            return GxVertex{x / 128 - 1, 1 - y / 96, 2 * depth - 1, 1, x + su, y + sv, r, g, b};
        };
        GxPolygon p;
        p.polygon_attr = attribute;
        p.teximage_param = param;
        p.pltt_base = pltt;
        if (random.below(3) != 0) {
            const double x0 = grid(200), y0 = grid(140);
            const double w = 4 + random.below(50);
            // h is even, plus 1 when w is even, so the two sides start with different parity; for
            // example, w = 10 gives an odd h.
            const double h = 4 + random.below(40) * 2 + (static_cast<int>(w) % 2 == 0 ? 1 : 0);
            const double x1 = std::min(x0 + w, 255.0 + 1.0 / 16);
            const double y1 = std::min(y0 + h, 191.0 + 1.0 / 16);
            // Clamping at the screen edge can give both sides the same parity again. That polygon
            // is dropped after its draws are spent, so the list can hold fewer than 60.
            if (static_cast<int>(x1 - x0) % 2 == static_cast<int>(y1 - y0) % 2) continue;
            const std::array<std::array<double, 2>, 4> corners = {
                {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
            for (const auto& [x, y] : corners) p.vertices.push_back(vertex(x, y));
            // Sometimes a depth-equal label on an opaque, untextured rectangle.
            if (alpha == 31 && mode != 3 && !textured && w > 8 && h > 8 && random.below(2)) {
                scene.list.polygons.push_back(p);
                // teximage_param and pltt_base stay 0, since the base is untextured.
                p.vertices = {};
                p.polygon_attr = attribute_word(random.below(2), 31, id, 0xC0) | 1u << 14;
                for (const auto& [x, y] : corners) {
                    p.vertices.push_back(vertex(x + (x == x0 ? 2 : -2), y + (y == y0 ? 2 : -2)));
                }
            }
        } else {
            std::array<std::array<double, 2>, 3> corner;
            // Centres lie 20.06-229.06 across and 20.06-169.06 down, and corners are offset -20 to
            // 19.94, so every corner stays on screen.
            const double cx = grid(210) + 20, cy = grid(150) + 20;
            bool clear = false;
            while (!clear) {
                for (auto& c : corner)
                    c = {cx + random.below(640) / 16.0 - 20, cy + random.below(640) / 16.0 - 20};
                // Twice the signed area; each retry redraws all three corners and spends more
                // draws.
                const double area = (corner[1][0] - corner[0][0]) * (corner[2][1] - corner[0][1]) -
                                    (corner[2][0] - corner[0][0]) * (corner[1][1] - corner[0][1]);
                clear = std::fabs(area) > 20 && !near_a_sample(corner[0], corner[1]) &&
                        !near_a_sample(corner[1], corner[2]) &&
                        !near_a_sample(corner[2], corner[0]);
            }
            for (const auto& c : corner) p.vertices.push_back(vertex(c[0], c[1]));
        }
        scene.list.polygons.push_back(p);
    }
    return scene;
}

// The header describes it as drawing both sides; it returns the same word the scene makers build
// with 0xC0.
std::uint32_t attr(std::uint32_t mode, std::uint32_t alpha, std::uint32_t id) {
    return attribute_word(mode, alpha, id, 0xC0);
}

GxVertex at(double x, double y, double d, double r, double g, double b, double s, double t) {
    // Same mapping as make_agreement_scene's vertex; the GxVertex fields take s and t before r, g
    // and b, unlike this function's parameters.
    return {x / 128 - 1, 1 - y / 96, 2 * d - 1, 1, s, t, r, g, b};
}

GxPolygon polygon(std::uint32_t attribute, std::initializer_list<GxVertex> vertices,
                  std::uint32_t param, std::uint32_t pltt) {
    GxPolygon p;
    for (const GxVertex& v : vertices) p.vertices.push_back(v);
    p.polygon_attr = attribute;
    p.teximage_param = param;
    p.pltt_base = pltt;
    return p;
}

namespace {

void write_scene3d_registers(MemoryBus& bus, const Scene3d& scene) {
    bus_write(bus, 0x4000060, scene.disp3dcnt, 4);
    bus_write(bus, 0x4000350, scene.clear_color, 4);
    bus_write_u8(bus, 0x4000340, scene.alpha_test_ref);
    // Eight 2-byte edge colours, then 32 2-byte toon entries at consecutive halfwords.
    for (std::uint32_t i = 0; i < 8; ++i) bus_write(bus, 0x4000330 + 2 * i, scene.edge_color[i], 2);
    for (std::uint32_t i = 0; i < 32; ++i)
        bus_write(bus, 0x4000380 + 2 * i, scene.toon_table[i], 2);
}

}  // namespace

// VRAMCNT bytes are written first, so the bank owners read below reflect the requested mapping;
// only as many bytes as both spans hold are written. A bank owned as image slot p gets tex_image
// from p * 0x20000, and a palette slot p gets tex_palette from p * 0x4000. Other banks are left
// untouched, and the registers and list are set afterwards.
MemoryBus scene3d_bus(const Scene3d& scene, std::span<const std::uint8_t> vramcnt) {
    MemoryBus bus = new_bare_bus();
    for (std::size_t b = 0; b < vramcnt.size() && b < vramcnt_addresses.size(); ++b)
        bus_write_u8(bus, vramcnt_addresses[b], vramcnt[b]);
    for (std::size_t b = 0; b < bus.vram.banks.size(); ++b) {
        const BankOwner owner = bus.vram.owners[b];
        const std::vector<std::uint8_t>* space = nullptr;
        std::size_t place = 0;
        if (owner.kind == BankKind::TexImage) {
            space = &scene.tex_image;
            place = std::size_t{owner.payload} * 0x20000;
        } else if (owner.kind == BankKind::TexPalette) {
            space = &scene.tex_palette;
            place = std::size_t{owner.payload} * 0x4000;
        } else {
            continue;
        }
        Bytes& bank = bus.vram.banks[b];
        // The copy stops at the end of the bank or of the scene's space, whichever comes first.
        for (std::size_t i = 0; i < bank.size() && place + i < space->size(); ++i)
            bank[i] = (*space)[place + i];
    }
    write_scene3d_registers(bus, scene);
    bus.gx.list = scene.list;
    return bus;
}

void place_scene3d(MemoryBus& bus, const Scene3d& scene) {
    write_scene3d_registers(bus, scene);
    bus_write_u8(bus, 0x4000241, 0x80);  // B and F in the LCDC window
    bus_write_u8(bus, 0x4000245, 0x80);
    // These writes reach banks B and F only while they are in the LCDC window, so they must come
    // between the two mapping writes.
    bus_write_bytes(bus, 0x6820000, ByteSpan(scene.tex_image).first(0x20000));
    bus_write_bytes(bus, 0x6890000, ByteSpan(scene.tex_palette).first(0x4000));
    bus_write_u8(bus, 0x4000241, 0x83);  // B: texture image slot 0
    bus_write_u8(bus, 0x4000245, 0x83);  // F: texture palette slot 0
    bus.gx.list = scene.list;
    // Marks the list as a new one for readers that compare identities.
    ++bus.gx.list_identity;
}

std::string scene3d_json(const Scene3d& scene) {
    std::string out = "{\n";
    const auto space = [&](const char* key, const std::vector<std::uint8_t>& bytes) {
        out += fmt::format("  \"{}\": [", key);
        bool first = true;
        // Texture spaces are sent in 256-byte chunks; all-zero chunks are omitted, and each other
        // chunk gives its offset and two hex digits per byte. An all-zero space becomes an empty
        // array.
        for (std::size_t start = 0; start < bytes.size(); start += 256) {
            std::size_t end = std::min(bytes.size(), start + 256);
            bool any = false;
            for (std::size_t i = start; i < end; ++i) any = any || bytes[i] != 0;
            if (!any) continue;
            // `first` tracks whether a chunk has been written yet, so a separating comma goes only
            // before later chunks.
            out += fmt::format("{}{{\"offset\": {}, \"bytes\": \"", first ? "" : ", ", start);
            for (std::size_t i = start; i < end; ++i) out += fmt::format("{:02x}", bytes[i]);
            out += "\"}";
            first = false;
        }
        out += "],\n";
    };
    space("tex_image", scene.tex_image);
    space("tex_palette", scene.tex_palette);
    const GxViewport& v = scene.list.viewport;
    out += fmt::format("  \"viewport\": [{}, {}, {}, {}],\n", v.x1, v.y1, v.x2, v.y2);
    out += fmt::format("  \"swap\": {},\n", scene.list.swap_param);
    out += fmt::format("  \"disp3dcnt\": {},\n", scene.disp3dcnt);
    out += fmt::format("  \"clear_color\": {},\n", scene.clear_color);
    out += fmt::format("  \"alpha_test_ref\": {},\n", scene.alpha_test_ref);
    out += fmt::format("  \"edge_color\": [{}],\n", fmt::join(scene.edge_color, ", "));
    out += fmt::format("  \"toon_table\": [{}],\n", fmt::join(scene.toon_table, ", "));
    out += "  \"polygons\": [";
    for (std::size_t k = 0; k < scene.list.polygons.size(); ++k) {
        const GxPolygon& p = scene.list.polygons[k];
        out += fmt::format(
            "{}\n    {{\"attr\": {}, \"teximage_param\": {}, \"pltt_base\": {}, "
            "\"vertices\": [",
            k ? "," : "", p.polygon_attr, p.teximage_param, p.pltt_base);
        for (std::size_t i = 0; i < p.vertices.size(); ++i) {
            const GxVertex& x = p.vertices[i];
            // Nine numbers per vertex in x, y, z, w, s, t, r, g, b order, with fmt's shortest
            // round-trip form for the doubles.
            out += fmt::format("{}[{}, {}, {}, {}, {}, {}, {}, {}, {}]", i ? ", " : "", x.x, x.y,
                               x.z, x.w, x.s, x.t, x.r, x.g, x.b);
        }
        out += "]}";
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace km::test
