#pragma once
// Test-side writers of the game's NITRO files, from their layouts: 2D containers (NCGR, NCLR,
// NSCR, NCER, NANR), 3D containers (BMD0, BTX0) with name dictionaries, TEX0 and MDL0 blocks,
// and bundle files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// A dictionary whose items are u32 offsets, one per name (0 past the offsets given).
Data offset_dictionary(const std::vector<std::string>& names,
                       const std::vector<std::size_t>& offsets);

// The names of a list of plans, in order.
template <class Plan>
std::vector<std::string> names_of(const std::vector<Plan>& plans) {
    std::vector<std::string> names;
    for (const auto& p : plans) names.push_back(p.name);
    return names;
}

struct Tex0Plan {
    std::vector<std::pair<std::string, std::uint32_t>> textures;  // name, TEXIMAGE_PARAM
    std::vector<std::pair<std::string, std::uint16_t>> palettes;  // name, offset in 8-byte units
    Data texture_data, texel4x4_data, index4x4_data, palette_data;
};

// The body of a TEX0 block (from its tag on), with its four data areas inside it.
Data tex0_block(const Tex0Plan& plan);

// A 3D container: magic ("BMD0"), then blocks whose bytes start with their tag.
Data nitro3d_file(const std::string& magic, const std::vector<Data>& blocks);

// Model plans, values as stored (fixed-point fields as their raw integers).
struct NodePlan {
    std::string name;
    std::uint16_t flags = 0;  // bit 0 no translation, 1 no rotation, 2 no scale, 3 pivot form
    std::int16_t m00 = 0;
    std::array<std::int32_t, 3> translation{};  // written when bit 0 is clear
    std::array<std::int16_t, 8> rotation{};     // m01..m22, or A, B in the pivot form
    std::array<std::int32_t, 3> scale{};        // written, with its inverse, when bit 2 is clear
};
struct MaterialPlan {
    std::string name;
    std::uint32_t colours = 0;  // diffuse in bits 0-14, ambient in 16-30
    std::uint32_t polygon_attributes = 0;
    std::uint32_t texture_param = 0;
    std::uint16_t palette_base = 0, flags = 0, image_width = 0, image_height = 0;
};
struct BindingPlan {
    std::string name;  // texture or palette name
    std::vector<std::uint8_t> materials;
};
struct ShapePlan {
    std::string name;
    std::uint32_t flags = 0;
    Data display_list;
};
struct ModelPlan {
    std::string name;
    std::uint8_t scaling_rule = 0, texture_matrix_mode = 0, first_free_slot = 0;
    std::int32_t position_scale = 4096;
    std::uint16_t vertex_count = 0, polygon_count = 0;
    std::vector<NodePlan> nodes;
    std::vector<MaterialPlan> materials;
    std::vector<BindingPlan> texture_bindings, palette_bindings;
    std::vector<ShapePlan> shapes;
    Data structure_code;
    Data envelopes;  // none when empty (offset 0)
};

// Where the writer put the parts of one model, as offsets from the MDL0 block's tag.
struct ModelLayout {
    std::size_t model = 0, structure_code = 0, material_area = 0, shape_area = 0, envelopes = 0;
    std::vector<std::size_t> nodes;          // one record per node
    std::vector<std::size_t> display_lists;  // one per shape
};

// An MDL0 block (from its tag on). A model's parts follow its 64-byte header in this order:
// node dictionary, structure byte code (which ends where the material area starts), material
// area (binding dictionaries and their lists, material dictionary, records), shape area
// (dictionary, records, display lists), envelopes, and last the node records, so that the last
// node of the last model ends the block.
Data mdl0_block(const std::vector<ModelPlan>& models, std::vector<ModelLayout>* layouts = nullptr);

// Structure byte code, command by command (operands as stored).
struct StructureCode {
    Data bytes;

    StructureCode& node(std::uint8_t index, std::uint8_t visibility);
    StructureCode& mtx(std::uint8_t slot);
    StructureCode& mat(std::uint8_t index);
    StructureCode& shp(std::uint8_t index);
    // Variant 0 without slots, 1 with a destination, 2 with a source, 3 with both (destination
    // first).
    StructureCode& node_desc(std::uint8_t node, int destination = -1, int source = -1,
                             std::uint8_t parent = 0, std::uint8_t flags = 0);
    // Triples of (source slot, envelope index, ratio).
    StructureCode& node_mix(std::uint8_t destination,
                            const std::vector<std::array<std::uint8_t, 3>>& triples);
    StructureCode& ret();
    StructureCode& raw(std::initializer_list<std::uint8_t> more);
};

// Envelope data: one 84-byte entry per matrix, each given as raw fx32 values, the linear part
// row-major (m00, m01, ... m22) and then the translation; stored column by column.
Data envelope_data(const std::vector<std::array<std::int32_t, 12>>& matrices);

// A display list: commands packed four to a command word, each followed by its parameters.
class DisplayListWriter {
  public:
    DisplayListWriter& command(std::uint8_t code, std::initializer_list<std::uint32_t> params = {});
    // The packed list; a last word of fewer than four commands is filled with zero codes.
    Data bytes() const;

  private:
    struct Pending {
        std::uint8_t code;
        std::vector<std::uint32_t> params;
    };
    std::vector<Pending> commands_;
};

// Raw parameter words: three signed 10-bit fields, two signed halfwords.
std::uint32_t pack10(int x, int y, int z);
std::uint32_t pack16(int low, int high);

// A skinned model of three nodes (a translated root, a turned and moved spine, a scaled arm)
// with inverse binds, a blended matrix slot and two materials: shape "body" (material 0) draws
// 1 triangle with slot 0, 1 with the blended slot 2 and a strip of 5 vertices with the current
// matrix (3 triangles); shape "hand" (material 1) draws a quadrilateral (2 triangles) with the
// arm's matrix.
ModelPlan skinned_model();

// A model for timing: `nodes` nodes in a chain, each placed in its own slot, `shapes` shapes of
// triangle strips with vertices skinned by those slots, about `triangles` triangles in all.
ModelPlan generated_model(std::size_t nodes, std::size_t shapes, std::size_t triangles);

// A model of three nodes (full rotation, pivot rotation, identity), two materials with texture and
// palette bindings, two shapes with display lists, structure byte code and envelopes.
ModelPlan sample_model();

// `size` bytes of a fixed pseudo-random sequence chosen by `seed`.
Data noise_bytes(std::size_t size, std::uint32_t seed);

// A texture set with textures of every format and two palettes.
Tex0Plan sample_textures();

// Writes a content folder whose assets/ holds one file of every NITRO kind the readers know:
// NCGR, NCLR, NSCR, NCER, NANR, a BMD0 model file (sample_model with sample_textures), a
// BTX0 texture file (sample_textures), and BCA0 and BVA0 animation files (sample_animation,
// sample_visibility).
void write_nitro_content(const std::filesystem::path& content);

struct BundleRecord {
    std::uint32_t offset = 0, length = 0;
    Data name_field;  // up to 32 bytes
};
// Bundle header and record table; `payload` is appended after the table.
Data bundle_file(const std::vector<BundleRecord>& records, const Data& payload);
std::size_t bundle_header_size(std::size_t records);
// A bundle of named entries: the record table, then each entry's data in order.
Data named_bundle(const std::vector<std::pair<std::string, Data>>& entries);
// A texture record's 32-byte name field: 16-byte name, texel offset, palette offset, sizes.
Data texture_record_field(const std::string& name, std::uint32_t texel_offset,
                          std::uint32_t palette_offset, std::uint32_t texel_size,
                          std::uint32_t palette_size);

}  // namespace km::test
