#pragma once
// A bare bus set up for the 2D engine tests, written through the guest's own bus writes with the
// console's register addresses spelled out here.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "present/ppu.hpp"

namespace km::test {

inline constexpr u32 reg_a = 0x4000000;
inline constexpr u32 reg_b = 0x4001000;

struct PpuRig {
    MemoryBus bus = new_bare_bus();

    // Bank A: engine A backgrounds; B: engine A sprites; C: engine B backgrounds; D: engine B
    // sprites.
    explicit PpuRig(bool map_banks = true) {
        if (!map_banks) return;
        w8(0x4000240, 0x81);
        w8(0x4000241, 0x82);
        w8(0x4000242, 0x84);
        w8(0x4000243, 0x84);
    }

    void w8(u32 a, u32 v) { bus_write_u8(bus, a, static_cast<u8>(v)); }
    void w16(u32 a, u32 v) { bus_write(bus, a, v, 2); }
    void w32(u32 a, u32 v) { bus_write(bus, a, v, 4); }
    void fill8(u32 a, u32 v, u32 n) {
        for (u32 i = 0; i < n; ++i) w8(a + i, v);
    }

    static u32 base(u32 engine) { return engine == 0 ? reg_a : reg_b; }
    void dispcnt(u32 engine, u32 v) { w32(base(engine), v); }
    void reg(u32 engine, u32 offset, u32 v) { w16(base(engine) + offset, v); }
    void bg_colour(u32 engine, u32 index, u32 c) { w16(0x5000000 + 0x400 * engine + 2 * index, c); }
    void obj_colour(u32 engine, u32 index, u32 c) {
        w16(0x5000200 + 0x400 * engine + 2 * index, c);
    }
    void oam(u32 engine, u32 index, u32 a0, u32 a1, u32 a2) {
        const u32 at = 0x7000000 + 0x400 * engine + 8 * index;
        w16(at, a0);
        w16(at + 2, a1);
        w16(at + 4, a2);
    }
    static u32 bg_vram(u32 engine) { return engine == 0 ? 0x6000000 : 0x6200000; }
    static u32 obj_vram(u32 engine) { return engine == 0 ? 0x6400000 : 0x6600000; }

