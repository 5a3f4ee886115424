#pragma once
// A heroine drawn as nine part models. Every motion layer picks, per part, the joint animation
// and the visibility animation whose names end with the part's rig suffix, and a rig model's
// node names stand for the animation's joints. The layers blend into one pose per part,
// visibility animations hide nodes, and the posed triangles of all parts are gathered with
// material indices counted across the parts.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/draw_list.hpp"
#include "model/heroine.hpp"
#include "nitro/nns3d_mesh.hpp"

namespace km::model {

// One part: its kind ("body", "larm", ... "rhand") and the name of its model.
struct HeroinePart {
    std::string kind;
    std::string model;

    friend bool operator==(const HeroinePart&, const HeroinePart&) = default;
};

// One motion of a frame: the motion's name, the animation frame and the blend weight.
struct MotionLayer {
    std::string motion;
    u64 frame = 0;
    double weight = 0;
};

// An animation frame as the samplers take it: frames past 32 bits stay at the last one.
inline u32 animation_frame(u64 frame) {
    return static_cast<u32>(std::min<u64>(frame, std::numeric_limits<u32>::max()));
}

// The model's node names in node order.
std::vector<std::string> model_node_names(const NitroModel& model);

// The nine parts for an outfit block and a base (hair) block, body first.
std::vector<HeroinePart> heroine_parts(const HeroineModel& heroine, i32 outfit_block,
                                       i32 base_block);

// The rig suffix of a part kind: the hair's follows its model (20 nodes: "hair1"; a node
// "hairT_lb_01": "hair2"; else "hair0"). Nothing for an unknown kind.
std::optional<std::string> part_suffix(std::string_view kind, u64 node_count,
                                       std::span<const std::string> node_names);

// A part's joint animation in a motion (null when none ends with "_" and the suffix), with the
// suffix.
struct PartAnimation {
    const NitroJointAnimation* animation = nullptr;
    std::string suffix;
};

// Fails with "unknown motion" or "bad part kind".
Result<PartAnimation> find_part_animation(const HeroineModel& heroine, std::string_view motion,
                                          std::string_view kind, u64 node_count,
                                          std::span<const std::string> node_names);

// The node names of the rig of `suffix` with `joint_count` joints: the first model, in the model
// map's order, of the rig's name ending, that node count and the rig's required node; for a
// hair rig of 7 joints without one, the standard chain and the required node.
std::optional<std::vector<std::string>> rig_joint_names(const HeroineModel& heroine,
                                                        std::string_view suffix, u64 joint_count);

// The first visibility animation of the motion whose name ends with "_" and the suffix; null
// when there is none or no such motion.
const NitroVisAnimation* part_visibility(const HeroineModel& heroine, std::string_view motion,
                                         std::string_view suffix);

// What decides which nodes of a part show: a visibility animation at a frame, and which joint
// of it each node name stands for.
struct VisibilityContext {
    const NitroVisAnimation* animation = nullptr;
    u64 frame = 0;
    std::unordered_map<std::string, u64> joints;  // node name -> joint index
    std::vector<std::string> node_names;          // the part model's, in node order
};

// Whether node `node` of the part shows.
bool visibility_test(const VisibilityContext& context, u64 node);

// The layers that move one part: their poses and weights, and the visibility of the first
// layer whose motion has one for the part's suffix (with the rigs of the layers up to it).
struct PartLayers {
    std::vector<std::vector<NitroNode>> poses;
    std::vector<double> weights;
    std::optional<VisibilityContext> visibility;
};

// A layer whose motion, animation or rig is missing is left out; a sampling error fails.
Result<PartLayers> part_layers(const HeroineModel& heroine, std::string_view kind,
                               const NitroModel& model, std::span<const MotionLayer> layers);

// The part's pose blended over its layers; nothing when no layer moves it.
Result<std::optional<std::vector<NitroNode>>> blended_part_pose(
    const HeroineModel& heroine, std::string_view kind, const NitroModel& model,
    std::span<const MotionLayer> layers);

// Fails with "{file}: the heroine has more than {n} triangles" when `triangles` posed
// triangles, each drawn as level x level, pass what a frame draws (kMostDrawnTriangles); `file`
// is the one whose triangles brought the count there.
Status check_heroine_triangles(u64 triangles, u32 level, std::string_view file);

// Whether every shape the run draws names one of the model's own materials. A part that names
// another is left out: its triangles would take the next part's materials.
bool draws_own_materials(const DisplayListRun& run, const NitroModel& model);

// Triangles of every part whose model exists, each triangle's material counted across the
// parts, and the parts' materials in order.
struct PartGeometry {
    std::vector<ModelTriangle> triangles;
    std::vector<NitroMaterial> materials;
};

// Gathers the parts' triangles and materials, a part's materials numbered after those of the
// parts before it. The parts' display lists are run when they are added and their triangles
// made at the end, into one list allocated once at its size. The triangles are counted as the
// parts are added, drawn at `level` (tessellated level x level), against kMostDrawnTriangles.
class PartGeometryBuilder {
  public:
    explicit PartGeometryBuilder(u32 level = 1) : level_(level) {}

    // Adds one part model, read from `file`, under `pose` (its rest pose when absent), the
    // nodes that `visibility` hides left out. A model whose shapes name a material it does not
    // have is left out. Fails with the errors of the model's display lists, and with
    // check_heroine_triangles's before any triangle is made.
    Status add_part(const NitroModel& model, std::optional<std::span<const NitroNode>> pose,
                    const VisibilityContext* visibility, std::string_view file);
    PartGeometry take() &&;

  private:
    struct Part {
        DisplayListRun run;
        u64 first_material = 0;
    };
    u32 level_;
    u64 triangles_ = 0;
    std::vector<Part> parts_;
    std::vector<NitroMaterial> materials_;
};

// `level` is the tessellation level the heroine will be drawn at (1 for none).
Result<PartGeometry> pose_part_geometry(const HeroineModel& heroine,
                                        std::span<const HeroinePart> parts,
                                        std::span<const MotionLayer> layers, u32 level = 1);

// The hand shape a motion's "_lhand" or "_rhand" visibility track shows at the frame (node
// 3 + n shows shape n); 0 when none does. `hand` is 'l' or 'r'.
u64 hand_shape_of_motion(const HeroineModel& heroine, std::string_view motion, char hand,
                         u64 frame);

// The most frames of the motion's joint animations; 0 when it has none or is absent.
u64 motion_length(const HeroineModel& heroine, std::string_view motion);

}  // namespace km::model
