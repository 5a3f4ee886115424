/*
 * Builds the synthetic heroine's content: plans for her models, textures and walk animations,
 * written as Nitro 3D files and bundles under the content folder's assets/arc tree. heroine_plan
 * makes every model with heroine_part_model, which pairs a chain of nodes from heroine_chain with
 * structure code and one material, texture binding, palette binding and box shape per texture.
 * heroine_textures supplies matching texel and palette data. make_heroine_fixture turns the plan
 * into files, adds the shading, palette and variant tables, and finally writes the face tables
 * file. With `large`, strip triangles bring the nine parts that take extras to 4,096 triangles in
 * all.
 */
#include "support/heroine_fixture.hpp"

#include <algorithm>
#include <array>

#include "support/face_tables_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::test {
namespace {

// A turn of about 10 degrees about x for the odd nodes; a twelfth turn about z for joint 1.
constexpr std::int16_t kNodeCos = 4034, kNodeSin = 711;
// In units of 4096, 3547 is about cos 30 degrees and 2048 is sin 30 degrees; likewise 4034 and 711
// give about 10 degrees.
constexpr std::int16_t kJointCos = 3547, kJointSin = 2048;

constexpr std::uint32_t kTrackModelAll = 0x4 | 0x80 | 0x400;  // translation, rotation, scale
constexpr std::uint32_t kTrackConstantTranslation = 0x38;
constexpr std::uint32_t kTrackConstantRotation = 0x100;
constexpr std::uint32_t kTrackModelTranslation = 0x4;
constexpr std::uint32_t kTrackIdentityRotation = 0x40;
constexpr std::uint32_t kTrackModelScale = 0x400;
constexpr std::uint32_t kTrackConstantScale = 0x3800;

constexpr std::uint32_t kTextureFormat16 = 3u << 26;  // 16 colours, 8 x 8
// 8 x 8 texels at 4 bits each take 32 bytes, and 16 palette colours at two bytes each take 32 as
// well.
constexpr std::size_t kTexelBytes = 32;
constexpr std::size_t kPaletteBytes = 32;

// Six quadrilateral faces make 12 triangles per box.
constexpr std::size_t kBoxTriangles = 12;
constexpr std::size_t kLargeTriangles = 4096;
// The parts that receive a share of the extra triangles in heroine_plan; lhand_03 is not one of
// them.
constexpr std::size_t kParts = 9;

void append(Data& d, const Data& more) {
    d.insert(d.end(), more.begin(), more.end());
}

// The box's faces as quadrilaterals: the outward normal and four corners (signs of the half
// edge), counter-clockwise seen from outside.
struct BoxFace {
    std::array<int, 3> normal;
    std::array<std::array<int, 3>, 4> corners;
};

constexpr std::array<BoxFace, 6> kBoxFaces = {{
    {{1, 0, 0}, {{{1, -1, -1}, {1, 1, -1}, {1, 1, 1}, {1, -1, 1}}}},
    {{-1, 0, 0}, {{{-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, -1}}}},
    {{0, 1, 0}, {{{-1, 1, -1}, {-1, 1, 1}, {1, 1, 1}, {1, 1, -1}}}},
    {{0, -1, 0}, {{{-1, -1, 1}, {-1, -1, -1}, {1, -1, -1}, {1, -1, 1}}}},
    {{0, 0, 1}, {{{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}}}},
    {{0, 0, -1}, {{{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}}}},
}};

void vertex16(DisplayListWriter& list, int x, int y, int z) {
    // z is masked to 16 bits so a negative value does not fill the upper half of its word: -8 is
    // written as 0xFFF8.
    list.command(0x23, {pack16(x, y), static_cast<std::uint32_t>(z) & 0xFFFF});
}

// Faces [first, last) of the box as quadrilaterals, then `extra` strip triangles.
Data box_list(std::size_t first, std::size_t last, std::size_t extra) {
    DisplayListWriter list;
    // 0x40 with 1 opens the quadrilateral list and 0x41 closes it; the strip below is opened with
    // 2.
    list.command(0x40, {1});
    for (std::size_t f = first; f < last; ++f) {
        const BoxFace& face = kBoxFaces[f];
        list.command(0x21,
                     {pack10(face.normal[0] * 511, face.normal[1] * 511, face.normal[2] * 511)});
        const std::array<std::array<int, 2>, 4> uv = {{{0, 0}, {8, 0}, {8, 8}, {0, 8}}};
        for (std::size_t k = 0; k < 4; ++k) {
            // Texture coordinates are scaled by 16, so corner (8, 8) is written as (128, 128).
            list.command(0x22, {pack16(uv[k][0] * 16, uv[k][1] * 16)});
            const auto& c = face.corners[k];
            vertex16(list, c[0] * kHeroineBoxHalf, c[1] * kHeroineBoxHalf, c[2] * kHeroineBoxHalf);
        }
    }
    list.command(0x41);
    if (extra > 0) {
        list.command(0x40, {2});
        // A strip of extra + 2 vertices gives `extra` triangles. x steps by 32 over 64 columns
        // starting at -kHeroineBoxHalf, y alternates between 0 and 256, and z rises by 16 every 64
        // vertices. Vertex 65, for example, is (32 - kHeroineBoxHalf, 256, 16).
        for (std::size_t v = 0; v < extra + 2; ++v) {
            const int x = static_cast<int>(v % 64) * 32 - kHeroineBoxHalf;
            vertex16(list, x, static_cast<int>(v % 2) * 256, static_cast<int>(v / 64) * 16);
        }
        list.command(0x41);
    }
    return list.bytes();
}

// The joint index goes in the top byte. The last joint takes model translation, identity rotation
// and constant scale (5120, 3072, 4096). Joint 1 takes constant translation (1024, 3072, -2048),
// constant rotation 0x8000 and model scale. Every other joint takes all three from the model. The
// last-joint test comes first, so with two joints, joint 1 gets the last joint's track.
TrackPlan animation_track(std::size_t joint, std::size_t joints) {
    const std::uint32_t node = static_cast<std::uint32_t>(joint) << 24;
    if (joint + 1 == joints)
        return {node | kTrackModelTranslation | kTrackIdentityRotation | kTrackConstantScale,
                {},
                {},
                {constant_channel(5120), constant_channel(3072), constant_channel(4096)}};
    if (joint == 1)
        return {node | kTrackConstantTranslation | kTrackConstantRotation | kTrackModelScale,
                {constant_channel(1024), constant_channel(3072), constant_channel(-2048)},
                {constant_channel(0x8000)},
                {}};
    return {node | kTrackModelAll, {}, {}, {}};
}

std::vector<std::string> with(std::vector<std::string> names, const std::string& last) {
    names.push_back(last);
    return names;
}

void put(const std::filesystem::path& path, const Data& bytes) {
    write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// 40 colours of three bytes (0 to 31 each): 32 toon colours, then 8 outline colours.
Data shading_bytes(std::uint8_t seed) {
    Data d;
    for (int i = 0; i < 40; ++i) {
        // Every value stays within 0 to 31. With seed 20, colour 0 is (20, 19, 20) and colour 12
        // is (0, 7, 26).
        d.push_back(static_cast<std::uint8_t>((seed + i) % 32));
        d.push_back(static_cast<std::uint8_t>((seed + 31 - i) % 32));
        d.push_back(static_cast<std::uint8_t>((seed + i / 2) % 32));
    }
    return d;
}

}  // namespace

std::vector<NodePlan> heroine_chain(const std::vector<std::string>& names) {
    std::vector<NodePlan> nodes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto step = static_cast<std::int32_t>(i);
        if (i == 0) {
            // Node 0, odd nodes and even nodes each get fixed values. Odd nodes also carry the
            // 10-degree x rotation and a translation that grows with the index: node 3 gets (768,
            // 1024, -384).
            nodes.push_back({names[i], 0x0006, 0, {0, 4096, 0}, {}, {}});
        } else if (i % 2 == 1) {
            nodes.push_back({names[i],
                             0x0004,
                             4096,
                             {256 * step, 1024, -128 * step},
                             {0, 0, 0, kNodeCos, -kNodeSin, 0, kNodeSin, kNodeCos},
                             {}});
        } else {
            nodes.push_back({names[i], 0x0002, 0, {0, 2048, 512}, {}, {6144, 4096, 4096}});
        }
    }
    return nodes;
}

