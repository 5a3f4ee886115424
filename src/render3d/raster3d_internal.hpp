#pragma once
// What the rasteriser's files share: the target rows, the frame's constants, a polygon's and a
// triangle's state, the span shaders, and the steps one file hands another. Only the
// rasteriser's own files include this; they are all built without contracting a multiply and an
// add into one rounding (CMakeLists.txt), so that the vector paths round as the plain one does.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "render3d/polygons.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/raster3d_texel.hpp"

namespace km::raster_detail {

// Float to integer conversions saturate; NaN gives 0.
inline std::int64_t trunc_to_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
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

// A polygon's attributes as its pixels use them.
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

// The columns [first, last] of a row that a triangle may cover.
struct Span {
    std::int64_t first = 0, last = -1;
};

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

// Fills the columns of a span in one row of a triangle; d0, d1 and d2 are the vertices' heights
// above the row's pixel centres, row_base the index of the row's column 0 in the target.
using SpanShader = void (*)(const Target&, const FrameConstants&, const PolygonState&,
                            const TexelFetch&, const TriangleSetup&, float, float, float,
                            std::uint64_t, const Span&);

// One row's span pixel by pixel: the reference every wider path must match bit for bit.
void shade_span_plain(const Target& target, const FrameConstants& c, const PolygonState& p,
                      const TexelFetch& fetch, const TriangleSetup& tri, float d0, float d1,
                      float d2, std::uint64_t row_base, const Span& span);

// The span shader of the widest path the rasteriser may take (raster_path()).
SpanShader span_shader();

// Marks the edges in rows [row0, row1) of a framebuffer with the edge colours.
void mark_rows(Framebuffer& fb, const std::array<Rgba, 8>& edge, std::uint64_t row0,
               std::uint64_t row1);

// Output rows [y0, y1) of the n x n reduction of an image into `out`, already of the reduced
// image's size, from a framebuffer holding the image's rows from `first_row` on.
void reduce_rows(const Framebuffer& framebuffer, std::uint64_t first_row, std::uint64_t factor,
                 std::uint64_t y0, std::uint64_t y1, DownsampledImage& out);

}  // namespace km::raster_detail
