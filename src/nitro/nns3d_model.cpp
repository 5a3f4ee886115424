/*
 * Reads a NITRO 3D file's MDL0 models and TEX0 texture set into plain structures, and keeps a name
 * index over loaded texture sets. parse_mdl0 walks the model dictionary, and read_model follows
 * each model header's offsets to its node, material and shape dictionaries, decoding each record
 * with read_node and read_material. bind_materials then writes texture and palette names into
 * materials that are already read. Every read is bounds-checked, and the first failure aborts the
 * whole parse. Each model keeps the shared file, because display lists and envelopes are read from
 * it later.
 */
#include "nitro/nns3d_model.hpp"

namespace km {

Result<double> read_fx32(ByteSpan file, u64 position) {
    // The raw integer is divided by 4096, so 0x1000 reads as 1.0 and -2048 reads as -0.5.
    return KM_TRY(read_i32_at(file, position)) / kFixedOne;
}

Result<double> read_fx16(ByteSpan file, u64 position) {
    return KM_TRY(read_i16_at(file, position)) / kFixedOne;
}

Result<u64> dictionary_item_offset(const NitroDictEntry& entry, std::string_view kind) {
    if (entry.data.size() < 4) return fail("{} entry {} shorter than its offset", kind, entry.name);
    return load_u32(entry.data.data());
}

namespace {

Result<std::array<double, 3>> read_fx32_triple(ByteSpan file, u64 position) {
    std::array<double, 3> values{};
    for (u64 i = 0; i < 3; ++i) values[i] = KM_TRY(read_fx32(file, position + 4 * i));
    return values;
}

// The fields after the flag word are optional and packed. Bit 0 clear adds a translation, bit 1
// clear adds a rotation, and bit 2 clear adds a scale, so the cursor moves only past fields that
// are present. With flags 0, the translation sits at q+4, the rest of the rotation at q+16 and the
// scale at q+32.
Result<NitroNode> read_node(ByteSpan file, u64 q, std::string name) {
    NitroNode node;
    node.name = std::move(name);
    node.flags = KM_TRY(read_u16_at(file, q));
    // This word is always read, but it becomes the rotation's first entry only in the full-matrix
    // form.
    const double m00 = KM_TRY(read_fx16(file, q + 2));
    const u32 flags = node.flags;
    u64 cursor = q + 4;
    if ((flags & 1) == 0) {
        node.translation = KM_TRY(read_fx32_triple(file, cursor));
        cursor += 12;
    }
    if ((flags & 2) == 0) {
        if ((flags & 8) == 0) {
            node.rotation[0] = m00;
            for (u64 i = 0; i < 8; ++i)
                node.rotation[1 + i] = KM_TRY(read_fx16(file, cursor + 2 * i));
            cursor += 16;
        } else {
            // Bit 3 selects the compressed form: two fx16 values A and B, with the pivot index
            // taken from bits 4-7 and the sign bits from bits 8-10. A pivot above 8 fails the
            // whole node.
            const double a = KM_TRY(read_fx16(file, cursor));
            const double b = KM_TRY(read_fx16(file, cursor + 2));
            cursor += 4;
            node.rotation =
                KM_TRY(pivot_rotation((flags >> 4) & 15, (flags & 0x100) != 0, (flags & 0x200) != 0,
                                      (flags & 0x400) != 0, a, b));
        }
    }
    if ((flags & 4) == 0) node.scale = KM_TRY(read_fx32_triple(file, cursor));
    return node;
}

Result<NitroMaterial> read_material(ByteSpan file, u64 r, std::string name) {
    NitroMaterial m;
    m.name = std::move(name);
    const u32 colours = KM_TRY(read_u32_at(file, r + 4));
    m.polygon_attributes = KM_TRY(read_u32_at(file, r + 12));
    m.texture_param = KM_TRY(read_u32_at(file, r + 20));
    m.palette_base = KM_TRY(read_u16_at(file, r + 28));
    m.flags = KM_TRY(read_u16_at(file, r + 30));
    m.image_width = KM_TRY(read_u16_at(file, r + 32));
    m.image_height = KM_TRY(read_u16_at(file, r + 34));
    // One word holds both colours: bits 0-14 are diffuse and bits 16-30 are ambient.
    m.diffuse = static_cast<u16>(colours & 0x7FFF);
    m.ambient = static_cast<u16>((colours >> 16) & 0x7FFF);
    m.alpha = (m.polygon_attributes >> 16) & 31;
    m.cull_bits = (m.polygon_attributes >> 6) & 3;
    return m;
}

// One binding dictionary: each entry names the materials of its index list.
Status bind_materials(ByteSpan file, u64 area, u64 dictionary,
                      std::vector<NitroMaterial>& materials,
                      std::optional<std::string> NitroMaterial::*field) {
    // Each item is a u16 list offset relative to the material area followed by a one-byte length,
    // and every index byte in the list receives the entry's name. A material named by several
    // entries keeps the last name. An out-of-range index fails after earlier names were already
    // written.
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, dictionary))) {
        if (entry.data.size() < 3)
            return fail("binding entry {} shorter than its list", entry.name);
        const u64 list = area + load_u16(entry.data.data());
        const u32 length = entry.data[2];
        for (u64 i = 0; i < length; ++i) {
            const u8 index = KM_TRY(read_u8_at(file, list + i));
            if (index >= materials.size()) return fail("material binding index out of range");
            materials[index].*field = entry.name;
        }
    }
    return {};
}