ModelPlan heroine_part_model(const std::string& name, const std::vector<std::string>& nodes,
                             const std::vector<std::string>& textures, std::size_t extra) {
    ModelPlan m;
    m.name = name;
    m.nodes = heroine_chain(nodes);
    StructureCode code;
    // The last argument is the previous node's index (0 for node 0), linking the nodes one after
    // another.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        code.node_desc(static_cast<std::uint8_t>(i), static_cast<int>(i), -1,
                       static_cast<std::uint8_t>(i == 0 ? 0 : i - 1));
    const auto last = static_cast<std::uint8_t>(nodes.size() - 1);
    code.node(last, 1).mtx(last);
    const std::size_t count = textures.size();
    for (std::size_t k = 0; k < count; ++k) {
        const auto index = static_cast<std::uint8_t>(k);
        // Every material has the same colours and the 16-colour 8 x 8 format. Texture k binds to
        // material k, and its palette is the texture's name plus "_0", matching the palette names
        // heroine_textures gives.
        m.materials.push_back(
            {textures[k], 0x7FFF | (0x4210u << 16), 0x001F00C0, kTextureFormat16, 0, 0, 8, 8});
        m.texture_bindings.push_back({textures[k], {index}});
        m.palette_bindings.push_back({textures[k] + "_0", {index}});
        // The six box faces are shared out by integer division. With four textures, shape k gets
        // faces [6k/4, 6(k+1)/4): 0-1, 1-3, 3-4 and 4-6, that is 1, 2, 1 and 2 faces. With one
        // texture it gets all six. Only shape 0 takes the extra strip.
        m.shapes.push_back(
            {textures[k], 0, box_list(6 * k / count, 6 * (k + 1) / count, k == 0 ? extra : 0)});
        code.mat(index).shp(index);
    }
    m.structure_code = code.ret().bytes;
    return m;
}

