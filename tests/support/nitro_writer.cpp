/*
 * Builds NITRO test files in memory. 2D files (NCGR, NCLR, NSCR, NCER, NANR) are made from tagged
 * blocks, 3D files from MDL0, TEX0 and animation blocks, and bundle archives from named entries.
 * Most builders append little-endian fields to a Data buffer and patch sizes and offsets once
 * their target is placed. nitro_dictionary's size depends only on the entry count and the unit, so
 * callers reserve room with a dictionary built without offsets and overwrite it later. Models go
 * through mdl0_block, then model_bytes, then material_area, shape_area and node_record, and
 * area-relative offsets become block-relative positions in ModelLayout.
 */
#include "support/nitro_writer.hpp"

#include <algorithm>

#include "support/nitro_anim_writer.hpp"
#include "support/temp_folder.hpp"

namespace km::test {
namespace {

// Little-endian helpers. set16 and set32 overwrite bytes that are already present, so their
// positions must lie inside d.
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
// Writes the first four characters in reverse, so "NCGR" is stored as "RGCN"; text needs at least
// four characters.
void put_reversed(Data& d, const std::string& text) {
    for (int i = 3; i >= 0; --i) d.push_back(static_cast<std::uint8_t>(text[i]));
}
void append(Data& d, const Data& more) {
    d.insert(d.end(), more.begin(), more.end());
}

}  // namespace

// A 16-byte header of reversed magic, byte-order mark, version 0x0100, file size, header size 16
// and block count. Each block follows as its reversed tag, a size that includes its 8-byte header,
// and its data, with no padding.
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
    // The file size is known only now and goes to byte 8.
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
    // 24 is the length of these seven fields, so the character bytes start right after them.
    put32(d, 24);  // the characters follow the fields
    append(d, characters);
    return d;
}

Data pltt_block(std::uint32_t depth_code, const std::vector<std::uint16_t>& colours) {
    Data d;
    put32(d, depth_code);
    put32(d, 0);
    put32(d, static_cast<std::uint32_t>(colours.size() * 2));
    // 16 is the length of the four words, so the colours follow directly.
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
    // Bit 0 of the bank attributes selects extended cells. Their records carry four u16 bounds
    // after the 8 common bytes, with missing bounds written as 0.
    const bool extended = (bank_attributes & 1) != 0;
    Data d;
    put16(d, static_cast<unsigned>(cells.size()));
    put16(d, bank_attributes);
    // The bank header is these 16 bytes, so the cell records begin directly after it.
    put32(d, 16);
    put32(d, mapping);
    put32(d, 0);
    Data objects;
    for (const auto& cell : cells) {
        put16(d, static_cast<unsigned>(cell.oams.size()));
        put16(d, cell.attributes);
        // Each cell's OAM offset counts from the start of the object area, which is appended after
        // all the cell records.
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

// The layout is a 16-byte header, 16 bytes per sequence, 8 bytes per frame, then the frame data.
// For one sequence of one frame, the frame table is at 32 and the data area at 40.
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
        // A sequence's frame offset is relative to the frame table, and each frame's data offset
        // is relative to the data area.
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
    // One tile by one tile; the mapping and layout words take the header's defaults.
    return nitro2d_file("NCGR", {{"CHAR", char_block(1, 1, depth_code, characters)}});
}

Data nscr_file(const Data& entries) {
    // The screen size is always 256 by 256, whatever the length of entries.
    return nitro2d_file("NSCR", {{"SCRN", scrn_block(256, 256, entries)}});
}

// Example with two entries of unit 4: the entry area starts at 8 + 4 * 3 = 20. Then come 4 bytes
// of unit and names offset, 8 bytes of items and 32 bytes of names, for 64 bytes in all.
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
    // The bytes between the header and the entry area are filled with 0xAA.
    d.resize(entry_area, 0xAA);
    put16(d, unit);
    // The names offset counts from the entry area: 4 bytes for the unit and this field, then one
    // item of unit bytes per entry.
    put16(d, static_cast<unsigned>(4 + unit * entries.size()));
    for (const auto& [name, item] : entries) {
        Data padded = item;
        // An item longer than unit is cut short and a shorter one is padded with zeros.
        padded.resize(unit, 0);
        append(d, padded);
    }
    for (const auto& [name, item] : entries) {
        Data field(16, 0);
        // Names are cut at 16 bytes and padded with zeros, so a 16-character name has no
        // terminator.
        std::copy_n(name.begin(), std::min<std::size_t>(16, name.size()), field.begin());
        append(d, field);
    }
    // The dictionary's total size is patched into bytes 2-3.
    set16(d, 2, static_cast<unsigned>(d.size()));
    return d;
}

