// Background planes and sprites taken out of an engine whole, plane keys and descriptions.

#include "present/layers.hpp"

#include <array>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "present/ppu_internal.hpp"
#include "render3d/texture_key.hpp"

namespace km {
namespace {

using ppu_detail::reg16;
using ppu_detail::reg32;

u32 register_base(u32 engine) {
    return engine == 0 ? 0x4000000 : 0x4001000;
}

// Background VRAM base of each engine; extract_bg_plane copies 512 KiB from engine A's and 128 KiB
// from engine B's.
u32 bg_vram_address(u32 engine) {
    return engine == 0 ? 0x6000000 : 0x6200000;
}

// What the registers make of one background.
struct Background {
    u32 dispcnt = 0;
    u32 cnt = 0;
    bool enabled = false;
    bool shows_3d = false;  // engine A's BG0 with DISPCNT bit 3
    BgKind kind = BgKind::Text;
    u32 char_base = 0;  // tile backgrounds: with engine A's offsets from DISPCNT
    u32 screen_base = 0;
};

// The control register sits at 0x08 + 2 * bg, and DISPCNT bit 8 + bg enables the background.
// Character blocks are control bits 2-5 in 16 KiB steps, and screen blocks bits 8-12 in 2 KiB
// steps. Engine A adds DISPCNT bits 24-26 and 27-29 in 64 KiB steps. For example, control 0x0804
// on engine B gives a character base and a screen base of 0x4000 each.
Background read_background(const MemoryBus& bus, u32 engine, u32 bg) {
    Background b;
    const u32 r = register_base(engine);
    b.dispcnt = reg32(bus, r);
    b.cnt = reg16(bus, r + 0x08 + 2 * bg);
    b.enabled = (b.dispcnt >> (8 + bg) & 1) != 0;
    b.shows_3d = engine == 0 && bg == 0 && (b.dispcnt & 8) != 0;
    b.kind = bg_kind(b.dispcnt & 7, bg);
    b.char_base = ((b.cnt >> 2) & 0xF) * 0x4000;
    b.screen_base = ((b.cnt >> 8) & 0x1F) * 0x800;
    if (engine == 0) {
        b.char_base += ((b.dispcnt >> 24) & 7) * 0x10000;
        b.screen_base += ((b.dispcnt >> 27) & 7) * 0x10000;
    }
    return b;
}

// One map row of a text plane: every tile of the row decoded from the VRAM copy, eight texels
// at a time. `colours` holds the pixel of every palette entry the entries can choose: 16
// palettes of 16 colours, or for 256-colour tiles one palette of 256 (`palette_stride` 0) or 16
// extended ones (`palette_stride` 256); the colour with bit 15 set, and 0 for index 0.
struct TextPlaneRows {
    const Bytes& vram;
    const std::vector<u16>& colours;
    u32 char_base;
    u32 screen_base;
    u32 tiles_wide;
    bool colours_256;
    u32 palette_stride;

    // An entry past the VRAM copy reads as 0: tile 0, no flip, palette 0.
    u16 entry_at(u32 offset) const {
        return offset + 2 <= vram.size() ? load_u16(vram.data() + offset) : u16{0};
    }

