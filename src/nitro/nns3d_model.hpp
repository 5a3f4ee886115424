#pragma once
// NITRO 3D models: every model of a file's MDL0 block with its nodes, materials and shapes, the
// file's TEX0 texture set beside them, and the texture library that finds textures by name
// across the texture files loaded into it.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/font.hpp"
#include "nitro/nns3d.hpp"

namespace km {

// A decoded model texture: immutable once made, shared between a material and its users.
using DecodedTexture = std::shared_ptr<const RgbaImage>;

// A 3 x 3 matrix, row-major (m00, m01, m02, m10, ...).
using Matrix3 = std::array<double, 9>;

inline constexpr Matrix3 kIdentity3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// One node's local transform. A list of these in the model's node order is also a pose.
struct NitroNode {
    std::string name;
    std::array<double, 3> translation = {0, 0, 0};
    Matrix3 rotation = kIdentity3;
    std::array<double, 3> scale = {1, 1, 1};
    u32 flags = 0;  // the record's 16-bit flag field
};

struct NitroMaterial {
    std::string name;
    std::optional<std::string> texture_name;  // set by the texture bindings
    std::optional<std::string> palette_name;  // set by the palette bindings
    DecodedTexture decoded_texture;           // null after parsing; a holder may set it
    u16 diffuse = 0;                          // BGR555
    u16 ambient = 0;                          // BGR555
    u32 polygon_attributes = 0;               // POLYGON_ATTR as stored
    u32 alpha = 0;                            // bits 16-20 of the polygon attributes
    u32 cull_bits = 0;                        // bits 6-7: bit 6 draws back faces, bit 7 front faces
    u32 texture_param = 0;                    // the material's own TEXIMAGE_PARAM
    u16 palette_base = 0;
    u16 flags = 0;
    u16 image_width = 0;
    u16 image_height = 0;

    // Decoded textures compare as the same picture, not as equal pixels.
    friend bool operator==(const NitroMaterial&, const NitroMaterial&) = default;
};

struct NitroShape {
    std::string name;
    u64 display_list = 0;       // absolute position
    u32 display_list_size = 0;  // in bytes, not compared with the file length
    u32 flags = 0;
};

struct NitroModel {
    std::optional<u64> envelope_position;  // absolute; absent when the model has no envelopes
    std::string name;
    std::vector<NitroNode> nodes;
    std::vector<NitroMaterial> materials;
    std::vector<NitroShape> shapes;
    SharedBytes file;  // display lists and envelopes are read from it later
    double position_scale = 1;
    // The header's counts as stored; the lists above come from the dictionaries.
    u8 node_count = 0;
    u8 material_count = 0;
    u8 shape_count = 0;
    u8 scaling_rule = 0;
    u8 texture_matrix_mode = 0;
    u8 first_free_slot = 0;  // first free matrix stack slot
    u16 vertex_count = 0;
    u16 polygon_count = 0;
    u64 structure_code = 0;  // absolute position of the structure byte code
    u64 material_area = 0;   // absolute position of the material area
};

struct NitroModelFile {
    std::vector<NitroModel> models;           // in model dictionary order
    std::optional<NitroTextureSet> textures;  // present when the file has a TEX0 block
};

// Texture sets searchable by texture name. A name leads to the first set that held it.
struct NitroTextureLibrary {
    std::vector<NitroTextureSet> sets;                           // in the order they were added
    std::unordered_map<std::string, std::pair<u64, u64>> names;  // set index, texture index
};

inline constexpr double kFixedOne = 4096.0;  // fixed-point fields carry 12 fraction bits

// Signed fixed-point fields with 12 fraction bits, bound-checked like every other read.
Result<double> read_fx16(ByteSpan file, u64 position);
Result<double> read_fx32(ByteSpan file, u64 position);

// The first four bytes of a dictionary item: the offset of the record it names. `kind` names the
// dictionary in the message for a shorter item.
Result<u64> dictionary_item_offset(const NitroDictEntry& entry, std::string_view kind);

// The MDL0 models and the TEX0 texture set of a NITRO 3D file (the magic is not examined).
Result<NitroModelFile> parse_mdl0(SharedBytes file);

// The compressed rotation of a node: a pivot entry of +-1 (the index is 0 to 8, row-major),
// A and B in the other rows and columns, signs by the negate bits.
Result<Matrix3> pivot_rotation(u32 pivot, bool pivot_negative, bool negate_c, bool negate_d,
                               double a, double b);

// Adds the texture set of a "BTX0" file; any other file, or one that does not parse, adds
// nothing and reports nothing.
void load_texture_file(NitroTextureLibrary& library, Bytes file);

// Appends a set; its texture names that the library does not know yet lead to it.
void add_texture_set(NitroTextureLibrary& library, NitroTextureSet set);

}  // namespace km
