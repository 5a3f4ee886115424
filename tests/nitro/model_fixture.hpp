#pragma once
// Models for the structure-command and display-list tests: one written by the test writer and
// parsed back, or one assembled in memory around a few bytes of structure code.

#include <gtest/gtest.h>

#include "nitro/nns3d_model.hpp"
#include "support/nitro_writer.hpp"

namespace km::test {

// The first model of a BMD0 file holding `plan`.
inline NitroModel written_model(const ModelPlan& plan) {
    const Data file = nitro3d_file("BMD0", {mdl0_block({plan})});
    auto parsed = parse_mdl0(std::make_shared<const Bytes>(file.begin(), file.end()));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
    return parsed->models.at(0);
}

// A model whose file is `code` followed by `rest`: its structure code runs over `code` only.
inline NitroModel code_model(const Data& code, std::vector<NitroNode> nodes,
                             const Data& rest = {}) {
    NitroModel model;
    Bytes file(code.begin(), code.end());
    file.insert(file.end(), rest.begin(), rest.end());
    model.file = std::make_shared<const Bytes>(std::move(file));
    model.structure_code = 0;
    model.material_area = code.size();
    model.node_count = static_cast<u8>(nodes.size());
    model.nodes = std::move(nodes);
    return model;
}

// `count` nodes with identity transforms.
inline std::vector<NitroNode> plain_nodes(std::size_t count) {
    std::vector<NitroNode> nodes(count);
    for (std::size_t i = 0; i < count; ++i) nodes[i].name = "n" + std::to_string(i);
    return nodes;
}

}  // namespace km::test
