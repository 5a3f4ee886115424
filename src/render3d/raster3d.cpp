#include "render3d/raster3d.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "render3d/polygons.hpp"

// The span kernels are built for AVX-512 and AVX2 beside the plain one on x86-64.
#if defined(__x86_64__)
#define KM_RASTER_LANES 1
// GCC 12's AVX-512 intrinsics start some results from an undefined register, which its
// uninitialised-value warnings see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#define KM_RASTER_LANES 0
#endif

namespace km {
namespace {

#if KM_RASTER_LANES
// Eight pixels' values in vector lanes. The helpers that need AVX2's gathers and rounding are
// built for AVX2 and inlined into the kernels built for AVX2 and for AVX-512.
using Floats8 = float __attribute__((vector_size(32)));
using Halves8 = std::uint16_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));
#define KM_LANES_HELPER [[gnu::always_inline, gnu::target("avx2")]] inline

// The 32-bit words at base + offset (bytes) of each lane.
KM_LANES_HELPER Ints8 gather_words(const std::uint8_t* base, Ints8 offset) {
    return reinterpret_cast<Ints8>(_mm256_i32gather_epi32(reinterpret_cast<const int*>(base),
                                                          reinterpret_cast<__m256i>(offset), 1));
}

// table[i] of each lane for a table of 32 floats (0 <= i < 32), picked from the table in
// registers: permutes cost less than a gather.
KM_LANES_HELPER Floats8 table_lanes(const float* table32, Ints8 i) {
    Floats8 table[4];
    std::memcpy(table, table32, sizeof(table));
    const Ints8 low = i & 15;
    const Floats8 first = __builtin_shuffle(table[0], table[1], low);
    const Floats8 second = __builtin_shuffle(table[2], table[3], low);
    return (i & 16) != 0 ? second : first;
}

KM_LANES_HELPER Floats8 fifths_lanes(Ints8 i) {
    return table_lanes(channel_fifths.data(), i);
}

// Truncation toward zero of lanes that fit in 32 bits (the others give 0x80000000).
KM_LANES_HELPER Ints8 truncate_lanes(Floats8 v) {
    return reinterpret_cast<Ints8>(_mm256_cvttps_epi32(reinterpret_cast<__m256>(v)));
}

KM_LANES_HELPER Floats8 floor_lanes(Floats8 v) {
    return reinterpret_cast<Floats8>(_mm256_floor_ps(reinterpret_cast<__m256>(v)));
}

// floor_to_i32 of each lane: saturating, NaN giving 0.
KM_LANES_HELPER Ints8 floor_to_i32_lanes(Floats8 v) {
    const Floats8 f = floor_lanes(v);
    const Ints8 whole = truncate_lanes(f);
    const Ints8 high =
        f >= 2147483648.0f ? Ints8{} + std::numeric_limits<std::int32_t>::max() : whole;
    return f == f ? high : Ints8{};
}
#endif

constexpr float kFarDepth = std::numeric_limits<float>::max();

// Float to integer conversions saturate; NaN gives 0.
std::int64_t trunc_to_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int32_t floor_to_i32(float v) {
    if (std::isnan(v)) return 0;
    const float f = std::floor(v);
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
}

// round(clamp(c, 0, 1) * 31), halves away from zero; NaN gives 0.
std::uint16_t unit_to_5bit(float c) {
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 31;
    return static_cast<std::uint16_t>(std::round(c * 31.0f));
}

// A band of rows of the whole image, or the whole image: the rows [first_row, first_row +
// height) live at colour + (row - first_row) * width.
struct Target {
    Rgba* colour = nullptr;
    float* depth = nullptr;
    std::uint8_t* ids = nullptr;
    std::uint64_t width = 0;
    std::uint64_t first_row = 0;
    std::uint64_t height = 0;
};

Target target_of(Framebuffer& fb, std::uint64_t first_row, std::uint64_t rows) {
    const std::uint64_t offset = (first_row - fb.first_row) * fb.width;
    return {fb.colour.data() + offset,
            fb.depth.data() + offset,
            fb.polygon_ids.data() + offset,
            fb.width,
            first_row,
            rows};
}

// What one frame's pixels are drawn with, read once per frame.
struct FrameConstants {
    std::uint32_t control = 0;
    Rgba clear{};
    std::uint8_t clear_id = 0;
    float alpha_ref = -1.0f;
    std::array<Rgba, 32> toon{};
    std::array<std::array<float, 32>, 3> toon_channels{};  // toon[i][k] at [k][i]
    TextureMemory texture;
    bool filtering = false;
    bool smooth_toon = false;
};

FrameConstants frame_constants(const RasterInputs& inputs, const RenderOptions& options) {
    const Registers3d& r = inputs.registers;
    FrameConstants c;
    c.control = r.disp3dcnt;
    c.clear = bgr555_rgba(r.clear_color, static_cast<float>((r.clear_color >> 16) & 31) / 31.0f);
    c.clear_id = static_cast<std::uint8_t>((r.clear_color >> 24) & 63);
    c.alpha_ref = (r.disp3dcnt & 4) ? static_cast<float>(r.alpha_test_ref & 31) / 31.0f : -1.0f;
    c.toon = read_toon_table(r);
    for (std::size_t i = 0; i < 32; ++i)
        for (std::size_t k = 0; k < 3; ++k) c.toon_channels[k][i] = c.toon[i][k];
    c.texture = inputs.texture;
    c.filtering = options.texture_filtering != 0;
    c.smooth_toon = options.smooth_toon_shading != 0;
    return c;
}

void clear_target(const Target& target, const FrameConstants& c) {
    const std::uint64_t n = target.width * target.height;
    std::fill_n(target.colour, n, c.clear);
    std::fill_n(target.depth, n, kFarDepth);
    std::fill_n(target.ids, n, c.clear_id);
}

// One polygon's texture, its parameters decoded once: the per-pixel fetch of the flat texture
// memory for every format (the 4x4-compressed one through sample_texel). Texture sizes are
// powers of two, so wrapping is masking.
class TexelFetch {
  public:
    TexelFetch(const TextureMemory& memory, std::uint32_t param, std::uint32_t pltt)
        : memory_(memory),
          param_(param),
          pltt_(pltt),
          format_(texture_format(param)),
          width_(static_cast<std::int32_t>(texture_width(param))),
          height_(static_cast<std::int32_t>(texture_height(param))),
          base_(std::uint64_t{param & 0xFFFF} * 8),
          palette_(std::uint64_t{pltt} * 16),
          colour0_transparent_((param & (1u << 29)) != 0),
          lanes_(gatherable()) {}

