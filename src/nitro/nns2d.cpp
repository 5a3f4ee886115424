/*
 * Parses NITRO 2D files. read_nitro_blocks walks the header's block list into a map from tag to
 * data range, and nitro_block looks up one tag in that map. The three parsers then read their
 * block's fields at fixed offsets from its data start. Data ranges are copied out through
 * cut_range, which clips them to the file instead of failing. Tags and the magic are stored with
 * their bytes reversed, so the file bytes R G C N read as NCGR.
 */
#include "nitro/nns2d.hpp"

#include <algorithm>

#include "content/text.hpp"

namespace km {
namespace {

// The bytes [start, start + size) of the file, cut at its end.
Bytes cut_range(ByteSpan file, u64 start, u64 size) {
    // Clamping start first keeps file.size() - begin from going below zero. In a 100-byte file,
    // start 90 and size 20 give bytes 90 to 100, and a start past the end gives nothing.
    const u64 begin = std::min<u64>(start, file.size());
    const u64 end = begin + std::min<u64>(size, file.size() - begin);
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(begin),
                 file.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string reversed_tag(ByteSpan file, u64 at) {
    // Reads four bytes with no bounds check of its own. Callers read at 0 only after the 16-byte
    // size check, and at a block start only after that block's size field at at + 4 has been read.
    const u8 reversed[4] = {file[at + 3], file[at + 2], file[at + 1], file[at]};
    return latin1_text(reversed);
}

}  // namespace

Result<NitroBlocks> read_nitro_blocks(ByteSpan file) {
    if (file.size() < 16) return fail("too short");
    // The header size at byte 12 is where the first block begins, and the block count is at byte
    // 14.
    const auto header_size = KM_TRY(read_u16_at(file, 12));
    const auto count = KM_TRY(read_u16_at(file, 14));
    NitroBlocks table;
    u64 at = header_size;
    for (u32 i = 0; i < count; ++i) {
        const auto size = KM_TRY(read_u32_at(file, at + 4));
        // A size under 8 would give a negative length, and a size of 0 would make a walk that
        // never advances.
        if (size < 8) return fail("bad block size");
        // A repeated tag overwrites the earlier entry, so the last block with that tag wins.
        table.blocks[reversed_tag(file, at)] = {at + 8, size - 8u};
        at += size;
    }
    table.magic = reversed_tag(file, 0);
    return table;
}

Result<u64> nitro_block(const NitroBlocks& table, std::string_view tag) {
    const auto it = table.blocks.find(std::string(tag));
    if (it == table.blocks.end()) return fail("missing block {}", tag);
    return it->second.start;
}

Result<NitroCharacters> parse_ncgr(ByteSpan file) {
    const NitroBlocks table = KM_TRY(read_nitro_blocks(file));
    const auto start = KM_TRY(nitro_block(table, "CHAR"));
    const u64 b = start;
    NitroCharacters out;
    const auto height = KM_TRY(read_u16_at(file, b));
    const auto width = KM_TRY(read_u16_at(file, b + 2));
    const auto depth = KM_TRY(read_u32_at(file, b + 4));
    const auto mapping = KM_TRY(read_u32_at(file, b + 8));
    const auto layout = KM_TRY(read_u32_at(file, b + 12));
    const auto size = KM_TRY(read_u32_at(file, b + 16));
    const auto offset = KM_TRY(read_u32_at(file, b + 20));
    out.height_tiles = height;
    out.width_tiles = width;
    // Depth code 3 means 4 bits per pixel, and every other code is taken as 8.
    out.bits_per_pixel = depth == 3 ? 4 : 8;
    out.mapping = mapping;
    out.layout_flag = (layout & 0xFF) == 1;
    // The data offset is relative to the block's data start. A size that runs past the file's end
    // is cut there.
    out.data = cut_range(file, b + offset, size);
    return out;
}

Result<NitroPalette> parse_nclr(ByteSpan file) {
    const NitroBlocks table = KM_TRY(read_nitro_blocks(file));
    const auto start = KM_TRY(nitro_block(table, "PLTT"));
    const u64 b = start;
    const auto depth = KM_TRY(read_u32_at(file, b));
    const auto size = KM_TRY(read_u32_at(file, b + 8));
    const auto offset = KM_TRY(read_u32_at(file, b + 12));
    NitroPalette out;
    out.depth_code = depth;
    out.bits_per_pixel = depth == 3 ? 4 : 8;
    const Bytes colours = cut_range(file, b + offset, size);
    out.colours.reserve(colours.size() / 2);
    // Colours are two bytes each, and an odd trailing byte is ignored.
    for (std::size_t i = 0; i + 1 < colours.size(); i += 2) {
        const u32 c = load_u16(colours.data() + i);
        // Each 5-bit channel is scaled by 255 / 31: red is bits 0 to 4, green bits 5 to 9, blue
        // bits 10 to 14, and bit 15 is unused. For example, 31 gives 255 and 16 gives 131.
        out.colours.push_back({static_cast<u8>((c & 31) * 255 / 31),
                               static_cast<u8>(((c >> 5) & 31) * 255 / 31),
                               static_cast<u8>(((c >> 10) & 31) * 255 / 31)});
    }
    return out;
}

Result<NitroScreen> parse_nscr(ByteSpan file) {
    const NitroBlocks table = KM_TRY(read_nitro_blocks(file));
    const auto start = KM_TRY(nitro_block(table, "SCRN"));
    const u64 b = start;
    NitroScreen out;
    u16 fields[4];
    for (int i = 0; i < 4; ++i) {
        fields[i] = KM_TRY(read_u16_at(file, b + 2 * static_cast<u64>(i)));
    }
    const auto size = KM_TRY(read_u32_at(file, b + 8));
    out.width = fields[0];
    out.height = fields[1];
    out.colour_mode = fields[2];
    out.format = fields[3];
    // Screen data starts right after the 12-byte field area, since this block has no data offset
    // field.
    out.data = cut_range(file, b + 12, size);
    return out;
}

}  // namespace km
