#pragma once
// Heroines built in memory from the writers' plans, for the part and posing tests.

#include <gtest/gtest.h>

#include <set>

#include "model/heroine.hpp"
#include "nitro/nns3d_mesh.hpp"
#include "support/heroine_fixture.hpp"

namespace km::model::test_heroine {

using km::test::Data;

// The first model of a BMD0 file holding the plan.
inline NitroModel parsed_model(const km::test::ModelPlan& plan) {
    const Data file = km::test::nitro3d_file("BMD0", {km::test::mdl0_block({plan})});
    auto parsed = parse_mdl0(std::make_shared<const Bytes>(file.begin(), file.end()));
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed->models.at(0);
}

inline void add_model(HeroineModel& heroine, const km::test::ModelPlan& plan) {
    heroine.models.insert_model(plan.name, parsed_model(plan));
}

// A motion of those joint and visibility animations, read back from their files.
inline void add_motion(HeroineModel& heroine, const std::string& name,
                       const std::vector<km::test::JointAnimationPlan>& joints,
                       const std::vector<km::test::VisAnimationPlan>& visibility = {}) {
    Motion& motion = heroine.motions[name];
    if (!joints.empty()) {
        const Data file = km::test::nitro3d_file("BCA0", {km::test::jnt0_block(joints)});
        auto parsed = parse_jnt0(std::make_shared<const Bytes>(file.begin(), file.end()));
        ASSERT_TRUE(parsed) << parsed.error().text;
        motion.joint_animations = std::move(*parsed);
    }
    if (!visibility.empty()) {
        const Data file = km::test::nitro3d_file("BVA0", {km::test::vis0_block(visibility)});
        auto parsed = parse_vis0(file);
        ASSERT_TRUE(parsed) << parsed.error().text;
        motion.visibility_animations = std::move(*parsed);
    }
}

// A joint animation of `joints` tracks that leave every node as the model has it.
inline km::test::JointAnimationPlan still_animation(const std::string& name, std::size_t joints) {
    km::test::JointAnimationPlan plan;
    plan.name = name;
    plan.frame_count = 4;
    for (std::size_t j = 0; j < joints; ++j)
        plan.tracks.push_back(
            {static_cast<std::uint32_t>(j) << 24 | 0x4 | 0x80 | 0x400, {}, {}, {}});
    return plan;
}

// A model of the node chain in which node i draws one quadrilateral with material i, so that
// the materials of its triangles tell which nodes were drawn.
inline km::test::ModelPlan marked_model(const std::string& name,
                                        const std::vector<std::string>& nodes) {
    km::test::ModelPlan m;
    m.name = name;
    m.nodes = km::test::heroine_chain(nodes);
    km::test::StructureCode code;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        code.node_desc(static_cast<std::uint8_t>(i), static_cast<int>(i));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto index = static_cast<std::uint8_t>(i);
        code.node(index, 1).mtx(index).mat(index).shp(index);
        m.materials.push_back({"m" + std::to_string(i)});
        km::test::DisplayListWriter list;
        list.command(0x40, {1});
        for (const auto& [x, y] : {std::pair{0, 0}, {1024, 0}, {1024, 1024}, {0, 1024}})
            list.command(0x23, {km::test::pack16(x, y), static_cast<std::uint32_t>(i * 64)});
        list.command(0x41);
        m.shapes.push_back({"s" + std::to_string(i), 0, list.bytes()});
    }
    m.structure_code = code.ret().bytes;
    return m;
}

inline std::set<u64> drawn_materials(const std::vector<ModelTriangle>& triangles) {
    std::set<u64> materials;
    for (const ModelTriangle& t : triangles) materials.insert(t.material);
    return materials;
}

// Every vertex's position, in order.
inline std::vector<std::array<double, 3>> positions(const std::vector<ModelTriangle>& triangles) {
    std::vector<std::array<double, 3>> out;
    for (const ModelTriangle& t : triangles)
        for (const ModelVertex& v : t.vertices) out.push_back({v.x, v.y, v.z});
    return out;
}

}  // namespace km::model::test_heroine