// A 64-byte header whose two dictionary offsets are u16 fields at 14 and 52. The four data-area
// offsets are u32 fields at 20, 36, 40 and 56, and the block size is at 4. Header fields not set
// here stay 0.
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
        // Each palette item is its u16 offset followed by a zero u16.
        put16(item, offset);
        put16(item, 0);
        palettes.emplace_back(name, item);
    }
    set16(d, 14, static_cast<unsigned>(d.size()));
    append(d, nitro_dictionary(8, textures));
    set16(d, 52, static_cast<unsigned>(d.size()));
    append(d, nitro_dictionary(4, palettes));
    // Each data area starts at an 8-byte boundary from the block tag, and its offset field gets
    // that position.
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

// Unlike nitro2d_file, the magic is written as given, not reversed. It is followed by the
// byte-order mark, version 2, the file size, header size 16, the block count and a u32 offset
// table.
Data nitro3d_file(const std::string& magic, const std::vector<Data>& blocks) {
    Data d(magic.begin(), magic.end());
    put16(d, 0xFEFF);
    put16(d, 2);
    put32(d, 0);
    put16(d, 16);
    put16(d, static_cast<unsigned>(blocks.size()));
    const std::size_t table = d.size();
    d.resize(table + 4 * blocks.size());
    // With two blocks the table ends at 24, so the first block starts there; every later block is
    // aligned to 4.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        while (d.size() % 4) d.push_back(0);
        set32(d, table + 4 * i, static_cast<std::uint32_t>(d.size()));
        append(d, blocks[i]);
    }
    set32(d, 8, static_cast<std::uint32_t>(d.size()));
    return d;
}

namespace {

constexpr std::uint8_t kUnread = 0xEE;  // fills the bytes readers skip

void align4(Data& d) {
    while (d.size() % 4) d.push_back(0);
}

}  // namespace

// A name without an offset gets 0, so an empty offsets vector builds a dictionary of the final
// size for reserving room.
Data offset_dictionary(const std::vector<std::string>& names,
                       const std::vector<std::size_t>& offsets) {
    std::vector<std::pair<std::string, Data>> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Data item;
        put32(item, static_cast<std::uint32_t>(i < offsets.size() ? offsets[i] : 0));
        entries.emplace_back(names[i], item);
    }
    return nitro_dictionary(4, entries);
}