    bool fetch(std::int32_t s, std::int32_t t, Rgba& out) const {
        if (format_ == TextureFormat::Compressed4x4) {
            const auto texel = sample_texel(memory_, param_, pltt_, s, t);
            if (texel) out = *texel;
            return texel.has_value();
        }
        s = wrap(s, width_, param_ & (1u << 16), param_ & (1u << 18));
        t = wrap(t, height_, param_ & (1u << 17), param_ & (1u << 19));
        const std::uint64_t i = static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(width_) +
                                static_cast<std::uint64_t>(s);
        switch (format_) {
            case TextureFormat::A3I5: {
                const std::uint8_t b = image(base_ + i);
                const unsigned a3 = b >> 5;
                const unsigned a5 = a3 * 4 + a3 / 2;
                if (a5 == 0) return false;
                out = colour(palette_ + (b & 31u) * 2, channel_fifths[a5]);
                return true;
            }
            case TextureFormat::Colour4: {
                const unsigned texel = (image(base_ + i / 4) >> (2 * (i % 4))) & 3;
                if (texel == 0 && colour0_transparent_) return false;
                out = colour(std::uint64_t{pltt_} * 8 + texel * 2, 1.0f);
                return true;
            }
            case TextureFormat::Colour16: {
                const std::uint8_t b = image(base_ + i / 2);
                const unsigned texel = (s & 1) ? b >> 4 : b & 15u;
                if (texel == 0 && colour0_transparent_) return false;
                out = colour(palette_ + texel * 2, 1.0f);
                return true;
            }
            case TextureFormat::Colour256: {
                const unsigned texel = image(base_ + i);
                if (texel == 0 && colour0_transparent_) return false;
                out = colour(palette_ + texel * 2, 1.0f);
                return true;
            }
            case TextureFormat::A5I3: {
                const std::uint8_t b = image(base_ + i);
                const unsigned a = b >> 3;
                if (a == 0) return false;
                out = colour(palette_ + (b & 7u) * 2, channel_fifths[a]);
                return true;
            }
            case TextureFormat::Direct: {
                const unsigned v = image(base_ + 2 * i) | image(base_ + 2 * i + 1) << 8;
                if (!(v & 0x8000)) return false;
                out = bgr555_rgba(v, 1.0f);
                return true;
            }
            default:
                return false;
        }
    }

#if KM_RASTER_LANES
    // Whether fetch_lanes serves this texture: every byte its texels and palette entries can
    // reach lies at least three bytes before the end of its space, so that each lane reads a
    // whole 32-bit word there. The 4x4-compressed format is fetched a pixel at a time.
    bool lanes() const {
        return lanes_;
    }

    // fetch() of eight pixels: the lanes where a texel is present, and its colour in `out`
    // (channels of absent lanes undefined).
    KM_LANES_HELPER Ints8 fetch_lanes(Ints8 s, Ints8 t, Floats8 (&out)[4]) const {
        s = wrap_lanes(s, width_, param_ & (1u << 16), param_ & (1u << 18));
        t = wrap_lanes(t, height_, param_ & (1u << 17), param_ & (1u << 19));
        const Ints8 i = t * width_ + s;
        const std::uint8_t* texels = memory_.image.data() + base_;
        // Lanes of colour 0 are absent where it is transparent.
        const Ints8 zero_absent = colour0_transparent_ ? Ints8{} : Ints8{} - 1;
        switch (format_) {
            case TextureFormat::A3I5: {
                const Ints8 b = gather_words(texels, i) & 0xFF;
                const Ints8 a3 = b >> 5;
                const Ints8 a5 = a3 * 4 + a3 / 2;
                palette_lanes(palette_base() + (b & 31) * 2, out);
                out[3] = fifths_lanes(a5);
                return a5 != 0;
            }
            case TextureFormat::Colour4: {
                const Ints8 texel = (gather_words(texels, i >> 2) >> ((i & 3) * 2)) & 3;
                palette_lanes(static_cast<std::int32_t>(pltt_ * 8) + texel * 2, out);
                out[3] = Floats8{} + 1.0f;
                return (texel != 0) | zero_absent;
            }
            case TextureFormat::Colour16: {
                const Ints8 texel = (gather_words(texels, i >> 1) >> ((s & 1) * 4)) & 15;
                palette_lanes(palette_base() + texel * 2, out);
                out[3] = Floats8{} + 1.0f;
                return (texel != 0) | zero_absent;
            }
            case TextureFormat::Colour256: {
                const Ints8 texel = gather_words(texels, i) & 0xFF;
                palette_lanes(palette_base() + texel * 2, out);
                out[3] = Floats8{} + 1.0f;
                return (texel != 0) | zero_absent;
            }
            case TextureFormat::A5I3: {
                const Ints8 b = gather_words(texels, i) & 0xFF;
                palette_lanes(palette_base() + (b & 7) * 2, out);
                out[3] = fifths_lanes(b >> 3);
                return (b >> 3) != 0;
            }
            default: {  // Direct; lanes() holds no other format
                const Ints8 v = gather_words(texels, i * 2);
                colour_lanes(v, out);
                out[3] = Floats8{} + 1.0f;
                return (v & 0x8000) != 0;
            }
        }
    }
#endif

  private:
    bool gatherable() const {
        std::uint64_t palette_end = 0;  // past the last palette entry the format can read
        switch (format_) {
            case TextureFormat::A3I5:
                palette_end = palette_ + 32 * 2;
                break;
            case TextureFormat::Colour4:
                palette_end = std::uint64_t{pltt_} * 8 + 4 * 2;
                break;
            case TextureFormat::Colour16:
                palette_end = palette_ + 16 * 2;
                break;
            case TextureFormat::Colour256:
                palette_end = palette_ + 256 * 2;
                break;
            case TextureFormat::A5I3:
                palette_end = palette_ + 8 * 2;
                break;
            case TextureFormat::Direct:
                break;
            default:
                return false;
        }
        return base_ + texture_texel_bytes(param_) + 3 <= memory_.image.size() &&
               palette_end + 2 <= memory_.palette.size();
    }

#if KM_RASTER_LANES
    KM_LANES_HELPER static Ints8 wrap_lanes(Ints8 c, std::int32_t n, bool repeat, bool flip) {
        if (!repeat) return c < 0 ? Ints8{} : (c > n - 1 ? Ints8{} + (n - 1) : c);
        if (!flip) return c & (n - 1);
        const Ints8 m = c & (2 * n - 1);
        return m >= n ? 2 * n - 1 - m : m;
    }
    // The palette's offset, which gatherable() found to fit the palette space.
    std::int32_t palette_base() const {
        return static_cast<std::int32_t>(palette_);
    }
    // The colours of the palette entries at these byte offsets.
    KM_LANES_HELPER void palette_lanes(Ints8 offset, Floats8 (&out)[4]) const {
        colour_lanes(gather_words(memory_.palette.data(), offset), out);
    }
    KM_LANES_HELPER static void colour_lanes(Ints8 v, Floats8 (&out)[4]) {
        out[0] = fifths_lanes(v & 31);
        out[1] = fifths_lanes((v >> 5) & 31);
        out[2] = fifths_lanes((v >> 10) & 31);
    }
#endif

