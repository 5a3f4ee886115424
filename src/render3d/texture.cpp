/*
 * Decodes the DS 3D engine's texture formats from per-frame copies of texture memory and computes
 * content keys for textures. copy_texture_vram builds flat image and palette spaces from the VRAM
 * banks mapped to texture slots. sample_texel and decode_texture_rgba read those spaces through
 * byte_at and half_at, which give 0 past the end instead of failing. texture_key and texture_bytes
 * both feed key_from, which hashes the size, format and transparency bits of the parameter and
 * then exactly the texel, 4x4 index and palette bytes the format needs. Equal content therefore
 * gives equal keys wherever it lies.
 */
#include "render3d/texture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "guest/vram.hpp"
#include "render3d/upscale.hpp"

namespace km {
namespace {

// key_from starts from this value instead of kFnvOffsetBasis, so a texture key is not the plain
// fnv1a64 of the same bytes.
constexpr std::uint64_t kTextureKeyStart = 0x08328807b4eb6fedull;

std::uint8_t byte_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // Out-of-range reads give 0, which is the zero padding the header promises for short inputs.
    return offset < bytes.size() ? bytes[offset] : 0;
}

std::uint16_t half_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // Little-endian: the byte at `offset` is the low half.
    return static_cast<std::uint16_t>(byte_at(bytes, offset) | byte_at(bytes, offset + 1) << 8);
}

Rgba palette_colour(const TextureMemory& memory, std::uint64_t offset, float alpha = 1.0f) {
    return bgr555_rgba(half_at(memory.palette, offset), alpha);
}

// Where the 4x4 format keeps the index data of the block at `address`: the second slot, its
// upper half for texel data in the third or fourth slot.
std::uint64_t index_address(std::uint64_t address) {
    // The slot offset is halved because each 4-byte 4x4 block has a 2-byte index word. Example:
    // 0x00100 gives 0x20000 + 0x80 = 0x20080, and 0x40100 gives 0x30080.
    return 0x20000 + (address & 0x1FFFF) / 2 + (address >= 0x40000 ? 0x10000 : 0);
}

// Two bytes per colour: 32, 4, 16, 256 and 8 colours. The direct format has no palette, and the
// 4x4 format's size is worked out in key_from.
std::uint64_t keyed_palette_bytes(TextureFormat format) {
    switch (format) {
        case TextureFormat::A3I5:
            return 64;
        case TextureFormat::Colour4:
            return 8;
        case TextureFormat::Colour16:
            return 32;
        case TextureFormat::Colour256:
            return 512;
        case TextureFormat::A5I3:
            return 16;
        default:
            return 0;
    }
}

// The key over bytes handed out by three readers, each giving 0 past its input.
template <class Texels, class Index, class Palette>
TextureKey key_from(std::uint32_t param, const Texels& texel, const Index& index,
                    const Palette& palette) {
    std::uint64_t state = kTextureKeyStart;
    const auto add = [&state](std::uint8_t byte) { state = (state ^ byte) * kFnvPrime; };
    // These two bytes cover bits 20-29: size, format and the colour 0 flag. The texel offset in
    // bits 0-15 and repeat and flip in bits 16-19 are masked out.
    add(static_cast<std::uint8_t>((param >> 16) & 0xF0));
    add(static_cast<std::uint8_t>((param >> 24) & 0x3F));
    const TextureFormat format = texture_format(param);
    const std::uint64_t texel_count = texture_texel_bytes(param);
    for (std::uint64_t i = 0; i < texel_count; ++i) add(texel(i));
    if (format == TextureFormat::Compressed4x4) {
        const std::uint64_t index_count =
            std::uint64_t{texture_width(param)} * texture_height(param) / 8;
        std::uint64_t palette_count = 0;
        for (std::uint64_t i = 0; i < index_count; ++i) add(index(i));
        // The low 14 bits of each little-endian index word give a palette offset in 4-byte units,
        // and four 2-byte colours are used from there. The bytes hashed therefore reach the end of
        // the furthest block's colours. Example: word 0x4003 needs 3 * 4 + 8 = 20 bytes.
        for (std::uint64_t i = 0; i + 1 < index_count; i += 2) {
            const std::uint32_t word = index(i) | index(i + 1) << 8;
            palette_count = std::max<std::uint64_t>(palette_count, (word & 0x3FFF) * 4 + 8);
        }
        for (std::uint64_t i = 0; i < palette_count; ++i) add(palette(i));
    } else {
        const std::uint64_t palette_count = keyed_palette_bytes(format);
        for (std::uint64_t i = 0; i < palette_count; ++i) add(palette(i));
    }
    return state;
}

}  // namespace

