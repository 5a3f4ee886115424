#pragma once
// The model renderer's input for one frame: the posed model's triangles as f32 vertices grouped
// by material (optionally tessellated into curved sub-triangles), one DrawMaterial per material
// with its decoded texture, the ranges to draw and the model's toon and outline colours. The
// texture cache decodes each texture once per (texture, palette) for one model.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/render_vertex.hpp"
#include "nitro/nns3d_model.hpp"

namespace km::model {

struct DrawRange {
    u64 material = 0;
    u32 first = 0;  // first vertex
    u32 count = 0;  // vertices

    friend bool operator==(const DrawRange&, const DrawRange&) = default;
};

struct DrawMaterial {
    DecodedTexture texture;  // null: untextured
    u32 light_mask = 0;      // polygon attribute bits 0-3
    u32 polygon_mode = 0;    // bits 4-5
    u32 object_id = 0;       // bits 24-29
    u32 alpha = 0;           // bits 16-20
    float diffuse = 0;       // the diffuse colour's red component / 31
    float ambient = 0;       // the ambient colour's red component / 31
    u32 cull = 0;            // bits 6-7: 1 back faces only, 2 front faces only, else both
    u32 texture_param = 0;
};

struct DrawList {
    std::vector<RenderVertex> vertices;   // three per triangle, grouped by material in order
    std::vector<DrawRange> ranges;        // in material order
    std::vector<DrawMaterial> materials;  // one per input material
    std::vector<u16> toon;                // BGR555
    std::vector<u16> outline;             // BGR555
};

// The most triangles one draw list holds, tessellated ones counted: everything the console
// can draw in a frame (2,048 polygons, 4,096 triangles when all are quadrilaterals) at the
// finest tessellation the tools offer (16 x 16 a triangle). A frame uploads every triangle as
// three 44-byte vertices into one vertex buffer grown to half again what it needs: these make
// 138 MB and a buffer of 208 MB, under the 256 MiB the GPU layer's default limits allow for one
// buffer.
inline constexpr u64 kMostDrawnTriangles = 4096 * 16 * 16;

struct TessellationOptions {
    u32 level = 1;
    double strength = 1.0;
    double crease_degrees = 50.0;
};

// Decoded textures by (texture name, palette name), an absent name as "": failures are kept as
// null and not decoded again. It lives as long as the model whose textures it holds.
struct TextureCache {
    std::map<std::pair<std::string, std::string>, DecodedTexture> images;
    u64 misses = 0;  // lookups that decoded
};

// The material's texture: its own when it carries one, else the cache's, decoding on a miss.
DecodedTexture texture_for_material(TextureCache& cache, const NitroMaterial& material,
                                    const NitroTextureLibrary& textures);

// The draw list of posed triangles (`material` the index of their material); triangles whose
// material index is past the materials are left out. With options of level above 1 every
// triangle becomes level x level curved sub-triangles. The vertex conversion runs on the calling
// thread's worker pool. A list of more than kMostDrawnTriangles throws std::bad_alloc before
// anything is built (posing at the list's level refuses such a heroine first).
DrawList build_draw_list(std::span<const ModelTriangle> triangles,
                         std::span<const NitroMaterial> materials, std::span<const u16> toon,
                         std::span<const u16> outline, const NitroTextureLibrary& textures,
                         TextureCache& cache, const std::optional<TessellationOptions>& options);

// The same without tessellation.
DrawList build_draw_list_flat(std::span<const ModelTriangle> triangles,
                              std::span<const NitroMaterial> materials, std::span<const u16> toon,
                              std::span<const u16> outline, const NitroTextureLibrary& textures,
                              TextureCache& cache);

}  // namespace km::model