    static std::int32_t wrap(std::int32_t c, std::int32_t n, bool repeat, bool flip) {
        if (!repeat) return std::clamp(c, 0, n - 1);
        if (!flip) return c & (n - 1);
        const std::int32_t m = c & (2 * n - 1);
        return m >= n ? 2 * n - 1 - m : m;
    }
    std::uint8_t image(std::uint64_t offset) const {
        return offset < memory_.image.size() ? memory_.image[offset] : 0;
    }
    Rgba colour(std::uint64_t offset, float alpha) const {
        const auto& p = memory_.palette;
        const unsigned lo = offset < p.size() ? p[offset] : 0;
        const unsigned hi = offset + 1 < p.size() ? p[offset + 1] : 0;
        return bgr555_rgba(lo | hi << 8, alpha);
    }

    TextureMemory memory_;
    std::uint32_t param_, pltt_;
    TextureFormat format_;
    std::int32_t width_, height_;
    std::uint64_t base_, palette_;
    bool colour0_transparent_;
    bool lanes_;
};

// The texel of a filtered fetch: the four neighbours weighted by their distance and alpha.
bool filtered_texel(const TexelFetch& fetch, TextureFormat format, float s, float t, Rgba& out) {
    const float sm = s - 0.5f, tm = t - 0.5f;
    const float s0f = std::floor(sm), t0f = std::floor(tm);
    const float fx = sm - s0f, fy = tm - t0f;
    const std::int32_t s0 = floor_to_i32(sm), t0 = floor_to_i32(tm);
    const std::int32_t s1 = s0 == std::numeric_limits<std::int32_t>::max() ? s0 : s0 + 1;
    const std::int32_t t1 = t0 == std::numeric_limits<std::int32_t>::max() ? t0 : t0 + 1;
    const std::int32_t ss[4] = {s0, s1, s0, s1};
    const std::int32_t ts[4] = {t0, t0, t1, t1};
    const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    float total = 0, r = 0, g = 0, b = 0;
    for (int k = 0; k < 4; ++k) {
        Rgba texel;
        if (!fetch.fetch(ss[k], ts[k], texel)) continue;
        const float w = weights[k] * texel[3];
        total += w;
        r += w * texel[0];
        g += w * texel[1];
        b += w * texel[2];
    }
    const bool alpha_format = format == TextureFormat::A3I5 || format == TextureFormat::A5I3;
    if (!(total > 0.0f) || (total < 0.5f && !alpha_format)) return false;
    out = {r / total, g / total, b / total, alpha_format ? total : 1.0f};
    return true;
}

struct PolygonState {
    std::uint32_t param = 0;
    std::uint32_t pltt = 0;
    std::uint32_t mode = 0;
    TextureFormat format = TextureFormat::None;
    bool textured = false;
    bool depth_equal = false;
    bool translucent_depth = false;
    float alpha = 1.0f;
    std::uint8_t id = 0;
};

struct Span {
    std::int64_t first = 0, last = -1;
};

// The columns of a row where a pixel centre may be covered: where each edge function has the
// sign of the area, found in f64 and widened by two pixels on each side so that the exact test
// of every covered centre still runs; a row nothing can cover comes out empty.
Span row_span(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, float area,
              float py, std::int64_t first, std::int64_t last) {
    const double sign = area > 0 ? 1.0 : -1.0;
    double lo = -1e300, hi = 1e300;
    const auto edge = [&](const ScreenVertex& a, const ScreenVertex& b) {
        // E(px) = (ax - px)(by - py) - (bx - px)(ay - py) = c0 - px * c1.
        const double day = double{a.y} - py, dby = double{b.y} - py;
        const double c0 = sign * (double{a.x} * dby - double{b.x} * day);
        const double c1 = sign * (dby - day);
        if (c1 > 0) {
            hi = std::min(hi, c0 / c1);
        } else if (c1 < 0) {
            lo = std::max(lo, c0 / c1);
        }
    };
    edge(v1, v2);
    edge(v2, v0);
    edge(v0, v1);
    if (!(lo <= hi + 4.0)) return {};
    // Centre px = col + 0.5 within [lo - 2, hi + 2].
    const double from = std::floor(lo - 2.5), to = std::ceil(hi + 1.5);
    Span span{first, last};
    if (from > static_cast<double>(first))
        span.first = from > static_cast<double>(last) ? last + 1 : static_cast<std::int64_t>(from);
    if (to < static_cast<double>(last))
        span.last = to < static_cast<double>(first) ? first - 1 : static_cast<std::int64_t>(to);
    return span;
}

// What a triangle's pixels are interpolated from: its vertices' attributes divided by w, and the
// frame's and polygon's switches.
struct TriangleSetup {
    const ScreenVertex *v0, *v1, *v2;
    float area;
    float iw0, iw1, iw2;
    float s0, s1, s2, t0, t1, t2;
    float r0, r1, r2, g0, g1, g2, b0, b1, b2;
    bool highlight, blending;
};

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

