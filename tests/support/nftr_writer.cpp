/*
 * Serialises an NftrPlan into NITRO font bytes in memory. The output is a header, then FINF, CGLP,
 * one CWDH per width section and one CMAP per map section. The local Out buffer appends
 * little-endian values, and fields not known while writing are left as zero and patched once the
 * target exists. Each block's size is patched at the block's end, and the FINF's three offsets are
 * filled as the blocks they point to begin. The file size and the block count are patched last.
 * The width blocks form one chain and the map blocks another, with each block's next field filled
 * by the block after it.
 */
#include "support/nftr_writer.hpp"

#include <cstring>

namespace km::test {
namespace {

// u16 and u32 split values into bytes low first. put_u32 overwrites four bytes that are already
// present, so its position must lie inside the buffer.
struct Out {
    std::vector<std::uint8_t> bytes;
    void u8(unsigned v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
    void u16(unsigned v) { u8(v), u8(v >> 8); }
    void u32(unsigned v) { u16(v & 0xFFFF), u16(v >> 16); }
    void tag(const char* t) { bytes.insert(bytes.end(), t, t + 4); }
    void put_u32(std::size_t at, unsigned v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // Every block ends with this padding, so every block size and block start is a multiple of 4.
    void pad4() {
        while (bytes.size() % 4) u8(0);
    }
};

}  // namespace

std::vector<std::uint8_t> write_nftr(const NftrPlan& plan) {
    Out o;
    o.tag("RTFN");
    // The byte-order mark, followed by the plan's version.
    o.u16(0xFEFF);
    o.u16(plan.version);
    o.u32(0);  // file size, patched
    o.u16(16);
    // The block count is known only after all blocks are written, so its position is kept for the
    // patch at the end.
    const std::size_t count_at = o.bytes.size();
    o.u16(0);  // block count, patched
    unsigned blocks = 0;

    // FINF
    const std::size_t finf = o.bytes.size();
    o.tag("FNIF");
    o.u32(0);
    const std::size_t finf_data = o.bytes.size();
    o.u8(0);
    o.u8(static_cast<std::uint8_t>(plan.line_feed));
    o.u16(plan.default_glyph);
    o.u8(static_cast<std::uint8_t>(plan.default_left));
    o.u8(plan.default_width);
    o.u8(static_cast<std::uint8_t>(plan.default_advance));
    o.u8(0);  // encoding
    // Three u32 fields follow, for the glyph data, the first width block and the first map block.
    // A field stays 0 when nothing links to it, for example the width field when plan.widths is
    // empty.
    const std::size_t offsets_at = o.bytes.size();
    o.u32(0), o.u32(0), o.u32(0);
    // Only versions 0x0102 and later carry the height byte and three zero bytes, which changes the
    // FINF size from 24 to 28.
    if (plan.version >= 0x0102) o.u8(plan.height), o.u8(0), o.u8(0), o.u8(0);
    o.pad4();
    // The size counts from the tag, so it includes the 8-byte block header and the padding.
    o.put_u32(finf + 4, static_cast<unsigned>(o.bytes.size() - finf));
    ++blocks;
    (void)finf_data;

    // CGLP
    const std::size_t cglp = o.bytes.size();
    o.tag("PLGC");
    o.u32(0);
    // The glyph offset points past the CGLP tag and size, at cell_width, eight bytes into the
    // block.
    o.put_u32(offsets_at, static_cast<unsigned>(o.bytes.size()));
    o.u8(plan.cell_width);
    o.u8(plan.cell_height);
    o.u16(plan.bytes_per_glyph);
    o.u8(0), o.u8(0);
    o.u8(plan.bits_per_pixel);
    // The rotation goes into bit 1 and up of this byte, leaving bit 0 clear.
    o.u8(static_cast<unsigned>(plan.rotation) << 1);
    o.bytes.insert(o.bytes.end(), plan.bitmaps.begin(), plan.bitmaps.end());
    o.pad4();
    o.put_u32(cglp + 4, static_cast<unsigned>(o.bytes.size() - cglp));
    ++blocks;

    // CWDH: one block per section, chained through the next-section offsets.
    std::size_t link_at = offsets_at + 4;
    // link_at starts at the FINF's width field. Each block writes its data position there and then
    // moves link_at to its own next field, which stays 0 in the last block and so ends the chain.
    for (const auto& section : plan.widths) {
        const std::size_t block = o.bytes.size();
        o.tag("HDWC");
        o.u32(0);
        o.put_u32(link_at, static_cast<unsigned>(o.bytes.size()));
        o.u16(section.first);
        o.u16(section.last);
        link_at = o.bytes.size();
        o.u32(0);
        // The entries are written as given, three bytes per glyph; their count is not checked
        // against first..last.
        for (auto e : section.entries) o.u8(static_cast<std::uint8_t>(e));
        o.pad4();
        o.put_u32(block + 4, static_cast<unsigned>(o.bytes.size() - block));
        ++blocks;
    }

    // The map chain starts from the FINF's third offset field and links the same way as the width
    // chain.
    link_at = offsets_at + 8;
    for (const auto& section : plan.maps) {
        const std::size_t block = o.bytes.size();
        o.tag("PAMC");
        o.u32(0);
        o.put_u32(link_at, static_cast<unsigned>(o.bytes.size()));
        o.u16(section.first);
        o.u16(section.last);
        o.u16(section.type);
        o.u16(0);
        link_at = o.bytes.size();
        o.u32(0);
        // A type-0 section writes one u16 offset, a type-1 section writes one glyph per code from
        // its table, and any other type writes a pair count followed by code and glyph pairs.
        if (section.type == 0) {
            o.u16(section.direct_offset);
        } else if (section.type == 1) {
            for (auto g : section.table) o.u16(g);
        } else {
            o.u16(static_cast<unsigned>(section.pairs.size()));
            for (auto [code, glyph] : section.pairs) o.u16(code), o.u16(glyph);
        }
        o.pad4();
        o.put_u32(block + 4, static_cast<unsigned>(o.bytes.size() - block));
        ++blocks;
    }

    // The total file size goes into the header at byte 8.
    o.put_u32(8, static_cast<unsigned>(o.bytes.size()));
    // The block count is a u16 stored low byte first; with two width and one map section it is 5.
    o.bytes[count_at] = static_cast<std::uint8_t>(blocks);
    o.bytes[count_at + 1] = static_cast<std::uint8_t>(blocks >> 8);
    return o.bytes;
}

}  // namespace km::test
