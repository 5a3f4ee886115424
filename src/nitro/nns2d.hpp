#pragma once
// NITRO 2D files: the block walk shared by character (NCGR), palette (NCLR), screen (NSCR),
// cell and animation files, and the readers of the character, palette and screen blocks.

#include <array>
#include <string>
#include <unordered_map>

#include "content/bytes.hpp"
#include "content/text.hpp"

namespace km {

struct NitroBlockRange {
    u64 start = 0;   // file position just after the block's 8-byte header
    u64 length = 0;  // block size - 8
};

struct NitroBlocks {
    std::string magic;  // the first four bytes reversed ("NCGR" for a file that starts R G C N)
    std::unordered_map<std::string, NitroBlockRange> blocks;
};

struct NitroCharacters {
    Bytes data;
    u32 height_tiles = 0;
    u32 width_tiles = 0;
    u32 bits_per_pixel = 8;
    u32 mapping = 0;
    bool layout_flag = false;
};

struct NitroPalette {
    std::vector<std::array<u8, 3>> colours;  // RGB888, one per BGR555 colour
    u32 depth_code = 0;
    u32 bits_per_pixel = 8;
};

struct NitroScreen {
    Bytes data;
    u32 width = 0;
    u32 height = 0;
    u32 colour_mode = 0;
    u32 format = 0;
};

Result<NitroBlocks> read_nitro_blocks(ByteSpan file);
// The data start of the block with that tag, or "missing block {tag}".
Result<u64> nitro_block(const NitroBlocks& table, std::string_view tag);

Result<NitroCharacters> parse_ncgr(ByteSpan file);
Result<NitroPalette> parse_nclr(ByteSpan file);
Result<NitroScreen> parse_nscr(ByteSpan file);

}  // namespace km