// One row's span pixel by pixel: the reference every wider path must match bit for bit.
void shade_span_plain(const Target& target, const FrameConstants& c, const PolygonState& p,
                      const TexelFetch& fetch, const TriangleSetup& tri, float d0, float d1,
                      float d2, std::uint64_t row_base, const Span& span) {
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

std::atomic<int> raster_path_limit{static_cast<int>(VectorPath::Avx512)};

// Whether any lane of a comparison's result is set.
template <class I>
[[gnu::always_inline]] inline bool any_lane(const I& mask) {
    std::uint64_t words[sizeof(I) / 8];
    std::memcpy(words, &mask, sizeof(I));
    std::uint64_t any = 0;
    for (const std::uint64_t w : words) any |= w;
    return any != 0;
}

#if KM_RASTER_LANES
// The same on 8 pixels at a time: the barycentric weights, the coverage and depth tests and the
// interpolated attributes in vector lanes with the very operations of the plain path (the file
// is built without contracting a multiply and an add into one rounding), then each pixel that
// passed shaded as the plain path shades it. Inlined into the callers built for AVX-512 and
// AVX2; AVX-512 gets eight lanes too (its masks and registers): sixteen ran slower, the texel
// fetches lane by lane and the colour buffer's traffic weighing more than the arithmetic.
// The shuffle masks that turn N pixels of RGBA (4N floats in four vectors) into one vector per
// channel and back, as constants the compiler turns into permutes; K runs over the lanes.
template <class I, class Lanes = std::make_integer_sequence<int, sizeof(I) / sizeof(std::int32_t)>>
struct ChannelMasks;
template <class I, int... K>
struct ChannelMasks<I, std::integer_sequence<int, K...>> {
    static constexpr int N = sizeof...(K);
    // Of two vectors (N/2 pixels): channels 0 and 1 of each pixel, then 2 and 3.
    static constexpr I pair_low = {(4 * (K % (N / 2)) + K / (N / 2))...};
    static constexpr I pair_high = {(4 * (K % (N / 2)) + K / (N / 2) + 2)...};
    // Of two such pairs: the first channel of all N pixels, then the second.
    static constexpr I join_first = {(K < N / 2 ? K : N + K - N / 2)...};
    static constexpr I join_second = {(K < N / 2 ? K + N / 2 : N + K)...};
    // Back: two channel vectors to the pixels' pairs of channels, pixels 0..N/2-1 and the rest.
    static constexpr I weave_low = {((K % 2) * N + K / 2)...};
    static constexpr I weave_high = {((K % 2) * N + N / 2 + K / 2)...};
    // Two pairs-of-channels vectors to whole pixels (4 floats each).
    static constexpr I part_first = {((K % 4 < 2 ? 0 : N) + 2 * (K / 4) + K % 2)...};
    static constexpr I part_second = {((K % 4 < 2 ? 0 : N) + 2 * (K / 4 + N / 4) + K % 2)...};
    // The even and the odd lanes of two vectors.
    static constexpr I evens = {(2 * K)...};
    static constexpr I odds = {(2 * K + 1)...};
};

// N pixels of RGBA at `from` as one vector per channel, and back. Each quarter is loaded and
// stored on its own: one copy of all four through the stack would read wider than it wrote and
// wait for the stores to drain.
template <class F, class I>
[[gnu::always_inline]] inline void load_channels(const Rgba* from, F (&c)[4]) {
    using masks = ChannelMasks<I>;
    constexpr int quarter = sizeof(F) / sizeof(float) / 4;
    F q[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&q[k], from + k * quarter, sizeof(F));
    const F low01 = __builtin_shuffle(q[0], q[1], masks::pair_low);
    const F high01 = __builtin_shuffle(q[0], q[1], masks::pair_high);
    const F low23 = __builtin_shuffle(q[2], q[3], masks::pair_low);
    const F high23 = __builtin_shuffle(q[2], q[3], masks::pair_high);
    c[0] = __builtin_shuffle(low01, low23, masks::join_first);
    c[1] = __builtin_shuffle(low01, low23, masks::join_second);
    c[2] = __builtin_shuffle(high01, high23, masks::join_first);
    c[3] = __builtin_shuffle(high01, high23, masks::join_second);
}

template <class F, class I>
[[gnu::always_inline]] inline void store_channels(Rgba* to, const F (&c)[4]) {
    using masks = ChannelMasks<I>;
    constexpr int quarter = sizeof(F) / sizeof(float) / 4;
    const F rg_low = __builtin_shuffle(c[0], c[1], masks::weave_low);
    const F rg_high = __builtin_shuffle(c[0], c[1], masks::weave_high);
    const F ba_low = __builtin_shuffle(c[2], c[3], masks::weave_low);
    const F ba_high = __builtin_shuffle(c[2], c[3], masks::weave_high);
    const F q[4] = {__builtin_shuffle(rg_low, ba_low, masks::part_first),
                    __builtin_shuffle(rg_low, ba_low, masks::part_second),
                    __builtin_shuffle(rg_high, ba_high, masks::part_first),
                    __builtin_shuffle(rg_high, ba_high, masks::part_second)};
    for (int k = 0; k < 4; ++k) std::memcpy(to + k * quarter, &q[k], sizeof(F));
}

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

using SpanShader = void (*)(const Target&, const FrameConstants&, const PolygonState&,
                            const TexelFetch&, const TriangleSetup&, float, float, float,
                            std::uint64_t, const Span&);

SpanShader span_shader() {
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

void draw_triangle(const Target& target, const FrameConstants& c, const PolygonState& p,
                   SpanShader shade_span, const ScreenVertex& v0, const ScreenVertex& v1,
                   const ScreenVertex& v2) {
    const float area = (v2.y - v0.y) * (v1.x - v0.x) - (v1.y - v0.y) * (v2.x - v0.x);
    if (!(std::fabs(area) >= 1e-6f)) return;

    const float min_x = std::min({v0.x, v1.x, v2.x}), max_x = std::max({v0.x, v1.x, v2.x});
    const float min_y = std::min({v0.y, v1.y, v2.y}), max_y = std::max({v0.y, v1.y, v2.y});
    const auto bound = [](float v) { return std::max<std::int64_t>(trunc_to_i64(v), 0); };
    const std::int64_t last_col = static_cast<std::int64_t>(target.width) - 1;
    const std::int64_t last_row = static_cast<std::int64_t>(target.first_row + target.height) - 1;
    const std::int64_t col0 = bound(std::max(0.0f, min_x));
    const std::int64_t col1 = bound(std::min(static_cast<float>(last_col), max_x));
    const std::int64_t row0 = bound(std::max(static_cast<float>(target.first_row), min_y));
    const std::int64_t row1 = bound(std::min(static_cast<float>(last_row), max_y));
    const std::int64_t first_row =
        std::max<std::int64_t>(row0, static_cast<std::int64_t>(target.first_row));
    const std::int64_t end_row = std::min(row1, last_row);
    const std::int64_t end_col = std::min(col1, last_col);
    if (first_row > end_row || col0 > end_col) return;

    TriangleSetup tri;
    tri.v0 = &v0;
    tri.v1 = &v1;
    tri.v2 = &v2;
    tri.area = area;
    tri.iw0 = 1.0f / v0.w;
    tri.iw1 = 1.0f / v1.w;
    tri.iw2 = 1.0f / v2.w;
    tri.s0 = v0.s * tri.iw0, tri.s1 = v1.s * tri.iw1, tri.s2 = v2.s * tri.iw2;
    tri.t0 = v0.t * tri.iw0, tri.t1 = v1.t * tri.iw1, tri.t2 = v2.t * tri.iw2;
    tri.r0 = v0.r * tri.iw0, tri.r1 = v1.r * tri.iw1, tri.r2 = v2.r * tri.iw2;
    tri.g0 = v0.g * tri.iw0, tri.g1 = v1.g * tri.iw1, tri.g2 = v2.g * tri.iw2;
    tri.b0 = v0.b * tri.iw0, tri.b1 = v1.b * tri.iw1, tri.b2 = v2.b * tri.iw2;
    tri.highlight = (c.control & 2) != 0;
    tri.blending = (c.control & 8) != 0;
    const TexelFetch fetch(c.texture, p.param, p.pltt);

    for (std::int64_t row = first_row; row <= end_row; ++row) {
        const float py = static_cast<float>(row) + 0.5f;
        const float d0 = v0.y - py, d1 = v1.y - py, d2 = v2.y - py;
        const std::uint64_t row_base =
            (static_cast<std::uint64_t>(row) - target.first_row) * target.width;
        const Span span = row_span(v0, v1, v2, area, py, col0, end_col);
        if (span.first > span.last) continue;
        shade_span(target, c, p, fetch, tri, d0, d1, d2, row_base, span);
    }
}

// Rows of a target drawn together: every polygon of the list goes over a tile of rows before the
// next tile, so that the colour and depth rows the polygons keep drawing over stay in the core's
// own cache (about 1 MiB of them). Each pixel still sees the polygons in list order.
std::uint64_t tile_rows(std::uint64_t width) {
    constexpr std::uint64_t tile_bytes = 1 << 20;
    const std::uint64_t row_bytes =
        std::max<std::uint64_t>(width, 1) * (sizeof(Rgba) + sizeof(float) + 1);
    return std::max<std::uint64_t>(tile_bytes / row_bytes, 8);
}

void draw_polygons_in(const Target& target, const FrameConstants& c,
                      std::span<const PreparedPolygon> draw_list, SpanShader shade_span);

// Clears the target to the frame's clear values and draws the list into it, tile by tile: each
// tile is cleared just before its polygons go over it, while it is in the cache.
void clear_and_draw(const Target& target, const FrameConstants& c,
                    std::span<const PreparedPolygon> draw_list) {
    const SpanShader shade_span = span_shader();
    const std::uint64_t rows = tile_rows(target.width);
    for (std::uint64_t first = 0; first < target.height; first += rows) {
        const std::uint64_t offset = first * target.width;
        const Target tile{target.colour + offset,   target.depth + offset,
                          target.ids + offset,      target.width,
                          target.first_row + first, std::min(rows, target.height - first)};
        clear_target(tile, c);
        draw_polygons_in(tile, c, draw_list, shade_span);
    }
}

void draw_polygons_in(const Target& target, const FrameConstants& c,
                      std::span<const PreparedPolygon> draw_list, SpanShader shade_span) {
    for (const PreparedPolygon& prepared : draw_list) {
        const GxPolygon& source = *prepared.polygon;
        const std::uint32_t attr = source.polygon_attr;
        PolygonState p;
        p.mode = (attr >> 4) & 3;
        const std::uint32_t alpha = (attr >> 16) & 31;
        if (alpha == 0 || p.mode == 3 || prepared.vertices.size() < 3) continue;
        p.alpha = static_cast<float>(alpha) / 31.0f;
        p.param = source.teximage_param;
        p.pltt = source.pltt_base;
        p.format = texture_format(p.param);
        p.textured = p.format != TextureFormat::None;
        p.depth_equal = (attr & (1u << 14)) != 0;
        p.translucent_depth = (attr & (1u << 11)) != 0;
        p.id = static_cast<std::uint8_t>((attr >> 24) & 63);
        const auto& v = prepared.vertices;
        for (std::size_t k = 1; k + 1 < v.size(); ++k)
            draw_triangle(target, c, p, shade_span, v[0], v[k], v[k + 1]);
    }
}

// The 2 x 2 (or 1 x 1: the conversion to BGR555) reduction of one output row, eight output
// pixels at a time, with the plain path's operations in the same order: the drawn pixels'
// channels summed from 0 in reading order (an undrawn one adds +0, which changes no sum here: no
// sum of these is -0), divided by their count, and rounded to five bits halves away from zero.
// Returns the columns done; the caller does the rest.
using ReduceRows = std::uint64_t (*)(const Rgba* top, const Rgba* bottom, std::uint64_t w,
                                     std::uint16_t* pixels, std::uint8_t* coverages);

#if KM_RASTER_LANES
template <class F, class I, int factor>
[[gnu::always_inline]] inline std::uint64_t reduce_row_lanes(const Rgba* top, const Rgba* bottom,
                                                             std::uint64_t w, std::uint16_t* pixels,
                                                             std::uint8_t* coverages) {
    constexpr int N = sizeof(F) / sizeof(float);
    using masks = ChannelMasks<I>;
    const F zero = F{} + 0.0f, one = zero + 1.0f, half = zero + 0.5f, scale = zero + 31.0f;
    const I none = I{} + 0;
    const std::uint64_t done = w - w % N;
    const Rgba* rows[2] = {top, bottom};
    for (std::uint64_t x = 0; x < done; x += N) {
        F r = zero, g = zero, b = zero;
        I count = none;
        for (int k = 0; k < factor; ++k) {
            // factor * N pixels; of two a row, the even ones are the left of each block, the odd
            // ones the right.
            const Rgba* const row = rows[k];
            F first[4], second[4];
            load_channels<F, I>(row + factor * x, first);
            if constexpr (factor == 2) load_channels<F, I>(row + 2 * x + N, second);
            for (int side = 0; side < factor; ++side) {
                F red = first[0], green = first[1], blue = first[2], alpha = first[3];
                if constexpr (factor == 2) {
                    const I& pick = side == 0 ? masks::evens : masks::odds;
                    red = __builtin_shuffle(first[0], second[0], pick);
                    green = __builtin_shuffle(first[1], second[1], pick);
                    blue = __builtin_shuffle(first[2], second[2], pick);
                    alpha = __builtin_shuffle(first[3], second[3], pick);
                }
                const I drawn = alpha > zero;
                r += drawn ? red : zero;
                g += drawn ? green : zero;
                b += drawn ? blue : zero;
                count -= drawn;
            }
        }
        const F n = __builtin_convertvector(count, F);
        I packed = none;
        const F sums[3] = {r, g, b};
        for (int channel = 0; channel < 3; ++channel) {
            const F c = sums[channel] / n;
            // round(c * 31) halves away from zero for 0 < c < 1, exactly: the fraction of a
            // float below 2^23 is exact.
            const F v = c * scale;
            const I whole = __builtin_convertvector(v, I);
            const F fraction = v - __builtin_convertvector(whole, F);
            const I rounded = whole - (fraction >= half);
            const I five = c > zero ? (c >= one ? none + 31 : rounded) : none;
            packed |= five << (5 * channel);
        }
        packed = count != 0 ? packed | 0x8000 : none;
        const Halves8 out = __builtin_convertvector(packed, Halves8);
        const Bytes8 cover = __builtin_convertvector(count * (16 / (factor * factor)), Bytes8);
        std::memcpy(pixels + x, &out, sizeof(out));
        std::memcpy(coverages + x, &cover, sizeof(cover));
    }
    return done;
}

template <int factor>
[[gnu::target("arch=x86-64-v4")]] std::uint64_t reduce_row_avx512(const Rgba* top,
                                                                  const Rgba* bottom,
                                                                  std::uint64_t w,
                                                                  std::uint16_t* pixels,
                                                                  std::uint8_t* coverages) {
    return reduce_row_lanes<Floats8, Ints8, factor>(top, bottom, w, pixels, coverages);
}

template <int factor>
[[gnu::target("avx2")]] std::uint64_t reduce_row_avx2(const Rgba* top, const Rgba* bottom,
                                                      std::uint64_t w, std::uint16_t* pixels,
                                                      std::uint8_t* coverages) {
    return reduce_row_lanes<Floats8, Ints8, factor>(top, bottom, w, pixels, coverages);
}
#endif

// The vector kernel of an n x n reduction, where there is one (n = 1 or 2).
ReduceRows reduce_rows_lanes(std::uint64_t factor) {
    if (factor != 1 && factor != 2) return nullptr;
    switch (raster_path()) {
#if KM_RASTER_LANES
        case VectorPath::Avx512:
            return factor == 1 ? reduce_row_avx512<1> : reduce_row_avx512<2>;
        case VectorPath::Avx2:
            return factor == 1 ? reduce_row_avx2<1> : reduce_row_avx2<2>;
#endif
        default:
            return nullptr;
    }
}

float draw_scale(const Framebuffer& fb) {
    return static_cast<float>(fb.width / 256);
}

// Marks pixel x of row y when an opaque polygon's pixel there has a nearer neighbour of another
// polygon within the radius.
[[gnu::always_inline]] inline void mark_pixel(Framebuffer& fb, const std::array<Rgba, 8>& edge,
                                              std::uint64_t radius, std::uint64_t x,
                                              std::uint64_t y) {
    const std::uint64_t w = fb.width, h = fb.height;
    const std::uint64_t p = y * w + x;
    const std::uint8_t id = fb.polygon_ids[p];
    if (id == kNoPolygonId || !(fb.colour[p][3] >= 1.0f)) return;
    const float depth = fb.depth[p];
    const auto counts = [&](std::uint64_t q) {
        return fb.polygon_ids[q] != id && fb.depth[q] > depth;
    };
    bool marked = false;
    for (std::uint64_t k = 1; k <= radius && !marked; ++k) {
        marked = (x + k < w && counts(p + k)) || (x >= k && counts(p - k)) ||
                 (y + k < h && counts(p + k * w)) || (y >= k && counts(p - k * w));
    }
    if (marked) fb.colour[p] = edge[(id / 8) & 7];
}

// Marks the columns [from, to) of row y, eight at a time: every neighbour of those columns lies
// in the row (the caller keeps `radius` columns from each end), so only the rows above and below
// are tested, once for the row. Returns nothing; the caller marks the other columns.
using MarkColumns = void (*)(Framebuffer&, const std::array<Rgba, 8>&, std::uint64_t, std::uint64_t,
                             std::uint64_t, std::uint64_t);

#if KM_RASTER_LANES
template <class F, class I>
[[gnu::always_inline]] inline void mark_columns_lanes(Framebuffer& fb,
                                                      const std::array<Rgba, 8>& edge,
                                                      std::uint64_t radius, std::uint64_t y,
                                                      std::uint64_t from, std::uint64_t to) {
    constexpr int N = sizeof(F) / sizeof(float);
    const std::uint64_t w = fb.width, h = fb.height;
    const F one = F{} + 1.0f;
    const I none = I{} + 0;
    // Whether the pixels at q (ids and depths) count against the lanes' own.
    const auto counts = [&](std::uint64_t q, const I& id, const F& depth, I& marked) {
        Bytes8 bytes;
        F d;
        std::memcpy(&bytes, fb.polygon_ids.data() + q, sizeof(bytes));
        std::memcpy(&d, fb.depth.data() + q, sizeof(F));
        marked |= (__builtin_convertvector(bytes, I) != id) & (d > depth);
    };
    // Whether any of 32 pixels from p has a neighbour of another polygon: most have none, and
    // only those can be marked.
    using Bytes32 = std::uint8_t __attribute__((vector_size(32)));
    const auto other_neighbour = [&](std::uint64_t p) {
        Bytes32 id, other{};
        std::memcpy(&id, fb.polygon_ids.data() + p, sizeof(id));
        const auto differs = [&](std::uint64_t q) {
            Bytes32 near;
            std::memcpy(&near, fb.polygon_ids.data() + q, sizeof(near));
            other |= near != id;
        };
        for (std::uint64_t k = 1; k <= radius; ++k) {
            differs(p + k);
            differs(p - k);
            if (y + k < h) differs(p + k * w);
            if (y >= k) differs(p - k * w);
        }
        return any_lane(other);
    };
    std::uint64_t block_end = from;  // pixels before it are in a block of 32 without one
    for (std::uint64_t x = from; x + N <= to; x += N) {
        const std::uint64_t p = y * w + x;
        if (x >= block_end && x + 32 <= to) {
            if (!other_neighbour(p)) {
                block_end = x + 32;
                x += 32 - N;
                continue;
            }
        }
        Bytes8 id_bytes;
        std::memcpy(&id_bytes, fb.polygon_ids.data() + p, sizeof(id_bytes));
        const I id = __builtin_convertvector(id_bytes, I);
        F colour[4];
        load_channels<F, I>(fb.colour.data() + p, colour);
        const F& alpha = colour[3];
        const I eligible = (id != kNoPolygonId) & (alpha >= one);
        if (!any_lane(eligible)) continue;
        F depth;
        std::memcpy(&depth, fb.depth.data() + p, sizeof(F));
        I marked = none;
        for (std::uint64_t k = 1; k <= radius; ++k) {
            counts(p + k, id, depth, marked);
            counts(p - k, id, depth, marked);
            if (y + k < h) counts(p + k * w, id, depth, marked);
            if (y >= k) counts(p - k * w, id, depth, marked);
        }
        const I mark = eligible & marked;
        if (!any_lane(mark)) continue;
        alignas(sizeof(I)) std::int32_t marks[N], ids[N];
        std::memcpy(marks, &mark, sizeof(I));
        std::memcpy(ids, &id, sizeof(I));
        for (int k = 0; k < N; ++k)
            if (marks[k]) fb.colour[p + static_cast<std::uint64_t>(k)] = edge[(ids[k] / 8) & 7];
    }
}

[[gnu::target("arch=x86-64-v4")]] void mark_columns_avx512(Framebuffer& fb,
                                                           const std::array<Rgba, 8>& edge,
                                                           std::uint64_t radius, std::uint64_t y,
                                                           std::uint64_t from, std::uint64_t to) {
    mark_columns_lanes<Floats8, Ints8>(fb, edge, radius, y, from, to);
}

[[gnu::target("avx2")]] void mark_columns_avx2(Framebuffer& fb, const std::array<Rgba, 8>& edge,
                                               std::uint64_t radius, std::uint64_t y,
                                               std::uint64_t from, std::uint64_t to) {
    mark_columns_lanes<Floats8, Ints8>(fb, edge, radius, y, from, to);
}
#endif

MarkColumns mark_columns() {
    switch (raster_path()) {
#if KM_RASTER_LANES
        case VectorPath::Avx512:
            return mark_columns_avx512;
        case VectorPath::Avx2:
            return mark_columns_avx2;
#endif
        default:
            return nullptr;
    }
}

// Marks the pixels of rows [row0, row1) of a whole image; reads only depths and ids, which
// marking never changes, and writes only the pixel it looks at.
void mark_rows(Framebuffer& fb, const std::array<Rgba, 8>& edge, std::uint64_t row0,
               std::uint64_t row1) {
    const std::uint64_t radius = std::max<std::uint64_t>(fb.options.outline_width, 1);
    const std::uint64_t w = fb.width;
    const MarkColumns wide = mark_columns();
    // The columns whose horizontal neighbours all lie in the row, in whole groups of eight.
    const std::uint64_t from = std::min(radius, w);
    const std::uint64_t inner = w > 2 * radius ? w - 2 * radius : 0;
    const std::uint64_t to = wide ? from + inner - inner % 8 : from;
    for (std::uint64_t y = row0; y < row1; ++y) {
        for (std::uint64_t x = 0; x < from; ++x) mark_pixel(fb, edge, radius, x, y);
        if (wide) wide(fb, edge, radius, y, from, to);
        for (std::uint64_t x = to; x < w; ++x) mark_pixel(fb, edge, radius, x, y);
    }
}

// Output rows [y0, y1) of the n x n reduction of an image into `out`, already of the reduced
// image's size, from a framebuffer holding the image's rows from `first_row` on.
void reduce_rows(const Framebuffer& framebuffer, std::uint64_t first_row, std::uint64_t factor,
                 std::uint64_t y0, std::uint64_t y1, DownsampledImage& out) {
    const std::uint64_t w = framebuffer.width / factor;
    const ReduceRows reduce = reduce_rows_lanes(factor);
    const auto source_row = [&](std::uint64_t row) {
        return framebuffer.colour.data() + (row - first_row) * framebuffer.width;
    };
    for (std::uint64_t y = y0; y < y1; ++y) {
        std::uint64_t x = 0;
        if (reduce)
            x = reduce(source_row(factor * y), source_row(factor * y + factor - 1), w,
                       out.pixels.data() + y * w, out.coverage.data() + y * w);
        for (; x < w; ++x) {
            float r = 0, g = 0, b = 0;
            std::uint64_t count = 0;
            for (std::uint64_t dy = 0; dy < factor; ++dy) {
                const Rgba* row = source_row(y * factor + dy) + x * factor;
                for (std::uint64_t dx = 0; dx < factor; ++dx) {
                    if (!(row[dx][3] > 0.0f)) continue;
                    r += row[dx][0];
                    g += row[dx][1];
                    b += row[dx][2];
                    ++count;
                }
            }
            std::uint16_t pixel = 0;
            std::uint8_t coverage = 0;
            if (count != 0) {
                const float n = static_cast<float>(count);
                pixel = bgr555_from_rgba({r / n, g / n, b / n, 1.0f});
                coverage = static_cast<std::uint8_t>(count * 16 / (factor * factor));
            }
            out.pixels[y * w + x] = pixel;
            out.coverage[y * w + x] = coverage;
        }
    }
}

}  // namespace

VectorPath raster_path() {
    static const VectorPath widest = KM_RASTER_LANES ? widest_vector_path() : VectorPath::Plain;
    return static_cast<VectorPath>(
        std::min(static_cast<int>(widest), raster_path_limit.load(std::memory_order_relaxed)));
}

void limit_raster_path(VectorPath widest) {
    raster_path_limit.store(static_cast<int>(widest), std::memory_order_relaxed);
}

Framebuffer new_framebuffer(std::uint64_t width, std::uint64_t first_row, std::uint64_t height,
                            const RenderOptions& options) {
    Framebuffer fb;
    const std::uint64_t n = width * height;
    fb.colour.assign(n, Rgba{0, 0, 0, 0});
    fb.depth.assign(n, kFarDepth);
    fb.polygon_ids.assign(n, kNoPolygonId);
    fb.options = options;
    fb.width = width;
    fb.height = height;
    fb.first_row = first_row;
    return fb;
}

Framebuffer new_native_framebuffer(std::uint64_t scale) {
    return new_framebuffer(256 * scale, 0, 192 * scale, RenderOptions{});
}

Registers3d read_registers_3d(const MemoryBus& bus) {
    Registers3d r;
    r.disp3dcnt = bus_read(bus, 0x4000060, 4);
    r.clear_color = bus_read(bus, 0x4000350, 4);
    r.alpha_test_ref = bus_read_u8(bus, 0x4000340);
    for (std::uint32_t i = 0; i < 8; ++i)
        r.edge_color[i] = static_cast<std::uint16_t>(bus_read(bus, 0x4000330 + 2 * i, 2));
    for (std::uint32_t i = 0; i < 32; ++i)
        r.toon_table[i] = static_cast<std::uint16_t>(bus_read(bus, 0x4000380 + 2 * i, 2));
    return r;
}

std::array<Rgba, 32> read_toon_table(const Registers3d& registers) {
    std::array<Rgba, 32> toon;
    for (std::size_t i = 0; i < 32; ++i) toon[i] = bgr555_rgba(registers.toon_table[i], 1.0f);
    return toon;
}

std::vector<RowBand> make_bands(std::uint64_t height) {
    std::vector<RowBand> bands;
    if (height == 0) return bands;
    const std::uint64_t rows = (height + 15) / 16;
    for (std::uint64_t first = 0; first < height; first += rows)
        bands.push_back({first, std::min(rows, height - first)});
    return bands;
}

void rasterise_polygon(Framebuffer& framebuffer, const RasterInputs& inputs,
                       const PolygonList& list) {
    const FrameConstants c = frame_constants(inputs, framebuffer.options);
    const auto draw_list = prepare_polygons(list, draw_scale(framebuffer));
    const Target target = target_of(framebuffer, framebuffer.first_row, framebuffer.height);
    clear_and_draw(target, c, draw_list);
}

void mark_edges(Framebuffer& framebuffer, const Registers3d& registers) {
    std::array<Rgba, 8> edge;
    for (std::size_t i = 0; i < 8; ++i) edge[i] = bgr555_rgba(registers.edge_color[i], 1.0f);
    if (framebuffer.width <= 256) {
        mark_rows(framebuffer, edge, 0, framebuffer.height);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, framebuffer.height, 8),
                      [&](const tbb::blocked_range<std::uint64_t>& rows) {
                          mark_rows(framebuffer, edge, rows.begin(), rows.end());
                      });
}