JointAnimationPlan heroine_animation(const std::string& name, std::uint16_t frames,
                                     std::size_t joints) {
    JointAnimationPlan plan;
    plan.name = name;
    plan.frame_count = frames;
    for (std::size_t j = 0; j < joints; ++j) plan.tracks.push_back(animation_track(j, joints));
    // Pivot m22 with C negated: rows (cos, -sin, 0), (sin, cos, 0), (0, 0, 1).
    plan.pivots = {
        {0x0028, static_cast<std::uint16_t>(kJointCos), static_cast<std::uint16_t>(-kJointSin)}};
    return plan;
}

Tex0Plan heroine_textures(const std::vector<std::string>& names) {
    Tex0Plan plan;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Texture i's texels and palette i each start at byte i * 32 of their data blocks, stored
        // divided by 8: for i = 2 both hold 8, the texture ORed with the format.
        plan.textures.emplace_back(
            names[i], static_cast<std::uint32_t>(i * kTexelBytes / 8) | kTextureFormat16);
        plan.palettes.emplace_back(names[i] + "_0",
                                   static_cast<std::uint16_t>(i * kPaletteBytes / 8));
        // Distinct seeds (i + 1 for texels, i + 100 for palettes) make each texture's data differ.
        // The data is appended in the same order as the names.
        append(plan.texture_data, noise_bytes(kTexelBytes, static_cast<std::uint32_t>(i + 1)));
        append(plan.palette_data, noise_bytes(kPaletteBytes, static_cast<std::uint32_t>(i + 100)));
    }
    return plan;
}

