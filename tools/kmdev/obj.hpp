#pragma once
// Posed triangles as a Wavefront OBJ text: a position, texture coordinate and normal per vertex,
// faces grouped by material ("usemtl material{i}").

#include <string>
#include <vector>

#include "nitro/nns3d_mesh.hpp"

namespace kmdev {

std::string obj_text(const std::vector<km::ModelTriangle>& triangles);

}  // namespace kmdev