void rasterise_polygons(Framebuffer& framebuffer, const RasterInputs& inputs,
                        const PolygonList& list) {
    const FrameConstants c = frame_constants(inputs, framebuffer.options);
    // One draw list for every band: each band walks all of it and fills only its own rows.
    const auto draw_list = prepare_polygons(list, draw_scale(framebuffer));
    if (framebuffer.width <= 256) {
        const Target target = target_of(framebuffer, framebuffer.first_row, framebuffer.height);
        clear_and_draw(target, c, draw_list);
    } else {
        // Bands cover disjoint rows of the image, so each draws straight into its rows.
        const std::vector<RowBand> bands = make_bands(framebuffer.height);
        tbb::parallel_for(std::size_t{0}, bands.size(), [&](std::size_t k) {
            const Target target =
                target_of(framebuffer, framebuffer.first_row + bands[k].first_row, bands[k].rows);
            clear_and_draw(target, c, draw_list);
        });
    }
    if (inputs.registers.disp3dcnt & (1u << 5)) mark_edges(framebuffer, inputs.registers);
}

void rasterise_polygons(Framebuffer& framebuffer, const MemoryBus& bus, const PolygonList& list) {
    const TextureVram texture = copy_texture_vram(bus.vram);
    rasterise_polygons(framebuffer, RasterInputs{read_registers_3d(bus), texture.view()}, list);
}