TextureVram copy_texture_vram(const VramState& vram) {
    TextureVram copy;
    copy_texture_vram(vram, copy);
    return copy;
}

void copy_texture_vram(const VramState& vram, TextureVram& copy) {
    // The spaces in pages of 16 KiB, the unit every bank and slot is a multiple of: the first
    // bank to reach a page is copied there, later ones are OR-ed in, as the views read them;
    // pages no bank reaches are zero.
    constexpr std::uint64_t kPage = 0x4000;
    // One flag per 16 KiB page: 32 for the image space, 8 for the palette space.
    std::array<bool, kTexImageSpaceSize / kPage> image_written{};
    std::array<bool, kTexPaletteSpaceSize / kPage> palette_written{};
    copy.image.resize(kTexImageSpaceSize);
    copy.palette.resize(kTexPaletteSpaceSize);
    for (std::size_t b = 0; b < vram.banks.size() && b < vram.owners.size(); ++b) {
        const BankOwner owner = vram.owners[b];
        std::vector<std::uint8_t>* space = nullptr;
        bool* written = nullptr;
        std::uint64_t start = 0;
        if (owner.kind == BankKind::TexImage) {
            space = &copy.image;
            written = image_written.data();
            // An image slot is 128 KiB and a palette slot 16 KiB. Both starts are page multiples,
            // so (start + at) / kPage always lands on a whole page.
            start = std::uint64_t{owner.payload} * 0x20000;
        } else if (owner.kind == BankKind::TexPalette) {
            space = &copy.palette;
            written = palette_written.data();
            start = std::uint64_t{owner.payload} * 0x4000;
        } else {
            continue;
        }
        const Bytes& bank = vram.banks[b];
        if (start >= space->size()) continue;
        // A bank reaching past the end of its space is cut there.
        const std::uint64_t n = std::min<std::uint64_t>(bank.size(), space->size() - start);
        for (std::uint64_t at = 0; at < n; at += kPage) {
            const std::uint64_t length = std::min(kPage, n - at);
            std::uint8_t* to = space->data() + start + at;
            const std::uint8_t* from = bank.data() + at;
            bool& page_written = written[(start + at) / kPage];
            if (page_written) {
                for (std::uint64_t i = 0; i < length; ++i) to[i] |= from[i];
            } else {
                std::memcpy(to, from, length);
                const std::uint64_t page_end = std::min(kPage, space->size() - (start + at));
                // A first bank shorter than the page would leave older bytes in the page's tail,
                // so they are zeroed up to the page or space end.
                std::memset(to + length, 0, page_end - length);
                page_written = true;
            }
        }
    }
    // Pages no bank touched may still hold an earlier frame's bytes in a reused copy, because
    // resize keeps existing contents.
    for (std::size_t page = 0; page < image_written.size(); ++page)
        if (!image_written[page]) std::memset(copy.image.data() + page * kPage, 0, kPage);
    for (std::size_t page = 0; page < palette_written.size(); ++page)
        if (!palette_written[page]) std::memset(copy.palette.data() + page * kPage, 0, kPage);
}

std::uint64_t texture_texel_bytes(std::uint32_t param) {
    const std::uint64_t texels = std::uint64_t{texture_width(param)} * texture_height(param);
    // Bits per texel: 8 for A3I5, 256 colours and A5I3; 2 for 4 colours and 4x4 blocks; 4 for 16
    // colours; 16 for direct. Example: a 64 x 32 16-colour texture needs 1024 bytes.
    switch (texture_format(param)) {
        case TextureFormat::A3I5:
        case TextureFormat::Colour256:
        case TextureFormat::A5I3:
            return texels;
        case TextureFormat::Colour4:
        case TextureFormat::Compressed4x4:
            return texels / 4;
        case TextureFormat::Colour16:
            return texels / 2;
        case TextureFormat::Direct:
            return texels * 2;
        case TextureFormat::None:
            break;
    }
    return 0;
}

