#include "support/nitro_writer.hpp"

#include <algorithm>

namespace km::test {
namespace {

void put16(Data& d, unsigned v) {
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Data& d, std::uint32_t v) {
    put16(d, v & 0xFFFF);
    put16(d, v >> 16);
}
void set32(Data& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set16(Data& d, std::size_t at, unsigned v) {
    d[at] = static_cast<std::uint8_t>(v);
    d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_reversed(Data& d, const std::string& text) {
    for (int i = 3; i >= 0; --i) d.push_back(static_cast<std::uint8_t>(text[i]));
}
void append(Data& d, const Data& more) {
    d.insert(d.end(), more.begin(), more.end());
}

}  // namespace

Data nitro2d_file(const std::string& magic, const std::vector<NitroBlock>& blocks) {
    Data d;
    put_reversed(d, magic);
    put16(d, 0xFEFF);
    put16(d, 0x0100);
    put32(d, 0);
    put16(d, 16);
    put16(d, static_cast<unsigned>(blocks.size()));
    for (const auto& block : blocks) {
        put_reversed(d, block.tag);
        put32(d, static_cast<std::uint32_t>(block.data.size() + 8));
        append(d, block.data);
    }
    set32(d, 8, static_cast<std::uint32_t>(d.size()));
    return d;
}

Data char_block(std::uint16_t height_tiles, std::uint16_t width_tiles, std::uint32_t depth_code,
                const Data& characters, std::uint32_t mapping, std::uint32_t layout) {
    Data d;
    put16(d, height_tiles);
    put16(d, width_tiles);
    put32(d, depth_code);
    put32(d, mapping);
    put32(d, layout);
    put32(d, static_cast<std::uint32_t>(characters.size()));
    put32(d, 24);  // the characters follow the fields
    append(d, characters);
    return d;
}

Data pltt_block(std::uint32_t depth_code, const std::vector<std::uint16_t>& colours) {
    Data d;
    put32(d, depth_code);
    put32(d, 0);
    put32(d, static_cast<std::uint32_t>(colours.size() * 2));
    put32(d, 16);
    for (auto c : colours) put16(d, c);
    return d;
}

Data scrn_block(std::uint16_t width, std::uint16_t height, const Data& entries) {
    Data d;
    put16(d, width);
    put16(d, height);
    put16(d, 0);
    put16(d, 0);
    put32(d, static_cast<std::uint32_t>(entries.size()));
    append(d, entries);
    return d;
}

Data cebk_block(std::uint16_t bank_attributes, std::uint32_t mapping,
                const std::vector<CellPlan>& cells) {
    const bool extended = (bank_attributes & 1) != 0;
    Data d;
    put16(d, static_cast<unsigned>(cells.size()));
    put16(d, bank_attributes);
    put32(d, 16);
    put32(d, mapping);
    put32(d, 0);
    Data objects;
    for (const auto& cell : cells) {
        put16(d, static_cast<unsigned>(cell.oams.size()));
        put16(d, cell.attributes);
        put32(d, static_cast<std::uint32_t>(objects.size()));
        if (extended)
            for (std::size_t k = 0; k < 4; ++k)
                put16(d, static_cast<std::uint16_t>(k < cell.bounds.size() ? cell.bounds[k] : 0));
        for (const auto& oam : cell.oams)
            for (auto word : oam) put16(objects, word);
    }
    append(d, objects);
    return d;
}

Data frame_words(std::initializer_list<std::uint16_t> words) {
    Data d;
    for (auto w : words) put16(d, w);
    return d;
}

Data abnk_block(const std::vector<SequencePlan>& sequences) {
    std::size_t frame_count = 0;
    for (const auto& s : sequences) frame_count += s.frames.size();
    const std::size_t sequence_table = 16;
    const std::size_t frame_table = sequence_table + 16 * sequences.size();
    const std::size_t data_area = frame_table + 8 * frame_count;
    Data d;
    put16(d, static_cast<unsigned>(sequences.size()));
    put16(d, static_cast<unsigned>(frame_count));
    put32(d, static_cast<std::uint32_t>(sequence_table));
    put32(d, static_cast<std::uint32_t>(frame_table));
    put32(d, static_cast<std::uint32_t>(data_area));
    Data frames, data;
    for (const auto& s : sequences) {
        put16(d, static_cast<unsigned>(s.frames.size()));
        put16(d, s.loop_start);
        put16(d, s.frame_type);
        put16(d, s.sequence_type);
        put32(d, s.play_mode);
        put32(d, static_cast<std::uint32_t>(frames.size()));
        for (const auto& f : s.frames) {
            put32(frames, static_cast<std::uint32_t>(data.size()));
            put16(frames, f.duration);
            put16(frames, 0);
            append(data, f.data);
        }
    }
    append(d, frames);
    append(d, data);
    return d;
}

Data ncgr_file(const Data& characters, std::uint32_t depth_code) {
    return nitro2d_file("NCGR", {{"CHAR", char_block(1, 1, depth_code, characters)}});
}

Data nscr_file(const Data& entries) {
    return nitro2d_file("NSCR", {{"SCRN", scrn_block(256, 256, entries)}});
}

Data nitro_dictionary(std::uint16_t unit,
                      const std::vector<std::pair<std::string, Data>>& entries) {
    // Header (8 bytes) and a stand-in search tree of 4 bytes per entry plus one, which readers
    // skip; then the entry area: unit size, name offset, items, names.
    Data d;
    d.push_back(0);
    d.push_back(static_cast<std::uint8_t>(entries.size()));
    put16(d, 0);
    put16(d, 0);
    const std::size_t entry_area = 8 + 4 * (entries.size() + 1);
    put16(d, static_cast<unsigned>(entry_area));
    d.resize(entry_area, 0xAA);
    put16(d, unit);
    put16(d, static_cast<unsigned>(4 + unit * entries.size()));
    for (const auto& [name, item] : entries) {
        Data padded = item;
        padded.resize(unit, 0);
        append(d, padded);
    }
    for (const auto& [name, item] : entries) {
        Data field(16, 0);
        std::copy_n(name.begin(), std::min<std::size_t>(16, name.size()), field.begin());
        append(d, field);
    }
    set16(d, 2, static_cast<unsigned>(d.size()));
    return d;
}

Data tex0_block(const Tex0Plan& plan) {
    Data d(64, 0);
    d[0] = 'T', d[1] = 'E', d[2] = 'X', d[3] = '0';
    std::vector<std::pair<std::string, Data>> textures, palettes;
    for (const auto& [name, param] : plan.textures) {
        Data item;
        put32(item, param);
        put32(item, 0);  // the second word of a texture item is not read
        textures.emplace_back(name, item);
    }
    for (const auto& [name, offset] : plan.palettes) {
        Data item;
        put16(item, offset);
        put16(item, 0);
        palettes.emplace_back(name, item);
    }
    set16(d, 14, static_cast<unsigned>(d.size()));
    append(d, nitro_dictionary(8, textures));
    set16(d, 52, static_cast<unsigned>(d.size()));
    append(d, nitro_dictionary(4, palettes));
    const auto area = [&](std::size_t field, const Data& bytes) {
        while (d.size() % 8) d.push_back(0);
        set32(d, field, static_cast<std::uint32_t>(d.size()));
        append(d, bytes);
    };
    area(20, plan.texture_data);
    area(36, plan.texel4x4_data);
    area(40, plan.index4x4_data);
    area(56, plan.palette_data);
    set32(d, 4, static_cast<std::uint32_t>(d.size()));
    return d;
}

Data nitro3d_file(const std::string& magic, const std::vector<Data>& blocks) {
    Data d(magic.begin(), magic.end());
    put16(d, 0xFEFF);
    put16(d, 2);
    put32(d, 0);
    put16(d, 16);
    put16(d, static_cast<unsigned>(blocks.size()));
    const std::size_t table = d.size();
    d.resize(table + 4 * blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        while (d.size() % 4) d.push_back(0);
        set32(d, table + 4 * i, static_cast<std::uint32_t>(d.size()));
        append(d, blocks[i]);
    }
    set32(d, 8, static_cast<std::uint32_t>(d.size()));
    return d;
}

std::size_t bundle_header_size(std::size_t records) {
    return 8 + 40 * records;
}

Data bundle_file(const std::vector<BundleRecord>& records, const Data& payload) {
    Data d;
    put32(d, static_cast<std::uint32_t>(records.size()));
    put32(d, 40);
    for (const auto& r : records) {
        put32(d, r.offset);
        put32(d, r.length);
        Data field = r.name_field;
        field.resize(32, 0);
        append(d, field);
    }
    append(d, payload);
    return d;
}

Data texture_record_field(const std::string& name, std::uint32_t texel_offset,
                          std::uint32_t palette_offset, std::uint32_t texel_size,
                          std::uint32_t palette_size) {
    Data field(16, 0);
    std::copy_n(name.begin(), std::min<std::size_t>(16, name.size()), field.begin());
    put32(field, texel_offset);
    put32(field, palette_offset);
    put32(field, texel_size);
    put32(field, palette_size);
    return field;
}

}  // namespace km::test