void rasterise_polygons_reduced(std::uint64_t width, std::uint64_t height, std::uint64_t factor,
                                const RenderOptions& options, const RasterInputs& inputs,
                                const PolygonList& list, DownsampledImage& reduced) {
    const FrameConstants c = frame_constants(inputs, options);
    const auto draw_list = prepare_polygons(list, static_cast<float>(width / 256));
    const bool marking = (inputs.registers.disp3dcnt & (1u << 5)) != 0;
    std::array<Rgba, 8> edge;
    for (std::size_t i = 0; i < 8; ++i) edge[i] = bgr555_rgba(inputs.registers.edge_color[i], 1.0f);
    const std::uint64_t radius = marking ? std::max<std::uint64_t>(options.outline_width, 1) : 0;
    if (factor == 0) {
        reduced.pixels.clear();
        reduced.coverage.clear();
        return;
    }
    const std::uint64_t w = width / factor, h = height / factor;
    reduced.pixels.resize(w * h);
    reduced.coverage.resize(w * h);
    const SpanShader shade_span = span_shader();
    const std::uint64_t pairs = std::max<std::uint64_t>(tile_rows(width) / factor, 1);
    // Output rows [y0, y1), a tile of them at a time: its image rows and the rows within the
    // marking radius around them are drawn into the thread's scratch rows, which stay in the
    // cache from their clearing to their reduction. The rows a tile shares with the one before
    // are carried over, drawn already.
    const auto draw_rows = [&](std::uint64_t y0, std::uint64_t y1) {
        thread_local Framebuffer scratch;
        std::uint64_t drawn_from = 0, drawn_to = 0;  // the image rows the scratch holds
        for (std::uint64_t y = y0; y < y1; y += pairs) {
            const std::uint64_t end = std::min(y + pairs, y1);
            const std::uint64_t first = factor * y, last = factor * end;
            const std::uint64_t from = first - std::min(radius, first);
            const std::uint64_t to = std::min(last + radius, height);
            const std::uint64_t n = width * (to - from);
            if (scratch.colour.size() < n) {
                scratch.colour.resize(n);
                scratch.depth.resize(n);
                scratch.polygon_ids.resize(n);
            }
            std::uint64_t start = from;
            if (drawn_from <= from && from < drawn_to) {
                const std::uint64_t skip = (from - drawn_from) * width;
                const std::uint64_t kept = (drawn_to - from) * width;
                std::memmove(scratch.colour.data(), scratch.colour.data() + skip,
                             kept * sizeof(Rgba));
                std::memmove(scratch.depth.data(), scratch.depth.data() + skip,
                             kept * sizeof(float));
                std::memmove(scratch.polygon_ids.data(), scratch.polygon_ids.data() + skip, kept);
                start = drawn_to;
            }
            scratch.options = options;
            scratch.width = width;
            scratch.first_row = from;
            scratch.height = to - from;
            const Target target = target_of(scratch, start, to - start);
            clear_target(target, c);
            draw_polygons_in(target, c, draw_list, shade_span);
            drawn_from = from;
            drawn_to = to;
            if (marking) mark_rows(scratch, edge, first - from, last - from);
            reduce_rows(scratch, from, factor, y, end, reduced);
        }
    };
    if (width <= 256) {
        draw_rows(0, h);
    } else {
        const std::vector<RowBand> bands = make_bands(h);
        tbb::parallel_for(std::size_t{0}, bands.size(), [&](std::size_t k) {
            draw_rows(bands[k].first_row, bands[k].first_row + bands[k].rows);
        });
    }
}

