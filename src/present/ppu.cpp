// The scanline renderer: per-frame engine state, windows, layer order, colour effects, master
// brightness and the row driver.

#include "present/ppu.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "platform/vector_path.hpp"
#include "present/ppu_internal.hpp"
#include "present/wide_intrinsics.hpp"

namespace km {
namespace {

using ppu_detail::order_key;
using ppu_detail::reg16;
using ppu_detail::reg32;

// Sixteen KiB of zeros that VramWindow points unmapped pages at, so reads there give 0.
const std::array<u8, 0x4000> zero_page{};

// The span a window covers before it wraps: 512 KiB for engine A's background area, 256 KiB for
// engine A's sprite area, 128 KiB otherwise. That is 32, 16 or 8 pages of 16 KiB.
u32 window_period(u32 base) {
    switch (base) {
        case 0x6000000:
            return 0x80000;
        case 0x6400000:
            return 0x40000;
        default:
            return 0x20000;
    }
}

// Offsets past the region read as 0 instead of failing.
u8 region_byte(const Bytes& region, u32 index) {
    return index < region.size() ? region[index] : 0;
}

// Little-endian halfword. The shift binds tighter than the OR, so only the second byte is moved
// up.
u16 palette_half(const MemoryBus& bus, u32 offset) {
    return static_cast<u16>(region_byte(bus.palette, offset) | region_byte(bus.palette, offset + 1)
                                                                   << 8);
}

// The bytes of one of the special-use views (a BankKind number), every bank mapped there ORed in
// at its place, `length` bytes from view offset 0.
Bytes view_bytes(const VramState& vram, BankKind kind, u32 length) {
    // Banks mapped to the same view are ORed together byte by byte. A BgExtA bank starts at its
    // payload slot times 8 KiB (slot 2 at 0x4000); every other kind starts at 0. The part of a
    // bank past `length` is dropped.
    Bytes out(length, u8{0});
    for (std::size_t b = 0; b < vram.banks.size() && b < vram_bank_count; ++b) {
        const BankOwner owner = vram.owners[b];
        if (owner.kind != kind) continue;
        const u64 start = kind == BankKind::BgExtA ? u64{owner.payload} * 0x2000 : 0;
        if (start >= length) continue;
        const u64 count = std::min<u64>(length - start, vram.banks[b].size());
        for (u64 i = 0; i < count; ++i) out[start + i] |= vram.banks[b][i];
    }
    return out;
}

std::vector<u16> colours_of(const Bytes& bytes) {
    // An odd trailing byte is dropped, and bit 15 of every colour is cleared.
    std::vector<u16> colours(bytes.size() / 2);
    for (std::size_t i = 0; i < colours.size(); ++i)
        colours[i] = static_cast<u16>((bytes[2 * i] | bytes[2 * i + 1] << 8) & 0x7FFF);
    return colours;
}

// A half-open range that wraps when start > end: 200 to 40 covers 200 onwards and 0 to 39. Equal
// bounds cover nothing.
bool inside(u32 v, u32 start, u32 end) {
    return start <= end ? (start <= v && v < end) : (v >= start || v < end);
}

void fill_window(std::vector<u8>& mask, u16 h, u16 v, u8 value) {
    // The high byte of each register is the first column or row and the low byte the end,
    // exclusive. Left 200 and right 40 give columns 200-255 and 0-39, and equal values give none.
    const u32 x1 = h >> 8, x2 = h & 0xFF, y1 = v >> 8, y2 = v & 0xFF;
    // The covered columns as at most two runs.
    std::array<std::pair<u32, u32>, 2> runs{};
    if (x1 <= x2) {
        runs = {std::pair{x1, x2}, std::pair{0u, 0u}};
    } else {
        runs = {std::pair{x1, 256u}, std::pair{0u, x2}};
    }
    for (u32 y = 0; y < screen_height; ++y) {
        if (!inside(y, y1, y2)) continue;
        u8* row = mask.data() + y * screen_width;
        for (const auto& [start, end] : runs)
            if (start < end) std::fill(row + start, row + end, value);
    }
}

u16 backdrop_colour(const EngineFrame& frame) {
    return frame.backdrop;
}

// 5-bit channel to 8 bits: floor(c * 255 / 31).
constexpr std::array<u8, 32> channel_8 = [] {
    std::array<u8, 32> t{};
    for (u32 c = 0; c < 32; ++c) t[c] = static_cast<u8>(c * 255 / 31);
    return t;
}();

}  // namespace

// Three screen-sized arrays per sprite plane: packed metadata, colour and a reference word per
// pixel.
struct SpritePlane::Storage {
    std::vector<u16> meta = std::vector<u16>(screen_pixels);
    std::vector<u16> colour = std::vector<u16>(screen_pixels);
    std::vector<u32> ref = std::vector<u32>(screen_pixels);
};

namespace {

// Sprite planes of finished frames, kept for the next ones (both engines may be drawn at once).
struct SpritePool {
    // Both engines may finish or start frames at once, so the free list is guarded by a mutex.
    std::mutex lock;
    std::vector<SpritePlane::Storage*> free;

