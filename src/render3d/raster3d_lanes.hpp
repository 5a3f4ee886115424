#pragma once
// Vector lanes for the rasteriser's kernels: eight pixels' values in GCC's vector types, the AVX2
// gathers and roundings they need, and the shuffles that turn pixels of RGBA into one vector per
// channel and back. Only the rasteriser's own files include this.

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "render3d/float_image.hpp"

// The kernels (spans, the reduction, edge marking) are built for AVX-512 and AVX2 beside the
// plain ones on x86-64.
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

namespace km::raster_detail {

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
#endif

}  // namespace km::raster_detail
