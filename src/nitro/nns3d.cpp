/*
 * Reads the framing of NITRO 3D files: the header's table of blocks, the name dictionaries that
 * index a block's items, and TEX0 texture sets. parse_tex0 reads a block's texture and palette
 * dictionaries into records, then stores the data areas as absolute file positions beside a shared
 * handle on the bytes, so later readers need only the set.
 */
#include "nitro/nns3d.hpp"

#include "nitro/nns2d.hpp"

namespace km {

ByteSpan tail_from(ByteSpan file, u64 position) {
    if (position >= file.size()) return {};
    return file.subspan(static_cast<std::size_t>(position));
}

Result<Nitro3dBlocks> read_nitro_3d_blocks(ByteSpan file) {
    if (file.size() < 4) return fail("short file");
    // The table position and block count are 16-bit values at bytes 12 and 14; each entry is a
    // 32-bit absolute offset, so table 16 with count 2 reads offsets at 16 and 20.
    const u64 table = KM_TRY(read_u16_at(file, 12));
    const u32 count = KM_TRY(read_u16_at(file, 14));
    Nitro3dBlocks blocks;
    for (u32 i = 0; i < count; ++i) {
        const u64 offset = KM_TRY(read_u32_at(file, table + 4 * static_cast<u64>(i)));
        if (!fits(file.size(), offset, 4)) return fail("block past end");
        const std::string tag = latin1_text(file.subspan(static_cast<std::size_t>(offset), 4));
        const u32 size = KM_TRY(read_u32_at(file, offset + 4));
        // A tag that appears twice keeps the later block.
        blocks[tag] = {offset, size};
    }
    return blocks;
}

Result<std::vector<NitroDictEntry>> read_nitro_dictionary(ByteSpan file, u64 p) {
    const u32 count = KM_TRY(read_u8_at(file, p + 1));
    // Relative to p, the count byte is at p+1 and the data header offset at p+6; that header holds
    // the unit size and a name table offset relative to the header itself.
    const u64 entries = KM_TRY(read_u16_at(file, p + 6));
    const u64 unit = KM_TRY(read_u16_at(file, p + entries));
    const u64 names = KM_TRY(read_u16_at(file, p + entries + 2));
    std::vector<NitroDictEntry> out;
    out.reserve(count);
    for (u64 i = 0; i < count; ++i) {
        // With entries 12, unit 4 and names 12, the items lie at p+16 and p+20 and the names at
        // p+24 and p+40.
        const u64 data = p + entries + 4 + i * unit;
        if (!fits(file.size(), data, unit)) return fail("dictionary data past end");
        NitroDictEntry entry;
        entry.data.assign(file.begin() + static_cast<std::ptrdiff_t>(data),
                          file.begin() + static_cast<std::ptrdiff_t>(data + unit));
        const u64 name = p + entries + names + 16 * i;
        if (!fits(file.size(), name, 16)) return fail("dictionary name past end");
        std::size_t length = 0;
        while (length < 16 && file[name + length] != 0) ++length;
        entry.name = latin1_text(file.subspan(static_cast<std::size_t>(name), length));
        out.push_back(std::move(entry));
    }
    return out;
}

Result<NitroTextureSet> parse_tex0(SharedBytes shared, u64 b) {
    const ByteSpan file = *shared;
    const u64 texture_dict = KM_TRY(read_u16_at(file, b + 14));
    const u64 texture_data = KM_TRY(read_u32_at(file, b + 20));
    const u64 texel4x4 = KM_TRY(read_u32_at(file, b + 36));
    const u64 index4x4 = KM_TRY(read_u32_at(file, b + 40));
    const u64 palette_dict = KM_TRY(read_u16_at(file, b + 52));
    const u64 palette_data = KM_TRY(read_u32_at(file, b + 56));

    NitroTextureSet set;
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, b + texture_dict))) {
        if (entry.data.size() < 4)
            return fail("texture entry {} shorter than its parameter word", entry.name);
        const u32 p = load_u32(entry.data.data());
        // Bits 0-15 count 8-byte units; bits 20-22 and 23-25 give width and height as 8 shifted
        // left (a field of 2 gives 32); bits 26-28 are the format; bit 29 makes colour 0
        // transparent.
        set.textures.push_back({std::move(entry.name), (p & 0xFFFFu) * 8ull, 8u << ((p >> 20) & 7),
                                8u << ((p >> 23) & 7), p, (p >> 26) & 7, ((p >> 29) & 1) != 0});
    }
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, b + palette_dict))) {
        if (entry.data.size() < 2)
            return fail("palette entry {} shorter than its offset", entry.name);
        // The palette offset is likewise stored in 8-byte units.
        set.palettes.push_back({std::move(entry.name), load_u16(entry.data.data()) * 8ull});
    }
    set.file = std::move(shared);
    // The stored offsets are relative to the block start b, so b is added to each.
    set.texture_data = b + texture_data;
    set.texel4x4_data = b + texel4x4;
    set.index4x4_data = b + index4x4;
    set.palette_data = b + palette_data;
    return set;
}

}  // namespace km
