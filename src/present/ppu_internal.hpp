#pragma once
// What the screen renderer, the background rows and the sprite layer share inside the library.

#include <algorithm>
#include <bit>
#include <cstring>

#include "present/ppu.hpp"

namespace km::ppu_detail {

// Sixteen pixels' halfwords at once in the compiler's portable vector type: AVX2 or SSE2
// registers on x86-64, plain code where there are none. Comparisons give all ones or all zeros
// per lane.
using Lanes = u16 __attribute__((vector_size(32)));
using SignedLanes = i16 __attribute__((vector_size(32)));
inline constexpr u32 lane_count = 16;

// The row kernels are built for AVX2 and for the baseline on x86-64; the loader picks the one
// the processor runs.
#if defined(__x86_64__) && !defined(__AVX2__)
#define KM_ROW_KERNEL [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#else
#define KM_ROW_KERNEL
#endif

// How sixteen-colour texels are looked up: one palette read per texel, or the eight of a tile
// row at once by byte shuffles of the palette's low and high bytes, where the processor
// shuffles bytes by a register (SSSE3, NEON). On x86-64, whose baseline cannot, functions that
// shuffle are built twice: KM_SHUFFLE_CLONE for AVX2, KM_LOOKUP_CLONE reading per texel for the
// rest, the loader picking one.
enum class Lookup { PerTexel, Shuffled };
#if defined(__x86_64__) && !defined(__SSSE3__)
#define KM_SHUFFLE_CLONES 1
#define KM_SHUFFLE_CLONE [[gnu::target("avx2")]]
#define KM_LOOKUP_CLONE [[gnu::target("default")]]
#else
#define KM_SHUFFLE_CLONES 0
#endif

// Kernels built for AVX-512 beside the others on x86-64: on 32 halfwords at a time, and those
// that also permute bytes across 64 lanes (VBMI).
#if defined(__x86_64__)
#define KM_WIDE_KERNELS 1
#define KM_WIDE_KERNEL [[gnu::target("arch=x86-64-v4")]]
#define KM_WIDE_PERMUTES_KERNEL [[gnu::target("arch=x86-64-v4,avx512vbmi")]]
#else
#define KM_WIDE_KERNELS 0
#endif
// Whether those kernels run: where the processor has them, unless turned off (tests compare
// both ways).
bool wide_kernels();
bool wide_permutes();
void set_wide_kernels(bool on);

using ByteLanes = u8 __attribute__((vector_size(16)));
using WordPair = u64 __attribute__((vector_size(16)));

// The positions of a tile row's texels among the row's four low nibbles followed by its four
// high nibbles, in screen order, without and with the horizontal flip.
inline constexpr ByteLanes nibble_order[2] = {{0, 4, 1, 5, 2, 6, 3, 7, 0, 4, 1, 5, 2, 6, 3, 7},
                                              {7, 3, 6, 2, 5, 1, 4, 0, 7, 3, 6, 2, 5, 1, 4, 0}};

// The eight colours (halfwords, little-endian) of a sixteen-colour tile row `texels` (4 bytes,
// texel 0 in the low nibble) in screen order, from the palette's 16 low and 16 high bytes.
[[gnu::always_inline]] inline ByteLanes shuffled_tile_row(u32 texels, u32 flip_h, const u8* low,
                                                          const u8* high) {
    const u64 nibbles = (texels & 0x0F0F0F0Fu) | u64{(texels >> 4) & 0x0F0F0F0Fu} << 32;
    // Built in a register: a vector filled through memory would wait for the narrower store.
    const ByteLanes spread = std::bit_cast<ByteLanes>(WordPair{nibbles, 0});
    ByteLanes low_bytes, high_bytes;
    std::memcpy(&low_bytes, low, sizeof low_bytes);
    std::memcpy(&high_bytes, high, sizeof high_bytes);
    const ByteLanes index = __builtin_shuffle(spread, nibble_order[flip_h]);
    return __builtin_shuffle(__builtin_shuffle(low_bytes, index),
                             __builtin_shuffle(high_bytes, index),
                             ByteLanes{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
}

// The same sixteen halfwords twice over, for kernels built for AVX-512 alone.
using WideLanes = u16 __attribute__((vector_size(64)));
template <class V>
inline constexpr u32 lanes_in = sizeof(V) / sizeof(u16);
// The bytes and the signed halfwords of as many lanes.
template <class V>
struct LaneTypes;
template <>
struct LaneTypes<Lanes> {
    using Bytes = u8 __attribute__((vector_size(16)));
    using Signed = SignedLanes;
};
template <>
struct LaneTypes<WideLanes> {
    using Bytes = u8 __attribute__((vector_size(32)));
    using Signed = i16 __attribute__((vector_size(64)));
};

template <class V = Lanes>
inline V load_lanes(const u16* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V = Lanes>
inline V load_lanes(const u8* p) {
    typename LaneTypes<V>::Bytes v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, V);
}
template <class V>
inline void store_lanes(u16* p, V v) {
    std::memcpy(p, &v, sizeof v);
}
template <class V>
inline V select(V mask, V a, V b) {
    return (a & mask) | (b & ~mask);
}
// a < b for values below 0x8000.
template <class V>
inline V less(V a, V b) {
    using Signed = typename LaneTypes<V>::Signed;
    return std::bit_cast<V>(std::bit_cast<Signed>(a) < std::bit_cast<Signed>(b));
}
template <class V>
inline V equal(V a, V b) {
    return std::bit_cast<V>(a == b);
}
// All ones where bit `shift` of v is set.
template <class V>
inline V bit_set(V v, u32 shift) {
    return -((v >> shift) & 1);
}
// 5-bit channels to 8 bits, floor(c * 255 / 31), then the master brightness by `up` (when
// brightening) or `down` (when darkening).
template <class V>
inline V channel_8_bright(V c, u16 up, u16 down) {
    const V v = c * 255 / 31;
    return v + ((255 - v) * up >> 4) - (v * down >> 4);
}

inline u16 reg16(const MemoryBus& bus, u32 address) {
    return static_cast<u16>(bus_read(bus, address, 2));
}
inline u32 reg32(const MemoryBus& bus, u32 address) {
    return bus_read(bus, address, 4);
}

// One background's row as colours only: 0 where empty, the colour with bit 15 set where opaque.
// The renderer's own rows; render_bg_row gives the same pixels as LayerPixels. `out` must have
// row_slack writable entries before and after its 256, which are left with any value.
inline constexpr u32 row_slack = 8;
void bg_colour_row(const EngineFrame& frame, u32 bg, u32 y, u16* out);

// The four background extended-palette slots of the engine, 4096 colours each, bit 15 cleared.
std::vector<u16> bg_ext_palette_colours(const MemoryBus& bus, u32 engine);

// What the sprite texels are read from: the sprite palettes (the extended one when DISPCNT
// bit 31 is set) and the sprite VRAM window. Needs the frame's bus, engine and DISPCNT.
void load_sprite_sources(EngineFrame& frame);

// Width and height of a sprite by shape (0 to 2) and size.
inline constexpr u8 sprite_sizes[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// A sprite texel's colour with bit 15 set, or 0 when transparent.
u16 obj_texel_colour(const EngineFrame& frame, u32 attr0, u32 attr2, u32 width, u32 tx, u32 ty);

// The front pixel and the one behind it, as the colour effects see them.
struct EffectPixel {
    u16 colour;
    u8 layer;
    u8 alpha;
};
u16 apply_effects(EffectPixel top, EffectPixel second, u32 mask, const EngineFrame& frame);

// What the colour effects do to the front pixel, given the layers and alpha code of the front
// two and the window mask: keep its colour, blend it with the second, or brighten or darken it.
struct EffectPlan {
    enum Kind : u8 { Keep, Blend, Brighten, Darken };
    Kind kind = Keep;
    u32 a = 0;  // Blend: the front pixel's weight; Brighten and Darken: EVY
    u32 b = 0;  // Blend: the second pixel's weight

    u16 apply(u16 top, u16 second) const {
        if (kind == Keep) return top;
        u32 out = 0;
        for (u32 shift = 0; shift < 15; shift += 5) {
            const u32 c = (top >> shift) & 31;
            u32 v;
            if (kind == Blend) {
                v = std::min<u32>((c * a + ((second >> shift) & 31) * b) >> 4, 31);
            } else if (kind == Brighten) {
                v = c + (31 - c) * a / 16;
            } else {
                v = c - c * a / 16;
            }
            out |= v << shift;
        }
        return static_cast<u16>(out);
    }
};
EffectPlan plan_effects(u32 top_layer, u32 top_alpha, u32 second_layer, u32 mask,
                        const EngineFrame& frame);

// The layer order as a single number: priority first, then OBJ before BG0 before BG3.
inline u32 order_key(const LayerPixel& p) {
    const u32 rank = p.layer == layer_obj ? 0 : p.layer + 1u;
    return p.priority * 8u + rank;
}

// DS row y composed at the console's resolution with no 3D layer (BG0 offers nothing where it
// shows 3D): the four background colour rows as bg_colour_row makes them (each with row_slack
// entries around it), and compose of the candidates at every x into `out`.
void compose_row_colours(const EngineFrame& frame, u32 y, u16* const (&bg)[4], u16* out);
// The composition alone: DS row y from four background colour rows already made.
void compose_bg_colours(const EngineFrame& frame, u32 y, const u16* const (&bg)[4], u16* out);
// Whole rows of BGR555 colours as RGBA8 (`count` pixels, a multiple of the screen width), the
// master brightness of the engine at register_base applied, as the screens are converted.
void convert_colour_rows(const MemoryBus& bus, u32 register_base, const u16* colours, u32 count,
                         u8* rgba);

// Whether a background offers capture references: an enabled direct-colour bitmap with
// identity parameters.
bool bg_offers_capture_refs(const EngineFrame& frame, u32 bg);

// The RGBA8 value of each 5-bit channel, the master brightness applied.
using ChannelTable = std::array<u8, 32>;
ChannelTable channel_table(const MemoryBus& bus, u32 register_base);

}  // namespace km::ppu_detail