void rasterise_polygons_reduced(std::uint64_t width, std::uint64_t height, std::uint64_t factor,
                                const RenderOptions& options, const MemoryBus& bus,
                                const PolygonList& list, DownsampledImage& reduced) {
    const TextureVram texture = copy_texture_vram(bus.vram);
    rasterise_polygons_reduced(width, height, factor, options,
                               RasterInputs{read_registers_3d(bus), texture.view()}, list, reduced);
}

std::uint16_t bgr555_from_rgba(const Rgba& colour) {
    if (!(colour[3] > 0.0f)) return 0;
    return static_cast<std::uint16_t>(unit_to_5bit(colour[0]) | unit_to_5bit(colour[1]) << 5 |
                                      unit_to_5bit(colour[2]) << 10 | 0x8000);
}

std::vector<std::uint16_t> collect_bgr555(std::span<const Rgba> colours) {
    std::vector<std::uint16_t> out(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) out[i] = bgr555_from_rgba(colours[i]);
    return out;
}

std::vector<std::uint16_t> framebuffer_to_bgr555_full(const Framebuffer& framebuffer) {
    return collect_bgr555(framebuffer.colour);
}

std::vector<std::uint16_t> framebuffer_to_bgr555(const Framebuffer& framebuffer) {
    std::vector<std::uint16_t> out(256 * 192, 0);
    const std::uint64_t e = framebuffer.width / 256;
    const std::uint64_t middle = e / 2;
    for (std::uint64_t y = 0; y < 192; ++y) {
        const std::uint64_t row = e * y + middle;
        if (row >= framebuffer.height) break;
        for (std::uint64_t x = 0; x < 256; ++x) {
            const std::uint64_t col = e * x + middle;
            if (col >= framebuffer.width) break;
            out[y * 256 + x] = bgr555_from_rgba(framebuffer.colour[row * framebuffer.width + col]);
        }
    }
    return out;
}

