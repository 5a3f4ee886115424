/*
 * Decodes DS texture data into RGBA8 pictures and finds textures and palettes by name.
 * decode_nitro_texture allocates the picture and sends format 5 to decode_4x4. It sends the
 * paletted formats through palette_table, which expands the chosen palette once into a 256-entry
 * table. Colours are 15-bit values widened by expand and written little-endian as R, G, B, A by
 * store_pixel. material_texture joins the lookups: find_texture, then find_palette for the
 * material's palette, then a decode wrapped in a shared picture.
 */
#include "nitro/nns3d_texture.hpp"

#include <algorithm>

namespace km {
namespace {

// Pixels are handled as R | G << 8 | B << 16 | A << 24.
constexpr u32 kMagenta = 0x00FF00FF;
constexpr u32 kOpaque = 0xFF000000;

// Widens each 5-bit channel by scaling 0..31 onto 0..255, e.g. 16 becomes 16 * 255 / 31 = 131 and
// 31 becomes 255; bit 15 is dropped and alpha is left zero for the caller to set.
u32 expand(u16 c) {
    const u32 r = (c & 31) * 255 / 31;
    const u32 g = ((c >> 5) & 31) * 255 / 31;
    const u32 b = ((c >> 10) & 31) * 255 / 31;
    return r | g << 8 | b << 16;
}

// channels and packed convert between a packed colour and its R, G, B bytes so blend_4x4_colour
// can mix per channel; alpha is lost and must be ORed back afterwards.
std::array<u8, 3> channels(u32 rgb) {
    return {static_cast<u8>(rgb), static_cast<u8>(rgb >> 8), static_cast<u8>(rgb >> 16)};
}

u32 packed(const std::array<u8, 3>& c) {
    return c[0] | static_cast<u32>(c[1]) << 8 | static_cast<u32>(c[2]) << 16;
}

void store_pixel(u8* at, u32 rgba) {
    at[0] = static_cast<u8>(rgba);
    at[1] = static_cast<u8>(rgba >> 8);
    at[2] = static_cast<u8>(rgba >> 16);
    at[3] = static_cast<u8>(rgba >> 24);
}

// Colours a format's indices reach.
u64 palette_size(u32 format) {
    // The counts follow each format's index width: 5 bits for format 1, 2 bits for format 2, 4
    // bits for format 3 and 3 bits for format 6; 8-bit formats and any other value get the whole
    // table.
    switch (format) {
        case 1:
            return 32;
        case 2:
            return 4;
        case 3:
            return 16;
        case 6:
            return 8;
        default:
            return 256;
    }
}

// The chosen palette expanded, magenta for every colour the choice does not hold. Colours of
// the source that would reach past its bytes are left out.
std::array<u32, 256> palette_table(const TextureSource& source, u32 format,
                                   const PaletteChoice& choice) {
    std::array<u32, 256> table;
    // The magenta default means a NoPalette choice, a short list or a palette cut off by the end
    // of the file still gives every index a colour.
    table.fill(kMagenta);
    if (const auto* own = std::get_if<SourcePalette>(&choice)) {
        const ByteSpan file = *source.bytes;
        const u64 start = source.palette_data + own->offset;
        for (u64 i = 0; i < palette_size(format); ++i) {
            // Reading stops at the first colour that would pass the end of the bytes; later
            // entries keep magenta.
            if (!fits(file.size(), start + 2 * i, 2)) break;
            table[i] = expand(load_u16(file.data() + start + 2 * i));
        }
    } else if (const auto* list = std::get_if<std::vector<u16>>(&choice)) {
        // A caller's list is capped at 256 colours and is not limited by the format's palette
        // size.
        for (std::size_t i = 0; i < std::min<std::size_t>(list->size(), 256); ++i)
            table[i] = expand((*list)[i]);
    }
    return table;
}

Status decode_4x4(const TextureSource& source, const NitroTexture& texture,
                  const PaletteChoice& choice, RgbaImage& image) {
    // Both 4x4 areas are required; without either the decode fails before any texel is written.
    if (!source.texel4x4_data) return fail("no 4x4 block");
    if (!source.index4x4_data) return fail("no 4x4 index");
    const ByteSpan file = *source.bytes;
    const auto* own = std::get_if<SourcePalette>(&choice);
    // Colours are read from the file at the palette area plus the source palette's offset, or at
    // the area's start for any other choice.
    const u64 palette_base = source.palette_data + (own ? own->offset : 0);
    const u64 texels = *source.texel4x4_data + texture.texel_offset;
    // Each block has a 4-byte texel word and a 2-byte index entry, so the index position is the
    // texel offset halved.
    const u64 indices = *source.index4x4_data + texture.texel_offset / 2;
    // Only whole 4x4 squares are decoded; with a width or height that is not a multiple of 4 the
    // leftover texels keep their zero bytes.
    const u64 columns = texture.width / 4;
    const u64 rows = texture.height / 4;
    for (u64 by = 0; by < rows; ++by) {
        for (u64 bx = 0; bx < columns; ++bx) {
            const u64 block = by * columns + bx;
            const u64 word_at = texels + 4 * block;
            const u64 index_at = indices + 2 * block;
            u32 word = 0;
            u16 index = 0;
            std::array<u16, 4> raw{};  // the block's colours as stored
            u64 a = 0;
            // Fast path: when the word, the index entry and all four colours (8 bytes) fit,
            // everything is loaded without further checks.
            bool unchecked = fits(file.size(), word_at, 4) && fits(file.size(), index_at, 2);
            if (unchecked) {
                word = load_u32(file.data() + word_at);
                index = load_u16(file.data() + index_at);
                // The low 14 bits locate the block's colours in 4-byte units from palette_base,
                // e.g. 0x4003 points 12 bytes in; the top two bits pick the mode.
                a = palette_base + u64{index & 0x3FFFu} * 4;
                unchecked = fits(file.size(), a, 8);
            }
            if (unchecked) {
                for (u64 k = 0; k < 4; ++k) raw[k] = load_u16(file.data() + a + 2 * k);
            } else {
                // Near the end of the bytes: every read checked, in order, only those the
                // mode needs.
                word = KM_TRY(read_u32_at(file, word_at));
                index = KM_TRY(read_u16_at(file, index_at));
                a = palette_base + u64{index & 0x3FFFu} * 4;
                const u32 mode = index >> 14;
                // Mode 2 uses four stored colours, mode 0 three, modes 1 and 3 two, so a block
                // near the end fails only when a colour it uses is missing; KM_TRY returns the
                // first read error.
                const u64 reads = mode == 2 ? 4 : mode == 0 ? 3 : 2;
                for (u64 k = 0; k < reads; ++k) raw[k] = KM_TRY(read_u16_at(file, a + 2 * k));
            }
            // Colours 0 and 1 are always stored and opaque; colour 3 stays 0, fully transparent
            // black, in modes 0 and 1.
            std::array<u32, 4> colours{expand(raw[0]) | kOpaque, expand(raw[1]) | kOpaque, 0, 0};
            const auto c0 = channels(colours[0]);
            const auto c1 = channels(colours[1]);
            switch (index >> 14) {
                case 0:
                    colours[2] = expand(raw[2]) | kOpaque;
                    break;
                case 1:
                    colours[2] = packed(blend_4x4_colour(c0, c1, 1, 1, 1)) | kOpaque;
                    break;
                case 2:
                    colours[2] = expand(raw[2]) | kOpaque;
                    colours[3] = expand(raw[3]) | kOpaque;
                    break;
                default:
                    // Mode 3 mixes in eighths at 5:3 and 3:5; with channels 255 and 0, colour 2
                    // gets (5 * 255) >> 3 = 159 and colour 3 gets (3 * 255) >> 3 = 95.
                    colours[2] = packed(blend_4x4_colour(c0, c1, 5, 3, 3)) | kOpaque;
                    colours[3] = packed(blend_4x4_colour(c0, c1, 3, 5, 3)) | kOpaque;
                    break;
            }
            for (u64 y = 0; y < 4; ++y) {
                // Pixel (x, y) of the block takes the two bits at 2 * (4y + x) of the word, e.g. x
                // = 1, y = 2 reads bits 18 and 19.
                u8* row = image.pixels.data() + ((4 * by + y) * image.width + 4 * bx) * 4;
                for (u64 x = 0; x < 4; ++x)
                    store_pixel(row + 4 * x, colours[(word >> (2 * (4 * y + x))) & 3]);
            }
        }
    }
    return {};
}

}  // namespace

TextureSource texture_source(const NitroTextureSet& set) {
    return {set.file, set.texture_data, set.palette_data, set.texel4x4_data, set.index4x4_data};
}

Result<RgbaImage> decode_nitro_texture(const TextureSource& source, const NitroTexture& texture,
                                       const PaletteChoice& choice) {
    RgbaImage image{texture.width, texture.height, Bytes(u64{texture.width} * texture.height * 4)};
    const u32 format = texture.format;
    if (format == 5) {
        KM_CHECK(decode_4x4(source, texture, choice, image));
        return image;
    }
    // Format 0 and values above 7 return the blank picture, not an error.
    if (format == 0 || format > 7) return image;

    const ByteSpan file = *source.bytes;
    const u64 count = u64{texture.width} * texture.height;
    const u64 base = source.texture_data + texture.texel_offset;
    if (format == 7) {
        if (!fits(file.size(), base, 2 * count)) {
            // The first halfword that does not fit.
            const u64 first = file.size() < base + 2 ? 0 : (file.size() - base - 2) / 2 + 1;
            return read_past_end(base + 2 * first);
        }
        const u8* texels = file.data() + base;
        for (u64 i = 0; i < count; ++i) {
            const u16 v = load_u16(texels + 2 * i);
            // Direct colours carry their own alpha in bit 15: set gives opaque, clear gives alpha
            // 0.
            store_pixel(&image.pixels[4 * i], expand(v) | ((v & 0x8000) ? kOpaque : 0));
        }
        return image;
    }

    // Packed texels round up: 2-bit texels take (count + 3) / 4 bytes and 4-bit texels (count + 1)
    // / 2, so an 8 x 8 format 2 texture needs 16 bytes; formats 1, 4 and 6 use one byte per texel.
    const u64 bytes = format == 2 ? (count + 3) / 4 : format == 3 ? (count + 1) / 2 : count;
    if (!fits(file.size(), base, bytes))
        return fail("texture data past end at {:#x}", std::max<u64>(base, file.size()));
    const std::array<u32, 256> table = palette_table(source, format, choice);
    const u8* texels = file.data() + base;
    u8* out = image.pixels.data();
    const bool transparent0 = texture.colour0_transparent;
    const auto indexed = [&](u64 i, u32 index) {
        // Only the index formats 2, 3 and 4 honour colour0_transparent; formats 1 and 6 take alpha
        // from the texel instead.
        const u32 alpha = index == 0 && transparent0 ? 0 : kOpaque;
        store_pixel(out + 4 * i, table[index] | alpha);
    };
    switch (format) {
        case 1:
            for (u64 i = 0; i < count; ++i) {
                const u32 b = texels[i];
                // The top 3 bits are alpha scaled to 0..255, e.g. 3 becomes 3 * 255 / 7 = 109.
                store_pixel(out + 4 * i, table[b & 31] | ((b >> 5) * 255 / 7) << 24);
            }
            break;
        case 2:
            // Texels fill each byte from its low bits: i = 5 reads byte 1, bits 2 and 3.
            for (u64 i = 0; i < count; ++i) indexed(i, (texels[i / 4] >> (2 * (i % 4))) & 3);
            break;
        case 3:
            for (u64 i = 0; i < count; ++i) indexed(i, (texels[i / 2] >> (4 * (i % 2))) & 15);
            break;
        case 4:
            for (u64 i = 0; i < count; ++i) indexed(i, texels[i]);
            break;
        default:  // 6
            for (u64 i = 0; i < count; ++i) {
                const u32 b = texels[i];
                // The top 5 bits are alpha scaled as expand scales channels; the low 3 bits index
                // an 8-colour palette.
                store_pixel(out + 4 * i, table[b & 7] | ((b >> 3) * 255 / 31) << 24);
            }
            break;
    }
    return image;
}

std::optional<FoundTexture> find_texture(const NitroTextureLibrary& library,
                                         const std::string& texture_name) {
    const auto it = library.names.find(texture_name);
    if (it == library.names.end()) return std::nullopt;
    // names holds set and texture indices; a pair out of range counts as not found rather than
    // failing.
    const auto [set, texture] = it->second;
    if (set >= library.sets.size() || texture >= library.sets[set].textures.size())
        return std::nullopt;
    return FoundTexture{&library.sets[set], &library.sets[set].textures[texture]};
}

const NitroTexturePalette* find_palette(const NitroTextureLibrary& library,
                                        const std::string& texture_name,
                                        const std::string& palette_name) {
    const auto found = find_texture(library, texture_name);
    if (!found) return nullptr;
    const auto& palettes = found->set->palettes;
    // Searching backwards makes the last of several palettes with the same name win.
    const auto it = std::find_if(palettes.rbegin(), palettes.rend(),
                                 [&](const auto& p) { return p.name == palette_name; });
    return it == palettes.rend() ? nullptr : &*it;
}

std::vector<std::string> find_texture_entries(const NitroTextureLibrary& library,
                                              const std::string& texture_name) {
    std::vector<std::string> names;
    if (const auto found = find_texture(library, texture_name))
        for (const auto& p : found->set->palettes) names.push_back(p.name);
    return names;
}

DecodedTexture material_texture(const NitroMaterial& material, const NitroTextureLibrary& library) {
    // An already decoded texture takes precedence, and no name is looked up.
    if (material.decoded_texture) return material.decoded_texture;
    if (!material.texture_name) return nullptr;
    const auto found = find_texture(library, *material.texture_name);
    if (!found) return nullptr;
    PaletteChoice choice = NoPalette{};
    // A palette name the set lacks leaves NoPalette, so indexed texels decode as magenta instead
    // of the texture being dropped.
    if (material.palette_name)
        if (const auto* palette =
                find_palette(library, *material.texture_name, *material.palette_name))
            choice = SourcePalette{palette->offset};
    auto image = decode_nitro_texture(texture_source(*found->set), *found->texture, choice);
    // Any decode failure, such as data past the end or a missing 4x4 area, yields null.
    if (!image) return nullptr;
    return std::make_shared<const RgbaImage>(std::move(*image));
}

}  // namespace km