namespace {

// The flags word selects the fields. Bit 0 drops translation and bit 1 drops rotation; bit 3 cuts
// rotation to two values; bit 2 drops scale and its inverse. "arm" at 0x0549 has bits 0 and 3 set,
// so its record is 4 + 4 + 24 = 32 bytes.
Data node_record(const NodePlan& n) {
    Data d;
    put16(d, n.flags);
    put16(d, static_cast<std::uint16_t>(n.m00));
    if ((n.flags & 1) == 0)
        for (auto v : n.translation) put32(d, static_cast<std::uint32_t>(v));
    if ((n.flags & 2) == 0) {
        const std::size_t count = (n.flags & 8) ? 2 : 8;
        for (std::size_t i = 0; i < count; ++i) put16(d, static_cast<std::uint16_t>(n.rotation[i]));
    }
    if ((n.flags & 4) == 0) {
        for (auto v : n.scale) put32(d, static_cast<std::uint32_t>(v));
        for (auto v : n.scale)  // the inverse scale
            put32(d, static_cast<std::uint32_t>(v ? (std::int64_t{1} << 24) / v : 0));
    }
    return d;
}

// The material area, offsets relative to its start.
Data material_area(const ModelPlan& m) {
    const auto binding_dictionary = [](const std::vector<BindingPlan>& bindings,
                                       const std::vector<std::size_t>& lists) {
        std::vector<std::pair<std::string, Data>> entries;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            Data item;
            put16(item, static_cast<unsigned>(i < lists.size() ? lists[i] : 0));
            item.push_back(static_cast<std::uint8_t>(bindings[i].materials.size()));
            item.push_back(kUnread);
            entries.emplace_back(bindings[i].name, item);
        }
        return nitro_dictionary(4, entries);
    };
    // Sizes first, with placeholder offsets; then the same dictionaries with the real ones.
    const std::size_t materials_size = offset_dictionary(names_of(m.materials), {}).size();
    const std::size_t textures_size = binding_dictionary(m.texture_bindings, {}).size();
    const std::size_t palettes_size = binding_dictionary(m.palette_bindings, {}).size();
    // The first 4 bytes of the area hold the two dictionary offsets, so the texture dictionary
    // starts after them and the materials dictionary.
    const std::size_t texture_dict = 4 + materials_size;
    const std::size_t palette_dict = texture_dict + textures_size;
    std::size_t at = palette_dict + palettes_size;
    std::vector<std::size_t> texture_lists, palette_lists, records;
    Data lists;
    // Each binding's list is one byte per material index. Texture bindings come first, then
    // palette bindings, and each list's area offset is recorded.
    for (const auto* group : {&m.texture_bindings, &m.palette_bindings})
        for (const auto& b : *group) {
            (group == &m.texture_bindings ? texture_lists : palette_lists).push_back(at);
            lists.insert(lists.end(), b.materials.begin(), b.materials.end());
            at += b.materials.size();
        }
    while (at % 4) ++at, lists.push_back(0);
    Data record_bytes;
    for (const auto& mat : m.materials) {
        records.push_back(at + record_bytes.size());
        // Bytes that are not set keep kUnread; the fields are placed at fixed offsets inside the
        // 44 bytes.
        Data r(44, kUnread);
        set32(r, 4, mat.colours);
        set32(r, 12, mat.polygon_attributes);
        set32(r, 20, mat.texture_param);
        set16(r, 28, mat.palette_base);
        set16(r, 30, mat.flags);
        set16(r, 32, mat.image_width);
        set16(r, 34, mat.image_height);
        append(record_bytes, r);
    }
    Data d;
    put16(d, static_cast<unsigned>(texture_dict));
    put16(d, static_cast<unsigned>(palette_dict));
    append(d, offset_dictionary(names_of(m.materials), records));
    append(d, binding_dictionary(m.texture_bindings, texture_lists));
    append(d, binding_dictionary(m.palette_bindings, palette_lists));
    append(d, lists);
    append(d, record_bytes);
    return d;
}

// The shape area, offsets relative to its start: dictionary, records, display lists. `lists`
// gets each display list's offset.
Data shape_area(const ModelPlan& m, std::vector<std::size_t>& lists) {
    // The dictionary is rounded up to 4 and the records are 16 bytes each, so the first display
    // list starts after all the records.
    std::size_t at = offset_dictionary(names_of(m.shapes), {}).size();
    while (at % 4) ++at;
    std::vector<std::size_t> records;
    Data record_bytes, list_bytes;
    const std::size_t first_list = at + 16 * m.shapes.size();
    for (const auto& shape : m.shapes) {
        records.push_back(at + record_bytes.size());
        lists.push_back(first_list + list_bytes.size());
        Data r(16, kUnread);
        set32(r, 4, shape.flags);
        // The display list offset is stored relative to its own shape record.
        set32(r, 8, static_cast<std::uint32_t>(lists.back() - records.back()));
        // The size is that of the list itself, without the padding that align4 adds after it.
        set32(r, 12, static_cast<std::uint32_t>(shape.display_list.size()));
        append(record_bytes, r);
        append(list_bytes, shape.display_list);
        align4(list_bytes);
    }
    Data d = offset_dictionary(names_of(m.shapes), records);
    align4(d);
    append(d, record_bytes);
    append(d, list_bytes);
    return d;
}