    // Storage still pooled when the program ends is freed here; storage held by live planes is
    // freed by Release.
    ~SpritePool() {
        for (auto* s : free) delete s;
    }
};
SpritePool& sprite_pool() {
    static SpritePool pool;
    return pool;
}
// At most eight spare storages are kept; more are deleted when released.
constexpr std::size_t sprite_pool_limit = 8;

}  // namespace

// The deleter of storage_: returns the storage to the pool while it holds fewer than eight.
// Otherwise it deletes it after the lock is released.
void SpritePlane::Release::operator()(Storage* storage) const {
    SpritePool& pool = sprite_pool();
    {
        std::lock_guard guard(pool.lock);
        if (pool.free.size() < sprite_pool_limit) {
            pool.free.push_back(storage);
            return;
        }
    }
    delete storage;
}

// Takes a pooled storage when there is one, else allocates. Reused storage keeps its old colours
// and references. Only meta is reset to Empty, and operator[] returns an empty pixel there without
// reading the other two.
SpritePlane::SpritePlane() {
    Storage* storage = nullptr;
    {
        SpritePool& pool = sprite_pool();
        std::lock_guard guard(pool.lock);
        if (!pool.free.empty()) {
            storage = pool.free.back();
            pool.free.pop_back();
        }
    }
    if (storage == nullptr) storage = new Storage;
    storage_.reset(storage);
    meta_ = storage->meta.data();
    colour_ = storage->colour.data();
    ref_ = storage->ref.data();
    std::fill(meta_, meta_ + screen_pixels, static_cast<u16>(PixelKind::Empty));
}

// Meta packs the kind in bits 0-2 and the other fields in bits 12-15, 3-4, 5-9, 10 and 11, in
// LayerPixel's order. compose_row reads bits 3-4 as the sprite's priority and bits 5-9 as its
// alpha code.
LayerPixel SpritePlane::operator[](u32 i) const {
    const u32 m = meta_[i];
    if ((m & 7) == static_cast<u32>(PixelKind::Empty)) return LayerPixel{};
    return LayerPixel{static_cast<PixelKind>(m & 7),
                      static_cast<u8>(m >> 12),
                      static_cast<u8>((m >> 3) & 3),
                      static_cast<u8>((m >> 5) & 31),
                      colour_[i],
                      static_cast<u8>((m >> 10) & 1),
                      static_cast<u8>((m >> 11) & 1),
                      ref_[i]};
}

// Maps each 16 KiB page of the window to one readable pointer. An unmapped page gets the zero
// page. A page backed by one bank with a full 16 KiB from its offset points into that bank.
// Anything else, such as overlapping banks or a short bank, gets a merged copy built byte by byte
// through vram_cpu_read_slow.
VramWindow::VramWindow(const MemoryBus& bus, u32 base) {
    const u32 period = window_period(base);
    mask_ = period - 1;
    const u32 count = period >> 14;
    for (u32 p = 0; p < count; ++p) {
        const u32 address = base + (p << 14);
        const VramPage page = bus.vram.pages[(address - vram_start) >> vram_page_shift];
        const Bytes* bank = page.count == 1 && page.bank < bus.vram.banks.size()
                                ? &bus.vram.banks[page.bank]
                                : nullptr;
        if (page.count == 0) {
            pages_[p] = zero_page.data();
        } else if (bank != nullptr && u64{page.offset} + 0x4000 <= bank->size()) {
            pages_[p] = bank->data() + page.offset;
        } else {
            // Each merged page is its own heap block, so growing merged_ never moves the bytes
            // that pages_ points at.
            auto& merged = *merged_.emplace_back(std::make_unique<std::array<u8, 0x4000>>());
            for (u32 i = 0; i < 0x4000; ++i) merged[i] = vram_cpu_read_slow(bus.vram, address + i);
            pages_[p] = merged.data();
        }
    }
}

// Reads every register, palette and VRAM view the row renderer needs once per frame, so the
// parallel row tasks only read this frame. Register blocks are 0x1000 apart; EVY and the blend
// weights are clamped to 16.
EngineFrame prepare_engine(const MemoryBus& bus, u32 engine) {
    EngineFrame f;
    f.bus = &bus;
    f.engine = engine;
    f.register_base = engine == 0 ? 0x4000000 : 0x4001000;
    const u32 r = f.register_base;
    f.dispcnt = reg32(bus, r);
    f.bldcnt = reg16(bus, r + 0x50);
    f.bldalpha = reg16(bus, r + 0x52);
    f.evy = std::min<u32>(reg16(bus, r + 0x54) & 31, 16);
    for (u32 i = 0; i < 256; ++i)
        f.bg_palette[i] = palette_half(bus, 0x400 * engine + 2 * i) & 0x7FFF;
    // The backdrop is entry 0 of the engine's background palette, bit 15 clear.
    f.backdrop = f.bg_palette[0];
    // Opaque tables carry bit 15 and give 0 for transparent indices. In 16-colour tables that is
    // every multiple of 16; in 256-colour tables only index 0. Each table is also split into low
    // and high byte tables.
    for (u32 i = 0; i < 256; ++i) {
        const u16 opaque = f.bg_palette[i] | 0x8000;
        f.bg_opaque_16[i] = i % 16 ? opaque : 0;
        f.bg_opaque_256[i] = i ? opaque : 0;
        f.bg_opaque_16_low[i] = static_cast<u8>(f.bg_opaque_16[i]);
        f.bg_opaque_16_high[i] = static_cast<u8>(f.bg_opaque_16[i] >> 8);
        f.bg_opaque_256_low[i] = static_cast<u8>(f.bg_opaque_256[i]);
        f.bg_opaque_256_high[i] = static_cast<u8>(f.bg_opaque_256[i] >> 8);
    }
    // DISPCNT bit 30 enables extended background palettes. There, index 0 of each 256-colour slot
    // is transparent.
    if (f.dispcnt & (1u << 30)) {
        f.bg_ext_palette = ppu_detail::bg_ext_palette_colours(bus, engine);
        f.bg_ext_opaque.resize(f.bg_ext_palette.size());
        for (std::size_t i = 0; i < f.bg_ext_palette.size(); ++i)
            f.bg_ext_opaque[i] = i % 256 ? f.bg_ext_palette[i] | 0x8000 : 0;
    }
    f.bg_vram = VramWindow(bus, engine == 0 ? 0x6000000 : 0x6200000);
    ppu_detail::load_sprite_sources(f);

    // DISPCNT bit 12 turns sprites on. Without it the sprite plane stays all Empty.
    if (f.dispcnt & (1u << 12)) fill_sprite_pixels(f);

    // Any of bits 13-15 builds a mask, starting from WINOUT. Window 1 (bit 14) is filled before
    // window 0 (bit 13), so window 0's WININ bits win where both cover a pixel. Mask bits 0-3
    // enable the backgrounds, bit 4 sprites and bit 5 effects.
    if (f.dispcnt & 0xE000) {
        const u16 winin = reg16(bus, r + 0x48);
        const u16 winout = reg16(bus, r + 0x4A);
        std::vector<u8> mask(screen_pixels, static_cast<u8>(winout & 63));
        if (f.dispcnt & (1u << 14))
            fill_window(mask, reg16(bus, r + 0x42), reg16(bus, r + 0x46),
                        static_cast<u8>((winin >> 8) & 63));
        if (f.dispcnt & (1u << 13))
            fill_window(mask, reg16(bus, r + 0x40), reg16(bus, r + 0x44),
                        static_cast<u8>(winin & 63));
        f.window_mask = std::move(mask);
    }

    // Only engine A with BG0 on (bit 8) and 3D selected (bit 3) shows the 3D layer as BG0.
    f.bg0_is_3d = engine == 0 && (f.dispcnt & 0x100) != 0 && (f.dispcnt & 0x8) != 0;
    for (u32 n = 0; n < 4; ++n) {
        f.bg_control[n] = reg16(bus, r + 0x08 + 2 * n);
        f.bg_hofs[n] = reg16(bus, r + 0x10 + 4 * n);
        f.bg_vofs[n] = reg16(bus, r + 0x12 + 4 * n);
    }
    f.bg0_priority = f.bg_control[0] & 3;
    return f;
}

namespace ppu_detail {

// 32 KiB: four 8 KiB slots of 256 colours, 16384 entries in all.
std::vector<u16> bg_ext_palette_colours(const MemoryBus& bus, u32 engine) {
    return colours_of(
        view_bytes(bus.vram, engine == 0 ? BankKind::BgExtA : BankKind::BgExtB, 0x8000));
}

// Sprite colours are the upper 0x200 bytes of the engine's 0x400-byte palette block. DISPCNT bit
// 31 adds the 8 KiB extended sprite palette (4096 colours).
void load_sprite_sources(EngineFrame& f) {
    const MemoryBus& bus = *f.bus;
    for (u32 i = 0; i < 256; ++i) {
        f.obj_palette[i] = palette_half(bus, 0x400 * f.engine + 0x200 + 2 * i) & 0x7FFF;
        const u16 opaque = i % 16 ? f.obj_palette[i] | 0x8000 : 0;
        f.obj_opaque_16_low[i] = static_cast<u8>(opaque);
        f.obj_opaque_16_high[i] = static_cast<u8>(opaque >> 8);
    }
    if (f.dispcnt & (1u << 31))
        f.obj_ext_palette = colours_of(
            view_bytes(bus.vram, f.engine == 0 ? BankKind::ObjExtA : BankKind::ObjExtB, 0x2000));
    f.obj_vram = VramWindow(bus, f.engine == 0 ? 0x6400000 : 0x6600000);
}

}  // namespace ppu_detail

namespace ppu_detail {
namespace {

// Detected once, on first use: the wide lanes need AVX-512 and the byte permutes also AVX-512
// VBMI. Builds without KM_WIDE_KERNELS report neither.
struct WideSupport {
    bool lanes = false, permutes = false;
    WideSupport() {
#if KM_WIDE_KERNELS
        lanes = widest_vector_path() == VectorPath::Avx512;
        permutes = lanes && __builtin_cpu_supports("avx512vbmi");
#endif
    }
};
const WideSupport& wide_support() {
    static const WideSupport support;
    return support;
}
// A run-time switch over the detected support. Relaxed ordering suffices because it only selects
// which kernel the next row uses.
std::atomic<bool> wide_on{true};

}  // namespace

bool wide_kernels() {
    return wide_support().lanes && wide_on.load(std::memory_order_relaxed);
}
bool wide_permutes() {
    return wide_support().permutes && wide_on.load(std::memory_order_relaxed);
}
void set_wide_kernels(bool on) {
    wide_on.store(on, std::memory_order_relaxed);
}

}  // namespace ppu_detail

u16 blend_colours(u16 a, u16 b, u32 ea, u32 eb) {
    // One pixel blended through the same EffectPlan arithmetic the effects use, with the caller's
    // weights.
    return ppu_detail::EffectPlan{ppu_detail::EffectPlan::Blend, ea, eb}.apply(a, b);
}

namespace ppu_detail {

// A sprite with an alpha code over a second target blends regardless of the window's effect bit
// and the BLDCNT mode. Code 1 uses BLDALPHA's weights; any other code c gives c-1 and 17-c, so 9
// gives 8 and 8. Otherwise the window must allow effects, the top layer must be a first target,
// and BLDCNT bits 6-7 choose blend, brighten or darken.
EffectPlan plan_effects(u32 top_layer, u32 top_alpha, u32 second_layer, u32 mask,
                        const EngineFrame& frame) {
    const u32 bldcnt = frame.bldcnt;
    // Second targets are BLDCNT bits 8-13, one per layer in the same order as the first targets in
    // bits 0-5.
    const bool second_target = (bldcnt >> (8 + second_layer) & 1) != 0;
    const u32 eva = std::min<u32>(frame.bldalpha & 31, 16);
    const u32 evb = std::min<u32>((frame.bldalpha >> 8) & 31, 16);
    if (top_layer == layer_obj && top_alpha != 0 && second_target) {
        if (top_alpha == 1) return {EffectPlan::Blend, eva, evb};
        const u32 ea = top_alpha - 1u;
        return {EffectPlan::Blend, ea, 16 - ea};
    }
    if ((mask & 32) == 0 || (bldcnt >> top_layer & 1) == 0) return {};
    switch ((bldcnt >> 6) & 3) {
        case 1:
            return second_target ? EffectPlan{EffectPlan::Blend, eva, evb} : EffectPlan{};
        case 2:
            return {EffectPlan::Brighten, frame.evy, 0};
        case 3:
            return {EffectPlan::Darken, frame.evy, 0};
        default:
            return {};
    }
}

u16 apply_effects(EffectPixel top, EffectPixel second, u32 mask, const EngineFrame& frame) {
    return plan_effects(top.layer, top.alpha, second.layer, mask, frame)
        .apply(top.colour, second.colour);
}

}  // namespace ppu_detail

u8 collect_candidates(const EngineFrame& frame, const BgRows& rows, u32 x, u32 y, Candidates& out) {
    const u32 i = y * screen_width + x;
    // Without windows every layer and effects are allowed (63).
    const u8 mask = frame.window_mask ? (*frame.window_mask)[i] : u8{63};
    out.count = 0;
    // The sprite goes in first and the backgrounds in BG order, so candidates never exceed five.
    if (!frame.sprite_pixels.empty(i) && (mask & 16))
        out.items[out.count++] = frame.sprite_pixels[i];
    for (u32 bg = 0; bg < 4; ++bg) {
        const LayerPixel& p = rows[bg][x];
        if (p.kind != PixelKind::Empty && (mask >> bg & 1)) out.items[out.count++] = p;
    }
    return mask;
}

u16 compose(std::span<const LayerPixel> candidates, u8 mask, const EngineFrame& frame) {
    std::array<LayerPixel, 5> sorted{};
    const std::size_t n = std::min<std::size_t>(candidates.size(), sorted.size());
    std::copy_n(candidates.begin(), n, sorted.begin());
    // A stable sort keeps collection order among equal keys. Missing top or second pixels become
    // the backdrop.
    std::stable_sort(
        sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n),
        [](const LayerPixel& a, const LayerPixel& b) { return order_key(a) < order_key(b); });
    const ppu_detail::EffectPixel backdrop{backdrop_colour(frame), layer_backdrop, 0};
    const auto effect = [](const LayerPixel& p) {
        return ppu_detail::EffectPixel{p.colour, p.layer, p.alpha};
    };
    const auto top = n > 0 ? effect(sorted[0]) : backdrop;
    const auto second = n > 1 ? effect(sorted[1]) : backdrop;
    return ppu_detail::apply_effects(top, second, mask, frame);
}

