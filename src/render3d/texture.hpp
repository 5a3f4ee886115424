#pragma once
// The DS 3D engine's texture formats: texels fetched from a frame's texture memory, whole
// textures decoded, and texture keys by content.
//
// TEXIMAGE_PARAM: bits 0-15 texel data offset in 8-byte units; 16/17 repeat in S/T; 18/19 flip
// in S/T (with the repeat bit); 20-22 and 23-25 width and height as 8 << n; 26-28 format;
// 29 colour 0 transparent (formats 2 to 4). PLTT_BASE: palette base in 16-byte units, 8-byte
// units for the 4-colour format.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render3d/float_image.hpp"
#include "render3d/texture_key.hpp"

namespace km {

enum class TextureFormat : std::uint32_t {
    None = 0,
    A3I5 = 1,
    Colour4 = 2,
    Colour16 = 3,
    Colour256 = 4,
    Compressed4x4 = 5,
    A5I3 = 6,
    Direct = 7,
};

// The texture memory of one frame as flat copies: the 512 KiB texture image space and the
// 128 KiB texture palette space, each as the mapped banks show it (unmapped bytes 0, the bytes
// of banks mapped at one place OR-ed). Bytes past the end of a span read as 0.
struct TextureMemory {
    std::span<const std::uint8_t> image;
    std::span<const std::uint8_t> palette;
};

inline constexpr std::size_t kTexImageSpaceSize = 0x80000;
inline constexpr std::size_t kTexPaletteSpaceSize = 0x20000;

struct VramState;  // guest/vram.hpp

// Owned copies of both spaces, made once per frame from the banks mapped as texture image and
// texture palette slots.
struct TextureVram {
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> palette;

    TextureMemory view() const { return {image, palette}; }
};
TextureVram copy_texture_vram(const VramState& vram);
// The same into copies kept from an earlier frame, reusing their memory.
void copy_texture_vram(const VramState& vram, TextureVram& copy);

inline TextureFormat texture_format(std::uint32_t param) {
    return static_cast<TextureFormat>((param >> 26) & 7);
}
inline std::uint32_t texture_width(std::uint32_t param) {
    return 8u << ((param >> 20) & 7);
}
inline std::uint32_t texture_height(std::uint32_t param) {
    return 8u << ((param >> 23) & 7);
}

// Texel bytes the format needs for the texture's size (the 4x4 format's index data not
// counted; it is width * height / 8 more).
std::uint64_t texture_texel_bytes(std::uint32_t param);

// One texel after repeat, flip and clamp; nothing for format 0 and transparent texels.
std::optional<Rgba> sample_texel(const TextureMemory& memory, std::uint32_t param,
                                 std::uint32_t pltt_base, std::int32_t s, std::int32_t t);

// The whole texture, row after row; transparent texels (and every texel of format 0) are
// (0, 0, 0, 0).
FloatImage decode_texture_rgba(const TextureMemory& memory, std::uint32_t param,
                               std::uint32_t pltt_base);

// The key of a texture from its texel bytes, 4x4 index bytes (empty for other formats) and
// palette bytes from its own palette base. Short inputs count as zero-padded, longer ones are
// cut to what the format needs. The addresses, repeat, flip and transformation mode do not
// enter the key.
TextureKey texture_key(std::uint32_t param, std::span<const std::uint8_t> texels,
                       std::span<const std::uint8_t> index, std::span<const std::uint8_t> palette);

// The key of the texture as it lies in copies of the texture image and palette spaces; texel
// and index reads wrap at the end of the image copy. Nothing for format 0, and nothing for an
// image copy whose length is not a power of two.
std::optional<TextureKey> texture_bytes(std::span<const std::uint8_t> image,
                                        std::span<const std::uint8_t> palette, std::uint32_t param,
                                        std::uint32_t pltt_base);

}  // namespace km