// A 64-byte header of kUnread with counts and fields at fixed offsets. The node dictionary at 64
// is reserved now and filled last, because node offsets are known only after the areas are placed.
Data model_bytes(const ModelPlan& m, ModelLayout& layout) {
    Data d(64, kUnread);
    d[21] = m.scaling_rule;
    d[22] = m.texture_matrix_mode;
    // The node, material and shape counts are stored as single bytes.
    d[23] = static_cast<std::uint8_t>(m.nodes.size());
    d[24] = static_cast<std::uint8_t>(m.materials.size());
    d[25] = static_cast<std::uint8_t>(m.shapes.size());
    d[26] = m.first_free_slot;
    set32(d, 28, static_cast<std::uint32_t>(m.position_scale));
    set16(d, 36, m.vertex_count);
    set16(d, 38, m.polygon_count);
    const std::size_t node_dict_size = offset_dictionary(names_of(m.nodes), {}).size();
    d.resize(64 + node_dict_size);  // filled in last
    align4(d);

    // Aligns, writes the model-relative position into the header field and appends the bytes; the
    // position is also returned for the layout.
    const auto place = [&](std::size_t field, const Data& bytes) {
        align4(d);
        const std::size_t at = d.size();
        set32(d, field, static_cast<std::uint32_t>(at));
        append(d, bytes);
        return at;
    };
    layout.structure_code = place(4, m.structure_code);
    layout.material_area = place(8, material_area(m));
    std::vector<std::size_t> lists;
    layout.shape_area = place(12, shape_area(m, lists));
    for (auto list : lists) layout.display_lists.push_back(layout.shape_area + list);
    // Without envelopes, field 16 is 0 and layout.envelopes stays 0, which mdl0_block reads as
    // absent.
    layout.envelopes = m.envelopes.empty() ? 0 : place(16, m.envelopes);
    if (m.envelopes.empty()) set32(d, 16, 0);

    align4(d);
    std::vector<std::size_t> nodes;
    for (const auto& n : m.nodes) {
        // Dictionary offsets count from the dictionary at 64, while layout.nodes keeps
        // model-relative positions.
        nodes.push_back(d.size() - 64);
        layout.nodes.push_back(d.size());
        append(d, node_record(n));
    }
    const Data node_dict = offset_dictionary(names_of(m.nodes), nodes);
    std::copy(node_dict.begin(), node_dict.end(), d.begin() + 64);
    // The model size goes to byte 0 once everything is appended.
    set32(d, 0, static_cast<std::uint32_t>(d.size()));
    return d;
}

}  // namespace

// MDL0 holds its tag, size and model dictionary, then each model aligned to 4. Each layout is
// shifted from model-relative to block-relative by adding the model's offset.
Data mdl0_block(const std::vector<ModelPlan>& models, std::vector<ModelLayout>* layouts) {
    Data d = {'M', 'D', 'L', '0', 0, 0, 0, 0};
    const std::size_t dict_size = offset_dictionary(names_of(models), {}).size();
    d.resize(8 + dict_size);
    std::vector<std::size_t> offsets;
    for (const auto& m : models) {
        align4(d);
        offsets.push_back(d.size());
        ModelLayout layout;
        append(d, model_bytes(m, layout));
        layout.model = offsets.back();
        layout.structure_code += layout.model;
        layout.material_area += layout.model;
        layout.shape_area += layout.model;
        for (auto& node : layout.nodes) node += layout.model;
        // A zero envelope position means none, so it is not shifted.
        if (layout.envelopes) layout.envelopes += layout.model;
        for (auto& list : layout.display_lists) list += layout.model;
        if (layouts) layouts->push_back(layout);
    }
    const Data dict = offset_dictionary(names_of(models), offsets);
    std::copy(dict.begin(), dict.end(), d.begin() + 8);
    set32(d, 4, static_cast<std::uint32_t>(d.size()));
    return d;
}