std::optional<Rgba> sample_texel(const TextureMemory& memory, std::uint32_t param,
                                 std::uint32_t pltt_base, std::int32_t s, std::int32_t t) {
    const TextureFormat format = texture_format(param);
    if (format == TextureFormat::None) return std::nullopt;
    const auto width = static_cast<std::int32_t>(texture_width(param));
    const auto height = static_cast<std::int32_t>(texture_height(param));
    // The flip bit only takes effect together with repeat, because wrap_coord ignores mirror
    // without it. Example: width 8 with both set maps s = 9 to 6 and s = -1 to 0.
    s = wrap_coord(s, width, param & (1u << 16), param & (1u << 18));
    t = wrap_coord(t, height, param & (1u << 17), param & (1u << 19));
    const auto i = static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(width) +
                   static_cast<std::uint64_t>(s);
    const std::uint64_t base = std::uint64_t{param & 0xFFFF} * 8;
    const std::uint64_t palette = std::uint64_t{pltt_base} * 16;
    const bool colour0_transparent = param & (1u << 29);

    switch (format) {
        case TextureFormat::A3I5: {
            const std::uint8_t b = byte_at(memory.image, base + i);
            const unsigned a3 = b >> 5;
            // Stretches 3-bit alpha to 5 bits: 7 gives 28 + 3 = 31 and 1 gives 4. Alpha 0 is fully
            // transparent and returns nothing.
            const unsigned a5 = a3 * 4 + a3 / 2;
            if (a5 == 0) return std::nullopt;
            return palette_colour(memory, palette + (b & 31) * 2, static_cast<float>(a5) / 31.0f);
        }
        case TextureFormat::Colour4: {
            const unsigned texel = (byte_at(memory.image, base + i / 4) >> (2 * (i % 4))) & 3;
            if (texel == 0 && colour0_transparent) return std::nullopt;
            // This format's palette base counts in 8-byte units, unlike the others.
            return palette_colour(memory, std::uint64_t{pltt_base} * 8 + texel * 2);
        }
        case TextureFormat::Colour16: {
            const std::uint8_t b = byte_at(memory.image, base + i / 2);
            // Even columns use the low nibble. Widths are multiples of 8, so the parity of s
            // equals the parity of i.
            const unsigned texel = (s & 1) ? b >> 4 : b & 15;
            if (texel == 0 && colour0_transparent) return std::nullopt;
            return palette_colour(memory, palette + texel * 2);
        }
        case TextureFormat::Colour256: {
            const std::uint8_t texel = byte_at(memory.image, base + i);
            if (texel == 0 && colour0_transparent) return std::nullopt;
            return palette_colour(memory, palette + texel * 2u);
        }
        case TextureFormat::Compressed4x4: {
            // A block is 4 bytes of 2-bit texels, one byte per row. Example: width 16, s = 5, t =
            // 6 gives block (1 * 4 + 1) * 4 = 20 bytes in, row byte 22, bits 2-3.
            const std::uint64_t block = base + ((static_cast<std::uint64_t>(t) / 4) *
                                                    static_cast<std::uint64_t>(width / 4) +
                                                static_cast<std::uint64_t>(s) / 4) *
                                                   4;
            const unsigned texel =
                (byte_at(memory.image, block + static_cast<std::uint64_t>(t) % 4) >>
                 (2 * (s % 4))) &
                3;
            const std::uint16_t word = half_at(memory.image, index_address(block));
            const std::uint64_t colours = palette + std::uint64_t{word & 0x3FFFu} * 4;
            // The top two bits choose how codes 2 and 3 are made; the blended results mix colours
            // 0 and 1 and are always opaque.
            const unsigned mode = word >> 14;
            const Rgba c0 = palette_colour(memory, colours);
            const Rgba c1 = palette_colour(memory, colours + 2);
            const auto mix = [&](float w0, float w1) {
                return Rgba{(c0[0] * w0 + c1[0] * w1), (c0[1] * w0 + c1[1] * w1),
                            (c0[2] * w0 + c1[2] * w1), 1.0f};
            };
            switch (texel) {
                case 0:
                    return c0;
                case 1:
                    return c1;
                case 2:
                    // Mode 1 gives the average, mode 3 a 5:3 blend, and modes 0 and 2 a third
                    // palette colour.
                    if (mode == 1) return mix(0.5f, 0.5f);
                    if (mode == 3) return mix(5.0f / 8.0f, 3.0f / 8.0f);
                    return palette_colour(memory, colours + 4);
                default:
                    if (mode == 2) return palette_colour(memory, colours + 6);
                    if (mode == 3) return mix(3.0f / 8.0f, 5.0f / 8.0f);
                    // Code 3 is transparent in modes 0 and 1.
                    return std::nullopt;
            }
        }
        case TextureFormat::A5I3: {
            const std::uint8_t b = byte_at(memory.image, base + i);
            const unsigned a = b >> 3;
            if (a == 0) return std::nullopt;
            return palette_colour(memory, palette + (b & 7) * 2, static_cast<float>(a) / 31.0f);
        }
        case TextureFormat::Direct: {
            const std::uint16_t v = half_at(memory.image, base + 2 * i);
            // Bit 15 is the opacity flag in direct colour.
            if (!(v & 0x8000)) return std::nullopt;
            return bgr555_rgba(v, 1.0f);
        }
        case TextureFormat::None:
            break;
    }
    return std::nullopt;
}