    // A 64-tile-wide map keeps two screen blocks side by side, so each 256 map rows step over two
    // blocks, and columns 32-63 add one more 0x800. For example, a 64-wide map at y 260 starts at
    // screen_base + 0x1000.
    void fill(u32 y, u16* out) const {
        const u32 k = tiles_wide == 64 ? 1 : 0;
        const u32 row_base = screen_base + ((y >> 8) << k) * 0x800 + ((y >> 3) & 31) * 64;
        const u8* const texels = vram.data();
        const u64 size = vram.size();
        for (u32 column = 0; column < tiles_wide; ++column, out += 8) {
            const u32 entry = entry_at(row_base + (column >> 5) * 0x800 + (column & 31) * 2);
            const u32 tile = entry & 0x3FF;
            // Entry bit 11 flips the tile vertically and bit 10 horizontally. XOR with 7 turns
            // texel i into 7 - i.
            const u32 ty = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
            const u32 flip = (entry & 0x400) ? 7 : 0;
            if (colours_256) {
                const u32 from = char_base + tile * 64 + ty * 8;
                // A tile row past the VRAM copy leaves its eight pixels as they were: 0, which is
                // transparent, since the plane is cleared first.
                if (from + 8 > size) continue;
                const u8* bytes = texels + from;
                // A stride of 0 sends every entry to the one 256-colour palette; a stride of 256
                // picks the extended palette from entry bits 12-15.
                const u16* palette = colours.data() + (entry >> 12) * palette_stride;
                for (u32 i = 0; i < 8; ++i) out[i] = palette[bytes[i ^ flip]];
            } else {
                const u32 from = char_base + tile * 32 + ty * 4;
                if (from + 4 > size) continue;
                const u8* bytes = texels + from;
                const u16* palette = colours.data() + (entry >> 12) * 16;
                for (u32 i = 0; i < 8; ++i) {
                    const u32 tx = i ^ flip;
                    // In 4-bit tiles the low nibble is the left texel; texel 3 is the high nibble
                    // of byte 1.
                    out[i] = palette[(bytes[tx >> 1] >> (4 * (tx & 1))) & 15];
                }
            }
        }
    }
};

}  // namespace

// Only enabled text backgrounds that are not the 3D layer are extracted. Control bits 14-15 give
// the map size, so size 3 is 64x64 tiles, a 512x512 plane.
std::optional<PlaneBitmap> extract_bg_plane(const MemoryBus& bus, u32 engine, u32 bg) {
    const Background b = read_background(bus, engine, bg);
    if (!b.enabled || b.shows_3d || b.kind != BgKind::Text) return std::nullopt;
    const u32 size = b.cnt >> 14;
    const u32 tiles_wide = (size & 1) ? 64 : 32;
    const u32 tiles_high = (size & 2) ? 64 : 32;
    const bool colours_256 = (b.cnt & 0x80) != 0;
    // Extended palettes apply only to 256-colour tiles while DISPCNT bit 30 is set.
    const bool extended = colours_256 && (b.dispcnt & (1u << 30)) != 0;

    const Bytes vram =
        vram_cpu_range(bus, bg_vram_address(engine), engine == 0 ? 0x80000 : 0x20000);
    std::vector<u16> colours;
    if (extended) {
        // BG0 and BG1 with control bit 13 set take extended slots 2 and 3. Each slot is 4096
        // colours, 16 palettes of 256.
        const u32 slot = (bg < 2 && (b.cnt & 0x2000) != 0) ? bg + 2 : bg;
        const std::vector<u16> slots = ppu_detail::bg_ext_palette_colours(bus, engine);
        colours.assign(slots.begin() + slot * 4096, slots.begin() + (slot + 1) * 4096);
    } else {
        colours.resize(256);
        for (u32 i = 0; i < 256; ++i) colours[i] = read_engine_palette_colour(bus, engine, 0, i);
    }
    // Index 0 of every palette is transparent.
    const u32 palette_size = colours_256 ? 256 : 16;
    // Index 0 of each palette becomes 0; with 16-colour tiles that is entries 0, 16, 32 and so on.
    // Every other colour gets bit 15 set.
    for (u32 i = 0; i < colours.size(); ++i)
        colours[i] = i % palette_size == 0 ? u16{0} : static_cast<u16>(colours[i] | 0x8000);

    PlaneBitmap plane{u64{tiles_wide} * 8, u64{tiles_high} * 8, {}};
    plane.pixels.assign(plane.width * plane.height, u16{0});
    const TextPlaneRows rows{vram,       colours,     b.char_base,         b.screen_base,
                             tiles_wide, colours_256, extended ? 256u : 0u};
    // Rows are filled in chunks of 16; each row writes only its own width of pixels.
    tbb::parallel_for(tbb::blocked_range<u32>(0, static_cast<u32>(plane.height), 16),
                      [&](const tbb::blocked_range<u32>& range) {
                          for (u32 y = range.begin(); y < range.end(); ++y)
                              rows.fill(y, plane.pixels.data() + y * plane.width);
                      });
    return plane;
}

// Returns nothing while DISPCNT bit 12 is clear. Otherwise the 128 OAM entries are read 8 bytes
// apart, and the size comes from the shape (attr0 bits 14-15) and the size field (attr1 bits
// 14-15). The images' texels are then decoded in parallel, row by row, each task writing only its
// own sprite.
std::vector<SpriteImage> collect_sprites(const MemoryBus& bus, u32 engine) {
    EngineFrame frame;
    frame.bus = &bus;
    frame.engine = engine;
    frame.register_base = register_base(engine);
    frame.dispcnt = reg32(bus, frame.register_base);
    if ((frame.dispcnt & 0x1000) == 0) return {};
    ppu_detail::load_sprite_sources(frame);

    struct Entry {
        u32 attr0, attr2;
    };
    std::vector<Entry> entries;
    std::vector<SpriteImage> sprites;
    const u32 oam = 0x7000000 + 0x400 * engine;
    for (u32 index = 0; index < 128; ++index) {
        const u32 attr0 = bus_read(bus, oam + 8 * index, 2);
        const u32 attr1 = bus_read(bus, oam + 8 * index + 2, 2);
        const u32 attr2 = bus_read(bus, oam + 8 * index + 4, 2);
        // Affine, double-size or hidden; the unused shape; OBJ window or bitmap.
        if ((attr0 & 0x300) != 0 || attr0 >> 14 == 3 || (attr0 & 0x800) != 0) continue;
        const auto& [w, h] = ppu_detail::sprite_sizes[attr0 >> 14][attr1 >> 14];
        entries.push_back({attr0, attr2});
        sprites.push_back({w, h, index, std::vector<u16>(u64{w} * h)});
    }
    tbb::parallel_for(std::size_t{0}, sprites.size(), [&](std::size_t i) {
        SpriteImage& image = sprites[i];
        const u32 w = static_cast<u32>(image.width);
        u16* out = image.pixels.data();
        for (u32 ty = 0; ty < image.height; ++ty)
            for (u32 tx = 0; tx < w; ++tx)
                *out++ = ppu_detail::obj_texel_colour(frame, entries[i].attr0, entries[i].attr2, w,
                                                      tx, ty);
    });
    return sprites;
}

// Hashes 512 bytes at the screen base and 256 bytes at the character base, read through the bus.
// Unlike extract_bg_plane, a BG0 showing 3D still gets a key.
std::optional<PlaneIndexKey> plane_index_key(const MemoryBus& bus, u32 engine, u32 bg) {
    const Background b = read_background(bus, engine, bg);
    if (!b.enabled || b.kind != BgKind::Text) return std::nullopt;
    const u32 vram = bg_vram_address(engine);
    std::array<u8, 512> screen{};
    for (u32 i = 0; i < screen.size(); ++i) screen[i] = bus_read_u8(bus, vram + b.screen_base + i);
    std::array<u8, 256> characters{};
    for (u32 i = 0; i < characters.size(); ++i)
        characters[i] = bus_read_u8(bus, vram + b.char_base + i);
    return PlaneIndexKey{fnv1a64(screen), fnv1a64(characters)};
}

std::string describe_plane(const MemoryBus& bus, u32 engine, u32 bg) {
    const Background b = read_background(bus, engine, bg);
    if (!b.enabled) return "off";
    if (b.shows_3d) return "3D";
    const u32 size = b.cnt >> 14;
    if (b.kind == BgKind::Text)
        return fmt::format("text {}x{}, {}", (size & 1) ? 512 : 256, (size & 2) ? 512 : 256,
                           (b.cnt & 0x80) ? "256 colours" : "16 colours");
    std::string text;
    if (b.kind == BgKind::Affine) {
        text = "affine tiles";
    } else if ((b.cnt & 0x80) == 0) {
        text = "extended tiles";
    } else {
        // Bitmap sizes indexed by control bits 14-15.
        static constexpr u32 widths[] = {128, 256, 512, 512};
        static constexpr u32 heights[] = {128, 256, 256, 512};
        text = fmt::format("{} bitmap {}x{}", (b.cnt & 4) ? "direct-colour" : "256-colour",
                           widths[size], heights[size]);
    }
    // BG2's affine parameters start at 0x20 and the rest at 0x30. The plane is unscaled when the
    // first and fourth halfwords are 256 and the second and third are 0.
    const u32 r = register_base(engine) + (bg == 2 ? 0x20 : 0x30);
    const bool identity = reg16(bus, r) == 256 && reg16(bus, r + 2) == 0 &&
                          reg16(bus, r + 4) == 0 && reg16(bus, r + 6) == 256;
    if (!identity) text += ", scaled";
    return text;
}

}  // namespace km
