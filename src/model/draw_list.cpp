/*
 * Builds one frame's DrawList. A counting sort groups the triangles by material, keeping input
 * order within each material. Their vertices are then produced either by flat parallel conversion
 * or by tessellation. Each material gets a DrawMaterial from its polygon attribute bits and a
 * texture found through the name-keyed cache. Ranges index the vertex array by each group's start
 * times the vertices per triangle, so the grouping and per_triangle must match the vertex
 * producer. Materials with alpha 0 or no triangles get no range, but they still get a
 * DrawMaterial, so range material indices stay valid.
 */
#include "model/draw_list.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "model/tessellate.hpp"
#include "nitro/nns3d_texture.hpp"

namespace km::model {
namespace {

// The triangles' indices grouped by material in input order, and each material's slots.
struct Grouped {
    std::vector<std::size_t> order;
    std::vector<std::size_t> start;  // per material, and one past the last
};

Grouped group_by_material(std::span<const ModelTriangle> triangles, std::size_t materials) {
    Grouped g;
    g.start.assign(materials + 1, 0);
    // First pass: count each material's triangles one slot ahead; out-of-range materials are not
    // counted and so drop out.
    for (const ModelTriangle& t : triangles)
        if (t.material < materials) ++g.start[t.material + 1];
    // Prefix sums turn the counts into starts. For 2 materials and triangles of materials {1, 0,
    // 1, 5}, start goes from [0, 1, 2] to [0, 1, 3]; the 5 is dropped.
    for (std::size_t m = 0; m < materials; ++m) g.start[m + 1] += g.start[m];
    g.order.resize(g.start[materials]);
    std::vector<std::size_t> next(g.start.begin(), g.start.end() - 1);
    for (std::size_t i = 0; i < triangles.size(); ++i)
        if (triangles[i].material < materials) g.order[next[triangles[i].material]++] = i;
    return g;
}

std::vector<RenderVertex> flat_vertices(std::span<const ModelTriangle> triangles,
                                        std::span<const std::size_t> order) {
    // Each grouped triangle writes only slots 3i to 3i+2, so no two iterations touch the same
    // vertex and no locking is needed.
    std::vector<RenderVertex> out(3 * order.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i)
                              for (std::size_t k = 0; k < 3; ++k)
                                  out[3 * i + k] =
                                      to_render_vertex(triangles[order[i]].vertices[k]);
                      });
    return out;
}

DrawMaterial draw_material(const NitroMaterial& m, DecodedTexture texture) {
    const u32 attributes = m.polygon_attributes;
    DrawMaterial d;
    d.texture = std::move(texture);
    d.light_mask = attributes & 0xF;
    d.polygon_mode = (attributes >> 4) & 3;
    d.object_id = (attributes >> 24) & 0x3F;
    d.alpha = (attributes >> 16) & 31;
    // Only the low 5 bits count: 31 gives 1.0 and 16 about 0.516.
    d.diffuse = static_cast<float>(m.diffuse & 31) / 31.0f;
    d.ambient = static_cast<float>(m.ambient & 31) / 31.0f;
    d.cull = m.cull_bits;
    d.texture_param = m.texture_param;
    return d;
}

}  // namespace

DecodedTexture texture_for_material(TextureCache& cache, const NitroMaterial& material,
                                    const NitroTextureLibrary& textures) {
    // A material's own decoded texture bypasses the cache and is not counted as a miss.
    if (material.decoded_texture) return material.decoded_texture;
    // A missing name and an empty name give the same key, so they share one cache entry.
    auto key =
        std::make_pair(material.texture_name.value_or(""), material.palette_name.value_or(""));
    if (const auto found = cache.images.find(key); found != cache.images.end())
        return found->second;
    ++cache.misses;
    DecodedTexture texture = material_texture(material, textures);
    cache.images.emplace(std::move(key), texture);
    return texture;
}

DrawList build_draw_list(std::span<const ModelTriangle> triangles,
                         std::span<const NitroMaterial> materials, std::span<const u16> toon,
                         std::span<const u16> outline, const NitroTextureLibrary& textures,
                         TextureCache& cache, const std::optional<TessellationOptions>& options) {
    const Grouped grouped = group_by_material(triangles, materials.size());
    // Levels 0 and 1 both take the flat path with one vertex triple per triangle.
    const bool tessellated = options && options->level > 1;
    const u32 level = tessellated ? options->level : 1;
    // More than a frame draws is refused as too large before anything is allocated; what is
    // left counts its vertices in 32 bits.
    const u64 most_vertices = 3 * kMostDrawnTriangles;
    const u64 per_triangle = tessellated_vertex_count(1, level, most_vertices);
    // The result is discarded; the call checks the whole list's vertex count against the limit
    // before tessellate allocates.
    tessellated_vertex_count(grouped.order.size(), level, most_vertices);

    DrawList list;
    list.vertices = tessellated ? tessellate(triangles, grouped.order, level, options->strength,
                                             options->crease_degrees)
                                : flat_vertices(triangles, grouped.order);
    list.materials.reserve(materials.size());
    for (std::size_t i = 0; i < materials.size(); ++i) {
        list.materials.push_back(
            draw_material(materials[i], texture_for_material(cache, materials[i], textures)));
        const std::size_t start = grouped.start[i], end = grouped.start[i + 1];
        // A group from start 3 to end 5 with per_triangle 3 gives first 9 and count 6.
        if (list.materials.back().alpha != 0 && end > start)
            list.ranges.push_back({i, static_cast<u32>(start * per_triangle),
                                   static_cast<u32>((end - start) * per_triangle)});
    }
    list.toon.assign(toon.begin(), toon.end());
    list.outline.assign(outline.begin(), outline.end());
    return list;
}

DrawList build_draw_list_flat(std::span<const ModelTriangle> triangles,
                              std::span<const NitroMaterial> materials, std::span<const u16> toon,
                              std::span<const u16> outline, const NitroTextureLibrary& textures,
                              TextureCache& cache) {
    // Passing no options selects flat_vertices.
    return build_draw_list(triangles, materials, toon, outline, textures, cache, std::nullopt);
}

}  // namespace km::model
