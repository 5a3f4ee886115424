#pragma once
// Test-side writers of the game's NITRO files, from their layouts: 2D containers (NCGR, NCLR,
// NSCR), 3D containers (BMD0, BTX0) with name dictionaries and TEX0 blocks, and bundle files.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace km::test {

using Data = std::vector<std::uint8_t>;

struct NitroBlock {
    std::string tag;  // as read, e.g. "CHAR"; written reversed
    Data data;
};

// A 2D container: magic as read ("NCGR"), written reversed, then the blocks.
Data nitro2d_file(const std::string& magic, const std::vector<NitroBlock>& blocks);

Data char_block(std::uint16_t height_tiles, std::uint16_t width_tiles, std::uint32_t depth_code,
                const Data& characters, std::uint32_t mapping = 0, std::uint32_t layout = 0);
Data pltt_block(std::uint32_t depth_code, const std::vector<std::uint16_t>& colours);
Data scrn_block(std::uint16_t width, std::uint16_t height, const Data& entries);

struct CellPlan {
    std::uint16_t attributes = 0;
    std::vector<std::int16_t> bounds;  // written only in extended banks (four values)
    std::vector<std::array<std::uint16_t, 3>> oams;
};
// A "CEBK" block: the 12 header bytes, 4 bytes of padding, the cell table at 16, then the
// object entries of every cell in order.
Data cebk_block(std::uint16_t bank_attributes, std::uint32_t mapping,
                const std::vector<CellPlan>& cells);

struct FramePlan {
    Data data;  // the frame data bytes, laid out by the caller for the sequence's frame type
    std::uint16_t duration = 0;
};
// Frame data (or any bytes) from 16-bit words, little-endian.
Data frame_words(std::initializer_list<std::uint16_t> words);
struct SequencePlan {
    std::uint16_t loop_start = 0, frame_type = 0, sequence_type = 0;
    std::uint32_t play_mode = 0;
    std::vector<FramePlan> frames;
};
// An "ABNK" block: header, sequence table at 16, then the frame table, then the frame data.
Data abnk_block(const std::vector<SequencePlan>& sequences);

Data ncgr_file(const Data& characters, std::uint32_t depth_code = 3);
Data nscr_file(const Data& entries);

// A name dictionary: unit size, then (name, data item) entries.
Data nitro_dictionary(std::uint16_t unit, const std::vector<std::pair<std::string, Data>>& entries);

struct Tex0Plan {
    std::vector<std::pair<std::string, std::uint32_t>> textures;  // name, TEXIMAGE_PARAM
    std::vector<std::pair<std::string, std::uint16_t>> palettes;  // name, offset in 8-byte units
    Data texture_data, texel4x4_data, index4x4_data, palette_data;
};

// The body of a TEX0 block (from its tag on), with its four data areas inside it.
Data tex0_block(const Tex0Plan& plan);

// A 3D container: magic ("BMD0"), then blocks whose bytes start with their tag.
Data nitro3d_file(const std::string& magic, const std::vector<Data>& blocks);

struct BundleRecord {
    std::uint32_t offset = 0, length = 0;
    Data name_field;  // up to 32 bytes
};
// Bundle header and record table; `payload` is appended after the table.
Data bundle_file(const std::vector<BundleRecord>& records, const Data& payload);
std::size_t bundle_header_size(std::size_t records);
// A texture record's 32-byte name field: 16-byte name, texel offset, palette offset, sizes.
Data texture_record_field(const std::string& name, std::uint32_t texel_offset,
                          std::uint32_t palette_offset, std::uint32_t texel_size,
                          std::uint32_t palette_size);

}  // namespace km::test