FloatImage decode_texture_rgba(const TextureMemory& memory, std::uint32_t param,
                               std::uint32_t pltt_base) {
    FloatImage image;
    image.width = texture_width(param);
    image.height = texture_height(param);
    image.pixels.resize(image.width * image.height);
    for (std::uint64_t t = 0; t < image.height; ++t)
        for (std::uint64_t s = 0; s < image.width; ++s)
            image.at(s, t) = sample_texel(memory, param, pltt_base, static_cast<std::int32_t>(s),
                                          static_cast<std::int32_t>(t))
                                 .value_or(Rgba{0, 0, 0, 0});
    return image;
}

TextureKey texture_key(std::uint32_t param, std::span<const std::uint8_t> texels,
                       std::span<const std::uint8_t> index, std::span<const std::uint8_t> palette) {
    return key_from(
        param, [&](std::uint64_t i) { return byte_at(texels, i); },
        [&](std::uint64_t i) { return byte_at(index, i); },
        [&](std::uint64_t i) { return byte_at(palette, i); });
}

std::optional<TextureKey> texture_bytes(std::span<const std::uint8_t> image,
                                        std::span<const std::uint8_t> palette, std::uint32_t param,
                                        std::uint32_t pltt_base) {
    if (texture_format(param) == TextureFormat::None) return std::nullopt;
    // A power-of-two length lets reads wrap with `& mask`. A zero-length image fails here too,
    // because 0 has no single bit.
    if (!std::has_single_bit(image.size())) return std::nullopt;
    const std::uint64_t mask = image.size() - 1;
    const std::uint64_t base = std::uint64_t{param & 0xFFFF} * 8;
    // The index data of the whole texture starts at the index address of its first block.
    const std::uint64_t index_base = index_address(base);
    const std::uint64_t palette_base =
        std::uint64_t{pltt_base} * (texture_format(param) == TextureFormat::Colour4 ? 8 : 16);
    // A palette base past the end gives an empty span, so every palette byte hashes as 0.
    const std::span<const std::uint8_t> own_palette = palette_base < palette.size()
                                                          ? palette.subspan(palette_base)
                                                          : std::span<const std::uint8_t>{};
    return key_from(
        param, [&](std::uint64_t i) { return image[(base + i) & mask]; },
        [&](std::uint64_t i) { return image[(index_base + i) & mask]; },
        [&](std::uint64_t i) { return byte_at(own_palette, i); });
}

}  // namespace km