namespace {

// The row composer works on two halfwords a layer pixel: its colour and a word that orders
// it and says what the effects may do with it: the order key (priority, then OBJ before BG0
// before BG3, the backdrop last) in bits 8-13, so that the front-most has the smallest word,
// the sprite alpha code in bits 2-6, bit 1 when it is a second target and bit 0 when it is a
// first target of an effect that changes something.
inline u16 layer_word(u32 key, u32 layer, u32 bldcnt) {
    // The first-target bit is set only when the BLDCNT mode is not 0. Mode 0 changes nothing, so
    // blending then depends on sprite alpha alone. A priority-1 BG2 gets key 1·8+3 = 11, placed at
    // 0xB00.
    const u32 first = ((bldcnt >> 6) & 3) != 0 ? (bldcnt >> layer & 1) : 0u;
    return static_cast<u16>(key << 8 | (bldcnt >> (8 + layer) & 1) << 1 | first);
}

// What the effects do where the front pixel is a first target and the window allows them, as
// weights of one formula per 5-bit channel, min((top * a + source * b + add) >> 4, 31): blending
// takes the second pixel as source, brightening white, darkening adds 15 so that the shift
// rounds like top - top * evy / 16.
struct RowEffect {
    // The defaults leave the top colour unchanged: top·16 >> 4.
    u16 a = 16, b = 0, add = 0;
    u16 source = 0;             // the source colour when not the second pixel
    bool second = false;        // the second pixel is the source
    bool needs_second = false;  // only where the second pixel is a second target
};

// Brightening with EVY 8 on channel 10 gives (10·8 + 31·8) >> 4 = 20. Darkening with EVY 4 on
// channel 20 gives (20·12 + 15) >> 4 = 15, matching 20 - 20·4/16.
RowEffect row_effect(const EngineFrame& frame, u16 eva, u16 evb) {
    const u16 evy = static_cast<u16>(frame.evy);
    switch ((frame.bldcnt >> 6) & 3) {
        case 1:
            return {eva, evb, 0, 0, true, true};
        case 2:
            return {static_cast<u16>(16 - evy), evy, 0, 0x7FFF, false, false};
        case 3:
            return {static_cast<u16>(16 - evy), 0, 15, 0, false, false};
        default:
            return {};
    }
}

// One DS row of the picture from the colour rows: the same choice as collect_candidates and
// compose, without building LayerPixels and without branches, sixteen pixels at a time. The
// backgrounds are put in their order once per row and laid from the back to the front, keeping
// the front two; the sprite is then placed among them.
template <bool with_windows, class V>
[[gnu::always_inline]] inline void compose_row(const EngineFrame& frame, u32 y,
                                               const u16* const (&bg)[4], u16* out) {
    using ppu_detail::bit_set;
    using ppu_detail::less;
    using ppu_detail::load_lanes;
    using ppu_detail::select;
    const u8* masks = with_windows ? frame.window_mask->data() + y * screen_width : nullptr;
    const u32 row = y * screen_width;
    const u16* sprite_metas = frame.sprite_pixels.metas() + row;
    const u16* sprite_colours = frame.sprite_pixels.colours() + row;
    const u32 bldcnt = frame.bldcnt;
    u32 key[4];
    // Key priority·8 + n + 1 ranks by priority and then BG number. It never collides across BGs
    // and is never 0, which the sprite's own key uses.
    for (u32 n = 0; n < 4; ++n) {
        const u32 priority =
            n == 0 && frame.bg0_is_3d ? frame.bg0_priority : frame.bg_control[n] & 3u;
        key[n] = priority * 8 + n + 1;
    }
    u32 order[4] = {0, 1, 2, 3};
    // The keys are distinct, so the back-to-front order is fully determined once per row instead
    // of per pixel.
    std::sort(order, order + 4, [&](u32 a, u32 b) { return key[a] < key[b]; });
    const u16* ordered[4];
    V word[4];
    for (u32 j = 0; j < 4; ++j) {
        ordered[j] = bg[order[j]];
        word[j] = V{} + layer_word(key[order[j]], order[j], bldcnt);
    }
    const V backdrop = V{} + frame.backdrop;
    // Key 38 is above any BG's largest key (3·8 + 4 = 28), so the backdrop is always the last
    // resort.
    const V backdrop_word = V{} + layer_word(4 * 8 + 6, layer_backdrop, bldcnt);
    const u16 obj_flags = layer_word(0, layer_obj, bldcnt);
    const u16 eva = static_cast<u16>(std::min<u32>(frame.bldalpha & 31, 16));
    const u16 evb = static_cast<u16>(std::min<u32>((frame.bldalpha >> 8) & 31, 16));
    const RowEffect effect = row_effect(frame, eva, evb);
    // All-ones lanes, used to turn the row's two flags into per-lane masks.
    const V ones = V{} - 1;
    const V source_is_second = effect.second ? ones : V{};
    const V second_not_needed = effect.needs_second ? V{} : ones;

    for (u32 x = 0; x < screen_width; x += ppu_detail::lanes_in<V>) {
        const V mask = with_windows ? load_lanes<V>(masks + x) : V{} + 63;
        V top = backdrop, top_word = backdrop_word, second = backdrop, second_word = backdrop_word;
        // From back to front, each shown layer pushes the current top down to second. The front
        // two shown layers, or the backdrop, are left.
        for (u32 j = 4; j-- > 0;) {
            const V colour = load_lanes<V>(ordered[j] + x);
            // Shown needs colour bit 15 and the window bit of that BG; negating the 0-or-1 result
            // gives an all-zero or all-ones lane.
            const V shown = -((colour >> 15) & (mask >> order[j]) & 1);
            second = select(shown, top, second);
            second_word = select(shown, top_word, second_word);
            top = select(shown, colour, top);
            top_word = select(shown, word[j], top_word);
        }

        const V meta = load_lanes<V>(sprite_metas + x);
        const V sprite = load_lanes<V>(sprite_colours + x);
        // Meta bits 3-4 move to bits 11-12 as priority·8 with BG number 0. A sprite therefore
        // sorts before a background of equal priority. Meta bits 5-9 become the alpha code in bits
        // 2-6.
        const V sprite_word = (meta & 0x18) << 8 | (meta >> 3 & 0x7C) | obj_flags;
        const V shown = ~bit_set(meta, 2) & bit_set(mask, 4);
        // The sprite goes in front, between top and second, or nowhere, according to its word. The
        // front and middle cases exclude each other.
        const V front = shown & less(sprite_word, top_word);
        const V middle = shown & ~front & less(sprite_word, second_word);
        second = select(front, top, select(middle, sprite, second));
        second_word = select(front, top_word, select(middle, sprite_word, second_word));
        top = select(front, sprite, top);
        top_word = select(front, sprite_word, top_word);

        // A sprite with alpha over a second target blends by its own weights; otherwise a
        // first target where the window allows effects gets the row's effect.
        const V second_target = bit_set(second_word, 1);
        // Only a sprite word carries bits 2-6, so a nonzero alpha means a sprite with an alpha
        // code is on top.
        const V alpha = (top_word >> 2) & 31;
        const V by_alpha = ~ppu_detail::equal(alpha, V{}) & second_target;
        const V by_effect =
            bit_set(mask, 5) & bit_set(top_word, 0) & (second_target | second_not_needed);
        const V single = ppu_detail::equal(alpha, V{} + 1);
        const V a = select(by_alpha, select(single, V{} + eva, alpha - 1), V{} + effect.a);
        // Code c other than 1 gives weights c-1 and 17-c, as plan_effects does: 9 gives 8 and 8.
        const V b = select(by_alpha, select(single, V{} + evb, 17 - alpha), V{} + effect.b);
        const V add = ~by_alpha & effect.add;
        const V source = select(by_alpha | source_is_second, second, V{} + effect.source);
        V changed{};
        // One pass per 5-bit channel. Blending 31 with 31 at 16 and 16 gives 62, and 62 >> 5 is 1,
        // so the negated bit sets every bit and the mask leaves 31.
        for (u32 shift = 0; shift < 15; shift += 5) {
            const V v = (((top >> shift) & 31) * a + ((source >> shift) & 31) * b + add) >> 4;
            changed |= ((v | -(v >> 5)) & 31) << shift;  // at most 31
        }
        ppu_detail::store_lanes(out + x, select(by_alpha | by_effect, changed, top));
    }
}

// The same composer built as four kernels: with and without windows, on the normal lanes and on
// the wide ones.
KM_ROW_KERNEL void compose_row_windows(const EngineFrame& frame, u32 y, const u16* const (&bg)[4],
                                       u16* out) {
    compose_row<true, ppu_detail::Lanes>(frame, y, bg, out);
}
KM_ROW_KERNEL void compose_row_open(const EngineFrame& frame, u32 y, const u16* const (&bg)[4],
                                    u16* out) {
    compose_row<false, ppu_detail::Lanes>(frame, y, bg, out);
}
#if KM_WIDE_KERNELS
KM_WIDE_KERNEL void compose_row_windows_wide(const EngineFrame& frame, u32 y,
                                             const u16* const (&bg)[4], u16* out) {
    compose_row<true, ppu_detail::WideLanes>(frame, y, bg, out);
}
KM_WIDE_KERNEL void compose_row_open_wide(const EngineFrame& frame, u32 y,
                                          const u16* const (&bg)[4], u16* out) {
    compose_row<false, ppu_detail::WideLanes>(frame, y, bg, out);
}
#endif

// Each row buffer has row_slack spare halfwords on both sides, and bg points past the leading
// ones.
void render_row(const EngineFrame& frame, u32 y, std::optional<Plane3d> plane_3d, u16* out) {
    constexpr u32 slack = ppu_detail::row_slack;
    u16 storage[4][slack + screen_width + slack];
    u16* const bg[4] = {storage[0] + slack, storage[1] + slack, storage[2] + slack,
                        storage[3] + slack};
    for (u32 n = 0; n < 4; ++n) ppu_detail::bg_colour_row(frame, n, y, bg[n]);
    // With 3D on and a 3D picture given, its row replaces BG0. Texels without bit 15, or past the
    // picture's end, become 0 and so are transparent.
    if (frame.bg0_is_3d && plane_3d) {
        for (u32 x = 0; x < screen_width; ++x) {
            const u64 i = u64{y} * screen_width + x;
            const u16 c = i < plane_3d->size() ? (*plane_3d)[i] : 0;
            bg[0][x] = (c & 0x8000) ? c : 0;
        }
    }
    const u16* const rows[4] = {bg[0], bg[1], bg[2], bg[3]};
    ppu_detail::compose_bg_colours(frame, y, rows, out);
}

// MASTER_BRIGHT: mode 1 up, 2 down, by min(factor, 16) / 16; other modes and a factor of 0
// change nothing.
struct MasterBrightness {
    u32 mode = 0;
    u32 factor = 0;

