/*
 * Turns a heroine's motions into posed part geometry. For each part and motion layer, the part
 * kind gives a rig suffix and the suffix picks the motion's joint animation. A rig model with one
 * node per animation track supplies the joint names the pose is sampled against. Layer poses blend
 * by weight, and the first layer with a visibility animation for the suffix decides which nodes
 * hide. PartGeometryBuilder then collects each part's run and materials, counts triangles against
 * the frame limit, and renumbers materials when the triangles are made.
 */
#include "model/heroine_parts.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "nitro/nns3d_pose.hpp"

namespace km::model {
namespace {

struct PartKind {
    std::string_view kind;
    std::string_view suffix;  // empty for the hair, whose suffix follows its model
};

// The waist shares the leg rig, the face the body rig, and the hands the arm rigs.
constexpr std::array<PartKind, 9> kPartKinds = {{
    {"body", "body"},
    {"larm", "larm"},
    {"rarm", "rarm"},
    {"waist", "leg"},
    {"leg", "leg"},
    {"hair", ""},
    {"face", "body"},
    {"lhand", "larm"},
    {"rhand", "rarm"},
}};

struct Rig {
    std::string_view suffix;
    std::string_view ending;         // of the rig model's name
    std::string_view required_node;  // empty when any model of the ending will do
};

// The three hair rigs share the model ending "_hair" and are told apart by a node only that rig's
// model has.
constexpr std::array<Rig, 7> kRigs = {{
    {"body", "_body", ""},
    {"larm", "_larm", ""},
    {"rarm", "_rarm", ""},
    {"leg", "_leg", ""},
    {"hair0", "_hair", "lpig"},
    {"hair1", "_hair", "ribon"},
    {"hair2", "_hair", "hairT_lb_01"},
}};

// A suffix not in kRigs falls back to any model whose name ends with "item".
constexpr Rig kItemRig = {"", "item", ""};

// Used for a hair rig of 7 joints when no model provides one, the required node last.
constexpr std::array<std::string_view, 6> kStandardHairChain = {"Hips",   "Spine", "Spine1",
                                                                "Spine2", "Neck",  "Head"};

bool has_node(const NitroModel& model, std::string_view name) {
    return std::ranges::any_of(model.nodes, [&](const NitroNode& n) { return n.name == name; });
}

// The first animation of the list whose name ends with "_" and the suffix.
template <class Animation>
const Animation* animation_for(const std::vector<Animation>& animations, std::string_view suffix) {
    // The name must be longer than the suffix, with '_' just before it: for "body", "m_body"
    // matches but "body" and "mbody" do not.
    for (const Animation& animation : animations) {
        const std::string_view name = animation.name;
        if (name.size() > suffix.size() && name.ends_with(suffix) &&
            name[name.size() - suffix.size() - 1] == '_')
            return &animation;
    }
    return nullptr;
}

const Motion* find_motion(const HeroineModel& heroine, std::string_view name) {
    const auto found = heroine.motions.find(name);
    return found == heroine.motions.end() ? nullptr : &found->second;
}

// A layer whose motion, part kind, joint animation or rig is missing is skipped; only a sampling
// failure returns an error. Each layer's rig joints gather in `pending` until some layer's motion
// also has a visibility animation. That context then holds for all later layers, and a later rig's
// index for a name replaces an earlier one.
Result<PartLayers> collect_layers(const HeroineModel& heroine, std::string_view kind,
                                  const NitroModel& model, std::span<const MotionLayer> layers,
                                  bool with_visibility) {
    PartLayers result;
    const std::vector<std::string> names = model_node_names(model);
    std::optional<VisibilityContext> pending;  // joints gathered until an animation is found
    for (const MotionLayer& layer : layers) {
        const auto found = find_part_animation(heroine, layer.motion, kind, names.size(), names);
        if (!found || !found->animation) continue;
        const auto rig = rig_joint_names(heroine, found->suffix, found->animation->tracks.size());
        if (!rig) continue;
        result.poses.push_back(KM_TRY(apply_joint_animation(*found->animation, *rig, model.nodes,
                                                            animation_frame(layer.frame))));
        result.weights.push_back(layer.weight);
        if (!with_visibility || result.visibility) continue;
        if (!pending) pending.emplace();
        for (u64 j = 0; j < rig->size(); ++j) pending->joints.insert_or_assign((*rig)[j], j);
        const NitroVisAnimation* visibility = part_visibility(heroine, layer.motion, found->suffix);
        if (!visibility) continue;
        pending->animation = visibility;
        pending->frame = layer.frame;
        // Node names are copied because the context outlives this call and maps node numbers to
        // names.
        pending->node_names = names;
        result.visibility = std::move(pending);
    }
    return result;
}

// collect_layers pushes a pose and its weight together, so the two lists have equal length.
std::vector<NitroNode> mix(const PartLayers& layers) {
    std::vector<WeightedPose> weighted;
    weighted.reserve(layers.poses.size());
    for (std::size_t i = 0; i < layers.poses.size(); ++i)
        weighted.push_back({layers.poses[i], layers.weights[i]});
    return mix_poses(weighted);
}

}  // namespace

std::vector<std::string> model_node_names(const NitroModel& model) {
    std::vector<std::string> names;
    names.reserve(model.nodes.size());
    for (const NitroNode& node : model.nodes) names.push_back(node.name);
    return names;
}

const NitroVisAnimation* part_visibility(const HeroineModel& heroine, std::string_view motion,
                                         std::string_view suffix) {
    const Motion* found = find_motion(heroine, motion);
    return found ? animation_for(found->visibility_animations, suffix) : nullptr;
}

std::vector<HeroinePart> heroine_parts(const HeroineModel& heroine, i32 outfit_block,
                                       i32 base_block) {
    const std::string& p = heroine.prefix;
    const auto outfit = [&](std::string_view kind) {
        // With prefix "p" and outfit block 7, kind "body" names "p_01_007_body".
        return HeroinePart{std::string(kind), fmt::format("{}_01_{:03}_{}", p, outfit_block, kind)};
    };
    return {outfit("body"),
            outfit("larm"),
            outfit("rarm"),
            outfit("waist"),
            outfit("leg"),
            {"hair", fmt::format("{}_00_{:03}_hair", p, base_block)},
            {"face", fmt::format("{}_base_face_m", p)},
            {"lhand", fmt::format("{}_base_lhand_00", p)},
            {"rhand", fmt::format("{}_base_rhand_00", p)}};
}

std::optional<std::string> part_suffix(std::string_view kind, u64 node_count,
                                       std::span<const std::string> node_names) {
    const auto part = std::ranges::find(kPartKinds, kind, &PartKind::kind);
    if (part == kPartKinds.end()) return std::nullopt;
    if (!part->suffix.empty()) return std::string(part->suffix);
    // The node count is checked first, so a 20-node hair model is "hair1" even when it has
    // "hairT_lb_01".
    if (node_count == 20) return "hair1";
    if (std::ranges::find(node_names, "hairT_lb_01") != node_names.end()) return "hair2";
    return "hair0";
}

Result<PartAnimation> find_part_animation(const HeroineModel& heroine, std::string_view motion,
                                          std::string_view kind, u64 node_count,
                                          std::span<const std::string> node_names) {
    const Motion* found = find_motion(heroine, motion);
    if (!found) return fail("unknown motion");
    auto suffix = part_suffix(kind, node_count, node_names);
    if (!suffix) return fail("bad part kind");
    // Having no animation for the suffix still succeeds, with a null animation that collect_layers
    // skips.
    const NitroJointAnimation* animation = animation_for(found->joint_animations, *suffix);
    return PartAnimation{animation, std::move(*suffix)};
}

// Models are tried in ModelMap order, that is, by first insertion of each name. The fallback
// applies only to hair rigs of exactly 7 joints; for "hair1" it gives Hips, Spine, Spine1, Spine2,
// Neck, Head, ribon.
std::optional<std::vector<std::string>> rig_joint_names(const HeroineModel& heroine,
                                                        std::string_view suffix, u64 joint_count) {
    const auto known = std::ranges::find(kRigs, suffix, &Rig::suffix);
    const Rig& rig = known == kRigs.end() ? kItemRig : *known;
    for (const auto& [name, model] : heroine.models) {
        if (!name.ends_with(rig.ending) || model.nodes.size() != joint_count) continue;
        if (!rig.required_node.empty() && !has_node(model, rig.required_node)) continue;
        return model_node_names(model);
    }
    if (rig.required_node.empty() || joint_count != kStandardHairChain.size() + 1)
        return std::nullopt;
    std::vector<std::string> chain(kStandardHairChain.begin(), kStandardHairChain.end());
    chain.emplace_back(rig.required_node);
    return chain;
}

bool visibility_test(const VisibilityContext& context, u64 node) {
    // Every case the context cannot decide shows the node: no joints gathered, a node past the
    // part's names, a name no rig joint has, or no animation.
    if (context.joints.empty() || node >= context.node_names.size()) return true;
    const auto joint = context.joints.find(context.node_names[node]);
    if (joint == context.joints.end() || !context.animation) return true;
    // Joints past the animation's count show; bits past its words do not.
    return is_node_visible(*context.animation, animation_frame(context.frame),
                           animation_frame(joint->second));
}

Result<PartLayers> part_layers(const HeroineModel& heroine, std::string_view kind,
                               const NitroModel& model, std::span<const MotionLayer> layers) {
    return collect_layers(heroine, kind, model, layers, true);
}

Result<std::optional<std::vector<NitroNode>>> blended_part_pose(
    const HeroineModel& heroine, std::string_view kind, const NitroModel& model,
    std::span<const MotionLayer> layers) {
    const PartLayers collected = KM_TRY(collect_layers(heroine, kind, model, layers, false));
    if (collected.poses.empty()) return std::nullopt;
    return mix(collected);
}

Status check_heroine_triangles(u64 triangles, u32 level, std::string_view file) {
    // A level of 0 counts as 1. Dividing the limit keeps the test exact in integers: with a limit
    // of 1000 at level 3, 1000 / 9 = 111, so 111 triangles (999 drawn) pass and 112 fail.
    const u64 side = std::max<u64>(level, 1);
    // level x level fits in 64 bits for any 32-bit level; the product with the count need not.
    if (triangles > kMostDrawnTriangles / (side * side))
        return fail("{}: the heroine has more than {} triangles", file, kMostDrawnTriangles);
    return {};
}

bool draws_own_materials(const DisplayListRun& run, const NitroModel& model) {
    // An empty run passes.
    return std::ranges::all_of(
        run.draws, [&](const ShapeDraw& draw) { return draw.material < model.materials.size(); });
}

// A part whose model is not in the map is skipped, and a part no layer moves keeps its rest pose.
// Errors name the part's file through model_file.
Result<PartGeometry> pose_part_geometry(const HeroineModel& heroine,
                                        std::span<const HeroinePart> parts,
                                        std::span<const MotionLayer> layers, u32 level) {
    PartGeometryBuilder geometry(level);
    for (const HeroinePart& part : parts) {
        const NitroModel* model = heroine.models.find_model(part.model);
        if (!model) continue;
        const PartLayers collected = KM_TRY(part_layers(heroine, part.kind, *model, layers));
        std::optional<std::vector<NitroNode>> pose;
        if (!collected.poses.empty()) pose = mix(collected);
        std::optional<std::span<const NitroNode>> pose_view;
        if (pose) pose_view = *pose;
        KM_CHECK(geometry.add_part(*model, pose_view,
                                   collected.visibility ? &*collected.visibility : nullptr,
                                   heroine.models.model_file(part.model)));
    }
    return std::move(geometry).take();
}

Status PartGeometryBuilder::add_part(const NitroModel& model,
                                     std::optional<std::span<const NitroNode>> pose,
                                     const VisibilityContext* visibility, std::string_view file) {
    ShapeFilter filter;
    // The filter captures the context by pointer, so the context must outlive
    // prepare_display_list.
    if (visibility) filter = [visibility](u64 node) { return visibility_test(*visibility, node); };
    auto prepared = prepare_display_list(model, pose, false, filter);
    if (!prepared) return fail("{}: {}", file, prepared.error().text);
    DisplayListRun run = std::move(*prepared);
    // A part naming a foreign material is dropped without error, before its triangles are counted.
    if (!draws_own_materials(run, model)) return {};
    triangles_ += run.triangles;
    // The count includes this part; on failure the part is not kept, though triangles_ already
    // holds its triangles.
    KM_CHECK(check_heroine_triangles(triangles_, level_, file));
    // first_material is where this part's materials start in the shared list: after parts of 3 and
    // 2 materials, the next starts at 5.
    parts_.push_back({std::move(run), materials_.size()});
    materials_.insert(materials_.end(), model.materials.begin(), model.materials.end());
    return {};
}

// Triangles are counted first so that the single list is allocated once. Each part's material
// indices are then shifted by its first_material.
PartGeometry PartGeometryBuilder::take() && {
    PartGeometry geometry;
    geometry.materials = std::move(materials_);
    u64 total = 0;
    for (const Part& part : parts_) total += part.run.triangles;
    geometry.triangles.reserve(total);
    for (const Part& part : parts_) {
        const std::size_t first = geometry.triangles.size();
        append_display_list(part.run, geometry.triangles);
        for (std::size_t t = first; t < geometry.triangles.size(); ++t)
            geometry.triangles[t].material += part.first_material;
    }
    return geometry;
}

u64 hand_shape_of_motion(const HeroineModel& heroine, std::string_view motion, char hand,
                         u64 frame) {
    const Motion* found = find_motion(heroine, motion);
    if (!found) return 0;
    const std::string ending = fmt::format("_{}hand", hand);
    for (const NitroVisAnimation& animation : found->visibility_animations) {
        const u64 joints = animation.node_count;
        if (!animation.name.ends_with(ending) || joints < 4) continue;
        // Nodes 0-2 are not shapes, so the first visible node from 3 gives the shape: node 5 gives
        // shape 2. A matching animation with no such node visible passes the search on to the next
        // one.
        for (u64 k = 3; k < joints; ++k)
            if (is_node_visible(animation, animation_frame(frame), static_cast<u32>(k)))
                return k - 3;
    }
    return 0;
}

u64 motion_length(const HeroineModel& heroine, std::string_view motion) {
    const Motion* found = find_motion(heroine, motion);
    if (!found) return 0;
    u64 longest = 0;
    // The longest joint animation decides the length, whichever layer or part it belongs to.
    for (const NitroJointAnimation& animation : found->joint_animations)
        longest = std::max<u64>(longest, animation.frame_count);
    return longest;
}

}  // namespace km::model
