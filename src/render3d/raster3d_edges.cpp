// Edge marking: an opaque polygon's pixel with a nearer neighbour of another polygon within the
// outline width takes the edge colour of its polygon's id, a pixel at a time or eight in vector
// lanes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "render3d/raster3d_internal.hpp"

namespace km {

using namespace raster_detail;

namespace {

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

}  // namespace

// Reads only depths and ids, which marking never changes, and writes only the pixel it looks at.
void raster_detail::mark_rows(Framebuffer& fb, const std::array<Rgba, 8>& edge, std::uint64_t row0,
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

}  // namespace km
