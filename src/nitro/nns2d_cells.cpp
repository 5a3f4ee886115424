/*
 * Parses cell banks and cell animations, and draws one cell. parse_ncer reads each cell's record
 * and its objects' three attribute words. parse_nanr reads the sequences, their 8-byte frame
 * records and each frame's data. decode_oam splits the attribute words into position, size, flips,
 * tile and palette. render_cell uses those values to place 8x8 tiles from a character file into an
 * image sized to the objects' bounding box. An error from any read ends the whole parse.
 */
#include "nitro/nns2d_cells.hpp"

#include <algorithm>
#include <limits>

namespace km {
namespace {

// Object width and height, indexed by [shape][size]. Shape 0 is square, 1 is wide and 2 is tall,
// so shape 1 with size 2 is 32 by 16.
constexpr u32 kObjectSizes[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

}  // namespace

Result<NitroCellBank> parse_ncer(ByteSpan file) {
    const NitroBlocks table = KM_TRY(read_nitro_blocks(file));
    const u64 b = KM_TRY(nitro_block(table, "CEBK"));
    const u16 count = KM_TRY(read_u16_at(file, b));
    const u16 bank_attributes = KM_TRY(read_u16_at(file, b + 2));
    // Offset of the cell table, measured from the block's data start.
    const u32 table_offset = KM_TRY(read_u32_at(file, b + 4));
    const u32 mapping = KM_TRY(read_u32_at(file, b + 8));
    NitroCellBank bank;
    bank.mapping = mapping;
    bank.extended = (bank_attributes & 1) != 0;
    // Extended records add four 16-bit bounds after the 8-byte base record.
    const u64 record_size = bank.extended ? 16 : 8;
    const u64 cell_table = b + table_offset;
    // The object area follows the cell table directly, so 3 extended cells put it at cell_table +
    // 48.
    const u64 objects = cell_table + count * record_size;
    for (u32 i = 0; i < count; ++i) {
        const u64 at = cell_table + i * record_size;
        NitroCell cell;
        const u16 object_count = KM_TRY(read_u16_at(file, at));
        cell.attributes = KM_TRY(read_u16_at(file, at + 2));
        // Byte offset of the cell's first object inside the object area.
        const u32 first = KM_TRY(read_u32_at(file, at + 4));
        if (bank.extended) {
            std::array<i32, 4> bounds{};
            for (u64 k = 0; k < 4; ++k) bounds[k] = KM_TRY(read_i16_at(file, at + 8 + 2 * k));
            cell.bounds = bounds;
        }
        for (u64 j = 0; j < object_count; ++j) {
            // Objects are 6 bytes each: three 16-bit attribute words.
            const u64 entry = objects + first + 6 * j;
            const u16 a0 = KM_TRY(read_u16_at(file, entry));
            const u16 a1 = KM_TRY(read_u16_at(file, entry + 2));
            const u16 a2 = KM_TRY(read_u16_at(file, entry + 4));
            cell.oams.push_back({a0, a1, a2});
        }
        bank.cells.push_back(std::move(cell));
    }
    return bank;
}

Result<NitroAnimationBank> parse_nanr(ByteSpan file) {
    const NitroBlocks table = KM_TRY(read_nitro_blocks(file));
    const u64 b = KM_TRY(nitro_block(table, "ABNK"));
    const u16 count = KM_TRY(read_u16_at(file, b));
    const u32 sequence_table = KM_TRY(read_u32_at(file, b + 4));
    const u32 frame_table = KM_TRY(read_u32_at(file, b + 8));
    const u32 data_area = KM_TRY(read_u32_at(file, b + 12));
    // All three table offsets are relative to the block's data start.
    const u64 s = b + sequence_table;
    const u64 f = b + frame_table;
    const u64 d = b + data_area;
    NitroAnimationBank bank;
    for (u64 i = 0; i < count; ++i) {
        // Sequence records are 16 bytes: frame count, loop start, types, play mode, then the first
        // frame's offset.
        const u64 at = s + 16 * i;
        NitroSequence sequence;
        const u16 frame_count = KM_TRY(read_u16_at(file, at));
        sequence.loop_start = KM_TRY(read_u16_at(file, at + 2));
        const u32 types = KM_TRY(read_u32_at(file, at + 4));
        // The types word holds the frame type in its low 16 bits and the sequence type in its high
        // 16 bits.
        sequence.frame_type = types & 0xFFFF;
        sequence.sequence_type = types >> 16;
        sequence.play_mode = KM_TRY(read_u32_at(file, at + 8));
        const u32 first = KM_TRY(read_u32_at(file, at + 12));
        for (u64 j = 0; j < frame_count; ++j) {
            const u64 record = f + first + 8 * j;
            NitroFrame frame;
            const u32 data_offset = KM_TRY(read_u32_at(file, record));
            frame.duration = KM_TRY(read_u16_at(file, record + 4));
            // Each frame record points into the data area, where the cell index always comes
            // first.
            const u64 data = d + data_offset;
            frame.cell = KM_TRY(read_u16_at(file, data));
            // Frame type 1 adds a rotation, two scales and an offset. The scales are fixed point
            // with 12 fraction bits, so 6144 reads as 1.5.
            if (sequence.frame_type == 1) {
                frame.rotation = KM_TRY(read_u16_at(file, data + 2));
                frame.scale_x = KM_TRY(read_i32_at(file, data + 4)) / 4096.0;
                frame.scale_y = KM_TRY(read_i32_at(file, data + 8)) / 4096.0;
                frame.offset_x = KM_TRY(read_i16_at(file, data + 12));
                frame.offset_y = KM_TRY(read_i16_at(file, data + 14));
            } else if (sequence.frame_type != 0) {
                frame.offset_x = KM_TRY(read_i16_at(file, data + 4));
                frame.offset_y = KM_TRY(read_i16_at(file, data + 6));
            }
            sequence.frames.push_back(frame);
        }
        bank.sequences.push_back(std::move(sequence));
    }
    return bank;
}

Result<OamAttributes> decode_oam(u32 a0, u32 a1, u32 a2) {
    const u32 shape = a0 >> 14;
    const u32 size = a1 >> 14;
    // Shape 3 has no row in kObjectSizes, and an a1 above 16 bits would give a size over 3, so
    // both are refused before the table is indexed.
    if (shape > 2 || a1 > 0xFFFF) return fail("invalid OAM shape/size {}/{}", shape, size);
    OamAttributes o;
    const u32 x = a1 & 0x1FF;
    // X is a 9-bit two's complement value, so 496 becomes -16.
    o.x = x >= 256 ? static_cast<i32>(x) - 512 : static_cast<i32>(x);
    const u32 y = a0 & 0xFF;
    // Y is 8 bits, with 128 and above read as negative, so 200 becomes -56.
    o.y = y >= 128 ? static_cast<i32>(y) - 256 : static_cast<i32>(y);
    o.affine = (a0 >> 8) & 1;
    o.colours_256 = (a0 >> 13) & 1;
    o.width = kObjectSizes[shape][size][0];
    o.height = kObjectSizes[shape][size][1];
    o.flip_h = (a1 >> 12) & 1;
    o.flip_v = (a1 >> 13) & 1;
    o.tile = a2 & 0x3FF;
    o.priority = (a2 >> 10) & 3;
    o.palette = a2 >> 12;
    // An object is hidden when bit 9 is set and the affine bit 8 is clear.
    o.hidden = (a0 & 0x200) != 0 && (a0 & 0x100) == 0;
    return o;
}

Result<std::vector<OamAttributes>> decode_oams(const std::vector<std::array<u32, 3>>& oams) {
    std::vector<OamAttributes> out;
    out.reserve(oams.size());
    // The first invalid object fails the whole list.
    for (const auto& t : oams) out.push_back(KM_TRY(decode_oam(t[0], t[1], t[2])));
    return out;
}

Result<std::optional<CellImage>> render_cell(const std::vector<std::array<u32, 3>>& oams,
                                             u32 mapping, const NitroCharacters& characters,
                                             const NitroPalette* palette) {
    const std::vector<OamAttributes> objects = KM_TRY(decode_oams(oams));
    if (objects.empty()) return std::optional<CellImage>{};
    // The bounding box includes hidden objects, since they are only skipped when drawing. Objects
    // at x -8 (width 16) and x 4 (width 8) give left -8 and right 12, so the image is 20 wide.
    i64 left = std::numeric_limits<i64>::max(), top = left;
    i64 right = std::numeric_limits<i64>::min(), bottom = right;
    for (const auto& o : objects) {
        left = std::min<i64>(left, o.x);
        top = std::min<i64>(top, o.y);
        right = std::max<i64>(right, i64{o.x} + o.width);
        bottom = std::max<i64>(bottom, i64{o.y} + o.height);
    }
    CellImage cell;
    // Even an empty box gives an image at least 1 pixel on each side.
    cell.image = new_image(static_cast<u64>(std::max<i64>(right - left, 1)),
                           static_cast<u64>(std::max<i64>(bottom - top, 1)));
    cell.left = static_cast<i32>(left);
    cell.top = static_cast<i32>(top);
    // Tile numbers become byte offsets through 1 << shift. Mapping 1 gives shift 6, so tile 3
    // starts at byte 192. Mappings above 3 use 32-byte steps.
    const u32 shift = mapping < 4 ? mapping + 5 : 5;
    const u64 tile_size = characters.bits_per_pixel == 4 ? 32 : 64;
    // Objects are drawn from last to first, so earlier objects end up on top.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        const OamAttributes& o = *it;
        if (o.hidden) continue;
        const u64 first = u64{o.tile} << shift;
        const u32 cols = o.width / 8, rows = o.height / 8;
        const u32 bank = characters.bits_per_pixel == 4 ? o.palette * 16 : 0;
        for (u32 r = 0; r < rows; ++r) {
            for (u32 c = 0; c < cols; ++c) {
                // An object's tiles are consecutive in the character data, row by row. Tiles past
                // the end of the data are skipped.
                const auto tile = decode_tile_at(characters, first + (r * cols + c) * tile_size);
                if (!tile) continue;
                // A flip mirrors both where each tile goes within the object and the pixels inside
                // each tile.
                const u32 dc = o.flip_h ? cols - 1 - c : c;
                const u32 dr = o.flip_v ? rows - 1 - r : r;
                for (u32 py = 0; py < 8; ++py) {
                    for (u32 px = 0; px < 8; ++px) {
                        const u8 v = (*tile)[py * 8 + px];
                        // Pixel value 0 is transparent in cells.
                        if (v == 0) continue;
                        const u32 dx = o.flip_h ? 7 - px : px;
                        const u32 dy = o.flip_v ? 7 - py : py;
                        put_pixel(cell.image, i64{dx} + 8 * i64{dc} + o.x - left,
                                  i64{dy} + 8 * i64{dr} + o.y - top,
                                  tile_colour(characters, palette, bank, v));
                    }
                }
            }
        }
    }
    return std::optional<CellImage>{std::move(cell)};
}

}  // namespace km