ModelPlan sample_model() {
    ModelPlan m;
    m.name = "heroine";
    m.scaling_rule = 1;
    m.texture_matrix_mode = 2;
    m.first_free_slot = 3;
    m.position_scale = 0x2000;
    m.vertex_count = 120;
    m.polygon_count = 60;
    // A full rotation (a quarter turn about z), a pivot rotation with both signs, the identity.
    m.nodes = {
        {"root",
         0x0000,
         0,
         {4096, -8192, 2048},
         {-4096, 0, 4096, 0, 0, 0, 0, 4096},
         {4096, 8192, 6144}},
        {"arm", 0x0549, 0, {}, {2048, -1024}, {12288, 2048, 1024}},
        {"tip", 0x0007, 0x1234, {}, {}, {}},
    };
    m.materials = {
        {"skin", 0x7FFF | (0x4210u << 16) | 0x80008000u, 0x0A1F00C0, 0x1E980000, 0x10, 0x1234, 64,
         32},
        {"eyes", 0x001F | (0x7C00u << 16), 0x000A0080, 0x0C000020, 0, 0, 8, 8},
    };
    m.texture_bindings = {{"pal16", {0}}, {"direct", {1}}};
    m.palette_bindings = {{"pal_a", {0, 1}}};
    m.shapes = {{"body", 3, {0x40, 0, 0, 0, 0x41, 0, 0, 0}},
                {"head", 0, {0x20, 0x21, 0x22, 0x23, 1, 2, 3, 4, 5, 6, 7, 8}}};
    m.structure_code = {0x06, 0, 0, 0, 0x26, 1, 1, 0, 0x01};
    m.envelopes = Data(48, 0x11);
    return m;
}

