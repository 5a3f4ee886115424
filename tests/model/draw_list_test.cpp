/*
 * Tests for build_draw_list and TextureCache. Triangles are grouped into one contiguous vertex
 * range per material, in material index order and in input order within each material. Each
 * triangle is optionally tessellated into level × level sub-triangles. Materials whose alpha is
 * zero or which have no triangles get no range, and triangles naming a material past the list are
 * dropped. Material fields are carried into DrawMaterial, each (texture, palette) pair is decoded
 * once per cache (failures included), and the output is byte-identical on one thread or eight.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include <tbb/task_arena.h>

#include "model/draw_list.hpp"
#include "model_geometry.hpp"
#include "nitro/nns3d_texture.hpp"
#include "support/nitro_writer.hpp"

namespace km::model {
namespace {

using test_geometry::flat_triangle;

// A triangle of material `material` whose first corner's x tells it apart.
ModelTriangle tagged(double tag, u64 material) {
    return flat_triangle({tag, 0, 0}, {tag + 1, 0, 0}, {tag, 1, 0}, {0, 0, 1}, material);
}

NitroMaterial visible(u32 alpha = 31) {
    NitroMaterial m;
    // Alpha is written both into the attribute word from bit 16 up and into the alpha field, so
    // the two always agree.
    m.polygon_attributes = alpha << 16;
    m.alpha = alpha;
    return m;
}

// The sample texture set, with a texture "broken" whose texels lie past the file's end.
NitroTextureLibrary sample_library() {
    test::Tex0Plan plan = test::sample_textures();
    // Appending this entry to the sample plan gives one file with decodable textures and one whose
    // decode fails, which the cache tests need side by side.
    plan.textures.push_back({"broken", 0xFFFFu | 3u << 26});
    const test::Data file = test::nitro3d_file("BTX0", {test::tex0_block(plan)});
    NitroTextureLibrary library;
    load_texture_file(library, Bytes(file.begin(), file.end()));
    return library;
}

DrawList build(std::span<const ModelTriangle> triangles, std::span<const NitroMaterial> materials,
               std::optional<TessellationOptions> options = std::nullopt) {
    // Each call gets a fresh cache, empty toon and outline tables and an empty library, so the
    // tests using it look only at vertices and ranges.
    TextureCache cache;
    return build_draw_list(triangles, materials, {}, {}, NitroTextureLibrary{}, cache, options);
}

TEST(DrawList, GroupsTrianglesByMaterialInInputOrder) {
    const std::vector<ModelTriangle> triangles = {tagged(0, 1), tagged(1, 0), tagged(2, 5),
                                                  tagged(3, 1), tagged(4, 0), tagged(5, 2)};
    const std::vector<NitroMaterial> materials = {visible(), visible(), visible()};
    // Flat, and tessellated: each triangle's four sub-triangles together, starting at its first
    // corner, in the same material order.
    for (const u32 level : {1u, 2u}) {
        const DrawList list = build(triangles, materials, TessellationOptions{level, 1.0, 50.0});
        // Level 1 gives 3 vertices per triangle and level 2 gives 12, because each triangle
        // becomes level × level sub-triangles of three vertices each.
        const u32 per_triangle = 3 * level * level;
        // Part index 5 of 3 materials: left out.
        ASSERT_EQ(list.vertices.size(), 5u * per_triangle) << level;
        std::vector<float> tags;
        for (std::size_t i = 0; i < list.vertices.size(); i += per_triangle)
            tags.push_back(list.vertices[i].position[0]);
        // Material 0 holds tags 1 and 4, material 1 holds tags 0 and 3, and material 2 holds tag
        // 5. Tag 2 names material 5 and appears nowhere.
        EXPECT_EQ(tags, (std::vector<float>{1, 4, 0, 3, 5})) << level;
        // Each range reads material, first vertex, vertex count; at level 2 the counts are 24, 24
        // and 12.
        EXPECT_EQ(list.ranges,
                  (std::vector<DrawRange>{{0, 0, 2 * per_triangle},
                                          {1, 2 * per_triangle, 2 * per_triangle},
                                          {2, 4 * per_triangle, per_triangle}}))
            << level;
    }
    // The vertex as posed, rounded to f32.
    const DrawList flat = build(triangles, materials);
    // triangles[1] is tag 1 of material 0, the first triangle written, so its third corner is
    // vertex 2 of the flat list.
    const ModelVertex& v = triangles[1].vertices[2];
    EXPECT_EQ(flat.vertices[2], to_render_vertex(v));
}

TEST(DrawList, RangesOnlyForDrawnMaterialsWithTriangles) {
    struct Case {
        std::vector<u32> alphas;
        std::vector<DrawRange> ranges;
    };
    // Materials 0 and 2 have two triangles each, material 1 none.
    const std::vector<ModelTriangle> triangles = {tagged(0, 0), tagged(1, 2), tagged(2, 0),
                                                  tagged(3, 2)};
    // Vertices are written for every triangle whatever the alpha (the list stays at 12). In the
    // last case the alpha-0 material 0 still occupies vertices 0 to 5, so material 2's range
    // starts at 6; material 1 has alpha 31 but no triangles.
    for (const Case& c : {Case{{0, 0, 0}, {}}, Case{{31, 31, 31}, {{0, 0, 6}, {2, 6, 6}}},
                          Case{{0, 31, 1}, {{2, 6, 6}}}}) {
        std::vector<NitroMaterial> materials;
        for (u32 alpha : c.alphas) materials.push_back(visible(alpha));
        const DrawList list = build(triangles, materials);
        EXPECT_EQ(list.vertices.size(), 12u);
        EXPECT_EQ(list.ranges, c.ranges);
        EXPECT_EQ(list.materials.size(), 3u);
    }
}

TEST(DrawList, TessellatedRangesCountSubTriangles) {
    // 20 triangles of material 0, then 10 of material 1 (slots 20 to 29).
    std::vector<ModelTriangle> triangles;
    for (int i = 0; i < 30; ++i) triangles.push_back(tagged(i, i < 20 ? 0 : 1));
    const std::vector<NitroMaterial> materials = {visible(), visible()};
    const DrawList list = build(triangles, materials, TessellationOptions{4, 1.0, 50.0});
    // Level 4 makes 16 sub-triangles, i.e. 48 vertices per triangle: 20 × 48 = 960 and 10 × 48 =
    // 480.
    EXPECT_EQ(list.vertices.size(), 30u * 48);
    EXPECT_EQ(list.ranges, (std::vector<DrawRange>{{0, 0, 960}, {1, 960, 480}}));

    // Level 1 options do not tessellate.
    const DrawList flat = build(triangles, materials, TessellationOptions{1, 1.0, 50.0});
    EXPECT_EQ(flat.vertices.size(), 90u);

    // More triangles than a frame draws: refused before anything is built.
    const std::vector<ModelTriangle> one = {tagged(0, 0)};
    // A single triangle at level 40000 would yield 40000² sub-triangles, so the limit must be
    // checked against the product, not the input count.
    EXPECT_THROW(build(one, materials, TessellationOptions{40000, 1.0, 50.0}), std::bad_alloc);
    // At level 16 each triangle yields 256 sub-triangles, so kMostDrawnTriangles / 256 + 1 of them
    // exceed the limit by at least one triangle's worth.
    const std::vector<ModelTriangle> many(kMostDrawnTriangles / 256 + 1, tagged(0, 0));
    EXPECT_THROW(build(many, materials, TessellationOptions{16, 1.0, 50.0}), std::bad_alloc);
}

TEST(DrawList, MaterialsCarryTheShaderFields) {
    NitroMaterial m;
    // In the low byte 0xB5, bits 0 to 3 give 5, bits 4 and 5 give 3 and bits 6 and 7 give 2. Then
    // 0x1F sits at bit 16 and 0x2A at bit 24.
    m.polygon_attributes = 0x2A1F00B5;  // id 42, alpha 31, mode 3, lights 5, cull bits 2
    m.alpha = 31;
    m.cull_bits = 2;
    m.diffuse = 0x7C00 | 31;  // red 31
    m.ambient = 0x03E0 | 10;  // red 10
    m.texture_param = 0x000F0000;
    const std::vector<NitroMaterial> materials = {m};
    const std::vector<u16> toon = {1, 2, 3}, outline = {0x7FFF};
    TextureCache cache;
    // With no triangles, one DrawMaterial per material is still built, and the toon and outline
    // tables are copied as given.
    const DrawList list =
        build_draw_list_flat({}, materials, toon, outline, NitroTextureLibrary{}, cache);
    ASSERT_EQ(list.materials.size(), 1u);
    const DrawMaterial& d = list.materials[0];
    EXPECT_EQ(d.texture, nullptr);
    EXPECT_EQ(d.light_mask, 5u);
    EXPECT_EQ(d.polygon_mode, 3u);
    EXPECT_EQ(d.object_id, 42u);
    EXPECT_EQ(d.alpha, 31u);
    // Both colours come out as their low five bits over 31 (31 / 31 and 10 / 31); the higher bits
    // set above do not show.
    EXPECT_EQ(d.diffuse, 1.0f);
    EXPECT_EQ(d.ambient, 10.0f / 31.0f);
    EXPECT_EQ(d.cull, 2u);
    EXPECT_EQ(d.texture_param, 0x000F0000u);
    EXPECT_EQ(list.toon, toon);
    EXPECT_EQ(list.outline, outline);
    EXPECT_TRUE(list.vertices.empty());
    EXPECT_TRUE(list.ranges.empty());
}

TEST(TextureCache, DecodesEachTextureAndPaletteOnce) {
    const NitroTextureLibrary library = sample_library();
    NitroMaterial a = visible(), b = visible(), other = visible(), broken = visible();
    a.texture_name = b.texture_name = other.texture_name = "pal16";
    a.palette_name = b.palette_name = "pal_a";
    other.palette_name = "pal_b";
    broken.texture_name = "broken";
    // Five materials share three keys: a and b use ("pal16", "pal_a"), other uses ("pal16",
    // "pal_b"), and both broken ones use ("broken", ""). Hence three misses.
    const std::vector<NitroMaterial> materials = {a, b, other, broken, broken};

    TextureCache cache;
    DrawList list = build_draw_list_flat({}, materials, {}, {}, library, cache);
    ASSERT_NE(list.materials[0].texture, nullptr);
    EXPECT_EQ(list.materials[0].texture, list.materials[1].texture);  // one shared image
    ASSERT_NE(list.materials[2].texture, nullptr);
    EXPECT_NE(list.materials[2].texture, list.materials[0].texture);
    EXPECT_EQ(list.materials[3].texture, nullptr);
    EXPECT_EQ(cache.misses, 3u);  // the failure asked for once
    // A failed decode is stored as a null entry, so the second broken material finds it and does
    // not decode again.
    EXPECT_EQ(cache.images.at({"broken", ""}), nullptr);

    // The next frame decodes nothing.
    list = build_draw_list_flat({}, materials, {}, {}, library, cache);
    EXPECT_EQ(cache.misses, 3u);
    EXPECT_EQ(list.materials[4].texture, nullptr);

    // The image agrees with decoding the material's texture alone.
    const DecodedTexture alone = material_texture(a, library);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(list.materials[0].texture->pixels, alone->pixels);
}

TEST(TextureCache, AMaterialsOwnTextureWins) {
    const NitroTextureLibrary library = sample_library();
    NitroMaterial m = visible();
    m.texture_name = "pal16";
    m.decoded_texture = std::make_shared<const RgbaImage>(RgbaImage{1, 1, {1, 2, 3, 4}});
    NitroMaterial untextured = visible();
    TextureCache cache;
    // A decoded_texture already on the material is returned as is, before any lookup, even though
    // a texture name is also set.
    EXPECT_EQ(texture_for_material(cache, m, library), m.decoded_texture);
    EXPECT_EQ(cache.misses, 0u);
    // No names: looked up once under ("", "") and remembered as none.
    EXPECT_EQ(texture_for_material(cache, untextured, library), nullptr);
    EXPECT_EQ(texture_for_material(cache, untextured, library), nullptr);
    EXPECT_EQ(cache.misses, 1u);
}

TEST(DrawList, TheSameOnAnyNumberOfThreads) {
    std::vector<ModelTriangle> triangles;
    // 3000 triangles over four materials, at levels 1 and 3. memcmp demands identical bytes, so
    // each triangle's vertices must land at the same offsets however the arena schedules the work.
    for (int i = 0; i < 3000; ++i) triangles.push_back(tagged(i * 0.01, i % 4));
    const std::vector<NitroMaterial> materials = {visible(), visible(), visible(), visible()};
    for (u32 level : {1u, 3u}) {
        DrawList one, eight;
        const TessellationOptions options{level, 1.0, 50.0};
        tbb::task_arena(1).execute([&] { one = build(triangles, materials, options); });
        tbb::task_arena(8).execute([&] { eight = build(triangles, materials, options); });
        ASSERT_EQ(one.vertices.size(), eight.vertices.size());
        EXPECT_EQ(std::memcmp(one.vertices.data(), eight.vertices.data(),
                              one.vertices.size() * sizeof(RenderVertex)),
                  0)
            << "level " << level;
        EXPECT_EQ(one.ranges, eight.ranges);
    }
}

}  // namespace
}  // namespace km::model