Result<NitroModel> read_model(const SharedBytes& shared, u64 m, std::string name) {
    const ByteSpan file = *shared;
    NitroModel model;
    model.name = std::move(name);
    const u32 code_offset = KM_TRY(read_u32_at(file, m + 4));
    const u32 material_offset = KM_TRY(read_u32_at(file, m + 8));
    const u32 shape_offset = KM_TRY(read_u32_at(file, m + 12));
    const u32 envelope_offset = KM_TRY(read_u32_at(file, m + 16));
    model.node_count = KM_TRY(read_u8_at(file, m + 23));
    model.material_count = KM_TRY(read_u8_at(file, m + 24));
    model.shape_count = KM_TRY(read_u8_at(file, m + 25));
    model.position_scale = KM_TRY(read_fx32(file, m + 28));
    model.scaling_rule = KM_TRY(read_u8_at(file, m + 21));
    model.texture_matrix_mode = KM_TRY(read_u8_at(file, m + 22));
    model.first_free_slot = KM_TRY(read_u8_at(file, m + 26));
    model.vertex_count = KM_TRY(read_u16_at(file, m + 36));
    model.polygon_count = KM_TRY(read_u16_at(file, m + 38));
    model.structure_code = m + code_offset;
    model.material_area = m + material_offset;
    if (envelope_offset != 0) model.envelope_position = m + envelope_offset;

    // The node dictionary follows the fixed 64-byte header, and node record offsets are relative
    // to the dictionary's start.
    const u64 node_base = m + 64;
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, node_base))) {
        const u64 offset = KM_TRY(dictionary_item_offset(entry, "node"));
        model.nodes.push_back(KM_TRY(read_node(file, node_base + offset, std::move(entry.name))));
    }

    // The material area opens with the offsets of the texture and palette binding dictionaries,
    // then holds the material dictionary at a+4. Both dictionaries and all material records are
    // placed relative to a.
    const u64 a = model.material_area;
    const u64 texture_bindings = KM_TRY(read_u16_at(file, a));
    const u64 palette_bindings = KM_TRY(read_u16_at(file, a + 2));
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, a + 4))) {
        const u64 offset = KM_TRY(dictionary_item_offset(entry, "material"));
        model.materials.push_back(KM_TRY(read_material(file, a + offset, std::move(entry.name))));
    }
    // Binding runs only after every material is read, because binding indices are positions in
    // model.materials.
    KM_CHECK(bind_materials(file, a, a + texture_bindings, model.materials,
                            &NitroMaterial::texture_name));
    KM_CHECK(bind_materials(file, a, a + palette_bindings, model.materials,
                            &NitroMaterial::palette_name));

    const u64 shapes = m + shape_offset;
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, shapes))) {
        // Shape records are relative to the shape dictionary, and each display list offset is
        // relative to its own shape record.
        const u64 s = shapes + KM_TRY(dictionary_item_offset(entry, "shape"));
        NitroShape shape;
        shape.name = std::move(entry.name);
        shape.flags = KM_TRY(read_u32_at(file, s + 4));
        shape.display_list = s + KM_TRY(read_u32_at(file, s + 8));
        shape.display_list_size = KM_TRY(read_u32_at(file, s + 12));
        model.shapes.push_back(std::move(shape));
    }
    model.file = shared;
    return model;
}

}  // namespace

