#include "render3d/raster3d.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "render3d/polygons.hpp"

namespace km {
namespace {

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
          colour0_transparent_((param & (1u << 29)) != 0) {}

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
                out = colour(palette_ + (b & 31u) * 2, static_cast<float>(a5) / 31.0f);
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
                out = colour(palette_ + (b & 7u) * 2, static_cast<float>(a) / 31.0f);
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

  private:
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

void draw_triangle(const Target& target, const FrameConstants& c, const PolygonState& p,
                   const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2) {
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

    const float iw0 = 1.0f / v0.w, iw1 = 1.0f / v1.w, iw2 = 1.0f / v2.w;
    const float s0 = v0.s * iw0, s1 = v1.s * iw1, s2 = v2.s * iw2;
    const float t0 = v0.t * iw0, t1 = v1.t * iw1, t2 = v2.t * iw2;
    const float r0 = v0.r * iw0, r1 = v1.r * iw1, r2 = v2.r * iw2;
    const float g0 = v0.g * iw0, g1 = v1.g * iw1, g2 = v2.g * iw2;
    const float b0 = v0.b * iw0, b1 = v1.b * iw1, b2 = v2.b * iw2;
    const TexelFetch fetch(c.texture, p.param, p.pltt);
    const bool highlight = (c.control & 2) != 0;
    const bool blending = (c.control & 8) != 0;

    for (std::int64_t row = first_row; row <= end_row; ++row) {
        const float py = static_cast<float>(row) + 0.5f;
        const float d0 = v0.y - py, d1 = v1.y - py, d2 = v2.y - py;
        const std::uint64_t row_base =
            (static_cast<std::uint64_t>(row) - target.first_row) * target.width;
        const Span span = row_span(v0, v1, v2, area, py, col0, end_col);
        for (std::int64_t col = span.first; col <= span.last; ++col) {
            const float px = static_cast<float>(col) + 0.5f;
            const float e0 = v0.x - px, e1 = v1.x - px, e2 = v2.x - px;
            const float l0 = (e1 * d2 - e2 * d1) / area;
            const float l1 = (e2 * d0 - e0 * d2) / area;
            const float l2 = 1.0f - l0 - l1;
            if (!(l0 >= 0.0f && l1 >= 0.0f && l2 >= 0.0f)) continue;

            const std::uint64_t index = row_base + static_cast<std::uint64_t>(col);
            const float z = l0 * v0.depth + l1 * v1.depth + l2 * v2.depth;
            const float stored = target.depth[index];
            if (p.depth_equal ? !(std::fabs(z - stored) < 0.001f) : !(z < stored)) continue;

            const float q = l0 * iw0 + l1 * iw1 + l2 * iw2;
            const float vr = (l0 * r0 + l1 * r1 + l2 * r2) / q;
            const float vg = (l0 * g0 + l1 * g1 + l2 * g2) / q;
            const float vb = (l0 * b0 + l1 * b1 + l2 * b2) / q;

            Rgba texel{1.0f, 1.0f, 1.0f, 1.0f};
            if (p.textured) {
                const float s = (l0 * s0 + l1 * s1 + l2 * s2) / q;
                const float t = (l0 * t0 + l1 * t1 + l2 * t2) / q;
                if (c.filtering) {
                    if (!filtered_texel(fetch, p.format, s, t, texel)) continue;
                } else if (!fetch.fetch(floor_to_i32(s), floor_to_i32(t), texel)) {
                    continue;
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
                    Rgba toon;
                    if (c.smooth_toon) {
                        float f = vr * 31.0f;
                        if (!(f > 0.0f)) f = 0.0f;
                        if (f > 31.0f) f = 31.0f;
                        const auto i = static_cast<std::size_t>(f);
                        const std::size_t j = std::min<std::size_t>(i, 30) + 1;
                        const float frac = f - std::trunc(f);
                        for (int k = 0; k < 3; ++k)
                            toon[k] = c.toon[i][k] + (c.toon[j][k] - c.toon[i][k]) * frac;
                    } else {
                        const std::int64_t i =
                            std::clamp<std::int64_t>(trunc_to_i64(vr * 31.0f), 0, 31);
                        toon = c.toon[static_cast<std::size_t>(i)];
                    }
                    if (highlight) {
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
            if (!(a > c.alpha_ref)) continue;

            Rgba& dest = target.colour[index];
            if (blending && a < 1.0f && dest[3] > 0.0f) {
                dest = {out[0] * a + dest[0] * (1 - a), out[1] * a + dest[1] * (1 - a),
                        out[2] * a + dest[2] * (1 - a), std::max(a, dest[3])};
                if (p.translucent_depth) target.depth[index] = z;
            } else {
                dest = out;
                target.depth[index] = z;
                if (a >= 1.0f) target.ids[index] = p.id;
            }
        }
    }
}

void draw_polygons(const Target& target, const FrameConstants& c,
                   std::span<const PreparedPolygon> draw_list) {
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
            draw_triangle(target, c, p, v[0], v[k], v[k + 1]);
    }
}

float draw_scale(const Framebuffer& fb) {
    return static_cast<float>(fb.width / 256);
}

// Marks the pixels of rows [row0, row1) of a whole image; reads only depths and ids, which
// marking never changes, and writes only the pixel it looks at.
void mark_rows(Framebuffer& fb, const std::array<Rgba, 8>& edge, std::uint64_t row0,
               std::uint64_t row1) {
    const std::uint64_t radius = std::max<std::uint64_t>(fb.options.outline_width, 1);
    const std::uint64_t w = fb.width, h = fb.height;
    for (std::uint64_t y = row0; y < row1; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint64_t p = y * w + x;
            const std::uint8_t id = fb.polygon_ids[p];
            if (id == kNoPolygonId || !(fb.colour[p][3] >= 1.0f)) continue;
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
    }
}

}  // namespace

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
    clear_target(target, c);
    draw_polygons(target, c, draw_list);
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
        clear_target(target, c);
        draw_polygons(target, c, draw_list);
    } else {
        // Bands cover disjoint rows of the image, so each draws straight into its rows.
        const std::vector<RowBand> bands = make_bands(framebuffer.height);
        tbb::parallel_for(std::size_t{0}, bands.size(), [&](std::size_t k) {
            const Target target =
                target_of(framebuffer, framebuffer.first_row + bands[k].first_row, bands[k].rows);
            clear_target(target, c);
            draw_polygons(target, c, draw_list);
        });
    }
    if (inputs.registers.disp3dcnt & (1u << 5)) mark_edges(framebuffer, inputs.registers);
}

void rasterise_polygons(Framebuffer& framebuffer, const MemoryBus& bus, const PolygonList& list) {
    const TextureVram texture = copy_texture_vram(bus.vram);
    rasterise_polygons(framebuffer, RasterInputs{read_registers_3d(bus), texture.view()}, list);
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
    if (factor == 0) return out;
    const std::uint64_t w = framebuffer.width / factor, h = framebuffer.height / factor;
    out.pixels.assign(w * h, 0);
    out.coverage.assign(w * h, 0);
    const auto rows = [&](std::uint64_t y0, std::uint64_t y1) {
        for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = 0; x < w; ++x) {
                float r = 0, g = 0, b = 0;
                std::uint64_t count = 0;
                for (std::uint64_t dy = 0; dy < factor; ++dy) {
                    const Rgba* row = framebuffer.colour.data() +
                                      (y * factor + dy) * framebuffer.width + x * factor;
                    for (std::uint64_t dx = 0; dx < factor; ++dx) {
                        if (!(row[dx][3] > 0.0f)) continue;
                        r += row[dx][0];
                        g += row[dx][1];
                        b += row[dx][2];
                        ++count;
                    }
                }
                if (count == 0) continue;
                const float n = static_cast<float>(count);
                out.pixels[y * w + x] = bgr555_from_rgba({r / n, g / n, b / n, 1.0f});
                out.coverage[y * w + x] = static_cast<std::uint8_t>(count * 16 / (factor * factor));
            }
        }
    };
    if (w * h <= 256 * 192) {
        rows(0, h);
    } else {
        tbb::parallel_for(
            tbb::blocked_range<std::uint64_t>(0, h, 8),
            [&](const tbb::blocked_range<std::uint64_t>& r) { rows(r.begin(), r.end()); });
    }
    return out;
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
