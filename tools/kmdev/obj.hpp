#pragma once
// Triangles as Wavefront OBJ text: each corner its own v, vt and vn line, faces grouped under
// "usemtl material{n}" whenever the material changes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nitro/nns3d_mesh.hpp"

namespace kmdev {

std::string obj_text(std::span<const km::ModelTriangle> triangles);

// The triangles of OBJ text in that form: "v", "vt" and "vn" lines, "usemtl material{n}", and
// triangular faces of positive indices "v", "v/vt", "v//vn" or "v/vt/vn". A corner without a
// texture coordinate has (0, 0), without a normal (0, 0, 0); colours are white. Other lines
// are ignored.
km::Result<std::vector<km::ModelTriangle>> read_obj(std::string_view text);

}  // namespace kmdev
