/*
 * Turns a frame's request, or an explicit look, into triangles, materials and shading colours for
 * the heroine. Both entry points pick the parts and swap the hand models, then pose each part's
 * geometry: from motion layers in pose_heroine, or from one motion plus an optional second in
 * pose_motion_geometry. pose_heroine also hangs the prop on the head. finish_pose then switches
 * face textures to the chosen cells, swaps outfit and hair textures for decoded variants, and
 * merges the period's base shading table with block tables. Decoded variant pictures go in the
 * heroine's shared variant cache, whose map is guarded by its lock.
 */
#include "model/heroine_pose.hpp"

#include <algorithm>
#include <cctype>

#include "nitro/nns3d_pose.hpp"
#include "nitro/nns3d_texture.hpp"

namespace km::model {
namespace {

// pose_heroine clamps the request's mouth to this before asking mouth_cell, so a mouth of 9 is
// looked up as 5.
constexpr u64 kLastViseme = 5;

// Outline entries that the block tables replace: the outfit's 1 to 5, the hair's 6 and 7.
constexpr std::size_t kOutfitOutlineFirst = 1, kOutfitOutlineEnd = 6;
// Each range is half open, as the copy in build_shading expects. The two ranges meet at 6 without
// overlapping, so the hair and outfit copies never write the same entry.
constexpr std::size_t kHairOutlineFirst = 6, kHairOutlineEnd = 8;

// The hand parts use the model of their hand shape where the heroine has one.
void use_hand_shapes(const HeroineModel& heroine, std::vector<HeroinePart>& parts, u64 left,
                     u64 right) {
    // Parts of any other kind keep the model heroine_parts gave them.
    for (HeroinePart& part : parts) {
        if (part.kind != "lhand" && part.kind != "rhand") continue;
        const u64 shape = part.kind == "lhand" ? left : right;
        // With prefix "hr", kind "lhand" and shape 3 the name is "hr_base_lhand_03". A name with
        // no such model leaves the part's model as it was.
        std::string name = fmt::format("{}_base_{}_{:02}", heroine.prefix, part.kind, shape);
        if (heroine.models.find_model(name)) part.model = std::move(name);
    }
}

// The prop's triangles in the head node's frame, numbered after the materials so far, and then
// its materials. Nothing is added without a body model or a "Head" node in it.
Status attach_model_block(const HeroineModel& heroine, const PoseRequest& request,
                          std::span<const HeroinePart> parts, PartGeometry& geometry) {
    // The first part is taken as the body, so parts must not be empty here.
    const NitroModel* body = heroine.models.find_model(parts.front().model);
    if (!request.model_block || !body) return {};
    // When the layers give no body pose, pose_view stays empty for the Head lookup.
    const auto pose = KM_TRY(blended_part_pose(heroine, "body", *body, request.layers));
    std::optional<std::span<const NitroNode>> pose_view;
    if (pose) pose_view = *pose;
    const std::optional<NodeMatrix> head = node_world_matrix(*body, pose_view, "Head");
    if (!head) return {};
    const NitroModel& block = *request.model_block;
    const DisplayListRun run = KM_TRY(prepare_display_list(block, std::nullopt, false));
    // This is checked before the triangle limit, so a prop whose shapes name missing materials is
    // dropped rather than failing the pose.
    if (!draws_own_materials(run, block)) return {};
    // Parts and prop are counted together. The message names model_block_file, or the block's own
    // name when that is empty.
    KM_CHECK(check_heroine_triangles(
        geometry.triangles.size() + run.triangles, request.tessellation_level,
        request.model_block_file.empty() ? block.name : request.model_block_file));
    // The prop is expanded into its own vector so that the transform and material offset touch
    // only its triangles.
    std::vector<ModelTriangle> triangles;
    triangles.reserve(run.triangles);
    append_display_list(run, triangles);
    // The placement is added before the head transform, so it is an offset in the head node's
    // frame.
    const auto& [px, py, pz] = request.block_placement;
    // The prop's materials are appended after the existing ones, so each prop index shifts by this
    // count. With 12 materials so far, prop material 2 becomes 14.
    const u64 first_material = geometry.materials.size();
    geometry.triangles.reserve(geometry.triangles.size() + triangles.size());
    for (ModelTriangle& triangle : triangles) {
        for (ModelVertex& v : triangle.vertices) {
            // Normals turn with the head but keep their length.
            const Vector3 p = axis_transform_stored(0, 1, 2, *head, {v.x + px, v.y + py, v.z + pz});
            // Only the head's linear part is applied, so the head's position does not shift the
            // normals.
            const Vector3 n = axis_transform(0, 1, 2, head->linear, {v.nx, v.ny, v.nz});
            v.x = p[0], v.y = p[1], v.z = p[2];
            v.nx = n[0], v.ny = n[1], v.nz = n[2];
        }
        triangle.material += first_material;
    }
    // These are appended in the block's own order, which keeps the offset indices from the loop
    // above valid.
    geometry.materials.insert(geometry.materials.end(), block.materials.begin(),
                              block.materials.end());
    geometry.triangles.insert(geometry.triangles.end(), std::make_move_iterator(triangles.begin()),
                              std::make_move_iterator(triangles.end()));
    return {};
}

// The second motion's weight clamped to 0..1; not-a-number counts as 0, the first motion alone.
double blend_weight(double blend) {
    // 0.3 stays 0.3, 1.7 becomes 1 and -0.2 becomes 0. NaN fails the >= test and so falls to 0.
    return blend >= 0 ? std::min(blend, 1.0) : 0.0;
}

// A part's joint animation with the node names of its rig.
struct RiggedAnimation {
    // Points at the animation found by find_part_animation; nothing here owns it.
    const NitroJointAnimation* animation = nullptr;
    // One node name per animation track: entry j names the node that track j drives.
    std::vector<std::string> rig;
    // Passed to part_visibility to pick the part's visibility data for the motion.
    std::string suffix;
};

// Nothing when the motion has no animation for the part or no rig fits it.
std::optional<RiggedAnimation> rigged(const HeroineModel& heroine, const PartAnimation& found) {
    if (!found.animation) return std::nullopt;
    // The rig is asked for as many names as the animation has tracks; no fitting rig gives
    // nothing.
    auto rig = rig_joint_names(heroine, found.suffix, found.animation->tracks.size());
    if (!rig) return std::nullopt;
    return RiggedAnimation{found.animation, std::move(*rig), found.suffix};
}

// The face, variant and shading steps that end both ways of posing.
Result<PosedHeroine> finish_pose(const HeroineModel& heroine, PartGeometry geometry,
                                 const std::optional<FaceCells>& cells, const PoseLook& look) {
    // Without cells the face textures stay as the parts' materials name them.
    if (cells) apply_face_materials(heroine, geometry.materials, *cells);
    apply_variant_textures(heroine, geometry.materials, look);
    // A missing base table fails the whole pose, even though geometry was already built.
    const ShadingTable shading =
        KM_TRY(build_shading(heroine, look.outfit_block, look.base_block, look.period,
                             look.outfit_palette_variant, look.hair_palette_variant));
    return PosedHeroine{std::move(geometry.triangles), std::move(geometry.materials), shading.toon,
                        shading.outline};
}

// "eye.3" and the like: the kind word, a "." and a decimal digit.
bool is_face_cell(std::string_view rest, std::string_view kind) {
    // The length test guarantees that the '.' and the digit exist before they are indexed. For
    // kind "eye", "eye.3" passes, "eyelid" fails at the '.', and only the first character after
    // the '.' must be a digit.
    return rest.size() > kind.size() + 1 && rest.starts_with(kind) && rest[kind.size()] == '.' &&
           std::isdigit(static_cast<unsigned char>(rest[kind.size() + 1]));
}

// Looks up `key`; on a miss decodes outside the lock and remembers the picture, or the
// failure as null. Two callers missing at once both decode; the later insertion stays.
template <class Decode>
DecodedTexture cached_picture(const HeroineModel& heroine, const std::string& key, Decode decode) {
    // The heroine is const, but the cache is reached through a pointer, so it is written here.
    VariantCache& cache = *heroine.variant_cache;
    {
        // The lock covers only the lookup, so decoding never runs while the lock is held.
        const std::lock_guard lock(cache.lock);
        if (const auto found = cache.images.find(key); found != cache.images.end())
            return found->second;
    }
    DecodedTexture picture = decode();
    const std::lock_guard lock(cache.lock);
    // insert_or_assign lets the later of two racing decodes replace the earlier entry. A null
    // result is stored too, so a failed decode is not retried.
    cache.images.insert_or_assign(key, picture);
    return picture;
}

DecodedTexture shared_picture(Result<RgbaImage> decoded, VariantCache& cache) {
    // The count grows on every decode attempt, whether or not it succeeds.
    ++cache.decodes;
    if (!decoded) return nullptr;
    return std::make_shared<const RgbaImage>(std::move(*decoded));
}

// The hair texture recoloured with the palette variant "{texture}_{variant:02}".
DecodedTexture recoloured_hair(const HeroineModel& heroine, const std::string& texture,
                               i32 variant) {
    // For texture "hr_00_002_ha1" and variant 3 the palette key is "hr_00_002_ha1_03". A missing
    // palette returns null without touching the cache.
    const auto colours = heroine.palette_variants.find(fmt::format("{}_{:02}", texture, variant));
    if (colours == heroine.palette_variants.end()) return nullptr;
    const auto found = find_texture(heroine.textures, texture);
    if (!found) return nullptr;
    // The "h|" key prefix keeps recoloured hair apart from variant_texture's "v|" entries in the
    // same map.
    return cached_picture(heroine, fmt::format("h|{}|{}", texture, variant), [&] {
        return shared_picture(decode_nitro_texture(texture_source(*found->set), *found->texture,
                                                   PaletteChoice(colours->second)),
                              *heroine.variant_cache);
    });
}

}  // namespace

Result<PosedHeroine> pose_heroine(const HeroineModel& heroine, const PoseRequest& request,
                                  const FaceTables& tables) {
    std::vector<HeroinePart> parts =
        heroine_parts(heroine, request.outfit_block, request.base_block);
    // Hand models are swapped before posing, so the posed geometry uses the hand-shape models.
    use_hand_shapes(heroine, parts, request.left_hand, request.right_hand);
    PartGeometry geometry =
        KM_TRY(pose_part_geometry(heroine, parts, request.layers, request.tessellation_level));
    // This must run after the parts are posed: the prop's material indices are offset by the
    // materials the parts already added.
    KM_CHECK(attach_model_block(heroine, request, parts, geometry));

    std::optional<FaceCells> cells;
    // With no mood rows the face step is skipped entirely.
    if (!tables.moods.empty()) {
        // With 7 moods, a request for mood 10 uses mood 6.
        const u64 mood = std::min<u64>(request.mood, tables.moods.size() - 1);
        // If mouth_cell finds no cell, cells stays empty and the face textures are left alone.
        if (const auto mouth = mouth_cell(tables, mood, std::min(request.mouth, kLastViseme)))
            cells = FaceCells{request.eye_cell, tables.moods[mood].brow, tables.moods[mood].cheek,
                              *mouth};
    }
    // Only outfit_variant_a is set, so the outfit candidates all become "{texture}_10", hair
    // variant 0 asks for "_00" on ha2 textures, and the zero palette variants skip recolouring and
    // the plt tables.
    PoseLook look;
    look.outfit_block = request.outfit_block;
    look.base_block = request.base_block;
    look.period = request.period;
    look.outfit_variant_a = 1;
    return finish_pose(heroine, std::move(geometry), cells, look);
}

Result<PosedHeroine> pose_heroine_with_look(const HeroineModel& heroine, const PoseLook& look,
                                            const FaceTables* tables) {
    std::vector<HeroinePart> parts = heroine_parts(heroine, look.outfit_block, look.base_block);
    // Without a main motion both hands use shape 0.
    const auto hand = [&](char letter) -> u64 {
        return look.main_motion
                   ? hand_shape_of_motion(heroine, *look.main_motion, letter, look.main_frame)
                   : 0;
    };
    use_hand_shapes(heroine, parts, hand('l'), hand('r'));
    std::optional<SecondMotion> second;
    if (look.second_motion)
        second = SecondMotion{*look.second_motion, look.second_frame, look.blend};
    // The view points into look.main_motion, which lives for the whole call.
    std::optional<std::string_view> main;
    if (look.main_motion) main = *look.main_motion;
    PartGeometry geometry =
        KM_TRY(pose_motion_geometry(heroine, parts, main, look.main_frame, second));
    std::optional<FaceCells> cells;
    // A null tables pointer skips the face step; face_cells itself may also return no cells.
    if (tables)
        cells = face_cells(*tables, look.mood, look.viseme, look.eye_column, look.eyes_closed);
    return finish_pose(heroine, std::move(geometry), cells, look);
}

Result<PartGeometry> pose_motion_geometry(const HeroineModel& heroine,
                                          std::span<const HeroinePart> parts,
                                          std::optional<std::string_view> main_motion,
                                          u64 main_frame,
                                          const std::optional<SecondMotion>& second) {
    PartGeometryBuilder geometry;
    for (const HeroinePart& part : parts) {
        const NitroModel* model = heroine.models.find_model(part.model);
        // A part whose model name is unknown adds no geometry.
        if (!model) continue;
        std::optional<std::vector<NitroNode>> pose;
        std::optional<VisibilityContext> visibility;
        const std::vector<std::string> names = model_node_names(*model);
        std::optional<RiggedAnimation> first;
        // Errors from the main motion's lookup fail the whole pose. The second motion's lookup
        // below is only tested, so its failure just leaves that part unblended.
        if (main_motion)
            first = rigged(heroine, KM_TRY(find_part_animation(heroine, *main_motion, part.kind,
                                                               names.size(), names)));
        if (first) {
            pose = KM_TRY(apply_joint_animation(*first->animation, first->rig, model->nodes,
                                                animation_frame(main_frame)));
            // A second motion this part cannot use leaves the part to the first.
            std::optional<RiggedAnimation> other;
            if (second)
                if (const auto found = find_part_animation(heroine, second->motion, part.kind,
                                                           names.size(), names))
                    other = rigged(heroine, *found);
            if (other) {
                const std::vector<NitroNode> other_pose = KM_TRY(apply_joint_animation(
                    *other->animation, other->rig, model->nodes, animation_frame(second->frame)));
                pose = blend_poses(*pose, other_pose, blend_weight(second->blend));
            }
            // Visibility exists only for parts the main motion animates. The joints map gives each
            // rig node name its track index.
            visibility = VisibilityContext{
                part_visibility(heroine, *main_motion, first->suffix), main_frame, {}, names};
            for (u64 j = 0; j < first->rig.size(); ++j)
                visibility->joints.insert_or_assign(first->rig[j], j);
        }
        std::optional<std::span<const NitroNode>> pose_view;
        // Parts with no main animation reach add_part with an empty pose.
        if (pose) pose_view = *pose;
        KM_CHECK(geometry.add_part(*model, pose_view, visibility ? &*visibility : nullptr,
                                   heroine.models.model_file(part.model)));
    }
    return std::move(geometry).take();
}

Result<PartGeometry> pose_motion_geometry_single(const HeroineModel& heroine,
                                                 std::span<const HeroinePart> parts,
                                                 std::optional<std::string_view> main_motion,
                                                 u64 main_frame) {
    // Same as pose_motion_geometry with no second motion.
    return pose_motion_geometry(heroine, parts, main_motion, main_frame, std::nullopt);
}

void apply_face_materials(const HeroineModel& heroine, std::vector<NitroMaterial>& materials,
                          const FaceCells& cells) {
    const std::string prefix = heroine.prefix + "_";
    const std::pair<std::string_view, i32> kinds[] = {
        {"eye", cells.eye}, {"brow", cells.brow}, {"cheek", cells.cheek}, {"mouth", cells.mouth}};
    for (NitroMaterial& material : materials) {
        // Only materials whose texture starts with "{prefix}_" can be face cells.
        if (!material.texture_name || !material.texture_name->starts_with(prefix)) continue;
        const std::string_view rest =
            std::string_view(*material.texture_name).substr(prefix.size());
        // Kinds are tried in the order eye, brow, cheek, mouth; the first match wins.
        const auto kind =
            std::ranges::find_if(kinds, [&](const auto& k) { return is_face_cell(rest, k.first); });
        if (kind == std::end(kinds)) continue;
        // With prefix "hr" and cells.eye 4, texture "hr_eye.1" becomes "hr_eye.4".
        std::string cell = fmt::format("{}_{}.{}", heroine.prefix, kind->first, kind->second);
        const auto found = find_texture(heroine.textures, cell);
        // If the cell's texture does not exist, the material is left untouched.
        if (!found) continue;
        const std::string palette_prefix = cell + "_";
        // The first palette named "{cell}_..." is taken. If none matches, the palette name stays
        // but the texture still switches.
        for (const NitroTexturePalette& palette : found->set->palettes) {
            if (!palette.name.starts_with(palette_prefix)) continue;
            material.palette_name = palette.name;
            break;
        }
        // The move comes last because palette_prefix and the lookups above still need cell's
        // value.
        material.texture_name = std::move(cell);
    }
}

void apply_variant_textures(const HeroineModel& heroine, std::vector<NitroMaterial>& materials,
                            const PoseLook& look) {
    // With prefix "hr" and outfit block 7 this is "hr_01_007_"; hair uses "_00_" and the base
    // block.
    const std::string outfit = fmt::format("{}_01_{:03}_", heroine.prefix, look.outfit_block);
    const std::string hair = fmt::format("{}_00_{:03}_", heroine.prefix, look.base_block);
    for (NitroMaterial& material : materials) {
        if (!material.texture_name) continue;
        const std::string& texture = *material.texture_name;
        DecodedTexture picture;
        if (texture.starts_with(outfit)) {
            // Candidates are tried in order. With a = 2 and b = 5 they are "_25", then "_10", then
            // "_15"; the last uses only the final digit of b.
            const std::string candidates[] = {
                fmt::format("{}_{}{}", texture, look.outfit_variant_a, look.outfit_variant_b),
                fmt::format("{}_10", texture),
                fmt::format("{}_1{}", texture, static_cast<u32>(look.outfit_variant_b) % 10)};
            for (const std::string& candidate : candidates)
                if ((picture = variant_texture(heroine, material, candidate))) break;
        } else if (texture.starts_with(hair)) {
            // A ha2 texture takes its hair variant as "_0{n}", so variant 3 asks for "_03". Other
            // hair textures are recoloured only for a nonzero palette variant.
            if (texture.ends_with("ha2"))
                picture = variant_texture(heroine, material,
                                          fmt::format("{}_0{}", texture, look.hair_variant));
            else if (look.hair_palette_variant != 0)
                picture = recoloured_hair(heroine, texture, look.hair_palette_variant);
        }
        // A missing picture keeps whatever decoded texture the material already had.
        if (picture) material.decoded_texture = std::move(picture);
    }
}

DecodedTexture variant_texture(const HeroineModel& heroine, const NitroMaterial& material,
                               std::string_view variant) {
    const std::string texture = material.texture_name.value_or("");
    // The lookup inside the lambda also runs only on a cache miss, so an unknown variant is
    // remembered as null too.
    return cached_picture(heroine, fmt::format("v|{}|{}", texture, variant), [&] {
        const auto source = heroine.variant_textures.find(std::string(variant));
        if (source == heroine.variant_textures.end() || !material.texture_name)
            return DecodedTexture();
        const auto found = find_texture(heroine.textures, texture);
        if (!found) return DecodedTexture();
        // One buffer: the texels from byte 0, the palette right after them.
        const VariantTexture& v = source->second;
        Bytes buffer(v.texels.begin(), v.texels.end());
        buffer.insert(buffer.end(), v.palette.begin(), v.palette.end());
        const TextureSource bytes{std::make_shared<const Bytes>(std::move(buffer)), 0,
                                  v.texels.size()};
        // The material's texture record is copied so the heroine's own stays unchanged. Its texel
        // offset is reset because the texels now start at byte 0 of the new buffer.
        NitroTexture record = *found->texture;
        record.texel_offset = 0;
        return shared_picture(decode_nitro_texture(bytes, record, SourcePalette{0}),
                              *heroine.variant_cache);
    });
}

Result<ShadingTable> build_shading(const HeroineModel& heroine, i32 outfit_block, i32 base_block,
                                   i32 period, i32 outfit_palette_variant,
                                   i32 hair_palette_variant) {
    // Period 2 with prefix "hr" needs "hr_base_2".
    const auto base =
        heroine.shading_tables.find(fmt::format("{}_base_{}", heroine.prefix, period));
    if (base == heroine.shading_tables.end()) return fail("missing base shading table");
    // A copy, so block outline colours never change the stored base table.
    ShadingTable shading = base->second;
    // A null block table leaves the base colours in that range.
    const auto take = [&](const ShadingTable* block, std::size_t first, std::size_t end) {
        if (!block) return;
        std::copy(block->outline.begin() + first, block->outline.begin() + end,
                  shading.outline.begin() + first);
    };
    take(find_shading_variant(heroine, fmt::format("{}_00_{:03}", heroine.prefix, base_block),
                              hair_palette_variant, period),
         kHairOutlineFirst, kHairOutlineEnd);
    take(find_shading_variant(heroine, fmt::format("{}_01_{:03}", heroine.prefix, outfit_block),
                              outfit_palette_variant, period),
         kOutfitOutlineFirst, kOutfitOutlineEnd);
    return shading;
}

const ShadingTable* find_shading_variant(const HeroineModel& heroine, std::string_view key,
                                         i32 variant, i32 period) {
    const auto find = [&](const std::string& name) -> const ShadingTable* {
        const auto found = heroine.shading_tables.find(name);
        return found == heroine.shading_tables.end() ? nullptr : &found->second;
    };
    // Key "hr_01_007", variant 3 and period 2 try "hr_01_007_plt_03_2" first, then "hr_01_007_2".
    // Variant 0 goes straight to the second.
    if (variant != 0)
        if (const ShadingTable* table = find(fmt::format("{}_plt_{:02}_{}", key, variant, period)))
            return table;
    return find(fmt::format("{}_{}", key, period));
}

}  // namespace km::model