    MasterBrightness(const MemoryBus& bus, u32 register_base) {
        const u16 value = reg16(bus, register_base + 0x6C);
        if ((value & 31) == 0 || (value >> 14 != 1 && value >> 14 != 2)) return;
        mode = value >> 14;
        factor = std::min<u32>(value & 31, 16);
    }
    bool active() const { return mode != 0; }
    u8 apply(u32 v) const {
        return static_cast<u8>(mode == 1 ? v + ((255 - v) * factor >> 4) : v - (v * factor >> 4));
    }
};

// BGR555 rows to RGBA8 by arithmetic rather than table look-ups, so that the compiler can
// convert several pixels at once: the same values as channel_table gives. `up` and `down` are
// the master brightness factor when brightening or darkening, else 0.
KM_ROW_KERNEL void convert_row(const u16* colours, u16 up, u16 down, u8* rgba) {
    using ppu_detail::channel_8_bright;
    using ppu_detail::Lanes;
    for (u32 x = 0; x < screen_width; x += ppu_detail::lane_count) {
        const Lanes c = ppu_detail::load_lanes(colours + x);
        // Red and green in the low halfword of each pixel, blue and alpha in the high one.
        const Lanes low =
            channel_8_bright(c & 31, up, down) | channel_8_bright((c >> 5) & 31, up, down) << 8;
        const Lanes high = channel_8_bright((c >> 10) & 31, up, down) | 0xFF00;
        const Lanes first = __builtin_shuffle(
            low, high, Lanes{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
        const Lanes last = __builtin_shuffle(
            low, high, Lanes{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
        std::memcpy(rgba + 4 * x, &first, sizeof first);
        std::memcpy(rgba + 4 * x + sizeof first, &last, sizeof last);
    }
}

#if KM_WIDE_KERNELS
// BGR555 rows to RGBA8 by looking the channels up among the 8-bit values of the 32 5-bit ones
// (entry 63 is 255): a pixel's red and green indices are the bytes of one halfword, its blue and
// 63 those of another, so that two byte permutes give its four bytes.
KM_WIDE_PERMUTES_KERNEL void convert_row_permuted(const u16* colours, const u8* table, u8* rgba) {
    // The table holds the 32 channel values with entry 63 set to 255; entries 32-62 are never
    // indexed.
    const __m512i values = _mm512_loadu_si512(table);
    alignas(64) u16 order[2][32];
    for (u32 i = 0; i < 32; ++i) {
        // Even output halfwords take the low result and odd ones the high result, at index 32 and
        // up. order[0] covers pixels 0-15 and order[1] pixels 16-31.
        order[0][i] = static_cast<u16>((i & 1) * 32 + i / 2);
        order[1][i] = static_cast<u16>((i & 1) * 32 + 16 + i / 2);
    }
    const __m512i first = _mm512_load_si512(order[0]), second = _mm512_load_si512(order[1]);
    const __m512i channel = _mm512_set1_epi16(0x1F), green = _mm512_set1_epi16(0x1F00);
    for (u32 x = 0; x < screen_width; x += 32) {
        const __m512i c = _mm512_loadu_si512(colours + x);
        // Red stays in the low byte, and green (bits 5-9) is shifted left by 3 into bits 8-12.
        // Each byte is then a table index below 32.
        const __m512i red_green = _mm512_or_si512(_mm512_and_si512(c, channel),
                                                  _mm512_and_si512(_mm512_slli_epi16(c, 3), green));
        // Blue goes to the low byte and 0x3F to the high byte, so the high byte looks up entry 63
        // and alpha comes out as 255.
        const __m512i blue_alpha = _mm512_or_si512(
            _mm512_and_si512(_mm512_srli_epi16(c, 10), channel), _mm512_set1_epi16(0x3F00));
        // (The zero-masking form: the plain one is among those that start from an undefined
        // register, and this file may see the intrinsics before the pragmas above.)
        const __m512i low = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, red_green, values);
        const __m512i high = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, blue_alpha, values);
        _mm512_storeu_si512(rgba + 4 * x, _mm512_permutex2var_epi16(low, first, high));
        _mm512_storeu_si512(rgba + 4 * x + 64, _mm512_permutex2var_epi16(low, second, high));
    }
}
#endif

// With AVX-512 VBMI in use, the table from channel_table already includes master brightness.
// Otherwise the arithmetic kernel applies the up or down factor itself.
class RowConverter {
  public:
    RowConverter(const MemoryBus& bus, u32 register_base) {
        const MasterBrightness brightness(bus, register_base);
        if (brightness.mode == 1) up_ = static_cast<u16>(brightness.factor);
        if (brightness.mode == 2) down_ = static_cast<u16>(brightness.factor);
#if KM_WIDE_KERNELS
        permuted_ = ppu_detail::wide_permutes();
        if (permuted_) {
            const ppu_detail::ChannelTable channels = ppu_detail::channel_table(bus, register_base);
            std::copy(channels.begin(), channels.end(), table_.begin());
            table_[63] = 255;
        }
#endif
    }
    void operator()(const u16* colours, u8* rgba) const {
#if KM_WIDE_KERNELS
        if (permuted_) return convert_row_permuted(colours, table_.data(), rgba);
#endif
        convert_row(colours, up_, down_, rgba);
    }

  private:
    u16 up_ = 0, down_ = 0;
#if KM_WIDE_KERNELS
    bool permuted_ = false;
    std::array<u8, 64> table_{};
#endif
};

}  // namespace

namespace ppu_detail {

ChannelTable channel_table(const MemoryBus& bus, u32 register_base) {
    const MasterBrightness brightness(bus, register_base);
    ChannelTable t{};
    // The 8-bit value of every 5-bit channel, with master brightness applied when active.
    for (u32 c = 0; c < 32; ++c)
        t[c] = brightness.active() ? brightness.apply(channel_8[c]) : channel_8[c];
    return t;
}

void compose_row_colours(const EngineFrame& frame, u32 y, u16* const (&bg)[4], u16* out) {
    for (u32 n = 0; n < 4; ++n) bg_colour_row(frame, n, y, bg[n]);
    const u16* const rows[4] = {bg[0], bg[1], bg[2], bg[3]};
    compose_bg_colours(frame, y, rows, out);
}

// The wide kernel is preferred when available and enabled. The windowed variant is used only when
// the frame built a mask.
void compose_bg_colours(const EngineFrame& frame, u32 y, const u16* const (&bg)[4], u16* out) {
#if KM_WIDE_KERNELS
    if (wide_kernels()) {
        if (frame.window_mask) {
            compose_row_windows_wide(frame, y, bg, out);
        } else {
            compose_row_open_wide(frame, y, bg, out);
        }
        return;
    }
#endif
    if (frame.window_mask) {
        compose_row_windows(frame, y, bg, out);
    } else {
        compose_row_open(frame, y, bg, out);
    }
}

void convert_colour_rows(const MemoryBus& bus, u32 register_base, const u16* colours, u32 count,
                         u8* rgba) {
    const RowConverter convert(bus, register_base);
    // Only whole 256-pixel rows are converted; a partial row at the end of `count` is left
    // untouched.
    for (u32 i = 0; i + screen_width <= count; i += screen_width)
        convert(colours + i, rgba + 4 * i);
}

}  // namespace ppu_detail

std::vector<u16> render_engine_rows(const MemoryBus& bus, u32 engine,
                                    std::optional<Plane3d> plane_3d) {
    const EngineFrame frame = prepare_engine(bus, engine);
    std::vector<u16> out(screen_pixels, u16{0});
    // Blocks of eight rows in parallel. Each row reads only the shared frame and writes its own
    // part of `out`.
    tbb::parallel_for(tbb::blocked_range<u32>(0, screen_height, 8),
                      [&](const tbb::blocked_range<u32>& rows) {
                          for (u32 y = rows.begin(); y < rows.end(); ++y)
                              render_row(frame, y, plane_3d, out.data() + y * screen_width);
                      });
    return out;
}

void bgr555_to_rgba8(std::span<const u16> colours, std::span<u8> rgba) {
    // Stops at the shorter of the two spans. Alpha is always 255 and no master brightness is
    // applied.
    const std::size_t n = std::min(colours.size(), rgba.size() / 4);
    for (std::size_t i = 0; i < n; ++i) {
        const u16 c = colours[i];
        u8* p = rgba.data() + 4 * i;
        p[0] = channel_8[c & 31];
        p[1] = channel_8[(c >> 5) & 31];
        p[2] = channel_8[(c >> 10) & 31];
        p[3] = 255;
    }
}

void apply_master_brightness(std::span<u8> rgba, const MemoryBus& bus, u32 register_base) {
    const MasterBrightness brightness(bus, register_base);
    if (!brightness.active()) return;
    // Only the three colour channels change; alpha is left as it is.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = brightness.apply(rgba[i + c]);
}

std::vector<u8> compose_screen_native(const MemoryBus& bus, u32 engine,
                                      std::optional<Plane3d> plane_3d) {
    const u32 base = engine == 0 ? 0x4000000 : 0x4001000;
    const u32 dispcnt = reg32(bus, base);
    const u32 display_mode = (dispcnt >> 16) & 3;
    std::vector<u8> rgba(screen_pixels * 4, u8{0xFF});
    // DISPCNT bit 7 (forced blank) or display mode 0 yields an all-0xFF image: white and opaque.
    if ((dispcnt & 0x80) || display_mode == 0) return rgba;
    // The master brightness works on the converted 8-bit channels.
    const RowConverter convert(bus, base);
    // Engine A's display mode 2 shows a VRAM bank (DISPCNT bits 18-19) as raw little-endian
    // colours. The bank's first 256×192 halfwords are read directly, and a missing or short bank
    // leaves black.
    if (engine == 0 && display_mode == 2) {
        const u32 bank = (dispcnt >> 18) & 3;
        std::vector<u16> colours(screen_pixels, u16{0});
        if (bank < bus.vram.banks.size()) {
            const Bytes& bytes = bus.vram.banks[bank];
            const std::size_t n = std::min<std::size_t>(screen_pixels, bytes.size() / 2);
            for (std::size_t i = 0; i < n; ++i)
                colours[i] = static_cast<u16>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
        for (u32 y = 0; y < screen_height; ++y)
            convert(colours.data() + y * screen_width, rgba.data() + 4 * y * screen_width);
        return rgba;
    }
    const EngineFrame frame = prepare_engine(bus, engine);
    // Only engine A can show the 3D layer.
    if (engine != 0) plane_3d.reset();
    tbb::parallel_for(tbb::blocked_range<u32>(0, screen_height, 8),
                      [&](const tbb::blocked_range<u32>& rows) {
                          // Each task converts one row at a time from a row buffer on its own
                          // stack.
                          u16 colours[screen_width];
                          for (u32 y = rows.begin(); y < rows.end(); ++y) {
                              render_row(frame, y, plane_3d, colours);
                              convert(colours, rgba.data() + 4 * y * screen_width);
                          }
                      });
    return rgba;
}

bool read_display_swap(const MemoryBus& bus) {
    // Bit 15 of the register at 0x4000304 selects which engine's image comes first.
    return (reg16(bus, 0x4000304) & 0x8000) != 0;
}

ScreenImages render_native_screens(const MemoryBus& bus, std::optional<Plane3d> plane_3d) {
    std::vector<u8> a, b;
    // Engine A gets the 3D picture; engine B is composed without it.
    tbb::parallel_invoke([&] { a = compose_screen_native(bus, 0, plane_3d); },
                         [&] { b = compose_screen_native(bus, 1); });
    if (read_display_swap(bus)) return {std::move(a), std::move(b)};
    return {std::move(b), std::move(a)};
}

u16 read_engine_palette_colour(const MemoryBus& bus, u32 engine, u32 bank, u32 index) {
    // Palette blocks are 0x400 bytes per engine and 0x200 per bank; bit 15 is cleared.
    return static_cast<u16>(
        bus_read(bus, 0x5000000 + 0x400 * engine + 0x200 * bank + 2 * index, 2) & 0x7FFF);
}

u16 read_ext_palette_colour(const MemoryBus& bus, u32 engine, bool sprite, u32 slot, u32 index) {
    const BankKind kind = sprite ? (engine == 0 ? BankKind::ObjExtA : BankKind::ObjExtB)
                                 : (engine == 0 ? BankKind::BgExtA : BankKind::BgExtB);
    // Extended palette slots are 8 KiB each, read byte by byte through the engine's view; bit 15
    // is cleared.
    const u64 offset = 8192ull * slot + 2ull * index;
    const u32 view = static_cast<u32>(kind);
    const u32 lo = vram_view_read(bus, view, 0, offset);
    const u32 hi = vram_view_read(bus, view, 0, offset + 1);
    return static_cast<u16>((lo | hi << 8) & 0x7FFF);
}

u8 read_bg_vram_byte(const MemoryBus& bus, u32 engine, u32 offset) {
    return bus_read_u8(bus, (engine == 0 ? 0x6000000 : 0x6200000) + offset);
}

}  // namespace km
