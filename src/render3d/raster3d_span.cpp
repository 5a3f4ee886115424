// A triangle's span of one row filled pixel by pixel: the barycentric weights, the coverage and
// depth tests, the interpolated colour and texture coordinates, the texel, the polygon's mode,
// the alpha test and blending. The reference the vector kernels match bit for bit.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render3d/raster3d_internal.hpp"

namespace km {

using namespace raster_detail;

namespace {

// The toon table's colour for an interpolated red: the entry, or between two entries with smooth
// toon shading.
Rgba toon_colour(const FrameConstants& c, float red) {
    if (!c.smooth_toon) {
        const std::int64_t i = std::clamp<std::int64_t>(trunc_to_i64(red * 31.0f), 0, 31);
        return c.toon[static_cast<std::size_t>(i)];
    }
    float f = red * 31.0f;
    if (!(f > 0.0f)) f = 0.0f;
    if (f > 31.0f) f = 31.0f;
    const auto i = static_cast<std::size_t>(f);
    const std::size_t j = std::min<std::size_t>(i, 30) + 1;
    const float frac = f - std::trunc(f);
    Rgba toon;
    for (int k = 0; k < 3; ++k) toon[k] = c.toon[i][k] + (c.toon[j][k] - c.toon[i][k]) * frac;
    return toon;
}

// The colour of a covered pixel that passed the depth test, from its interpolated colour and
// texture coordinates, tested against the alpha reference and written with its depth and id.
[[gnu::always_inline]] inline void shade_pixel(const Target& target, const FrameConstants& c,
                                               const PolygonState& p, const TexelFetch& fetch,
                                               const TriangleSetup& tri, std::uint64_t index,
                                               float z, float vr, float vg, float vb, float s,
                                               float t) {
    Rgba texel{1.0f, 1.0f, 1.0f, 1.0f};
    if (p.textured) {
        if (c.filtering) {
            if (!filtered_texel(fetch, p.format, s, t, texel)) return;
        } else if (!fetch.fetch(floor_to_i32(s), floor_to_i32(t), texel)) {
            return;
        }
    }

    Rgba out;
    switch (p.mode) {
        case 0:
            out = {texel[0] * vr, texel[1] * vg, texel[2] * vb, p.alpha * texel[3]};
            break;
        case 1: {
            const float ta = texel[3];
            out = {texel[0] * ta + vr * (1 - ta), texel[1] * ta + vg * (1 - ta),
                   texel[2] * ta + vb * (1 - ta), p.alpha};
            break;
        }
        default: {
            const Rgba toon = toon_colour(c, vr);
            if (tri.highlight) {
                out = {std::min(texel[0] * vr + toon[0], 1.0f),
                       std::min(texel[1] * vr + toon[1], 1.0f),
                       std::min(texel[2] * vr + toon[2], 1.0f), p.alpha * texel[3]};
            } else {
                out = {texel[0] * toon[0], texel[1] * toon[1], texel[2] * toon[2],
                       p.alpha * texel[3]};
            }
            break;
        }
    }
    const float a = out[3];
    if (!(a > c.alpha_ref)) return;

    Rgba& dest = target.colour[index];
    if (tri.blending && a < 1.0f && dest[3] > 0.0f) {
        dest = {out[0] * a + dest[0] * (1 - a), out[1] * a + dest[1] * (1 - a),
                out[2] * a + dest[2] * (1 - a), std::max(a, dest[3])};
        if (p.translucent_depth) target.depth[index] = z;
    } else {
        dest = out;
        target.depth[index] = z;
        if (a >= 1.0f) target.ids[index] = p.id;
    }
}

}  // namespace

void raster_detail::shade_span_plain(const Target& target, const FrameConstants& c,
                                     const PolygonState& p, const TexelFetch& fetch,
                                     const TriangleSetup& tri, float d0, float d1, float d2,
                                     std::uint64_t row_base, const Span& span) {
    const ScreenVertex &v0 = *tri.v0, &v1 = *tri.v1, &v2 = *tri.v2;
    for (std::int64_t col = span.first; col <= span.last; ++col) {
        const float px = static_cast<float>(col) + 0.5f;
        const float e0 = v0.x - px, e1 = v1.x - px, e2 = v2.x - px;
        const float l0 = (e1 * d2 - e2 * d1) / tri.area;
        const float l1 = (e2 * d0 - e0 * d2) / tri.area;
        const float l2 = 1.0f - l0 - l1;
        if (!(l0 >= 0.0f && l1 >= 0.0f && l2 >= 0.0f)) continue;

        const std::uint64_t index = row_base + static_cast<std::uint64_t>(col);
        const float z = l0 * v0.depth + l1 * v1.depth + l2 * v2.depth;
        const float stored = target.depth[index];
        if (p.depth_equal ? !(std::fabs(z - stored) < 0.001f) : !(z < stored)) continue;

        const float q = l0 * tri.iw0 + l1 * tri.iw1 + l2 * tri.iw2;
        const float vr = (l0 * tri.r0 + l1 * tri.r1 + l2 * tri.r2) / q;
        const float vg = (l0 * tri.g0 + l1 * tri.g1 + l2 * tri.g2) / q;
        const float vb = (l0 * tri.b0 + l1 * tri.b1 + l2 * tri.b2) / q;
        float s = 0, t = 0;
        if (p.textured) {
            s = (l0 * tri.s0 + l1 * tri.s1 + l2 * tri.s2) / q;
            t = (l0 * tri.t0 + l1 * tri.t1 + l2 * tri.t2) / q;
        }
        shade_pixel(target, c, p, fetch, tri, index, z, vr, vg, vb, s, t);
    }
}

}  // namespace km