HeroinePlan heroine_plan(const std::string& prefix, bool large) {
    const std::vector<std::string> body = {"Hips", "Spine", "Spine1", "Spine2", "Neck", "Head"};
    const std::vector<std::string> larm = {"Hips",         "Spine",   "Spine1",     "Spine2",
                                           "LeftShoulder", "LeftArm", "LeftForeArm"};
    const std::vector<std::string> rarm = {"Hips",          "Spine",    "Spine1",      "Spine2",
                                           "RightShoulder", "RightArm", "RightForeArm"};
    const std::vector<std::string> leg = {"Hips",       "Waist",    "LeftUpLeg", "LeftLeg",
                                          "RightUpLeg", "RightLeg", "Feet"};
    // Large: the 4,096 triangles shared out over the nine parts, the first parts taking the rest.
    std::size_t part = 0;
    const auto extra = [&] {
        if (!large) return std::size_t{0};
        const std::size_t more = kLargeTriangles - kParts * kBoxTriangles;
        // The extra lambda only advances `part` when large. 4096 - 9 * 12 = 3988 triangles remain;
        // 3988 / 9 = 443 with remainder 1, so the first call gets 444 and the other eight get 443.
        // Together with the boxes this makes exactly 4,096.
        return more / kParts + (part++ < more % kParts ? 1 : 0);
    };
    const auto outfit = [&](const std::string& kind) { return prefix + "_01_001_" + kind; };
    HeroinePlan plan;
    // Five outfit parts named prefix_01_001_body, _larm, _rarm, _waist and _leg, each with its own
    // chain and a single texture of the same name.
    for (const auto& [kind, nodes] : {std::pair{"body", body},
                                      {"larm", larm},
                                      {"rarm", rarm},
                                      {"waist", std::vector<std::string>{"Hips", "Waist"}},
                                      {"leg", leg}})
        plan.outfit.push_back(heroine_part_model(outfit(kind), nodes, {outfit(kind)}, extra()));
    plan.outfit[0].position_scale = 0x2000;
    const std::string hair = prefix + "_00_000_hair";
    // The hair uses the body chain plus one more node, "lpig".
    plan.hair = heroine_part_model(hair, with(body, "lpig"), {hair}, extra());
    const std::string face = prefix + "_base_face_m";
    const std::string lhand = prefix + "_base_lhand_00", rhand = prefix + "_base_rhand_00";
    const std::string lhand_03 = prefix + "_base_lhand_03";
    // Braced initialisation evaluates left to right, so the face, left hand and right hand take
    // the last three extra shares in that order. The face's four textures split its box faces 1,
    // 2, 1 and 2. lhand_03 takes no extra, so it stays at 12 triangles outside the 4,096 count.
    plan.base = {
        heroine_part_model(
            face, body,
            {prefix + "_eye.0", prefix + "_brow.0", prefix + "_cheek.0", prefix + "_mouth.0"},
            extra()),
        heroine_part_model(lhand, with(larm, "LeftHand"), {lhand}, extra()),
        heroine_part_model(rhand, with(rarm, "RightHand"), {rhand}, extra()),
        heroine_part_model(lhand_03, with(larm, "LeftHand"), {lhand_03}),
    };
    std::vector<std::string> outfit_names;
    for (const ModelPlan& m : plan.outfit) outfit_names.push_back(m.name);
    plan.outfit_textures = heroine_textures(outfit_names);
    // The face's textures are not here; they come from the eye and face cell sets below.
    plan.base_textures = heroine_textures({hair, lhand, rhand, lhand_03});
    // cells("eye", 4) gives prefix_eye.0 to prefix_eye.3; the face's own texture names pick the .0
    // cell of each set.
    const auto cells = [&](const std::string& kind, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back(prefix + "_" + kind + "." + std::to_string(i));
        return names;
    };
    plan.eye_textures = heroine_textures(cells("eye", 4));
    std::vector<std::string> face_cells = cells("brow", 2);
    for (const std::string& name : cells("cheek", 2)) face_cells.push_back(name);
    for (const std::string& name : cells("mouth", 4)) face_cells.push_back(name);
    plan.face_textures = heroine_textures(face_cells);

    // Each animation has one track per node of its part's chain; the hair's has one more for
    // "lpig".
    plan.walk = {heroine_animation("walk_body", 24, body.size()),
                 heroine_animation("walk_larm", 10, larm.size()),
                 heroine_animation("walk_rarm", 10, rarm.size()),
                 heroine_animation("walk_leg", 10, leg.size()),
                 heroine_animation("walk_hair0", 10, body.size() + 1)};
    // 24 frames of 6 joints: 144 bits in 5 words.
    std::vector<std::uint32_t> lhand_words(5, 0);
    for (std::uint32_t f = 0; f < 24; ++f) {
        const std::uint32_t bit = 5 + 6 * f;  // joint 5 shows hand shape 5 - 3
        // Bit 5 + 6f is joint 5 of frame f. Frame 5's bit is 35, which is bit 3 of word 1, and
        // frame 23's bit is 143, which is bit 15 of word 4.
        lhand_words[bit / 32] |= 1u << (bit % 32);
    }
    // The body has every bit set, the left hand only the bits above, and the right hand none.
    plan.walk_visibility = {{"walk_body", 24, 6, std::nullopt, std::vector<std::uint32_t>(5, ~0u)},
                            {"walk_lhand", 24, 6, std::nullopt, lhand_words},
                            {"walk_rhand", 24, 6, std::nullopt, std::vector<std::uint32_t>(5, 0)}};
    return plan;
}

