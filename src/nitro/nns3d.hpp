#pragma once
// NITRO 3D files: the header's block table, name dictionaries, and TEX0 texture sets.

#include <map>
#include <memory>
#include <string>

#include "content/bytes.hpp"

namespace km {

struct Nitro3dBlock {
    u64 offset = 0;  // where the block's tag stands
    u32 size = 0;    // as stored, not compared with the file length
};

using Nitro3dBlocks = std::map<std::string, Nitro3dBlock>;

struct NitroDictEntry {
    std::string name;  // at most 16 Latin-1 characters, cut at the first NUL
    Bytes data;        // the entry's data item, the dictionary's unit size long
};

struct NitroTexture {
    std::string name;
    u64 texel_offset = 0;  // bytes from the texture data area (the 4x4 texel area for format 5)
    u32 width = 0;
    u32 height = 0;
    u32 param = 0;  // TEXIMAGE_PARAM
    u32 format = 0;
    bool colour0_transparent = false;
};

struct NitroTexturePalette {
    std::string name;
    u64 offset = 0;  // bytes from the palette data area
};

using SharedBytes = std::shared_ptr<const Bytes>;

struct NitroTextureSet {
    std::vector<NitroTexture> textures;
    std::vector<NitroTexturePalette> palettes;
    SharedBytes file;
    // Absolute file positions as computed; a position at or past the end is an empty range.
    u64 texture_data = 0;
    u64 texel4x4_data = 0;
    u64 index4x4_data = 0;
    u64 palette_data = 0;
};

Result<Nitro3dBlocks> read_nitro_3d_blocks(ByteSpan file);
Result<std::vector<NitroDictEntry>> read_nitro_dictionary(ByteSpan file, u64 position);
Result<NitroTextureSet> parse_tex0(SharedBytes file, u64 block);

// The bytes from `position` to the end of the file (empty at or past the end).
ByteSpan tail_from(ByteSpan file, u64 position);

}  // namespace km
