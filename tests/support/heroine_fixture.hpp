#pragma once
// A synthetic heroine: the model archives of one model prefix in a content folder's
// "assets/arc", written from plans that tests also use to build heroines in memory.
//
// Every part model is a chain of nodes with a 12-triangle box on its last node, textured with
// 8 x 8 16-colour textures named after the model (palette "{texture}_0"); the face has four
// face materials instead. The motion "walk" drives the parts with constant tracks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/nitro_anim_writer.hpp"
#include "support/nitro_writer.hpp"

namespace km::test {

// Half the edge of a part's box, in vertex units (4,096 to one model unit).
inline constexpr std::int16_t kHeroineBoxHalf = 1024;

// Nodes of those names, each placed relative to the one before: node 0 moved up; odd nodes moved
// and turned about x; even nodes moved and scaled.
std::vector<NodePlan> heroine_chain(const std::vector<std::string>& names);

// A part model of the chain `nodes`: a box on the last node whose six faces are shared out in
// order over one material per texture name, and `extra` strip triangles drawn with the first.
ModelPlan heroine_part_model(const std::string& name, const std::vector<std::string>& nodes,
                             const std::vector<std::string>& textures, std::size_t extra = 0);

// A joint animation of one constant track per joint: joint 1 moved and turned a twelfth turn
// about z (a pivot rotation), the last joint scaled with its rotation reset, the others left to
// the model.
JointAnimationPlan heroine_animation(const std::string& name, std::uint16_t frames,
                                     std::size_t joints);

// 8 x 8 16-colour textures of those names, each with its palette "{name}_0".
Tex0Plan heroine_textures(const std::vector<std::string>& names);

struct HeroinePlan {
    std::vector<ModelPlan> outfit;  // outfit block 1: body, larm, rarm, waist, leg
    ModelPlan hair;                 // base block 0, with the node "lpig"
    // "{}_base_face_m", "{}_base_lhand_00", "{}_base_rhand_00", then the left hand of shape 3,
    // "{}_base_lhand_03" (never large).
    std::vector<ModelPlan> base;
    Tex0Plan outfit_textures;  // the outfit parts' textures
    Tex0Plan base_textures;    // the hair's and the hands'
    Tex0Plan eye_textures;     // the eye cells "{}_eye.0" to "{}_eye.3"
    Tex0Plan face_textures;    // "{}_brow.0", ".1", "{}_cheek.0", ".1", "{}_mouth.0" to ".3"
    // "walk": walk_body (24 frames), walk_larm, walk_rarm, walk_leg, walk_hair0 (10 frames).
    std::vector<JointAnimationPlan> walk;
    // walk_body (every node shown), walk_lhand (6 joints showing hand shape 2), walk_rhand (none).
    std::vector<VisAnimationPlan> walk_visibility;
};

// The heroine's plans; `large` gives her parts 4,096 triangles in all.
HeroinePlan heroine_plan(const std::string& prefix, bool large);

// Writes the heroine of the model prefix into `content`/assets/arc: "{}_block3d_01.arc" (the
// outfit parts and their textures), "{}_block3d_00.arc" (the hair, its and the hands' textures,
// and the brow, cheek and mouth cells), "tm_model_block_base.arc" (bundles of the shading
// tables of periods 0 and 1 for the base, outfit block 1 and base block 0, the palette variant
// "{}_00_000_hair_03" and the variant textures "{}_01_001_body_10" and "_11") and "async3d.arc"
// (the face and hands, the eye cells, and the bundle "0000.bin" with "walk.nsbca" and
// "walk.nsbva"); and the face tables into `content`/engine/face_tables.json.
void make_heroine_fixture(const std::filesystem::path& content, const std::string& prefix,
                          bool large);

}  // namespace km::test