DownsampledImage downsample_framebuffer(const Framebuffer& framebuffer, std::uint64_t factor) {
    DownsampledImage out;
    downsample_framebuffer(framebuffer, factor, out);
    return out;
}

void downsample_framebuffer(const Framebuffer& framebuffer, std::uint64_t factor,
                            DownsampledImage& out) {
    if (factor == 0) {
        out.pixels.clear();
        out.coverage.clear();
        return;
    }
    const std::uint64_t w = framebuffer.width / factor, h = framebuffer.height / factor;
    out.pixels.resize(w * h);
    out.coverage.resize(w * h);
    if (w * h <= 256 * 192) {
        reduce_rows(framebuffer, 0, factor, 0, h, out);
    } else {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, h, 8),
                          [&](const tbb::blocked_range<std::uint64_t>& r) {
                              reduce_rows(framebuffer, 0, factor, r.begin(), r.end(), out);
                          });
    }
}

std::vector<Rgba> bgr555_to_rgba(std::span<const std::uint16_t> pixels) {
    std::vector<Rgba> out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        out[i] = bgr555_rgba(pixels[i], (pixels[i] & 0x8000) ? 1.0f : 0.0f);
    return out;
}

std::vector<std::uint16_t> render_3d_native(const GuestCore& machine) {
    return render_3d_native(machine.bus);
}

std::vector<std::uint16_t> render_3d_native(const MemoryBus& bus) {
    Framebuffer fb = new_framebuffer(256, 0, 192, RenderOptions{});
    rasterise_polygons(fb, bus, bus.gx.list);
    return framebuffer_to_bgr555(fb);
}

}  // namespace km