void make_heroine_fixture(const std::filesystem::path& content, const std::string& prefix,
                          bool large) {
    const HeroinePlan plan = heroine_plan(prefix, large);
    const std::filesystem::path arc = content / "assets" / "arc";

    // The outfit models and textures go in one archive folder, and the hair with the base and face
    // textures in another.
    const std::filesystem::path outfit = arc / (prefix + "_block3d_01.arc");
    put(outfit / (prefix + "_01_001.nsbmd"), nitro3d_file("BMD0", {mdl0_block(plan.outfit)}));
    put(outfit / (prefix + "_01_001.nsbtx"),
        nitro3d_file("BTX0", {tex0_block(plan.outfit_textures)}));

    const std::filesystem::path base = arc / (prefix + "_block3d_00.arc");
    put(base / (prefix + "_00_000.nsbmd"), nitro3d_file("BMD0", {mdl0_block({plan.hair})}));
    put(base / (prefix + "_00_000.nsbtx"), nitro3d_file("BTX0", {tex0_block(plan.base_textures)}));
    put(base / (prefix + "_face.nsbtx"), nitro3d_file("BTX0", {tex0_block(plan.face_textures)}));

    const std::filesystem::path tables = arc / "tm_model_block_base.arc";
    // Six shading entries, each filled from shading_bytes with a different seed.
    put(tables / "shading.bin", named_bundle({{prefix + "_base_0.tmbsd", shading_bytes(20)},
                                              {prefix + "_01_001_0.tmbsd", shading_bytes(25)},
                                              {prefix + "_00_000_0.tmbsd", shading_bytes(29)},
                                              {prefix + "_base_1.tmbsd", shading_bytes(0)},
                                              {prefix + "_01_001_1.tmbsd", shading_bytes(5)},
                                              {prefix + "_00_000_1.tmbsd", shading_bytes(9)}}));
    put(tables / "palette.bin",
        named_bundle({{prefix + "_00_000_hair_03.tmbpl", noise_bytes(2 * 16, 77)}}));
    // Two variants of the body texture, "_10" and "_11": each its texels, then its palette,
    // after the two-record table.
    std::vector<BundleRecord> variants;
    Data variant_data;
    for (const std::string variant : {"_10", "_11"}) {
        // Each variant's texels start after the two-record header plus the data already appended,
        // and its palette starts 32 bytes later. The second variant therefore starts 64 bytes
        // after the first and uses seed 119 instead of 55.
        const auto at = static_cast<std::uint32_t>(bundle_header_size(2) + variant_data.size());
        const auto seed = static_cast<std::uint32_t>(55 + variant_data.size());
        variants.push_back({0, 0,
                            texture_record_field(prefix + "_01_001_body" + variant, at,
                                                 at + static_cast<std::uint32_t>(kTexelBytes),
                                                 kTexelBytes, kPaletteBytes)});
        append(variant_data, noise_bytes(kTexelBytes, seed));
        append(variant_data, noise_bytes(kPaletteBytes, seed + 1));
    }
    put(tables / "variant.bin", bundle_file(variants, variant_data));

    const std::filesystem::path animations = arc / "async3d.arc";
    // The walk animation and its visibility go in one bundle, while the base models and eye
    // textures sit as files beside it.
    put(animations / "0000.bin",
        named_bundle({{"walk.nsbca", nitro3d_file("BCA0", {jnt0_block(plan.walk)})},
                      {"walk.nsbva", nitro3d_file("BVA0", {vis0_block(plan.walk_visibility)})}}));
    put(animations / (prefix + "_base.nsbmd"), nitro3d_file("BMD0", {mdl0_block(plan.base)}));
    put(animations / (prefix + "_eye.nsbtx"),
        nitro3d_file("BTX0", {tex0_block(plan.eye_textures)}));
    // The face tables go last, at content/engine/face_tables.json.
    write_face_tables_fixture(content);
}

}  // namespace km::test
