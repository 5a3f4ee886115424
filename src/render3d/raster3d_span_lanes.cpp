// A triangle's span of one row filled eight pixels at a time in vector lanes, with kernels built
// for AVX-512 and AVX2, and the choice of the span shader by the processor's widest path.

#include <cstdint>
#include <cstring>
#include <limits>

#include "render3d/raster3d_internal.hpp"

namespace km {

using namespace raster_detail;

namespace {

#if KM_RASTER_LANES
// The toon table's colours for eight interpolated reds, as toon_colour gives them.
KM_LANES_HELPER void toon_lanes(const FrameConstants& c, Floats8 red, Floats8 (&toon)[3]) {
    const Floats8 f = red * 31.0f;
    if (!c.smooth_toon) {
        // trunc(f) clamped to 0..31, NaN giving 0.
        const Ints8 i = f > 0.0f ? (f < 31.0f ? truncate_lanes(f) : Ints8{} + 31) : Ints8{};
        for (int k = 0; k < 3; ++k) toon[k] = table_lanes(c.toon_channels[k].data(), i);
        return;
    }
    Floats8 g = f > 0.0f ? f : Floats8{};
    g = g > 31.0f ? Floats8{} + 31.0f : g;
    const Ints8 i = truncate_lanes(g);
    const Ints8 j = (i < 30 ? i : Ints8{} + 30) + 1;
    const Floats8 frac = g - __builtin_convertvector(i, Floats8);
    for (int k = 0; k < 3; ++k) {
        const Floats8 low = table_lanes(c.toon_channels[k].data(), i);
        const Floats8 high = table_lanes(c.toon_channels[k].data(), j);
        toon[k] = low + (high - low) * frac;
    }
}

// filtered_texel of eight pixels: the lanes where a texel is present and its colour in `out`.
KM_LANES_HELPER Ints8 filtered_lanes(const TexelFetch& fetch, TextureFormat format, Floats8 s,
                                     Floats8 t, Floats8 (&out)[4]) {
    const Floats8 sm = s - 0.5f, tm = t - 0.5f;
    const Floats8 fx = sm - floor_lanes(sm), fy = tm - floor_lanes(tm);
    constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    const Ints8 s0 = floor_to_i32_lanes(sm), t0 = floor_to_i32_lanes(tm);
    const Ints8 s1 = s0 == largest ? s0 : s0 + 1;
    const Ints8 t1 = t0 == largest ? t0 : t0 + 1;
    const Ints8 ss[4] = {s0, s1, s0, s1};
    const Ints8 ts[4] = {t0, t0, t1, t1};
    const Floats8 weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    Floats8 total{}, r{}, g{}, b{};
    for (int k = 0; k < 4; ++k) {
        Floats8 texel[4];
        const Ints8 present = fetch.fetch_lanes(ss[k], ts[k], texel);
        const Floats8 w = weights[k] * texel[3];
        total = present ? total + w : total;
        r = present ? r + w * texel[0] : r;
        g = present ? g + w * texel[1] : g;
        b = present ? b + w * texel[2] : b;
    }
    const bool alpha_format = format == TextureFormat::A3I5 || format == TextureFormat::A5I3;
    out[0] = r / total;
    out[1] = g / total;
    out[2] = b / total;
    out[3] = alpha_format ? total : Floats8{} + 1.0f;
    const Ints8 some = total > 0.0f;
    return alpha_format ? some : some & (total >= 0.5f);
}

// shade_span_plain on 8 pixels at a time: the barycentric weights, the coverage and depth tests
// and the interpolated attributes in vector lanes with the very operations of the plain path (the
// file is built without contracting a multiply and an add into one rounding), then each pixel
// that passed shaded as the plain path shades it. Inlined into the callers built for AVX-512 and
// AVX2; AVX-512 gets eight lanes too (its masks and registers): sixteen ran slower, the texel
// fetches lane by lane and the colour buffer's traffic weighing more than the arithmetic.
template <class F, class I>
[[gnu::always_inline, gnu::target("avx2")]] inline void shade_span_lanes(
    const Target& target, const FrameConstants& c, const PolygonState& p, const TexelFetch& fetch,
    const TriangleSetup& tri, float d0, float d1, float d2, std::uint64_t row_base,
    const Span& span) {
    constexpr int N = sizeof(F) / sizeof(float);
    const ScreenVertex &v0 = *tri.v0, &v1 = *tri.v1, &v2 = *tri.v2;
    I lane;
    for (int k = 0; k < N; ++k) lane[k] = k;
    const F zero = F{} + 0.0f, one = zero + 1.0f;
    const I none = I{} + 0;
    for (std::int64_t col = span.first; col <= span.last; col += N) {
        const std::int64_t left = span.last - col + 1;
        const int count = left < N ? static_cast<int>(left) : N;
        // Columns fit in 32 bits and convert to float exactly as the plain path's do.
        const I cols = lane + static_cast<std::int32_t>(col);
        const F px = __builtin_convertvector(cols, F) + 0.5f;
        const F e0 = v0.x - px, e1 = v1.x - px, e2 = v2.x - px;
        const F l0 = (e1 * d2 - e2 * d1) / tri.area;
        const F l1 = (e2 * d0 - e0 * d2) / tri.area;
        const F l2 = 1.0f - l0 - l1;
        I pass = (l0 >= zero) & (l1 >= zero) & (l2 >= zero) & (lane < count);
        if (!any_lane(pass)) continue;

        const std::uint64_t index = row_base + static_cast<std::uint64_t>(col);
        const F z = l0 * v0.depth + l1 * v1.depth + l2 * v2.depth;
        F stored;
        if (count == N) {
            std::memcpy(&stored, target.depth + index, sizeof(F));
        } else {
            stored = zero;
            std::memcpy(&stored, target.depth + index,
                        sizeof(float) * static_cast<unsigned>(count));
        }
        if (p.depth_equal) {
            const F diff = z - stored;
            const F magnitude = diff < zero ? -diff : diff;
            pass &= magnitude < 0.001f;
        } else {
            pass &= z < stored;
        }
        if (!any_lane(pass)) continue;

        const F q = l0 * tri.iw0 + l1 * tri.iw1 + l2 * tri.iw2;
        const F vr = (l0 * tri.r0 + l1 * tri.r1 + l2 * tri.r2) / q;
        const F vg = (l0 * tri.g0 + l1 * tri.g1 + l2 * tri.g2) / q;
        const F vb = (l0 * tri.b0 + l1 * tri.b1 + l2 * tri.b2) / q;

        // The texels, gathered for all lanes at once where the texture allows, else fetched
        // lane by lane into plain arrays (a vector written lane by lane would be stored and
        // reloaded whole); a lane without one draws nothing.
        F tr = one, tg = one, tb = one, ta = one;
        if (p.textured && fetch.lanes()) {
            const F s = (l0 * tri.s0 + l1 * tri.s1 + l2 * tri.s2) / q;
            const F t = (l0 * tri.t0 + l1 * tri.t1 + l2 * tri.t2) / q;
            F texel[4];
            pass &= c.filtering
                        ? filtered_lanes(fetch, p.format, s, t, texel)
                        : fetch.fetch_lanes(floor_to_i32_lanes(s), floor_to_i32_lanes(t), texel);
            if (!any_lane(pass)) continue;
            tr = texel[0];
            tg = texel[1];
            tb = texel[2];
            ta = texel[3];
        } else if (p.textured) {
            const F s = (l0 * tri.s0 + l1 * tri.s1 + l2 * tri.s2) / q;
            const F t = (l0 * tri.t0 + l1 * tri.t1 + l2 * tri.t2) / q;
            alignas(sizeof(F)) float ss[N], ts[N], texels[4][N];
            alignas(sizeof(I)) std::int32_t passes[N];
            std::memcpy(ss, &s, sizeof(F));
            std::memcpy(ts, &t, sizeof(F));
            std::memcpy(passes, &pass, sizeof(I));
            for (int m = 0; m < 4; ++m) std::memcpy(texels[m], &one, sizeof(F));
            for (int k = 0; k < count; ++k) {
                if (!passes[k]) continue;
                Rgba texel;
                const bool present =
                    c.filtering ? filtered_texel(fetch, p.format, ss[k], ts[k], texel)
                                : fetch.fetch(floor_to_i32(ss[k]), floor_to_i32(ts[k]), texel);
                if (!present) {
                    passes[k] = 0;
                    continue;
                }
                for (int m = 0; m < 4; ++m) texels[m][k] = texel[m];
            }
            std::memcpy(&pass, passes, sizeof(I));
            if (!any_lane(pass)) continue;
            std::memcpy(&tr, texels[0], sizeof(F));
            std::memcpy(&tg, texels[1], sizeof(F));
            std::memcpy(&tb, texels[2], sizeof(F));
            std::memcpy(&ta, texels[3], sizeof(F));
        }

        F outr, outg, outb, outa;
        switch (p.mode) {
            case 0:
                outr = tr * vr;
                outg = tg * vg;
                outb = tb * vb;
                outa = p.alpha * ta;
                break;
            case 1:
                outr = tr * ta + vr * (1 - ta);
                outg = tg * ta + vg * (1 - ta);
                outb = tb * ta + vb * (1 - ta);
                outa = zero + p.alpha;
                break;
            default: {
                F toon[3];
                toon_lanes(c, vr, toon);
                const F &toonr = toon[0], &toong = toon[1], &toonb = toon[2];
                if (tri.highlight) {
                    // std::min(x, 1): 1 only where 1 < x, so that NaN stays.
                    outr = tr * vr + toonr;
                    outg = tg * vr + toong;
                    outb = tb * vr + toonb;
                    outr = one < outr ? one : outr;
                    outg = one < outg ? one : outg;
                    outb = one < outb ? one : outb;
                } else {
                    outr = tr * toonr;
                    outg = tg * toong;
                    outb = tb * toonb;
                }
                outa = p.alpha * ta;
                break;
            }
        }
        pass &= outa > c.alpha_ref;
        if (!any_lane(pass)) continue;

        // The destination pixels as one vector per channel.
        Rgba* const pixels = target.colour + index;
        Rgba partial[N];
        Rgba* const dest = count == N ? pixels : partial;
        if (count != N) std::memcpy(partial, pixels, sizeof(Rgba) * static_cast<unsigned>(count));
        F d[4];
        load_channels<F, I>(dest, d);
        const F &dr = d[0], &dg = d[1], &db = d[2], &da = d[3];

        const I blend = tri.blending ? pass & (outa < one) & (da > zero) : none;
        const I plain = pass & ~blend;
        const F keep = 1 - outa;
        F nr = blend ? outr * outa + dr * keep : outr;
        F ng = blend ? outg * outa + dg * keep : outg;
        F nb = blend ? outb * outa + db * keep : outb;
        // std::max(a, d): d only where a < d.
        F na = blend ? (outa < da ? da : outa) : outa;
        nr = pass ? nr : dr;
        ng = pass ? ng : dg;
        nb = pass ? nb : db;
        na = pass ? na : da;

        const F written[4] = {nr, ng, nb, na};
        store_channels<F, I>(dest, written);
        if (count != N) std::memcpy(pixels, partial, sizeof(Rgba) * static_cast<unsigned>(count));

        const I depth_written = p.translucent_depth ? pass : plain;
        const F depth = depth_written ? z : stored;
        std::memcpy(target.depth + index, &depth, sizeof(float) * static_cast<unsigned>(count));
        const I opaque = plain & (outa >= one);
        if (any_lane(opaque)) {
            alignas(sizeof(I)) std::int32_t opaques[N];
            std::memcpy(opaques, &opaque, sizeof(I));
            for (int k = 0; k < count; ++k)
                if (opaques[k]) target.ids[index + static_cast<std::uint64_t>(k)] = p.id;
        }
    }
}

[[gnu::target("arch=x86-64-v4")]] void shade_span_avx512(
    const Target& target, const FrameConstants& c, const PolygonState& p, const TexelFetch& fetch,
    const TriangleSetup& tri, float d0, float d1, float d2, std::uint64_t row_base,
    const Span& span) {
    shade_span_lanes<Floats8, Ints8>(target, c, p, fetch, tri, d0, d1, d2, row_base, span);
}

[[gnu::target("avx2")]] void shade_span_avx2(const Target& target, const FrameConstants& c,
                                             const PolygonState& p, const TexelFetch& fetch,
                                             const TriangleSetup& tri, float d0, float d1, float d2,
                                             std::uint64_t row_base, const Span& span) {
    shade_span_lanes<Floats8, Ints8>(target, c, p, fetch, tri, d0, d1, d2, row_base, span);
}
#endif

}  // namespace

SpanShader raster_detail::span_shader() {
    switch (raster_path()) {
#if KM_RASTER_LANES
        case VectorPath::Avx512:
            return shade_span_avx512;
        case VectorPath::Avx2:
            return shade_span_avx2;
#endif
        default:
            return shade_span_plain;
    }
}

}  // namespace km