// The pivot's row and column are left out, and r0/r1 and c0/c1 are the remaining rows and columns
// in ascending order. For pivot 4 (row 1, column 1), the pivot goes to m[4], A to m[0], B to m[2],
// +-B to m[6] and +-A to m[8]. Every other entry stays 0.
Result<Matrix3> pivot_rotation(u32 pivot, bool pivot_negative, bool negate_c, bool negate_d,
                               double a, double b) {
    if (pivot > 8) return fail("bad pivot index {}", pivot);
    const u32 row = pivot / 3;
    const u32 column = pivot % 3;
    const u32 r0 = row == 0 ? 1 : 0;
    const u32 r1 = row == 2 ? 1 : 2;
    const u32 c0 = column == 0 ? 1 : 0;
    const u32 c1 = column == 2 ? 1 : 2;
    Matrix3 m{};
    m[3 * row + column] = pivot_negative ? -1 : 1;
    m[3 * r0 + c0] = a;
    m[3 * r0 + c1] = b;
    m[3 * r1 + c0] = negate_c ? -b : b;
    m[3 * r1 + c1] = negate_d ? -a : a;
    return m;
}

Result<NitroModelFile> parse_mdl0(SharedBytes shared) {
    const ByteSpan file = *shared;
    const Nitro3dBlocks blocks = KM_TRY(read_nitro_3d_blocks(file));
    NitroModelFile result;
    // A file without an MDL0 block parses to no models instead of failing. The model dictionary
    // sits 8 bytes into the block, and model offsets are relative to the block.
    if (const auto mdl0 = blocks.find("MDL0"); mdl0 != blocks.end()) {
        const u64 d = mdl0->second.offset;
        for (auto& entry : KM_TRY(read_nitro_dictionary(file, d + 8))) {
            const u64 offset = KM_TRY(dictionary_item_offset(entry, "model"));
            result.models.push_back(KM_TRY(read_model(shared, d + offset, std::move(entry.name))));
        }
    }
    if (const auto tex0 = blocks.find("TEX0"); tex0 != blocks.end())
        result.textures = KM_TRY(parse_tex0(shared, tex0->second.offset));
    return result;
}

void load_texture_file(NitroTextureLibrary& library, Bytes file) {
    // Only the magic is checked here, and parse errors are dropped, so a broken file leaves the
    // library unchanged.
    if (file.size() < 4 || as_chars(file).substr(0, 4) != "BTX0") return;
    auto parsed = parse_mdl0(std::make_shared<const Bytes>(std::move(file)));
    if (parsed && parsed->textures) add_texture_set(library, std::move(*parsed->textures));
}

void add_texture_set(NitroTextureLibrary& library, NitroTextureSet set) {
    // The set's index is the position it takes once pushed. try_emplace leaves names already
    // present untouched, so the first set holding a name keeps it.
    const u64 index = library.sets.size();
    for (u64 t = 0; t < set.textures.size(); ++t)
        library.names.try_emplace(set.textures[t].name, index, t);
    library.sets.push_back(std::move(set));
}

}  // namespace km