StructureCode& StructureCode::node(std::uint8_t index, std::uint8_t visibility) {
    return raw({0x02, index, visibility});
}
StructureCode& StructureCode::mtx(std::uint8_t slot) {
    return raw({0x03, slot});
}
StructureCode& StructureCode::mat(std::uint8_t index) {
    return raw({0x04, index});
}
StructureCode& StructureCode::shp(std::uint8_t index) {
    return raw({0x05, index});
}
// Bit 5 of the opcode marks a destination byte and bit 6 a source byte, with the destination
// first. node_desc(2, 3, 1, 1) gives 0x66, 2, 1, the flags byte, 3 and 1.
StructureCode& StructureCode::node_desc(std::uint8_t node, int destination, int source,
                                        std::uint8_t parent, std::uint8_t flags) {
    const int variant = (destination >= 0 ? 1 : 0) | (source >= 0 ? 2 : 0);
    raw({static_cast<std::uint8_t>(0x06 | (variant << 5)), node, parent, flags});
    if (destination >= 0) bytes.push_back(static_cast<std::uint8_t>(destination));
    if (source >= 0) bytes.push_back(static_cast<std::uint8_t>(source));
    return *this;
}
StructureCode& StructureCode::node_mix(std::uint8_t destination,
                                       const std::vector<std::array<std::uint8_t, 3>>& triples) {
    // The opcode, the destination, the triple count, then three bytes per triple.
    raw({0x09, destination, static_cast<std::uint8_t>(triples.size())});
    for (const auto& t : triples) bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
}
StructureCode& StructureCode::ret() {
    return raw({0x01});
}
StructureCode& StructureCode::raw(std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

// Each entry is the nine rotation words, written column by column from the row-major input. Then
// come translation words 9-11 and 36 filler bytes, for 84 bytes per matrix.
Data envelope_data(const std::vector<std::array<std::int32_t, 12>>& matrices) {
    Data d;
    for (const auto& m : matrices) {
        for (int column = 0; column < 3; ++column)
            for (int row = 0; row < 3; ++row)
                put32(d, static_cast<std::uint32_t>(m[3 * row + column]));
        for (int i = 9; i < 12; ++i) put32(d, static_cast<std::uint32_t>(m[i]));
        d.insert(d.end(), 36, 0xEE);  // the rest of the entry is not read
    }
    return d;
}

DisplayListWriter& DisplayListWriter::command(std::uint8_t code,
                                              std::initializer_list<std::uint32_t> params) {
    commands_.push_back({code, params});
    return *this;
}

// Commands are packed in groups of four. Each group gives four code bytes, with empty slots as 0,
// then the parameters of the group's commands in order. Five commands give two groups, and the
// second group's codes are c4, 0, 0, 0.
Data DisplayListWriter::bytes() const {
    Data d;
    for (std::size_t first = 0; first < commands_.size(); first += 4) {
        const std::size_t last = std::min(first + 4, commands_.size());
        for (std::size_t i = first; i < first + 4; ++i)
            d.push_back(i < last ? commands_[i].code : 0);
        for (std::size_t i = first; i < last; ++i)
            for (auto p : commands_[i].params) put32(d, p);
    }
    return d;
}

// Keeps the low 10 bits of each value, so a negative value wraps: -64 becomes 0x3C0.
std::uint32_t pack10(int x, int y, int z) {
    return (static_cast<std::uint32_t>(x) & 0x3FF) |
           ((static_cast<std::uint32_t>(y) & 0x3FF) << 10) |
           ((static_cast<std::uint32_t>(z) & 0x3FF) << 20);
}

// low keeps 16 bits; high is shifted without a mask, so only its low 16 bits stay in the result.
std::uint32_t pack16(int low, int high) {
    return (static_cast<std::uint32_t>(low) & 0xFFFF) | (static_cast<std::uint32_t>(high) << 16);
}

ModelPlan skinned_model() {
    ModelPlan m;
    m.name = "skinned";
    m.position_scale = 0x2000;
    m.nodes = {
        {"root", 0x0006, 0, {4096, 0, 0}, {}, {}},
        {"spine", 0x0004, 0, {0, 8192, 0}, {-4096, 0, 4096, 0, 0, 0, 0, 4096}, {}},
        {"arm", 0x0002, 0, {0, 0, 12288}, {}, {8192, 4096, 4096}},
    };
    m.materials = {{"skin"}, {"glove"}};
    // Four node descriptions and one blend fill slots 0, 1, 3 and 2. The two shapes then each pick
    // a node, a slot and a material.
    m.structure_code = StructureCode{}
                           .node_desc(0, 0)
                           .node_desc(1, 1, 0, 0)
                           .node_desc(2, 3, 1, 1)
                           .node_mix(2, {{0, 0, 128}, {1, 1, 128}})
                           .node(0, 1)
                           .mtx(1)
                           .mat(0)
                           .shp(0)
                           .node(2, 1)
                           .mtx(3)
                           .mat(1)
                           .shp(1)
                           .ret()
                           .bytes;
    // Inverse binds: the root's placement undone, a half scale, the identity.
    m.envelopes = envelope_data({{4096, 0, 0, 0, 4096, 0, 0, 0, 4096, -4096, 0, 0},
                                 {2048, 0, 0, 0, 2048, 0, 0, 0, 2048, 0, 0, 0},
                                 {4096, 0, 0, 0, 4096, 0, 0, 0, 4096, 0, 0, 0}});
    DisplayListWriter body;
    body.command(0x40, {2})
        .command(0x21, {pack10(0, 0, 511)})
        .command(0x22, {pack16(16, 32)})
        .command(0x20, {0x7FFF});
    // Five vertices at x = 0..4, with y alternating 0 and 1.
    for (int i = 0; i < 5; ++i) body.command(0x24, {pack10(i, i % 2, 0)});
    body.command(0x41)
        .command(0x14, {0})
        .command(0x40, {0})
        .command(0x23, {pack16(4096, 0), 0})
        .command(0x23, {pack16(0, 4096), 0})
        .command(0x23, {pack16(0, 0), 4096})
        .command(0x14, {2})
        .command(0x24, {pack10(64, 0, 0)})
        .command(0x24, {pack10(0, 64, 0)})
        .command(0x24, {pack10(0, 0, 64)})
        .command(0x41);
    DisplayListWriter hand;
    hand.command(0x40, {1})
        .command(0x20, {0x001F})
        .command(0x25, {pack16(4096, 0)})
        .command(0x26, {pack16(4096, 4096)})
        .command(0x27, {pack16(4096, 0)})
        .command(0x28, {pack10(-64, 0, 0)})
        .command(0x41);
    m.shapes = {{"body", 0, body.bytes()}, {"hand", 0, hand.bytes()}};
    return m;
}

ModelPlan generated_model(std::size_t nodes, std::size_t shapes, std::size_t triangles) {
    // Node i writes slot i % 30 and reads the slot of node i - 1; node 0 has no source.
    constexpr std::size_t kSlots = 30;        // slots 30 and 31 hold blends
    constexpr std::size_t kStripLength = 20;  // vertices per strip
    ModelPlan m;
    m.name = "generated";
    StructureCode code;
    std::vector<std::array<std::int32_t, 12>> binds;
    for (std::size_t i = 0; i < nodes; ++i) {
        const auto small = static_cast<std::int16_t>(64 + i);
        const auto minus = static_cast<std::int16_t>(-small);
        m.nodes.push_back({"n" + std::to_string(i),
                           0x0000,
                           4090,
                           {256, 1024, -128},
                           {minus, 0, small, 4090, 0, 0, 0, 4096},
                           {4096, 4096, 4096}});
        const auto slot = static_cast<int>(i % kSlots);
        code.node_desc(static_cast<std::uint8_t>(i), slot,
                       i == 0 ? -1 : static_cast<int>((i - 1) % kSlots),
                       static_cast<std::uint8_t>(i == 0 ? 0 : i - 1));
        binds.push_back({4096, 0, 0, 0, 4096, 0, 0, 0, 4096, -256, -1024, 128});
    }
    code.node_mix(30, {{0, 0, 128}, {1, 1, 128}}).node_mix(31, {{2, 2, 64}, {3, 3, 192}});
    m.envelopes = envelope_data(binds);
    m.materials = {{"a"}, {"b"}, {"c"}};
    std::size_t left = triangles;
    for (std::size_t s = 0; s < shapes; ++s) {
        const auto node = static_cast<std::uint8_t>(s % nodes);
        code.node(node, 1).mtx(static_cast<std::uint8_t>(s % kSlots));
        code.mat(static_cast<std::uint8_t>(s % m.materials.size()));
        code.shp(static_cast<std::uint8_t>(s));
        // The triangles are split evenly and the last shape takes the remainder, so 50 triangles
        // over 3 shapes give 16, 16 and 18.
        std::size_t count = s + 1 == shapes ? left : triangles / shapes;
        left -= count;
        DisplayListWriter list;
        for (std::size_t strip = 0; count > 0; ++strip) {
            // A strip holds at most 18 triangles and uses two more vertices than triangles, so 40
            // triangles make strips of 18, 18 and 4.
            const std::size_t here = std::min(count, kStripLength - 2);
            count -= here;
            list.command(0x14, {static_cast<std::uint32_t>((s + strip) % 32)}).command(0x40, {2});
            for (std::size_t v = 0; v < here + 2; ++v) {
                // For v = 3 this gives 111 - 500 = -389; the same v always gives the same vertex.
                const int x = static_cast<int>(v * 37 % 1000) - 500;
                list.command(0x21, {pack10(x / 2, 200, -100)})
                    .command(0x22, {pack16(x * 4, static_cast<int>(v) * 16)})
                    .command(0x23, {pack16(x * 8, static_cast<int>(strip) * 64), pack16(100, 0)});
            }
            list.command(0x41);
        }
        m.shapes.push_back({"s" + std::to_string(s), 0, list.bytes()});
    }
    m.structure_code = code.ret().bytes;
    return m;
}

// A linear congruential sequence that takes bits 16-23 of each state, so the same size and seed
// always give the same bytes.
Data noise_bytes(std::size_t size, std::uint32_t seed) {
    Data d(size);
    for (auto& b : d) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return d;
}

namespace {

std::uint32_t texture_param(std::size_t offset, unsigned width_log, unsigned height_log,
                            unsigned format, bool transparent = false) {
    // The offset is stored in 8-byte units in the low bits, the width log at bit 20, the height
    // log at 23, the format at 26 and the transparency flag at 29. Offset 112 gives 14.
    return static_cast<std::uint32_t>(offset / 8) | (width_log << 20) | (height_log << 23) |
           (format << 26) | (transparent ? 1u << 29 : 0u);
}

}  // namespace

Tex0Plan sample_textures() {
    Tex0Plan plan;
    // 8 x 8 unless said: A3I5 64 bytes, 4-colour 16, 16-colour 32, 256-colour 16 x 8 128,
    // A5I3 64, direct 16 x 8 256; the 4x4 texture has 4 blocks.
    plan.textures = {
        {"a3i5", texture_param(0, 0, 0, 1)},         {"pal4", texture_param(64, 0, 0, 2, true)},
        {"pal16", texture_param(80, 0, 0, 3, true)}, {"pal256", texture_param(112, 1, 0, 4)},
        {"cmp4x4", texture_param(0, 0, 0, 5)},       {"a5i3", texture_param(240, 0, 0, 6)},
        {"direct", texture_param(304, 1, 0, 7)},
    };
    // The last texture, "direct", starts at 304 and takes 256 bytes, so 560 bytes cover every
    // texture.
    plan.texture_data = noise_bytes(560, 7);
    plan.texel4x4_data = noise_bytes(16, 11);
    // Index words: palette offsets in 4-byte units and each mode once.
    plan.index4x4_data = {0x00, 0x00, 0x02, 0x40, 0x04, 0x80, 0x06, 0xC0};
    plan.palettes = {{"pal_a", 0}, {"pal_b", 64}};
    const Data colours = noise_bytes(512 + 32, 13);
    plan.palette_data = colours;
    return plan;
}

// Writes one file per format under assets, with the model and its animations built from the sample
// plans.
void write_nitro_content(const std::filesystem::path& content) {
    const std::filesystem::path assets = content / "assets";
    const auto put = [&](const std::string& relative, const Data& bytes) {
        write_test_file(assets / relative, std::string(bytes.begin(), bytes.end()));
    };
    put("bg/title.NCGR", ncgr_file(noise_bytes(64, 1)));
    put("bg/title.NCLR", nitro2d_file("NCLR", {{"PLTT", pltt_block(3, {0x7FFF, 0x001F})}}));
    put("bg/title.NSCR", nscr_file(Data(2048, 0)));
    put("obj/cursor.NCER",
        nitro2d_file("NCER", {{"CEBK", cebk_block(0, 0, {{0, {}, {{0x0000, 0x4000, 0x0001}}}})}}));
    put("obj/cursor.NANR",
        nitro2d_file("NANR",
                     {{"ABNK", abnk_block({{0, 0, 0, 1, {{{0, 0, 0, 0, 0, 0, 0, 0}, 4}}}})}}));
    put("model/heroine.nsbmd",
        nitro3d_file("BMD0", {mdl0_block({sample_model()}), tex0_block(sample_textures())}));
    put("model/heroine.nsbtx", nitro3d_file("BTX0", {tex0_block(sample_textures())}));
    put("model/heroine.nsbca", nitro3d_file("BCA0", {jnt0_block({sample_animation()})}));
    put("model/heroine.nsbva", nitro3d_file("BVA0", {vis0_block({sample_visibility()})}));
    put("notes.bin", Data{'n', 'o', 't', 'e'});
}

// The header is 8 bytes followed by a 40-byte record per entry, so two entries give 88.
std::size_t bundle_header_size(std::size_t records) {
    return 8 + 40 * records;
}

// The count and the record size 40, then each record's offset, length and 32-byte name field, cut
// or zero-padded, then the payload.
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

Data named_bundle(const std::vector<std::pair<std::string, Data>>& entries) {
    std::vector<BundleRecord> records;
    Data payload;
    for (const auto& [name, data] : entries) {
        // Offsets count from the file start. With two entries the first is at 88 and the second at
        // 88 plus the first's size.
        records.push_back(
            {static_cast<std::uint32_t>(bundle_header_size(entries.size()) + payload.size()),
             static_cast<std::uint32_t>(data.size()), Data(name.begin(), name.end())});
        append(payload, data);
    }
    return bundle_file(records, payload);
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
