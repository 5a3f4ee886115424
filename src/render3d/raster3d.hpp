#pragma once
// The software rasteriser: a frame's PolygonList drawn on the CPU into a framebuffer of any
// whole multiple of 256 x 192 pixels (large images in bands of rows on the worker pool), edge
// marking, and the conversions of the result to BGR555 (point sampled to 256 x 192, averaged
// 2 x 2 for anti-aliasing, or whole).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/vector_path.hpp"
#include "render3d/float_image.hpp"
#include "render3d/texture.hpp"

namespace km {

struct MemoryBus;    // guest/ram.hpp
struct GuestCore;    // guest/machine.hpp
struct PolygonList;  // guest/gx.hpp

// The view options that reach the 3D renderers.
struct RenderOptions {
    std::uint64_t outline_width = 1;  // edge-marking radius in pixels
    std::uint8_t texture_filtering = 0;
    std::uint8_t smooth_toon_shading = 0;
    std::uint8_t enhanced_textures = 0;  // not used by the software rasteriser
};

inline constexpr std::uint8_t kNoPolygonId = 255;

// Colour and alpha on 0..1, depth (larger is farther) and the ID of the last opaque polygon
// drawn, per pixel, row-major. Row 0 of the buffer is row `first_row` of the image.
struct Framebuffer {
    std::vector<Rgba> colour;
    std::vector<float> depth;
    std::vector<std::uint8_t> polygon_ids;
    RenderOptions options;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t first_row = 0;
};

// Colour (0, 0, 0, 0), depth the largest finite f32, polygon id 255 everywhere.
Framebuffer new_framebuffer(std::uint64_t width, std::uint64_t first_row, std::uint64_t height,
                            const RenderOptions& options);
// 256s x 192s, outline width 1, every other option off.
Framebuffer new_native_framebuffer(std::uint64_t scale);

// The registers the rasteriser reads, once per frame.
struct Registers3d {
    std::uint32_t disp3dcnt = 0;                 // 0x4000060
    std::uint32_t clear_color = 0;               // 0x4000350
    std::uint8_t alpha_test_ref = 0;             // 0x4000340
    std::array<std::uint16_t, 8> edge_color{};   // 0x4000330
    std::array<std::uint16_t, 32> toon_table{};  // 0x4000380
};
Registers3d read_registers_3d(const MemoryBus& bus);

// The 32 toon colours (RGB on 0..1; alpha 1).
std::array<Rgba, 32> read_toon_table(const Registers3d& registers);

// Everything a frame is drawn from besides its polygons.
struct RasterInputs {
    Registers3d registers;
    TextureMemory texture;
};

// Bands of rows a framebuffer of this height is drawn in: ceil(height / 16) rows each, the last
// possibly shorter. Each band is (first row, rows).
struct RowBand {
    std::uint64_t first_row = 0;
    std::uint64_t rows = 0;
};
std::vector<RowBand> make_bands(std::uint64_t height);

// How spans of pixels are filled: one pixel at a time, or eight in vector lanes with AVX2 or with
// AVX-512's masks and registers. Every path gives the same bits; the best the processor runs is
// used unless limited (tests compare the paths).
VectorPath raster_path();
void limit_raster_path(VectorPath widest);

// Clears the framebuffer (whole image or band) to the frame's clear values and draws the
// polygons into its rows; no edge marking.
void rasterise_polygon(Framebuffer& framebuffer, const RasterInputs& inputs,
                       const PolygonList& list);

// Draws the list into a whole image (first row 0) and marks edges. Images wider than 256 pixels
// are drawn in bands on the worker pool of the calling thread; the result does not depend on
// the number of threads.
void rasterise_polygons(Framebuffer& framebuffer, const RasterInputs& inputs,
                        const PolygonList& list);
// The same with the registers and texture memory of a memory bus.
void rasterise_polygons(Framebuffer& framebuffer, const MemoryBus& bus, const PolygonList& list);

// Marks the edges of opaque pixels (DISP3DCNT bit 5) of a whole image.
void mark_edges(Framebuffer& framebuffer, const Registers3d& registers);

// BGR555 with bit 15 for a colour of alpha > 0, else 0; components rounded from clamp(c, 0, 1)
// * 31, NaN counting as 0.
std::uint16_t bgr555_from_rgba(const Rgba& colour);
std::vector<std::uint16_t> collect_bgr555(std::span<const Rgba> colours);
std::vector<std::uint16_t> framebuffer_to_bgr555_full(const Framebuffer& framebuffer);

// 256 x 192 pixels, one of every e x e block (its middle pixel) for a width of 256e.
std::vector<std::uint16_t> framebuffer_to_bgr555(const Framebuffer& framebuffer);

// n x n averaging of the drawn pixels of each block, with the block's coverage (c * 16 / n²).
struct DownsampledImage {
    std::vector<std::uint16_t> pixels;
    std::vector<std::uint8_t> coverage;
};
DownsampledImage downsample_framebuffer(const Framebuffer& framebuffer, std::uint64_t factor);
// The same into an earlier image, reusing its storage.
void downsample_framebuffer(const Framebuffer& framebuffer, std::uint64_t factor,
                            DownsampledImage& out);

// downsample_framebuffer(·, factor, reduced) of the image rasterise_polygons draws into a
// framebuffer of width x height with these options, bit for bit, without a framebuffer: tiles of
// rows are drawn, marked and reduced in scratch rows of each thread that stay in the cache. The
// bands of output rows are drawn on the worker pool of the calling thread. A factor of 1 gives
// the image as BGR555 (collect_bgr555 of the framebuffer), full coverage where drawn.
void rasterise_polygons_reduced(std::uint64_t width, std::uint64_t height, std::uint64_t factor,
                                const RenderOptions& options, const RasterInputs& inputs,
                                const PolygonList& list, DownsampledImage& reduced);
void rasterise_polygons_reduced(std::uint64_t width, std::uint64_t height, std::uint64_t factor,
                                const RenderOptions& options, const MemoryBus& bus,
                                const PolygonList& list, DownsampledImage& reduced);

// BGR555 back to RGBA on 0..1, alpha 1 where bit 15 is set.
std::vector<Rgba> bgr555_to_rgba(std::span<const std::uint16_t> pixels);

// The machine's current polygon list drawn at 256 x 192 for its display capture.
std::vector<std::uint16_t> render_3d_native(const GuestCore& machine);
// The same for the polygon list of a bus.
std::vector<std::uint16_t> render_3d_native(const MemoryBus& bus);

}  // namespace km
