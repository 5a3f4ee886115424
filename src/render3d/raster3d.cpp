// The software rasteriser's frame: the registers and the framebuffer, polygons prepared and cut
// into triangles, each triangle's rows and their spans, the target drawn in tiles of rows that
// stay in the cache, large images in bands of rows on the worker pool, and anti-aliased frames
// drawn, marked and reduced a tile at a time. The spans, edge marking and the conversions to
// BGR555 are in the raster3d_*.cpp files beside this one.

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
#include "render3d/raster3d_internal.hpp"

namespace km {

using namespace raster_detail;

namespace {

std::atomic<int> raster_path_limit{static_cast<int>(VectorPath::Avx512)};

constexpr float kFarDepth = std::numeric_limits<float>::max();

Target target_of(Framebuffer& fb, std::uint64_t first_row, std::uint64_t rows) {
    const std::uint64_t offset = (first_row - fb.first_row) * fb.width;
    return {fb.colour.data() + offset,
            fb.depth.data() + offset,
            fb.polygon_ids.data() + offset,
            fb.width,
            first_row,
            rows};
}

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

float draw_scale(const Framebuffer& fb) {
    return static_cast<float>(fb.width / 256);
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

std::vector<std::uint16_t> render_3d_native(const GuestCore& machine) {
    return render_3d_native(machine.bus);
}

std::vector<std::uint16_t> render_3d_native(const MemoryBus& bus) {
    Framebuffer fb = new_framebuffer(256, 0, 192, RenderOptions{});
    rasterise_polygons(fb, bus, bus.gx.list);
    return framebuffer_to_bgr555(fb);
}

}  // namespace km
