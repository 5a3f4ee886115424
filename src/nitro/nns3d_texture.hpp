#pragma once
// Model textures decoded to RGBA8 pictures in the seven DS texture formats, and textures and
// palettes found by name in a texture library.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nitro/nns3d_model.hpp"

namespace km {

// Where a decode reads: a file's bytes and the absolute positions of its data areas.
struct TextureSource {
    SharedBytes bytes;
    u64 texture_data = 0;
    u64 palette_data = 0;
    std::optional<u64> texel4x4_data;
    std::optional<u64> index4x4_data;
};

// A texture set's bytes and areas, both 4x4 areas present.
TextureSource texture_source(const NitroTextureSet& set);

struct NoPalette {};
struct SourcePalette {
    u64 offset = 0;  // bytes from the source's palette data position
};
using PaletteChoice = std::variant<NoPalette, SourcePalette, std::vector<u16>>;

// One channel mix of the 4x4 format, on 8-bit values: (w0 * c0 + w1 * c1) >> shift.
constexpr std::array<u8, 3> blend_4x4_colour(const std::array<u8, 3>& c0,
                                             const std::array<u8, 3>& c1, u32 w0, u32 w1,
                                             u32 shift) {
    std::array<u8, 3> out{};
    for (std::size_t i = 0; i < 3; ++i)
        out[i] = static_cast<u8>((w0 * c0[i] + w1 * c1[i]) >> shift);
    return out;
}

// The texture as RGBA8, row-major; texels never written are (0, 0, 0, 0). Missing palette
// colours decode as magenta. The picture is allocated once.
Result<RgbaImage> decode_nitro_texture(const TextureSource& source, const NitroTexture& texture,
                                       const PaletteChoice& palette);

struct FoundTexture {
    const NitroTextureSet* set = nullptr;
    const NitroTexture* texture = nullptr;
};

// The set holding the texture of that name (the first set added that held it), and the texture.
std::optional<FoundTexture> find_texture(const NitroTextureLibrary& library,
                                         const std::string& texture_name);

// The palette of that name in the set holding the texture, searched from the last palette;
// null when there is none.
const NitroTexturePalette* find_palette(const NitroTextureLibrary& library,
                                        const std::string& texture_name,
                                        const std::string& palette_name);

// The names of all palettes of the set holding the texture, in the set's order.
std::vector<std::string> find_texture_entries(const NitroTextureLibrary& library,
                                              const std::string& texture_name);

// The material's texture: its own decoded texture when set, else its named texture decoded
// with its named palette (when the set holds it). Null when there is none or it does not
// decode. Nothing is cached: callers keep the pictures they use.
DecodedTexture material_texture(const NitroMaterial& material, const NitroTextureLibrary& library);

}  // namespace km