    // The engine's BGR555 picture, bit 15 dropped.
    std::vector<u16> render(u32 engine, std::optional<Plane3d> plane = std::nullopt) const {
        auto out = render_engine_rows(bus, engine, plane);
        for (u16& c : out) c &= 0x7FFF;
        return out;
    }
};

inline u16 at(const std::vector<u16>& picture, u32 x, u32 y) {
    return picture[y * 256 + x];
}

// BGR555 to the RGBA8 the screens hold: each channel c * 255 / 31, rounded down.
inline std::array<u8, 4> rgba_of(u32 c) {
    return {static_cast<u8>((c & 31) * 255 / 31), static_cast<u8>(((c >> 5) & 31) * 255 / 31),
            static_cast<u8>(((c >> 10) & 31) * 255 / 31), 255};
}

inline std::array<u8, 4> rgba_at(const std::vector<u8>& image, u32 x, u32 y) {
    const std::size_t i = (std::size_t{y} * 256 + x) * 4;
    return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// A screen of 256 x 192 pixels of `channels` values each, every pixel spread over s x s.
template <class T>
std::vector<T> enlarge(const std::vector<T>& picture, u64 s, u64 channels = 1) {
    std::vector<T> out(picture.size() * s * s);
    for (u64 y = 0; y < 192 * s; ++y)
        for (u64 x = 0; x < 256 * s; ++x)
            for (u64 c = 0; c < channels; ++c)
                out[(y * 256 * s + x) * channels + c] =
                    picture[((y / s) * 256 + x / s) * channels + c];
    return out;
}

inline u16 bgr(u32 r, u32 g, u32 b) {
    return static_cast<u16>(r | g << 5 | b << 10);
}

// Both engines in a random state: every register of the engines, the palettes, OAM and the
// four banks A to D (engine A backgrounds and sprites, engine B backgrounds and sprites) filled
// with random bytes; engine A shows 3D on BG0 when asked. Display modes and forced blank are
// random too, so white screens and engine A's VRAM display come up.
inline MemoryBus random_scene(u32 seed, bool with_3d = false) {
    PpuRig rig;
    std::mt19937 random(seed);
    const auto byte = [&] { return static_cast<u8>(random()); };
    for (u32 engine = 0; engine < 2; ++engine) {
        const u32 base = PpuRig::base(engine);
        for (u32 offset = 0x08; offset < 0x56; offset += 2) rig.w16(base + offset, random());
        rig.w16(base + 0x6C, random());
        u32 dispcnt = static_cast<u32>(random());
        if (random() % 8 != 0) dispcnt &= ~0x80u;  // forced blank now and then
        if (engine == 0 && with_3d) {
            // The graphics screen, with BG0 allowed everywhere so that the 3D layer shows.
            dispcnt = (dispcnt & ~0x30080u) | 0x10108;
            rig.w16(base + 0x48, bus_read(rig.bus, base + 0x48, 2) | 0x0101);
            rig.w16(base + 0x4A, bus_read(rig.bus, base + 0x4A, 2) | 0x0001);
        } else if (engine == 0) {
            dispcnt &= ~0x8u;
        }
        rig.dispcnt(engine, dispcnt);
    }
    for (u8& b : rig.bus.palette) b = byte();
    for (u8& b : rig.bus.oam) b = byte();
    for (u32 bank = 0; bank < 4; ++bank)
        for (u8& b : rig.bus.vram.banks[bank]) b = byte();
    return rig.bus;
}

// The first output pixel where two RGBA8 images differ.
inline std::string first_difference(const std::vector<u8>& got, const std::vector<u8>& expected,
                                    u64 width) {
    if (got.size() != expected.size()) return "sizes differ";
    for (u64 i = 0; i < got.size(); i += 4)
        if (!std::equal(got.begin() + static_cast<std::ptrdiff_t>(i),
                        got.begin() + static_cast<std::ptrdiff_t>(i + 4),
                        expected.begin() + static_cast<std::ptrdiff_t>(i)))
            return fmt::format("pixel ({}, {})", i / 4 % width, i / 4 / width);
    return "";
}

// Engine A in mode 5 with BG3 and sprites on, BG3 a direct-colour bitmap at VRAM offset 0
// (bank A) with identity parameters and the given extra BG3CNT bits (its size, say).
inline void show_bitmap_over_bank_a(MemoryBus& bus, u32 bg3cnt_bits) {
    bus_write(bus, 0x4000000, 0x10000 | 0x1800 | 5, 4);
    bus_write(bus, 0x400000E, 0x84 | bg3cnt_bits, 2);
    for (const auto& [offset, value] :
         {std::pair{0x30u, 256u}, {0x32u, 0u}, {0x34u, 0u}, {0x36u, 256u}})
        bus_write(bus, 0x4000000 + offset, value, 2);
    for (u32 offset : {0x38u, 0x3Cu}) bus_write(bus, 0x4000000 + offset, 0, 4);
}

// Engine A with BG1 a 256-colour text map of tile 0 everywhere, whose 64 texels cycle through
// palette indices 0 (transparent) to `colours` (at most 63), each index a colour shifted by
// `seed`: a plane of `colours` distinct opaque colours. With `wide` the map is 64 x 32 tiles;
// with `bg0_3d` BG0 shows the 3D layer.
inline MemoryBus photo_plane_bus(u32 colours, u32 seed, bool wide = false, bool bg0_3d = false) {
    PpuRig rig;
    rig.dispcnt(0, 0x10200 | (bg0_3d ? 0x108 : 0));
    rig.reg(0, 0x0A, 0x0180 | (wide ? 1u << 14 : 0));
    for (u32 i = 1; i <= colours; ++i) rig.bg_colour(0, i, (i * 517 + seed * 1031) & 0x7FFF);
    for (u32 p = 0; p < 64; ++p) rig.w8(0x6000000 + p, p % (colours + 1));
    return rig.bus;
}

}  // namespace km::test
