// Whole frames of the model renderer on the machine's Vulkan driver: draw lists and views made
// into images through render_model, composite_frame and render_to_image.

#include <bit>
#include <cmath>
#include <numbers>
#include <tuple>

#include "model/model_frame.hpp"
#include "model_geometry.hpp"
#include "renderer_fixture.hpp"

namespace km::model::test {
namespace {

using test_geometry::Corner;
using test_geometry::make_triangle;

// Every pixel of a frame with nothing drawn, no fade and no backdrop reads back as this colour, so
// the tests compare against it exactly and treat any other value as drawn.
constexpr Rgba kBackground{46, 46, 58, 255};
// Passed to fit_view as its light angles by every test here.
constexpr std::array<std::array<i32, 2>, 3> kNoLightAngles{};

// The 12 triangles of a cube of edge 1 turned by `yaw` about y, then `pitch` about x, and moved
// by `at`; every vertex of colour `colour`.
std::vector<ModelTriangle> box(double yaw, double pitch, std::array<double, 3> at,
                               std::array<double, 3> colour, u64 material = 0) {
    // Turns a point by yaw about y first and pitch about x second; with yaw = pi/2 and pitch = 0,
    // (1, 0, 0) becomes (0, 0, -1). Normals go through the same turn so they stay with their
    // faces.
    const auto turn = [&](std::array<double, 3> v) {
        const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch),
                     sp = std::sin(pitch);
        const std::array<double, 3> y{cy * v[0] + sy * v[2], v[1], -sy * v[0] + cy * v[2]};
        return std::array<double, 3>{y[0], cp * y[1] - sp * y[2], sp * y[1] + cp * y[2]};
    };
    std::vector<ModelTriangle> triangles;
    // Three axes times two sides make the six faces, each split into two triangles, so the result
    // always holds 12 triangles.
    for (int axis = 0; axis < 3; ++axis)
        for (const double side : {-0.5, 0.5}) {
            std::array<double, 3> normal{};
            // side is ±0.5, so side * 2 gives the unit normal, ±1 on this axis.
            normal[axis] = side * 2;
            // u and v are the two other axes in cyclic order: axis 0 gives u = 1, v = 2; axis 2
            // gives u = 0, v = 1.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            std::array<Corner, 4> corners{};
            for (int k = 0; k < 4; ++k) {
                std::array<double, 3> p{};
                p[axis] = side;
                // k = 0..3 gives (u, v) = (-, -), (+, -), (+, +), (-, +), walking the square's
                // edge in order so the triangles 0-1-2 and 0-2-3 cover it without overlap.
                p[u] = (k == 1 || k == 2) ? 0.5 : -0.5;
                p[v] = k >= 2 ? 0.5 : -0.5;
                p = turn(p);
                // The offset is added after turning, so the cube turns about its own centre and
                // only then moves to at.
                for (int i = 0; i < 3; ++i) p[i] += at[i];
                corners[k] = Corner{p, turn(normal), {}, colour};
            }
            triangles.push_back(make_triangle({corners[0], corners[1], corners[2]}, material));
            triangles.push_back(make_triangle({corners[0], corners[2], corners[3]}, material));
        }
    return triangles;
}

// A material drawn without lights (its vertex colours), of that object id and cull bits.
NitroMaterial unlit(u32 object_id = 0, u32 cull = 0) {
    NitroMaterial m;
    // object_id sits from bit 24 up, beside 31 placed at bit 16; the tests pass distinct ids
    // through this.
    m.polygon_attributes = (31u << 16) | (object_id << 24);
    m.cull_bits = cull;
    return m;
}

// A scene's triangles name their material by index into materials, so a box built with material 1
// uses materials[1]; outline holds the outline colours by number.
struct Scene {
    std::vector<ModelTriangle> triangles;
    std::vector<NitroMaterial> materials;
    std::vector<u16> outline{0x001F};  // outline colour 0: red

    // A new TextureCache on each call, so no two lists built here share a cache.
    DrawList list() const {
        TextureCache cache;
        return build_draw_list_flat(triangles, materials, {}, outline, {}, cache);
    }
    // Fits the view to the scene's own triangles, so a box moved off the origin still lands in the
    // middle of the frame.
    ModelView view() const { return fit_view(triangles, std::numbers::pi, 0, kNoLightAngles); }
};

Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    // Rows are packed at 4 bytes per pixel: on a 40-pixel-wide image, (20, 20) starts at (20 * 40
    // + 20) * 4 = 3280. No bounds are checked.
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

::testing::AssertionResult near(const Rgba& got, const Rgba& want, int tolerance) {
    // Channels are compared as ints, so a difference below zero is measured too; the unary +
    // prints the bytes as numbers rather than characters.
    for (int i = 0; i < 4; ++i)
        if (std::abs(got[i] - want[i]) > tolerance)
            return ::testing::AssertionFailure()
                   << "(" << +got[0] << ", " << +got[1] << ", " << +got[2] << ", " << +got[3]
                   << ") is not (" << +want[0] << ", " << +want[1] << ", " << +want[2] << ", "
                   << +want[3] << ")";
    return ::testing::AssertionSuccess();
}

class ModelFrame : public ModelGpuTest {
  protected:
    RgbaImage image(ModelRenderer& r, const DrawList& list, const ModelView& view,
                    std::uint32_t width, std::uint32_t height) {
        // render_to_image draws the frame and reads it back in one call.
        return value(render_to_image(r, list, view, width, height));
    }

    // The pixels of an RGBA8 texture.
    RgbaImage read_texture(const gpu::Texture& texture) {
        const std::uint32_t w = texture.width(), h = texture.height();
        // Copies to a buffer take rows padded to padded_row_bytes; unpad_rows strips that padding
        // again so the image has tight rows of w * 4 bytes.
        const std::uint64_t row = padded_row_bytes(w);
        gpu::Buffer buffer = value(device_.create_buffer(
            {.size = row * h, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst}));
        gpu::CommandEncoder encoder = device_.create_command_encoder();
        encoder.copy_texture_to_buffer(
            {.texture = texture},
            {.buffer = buffer, .layout = {0, static_cast<std::uint32_t>(row), h}}, {w, h, 1});
        // The copy is submitted before the buffer is mapped, so the mapped bytes hold the texture.
        EXPECT_TRUE(queue_.submit(value(encoder.finish())));
        EXPECT_TRUE(buffer.map(gpu::MapMode::Read));
        RgbaImage image{w, h, unpad_rows(buffer.mapped_range(), w, h)};
        buffer.unmap();
        return image;
    }
};

TEST_F(ModelFrame, EmptyListsDrawTheBackgroundAndEmptySizesNothing) {
    ModelRenderer r = renderer(7, 5);
    // A side of 0 gives the empty image without touching the GPU.
    const RgbaImage none = image(r, {}, fit_view({}, std::numbers::pi, 0, kNoLightAngles), 0, 5);
    EXPECT_EQ(std::tuple(none.width, none.height, none.pixels.size()), std::tuple(0u, 5u, 0u));
    // Nothing has been drawn, so no vertex buffer has been made yet.
    EXPECT_FALSE(r.vertex_buffer);

    // Nothing to draw: the background everywhere, no pixel marked by the outline pass.
    const RgbaImage empty = image(r, {}, fit_view({}, std::numbers::pi, 0, kNoLightAngles), 7, 5);
    ASSERT_EQ(empty.pixels.size(), 7u * 5 * 4);
    for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 7; ++x) EXPECT_EQ(pixel(empty, x, y), kBackground);
    // A drawn empty list leaves the vertex capacity at 65536 bytes, the size the growth test
    // starts from, and fills none of the three caches.
    EXPECT_EQ(r.vertex_capacity, 65536u);
    EXPECT_TRUE(r.textures.empty() && r.material_groups.empty() && r.samplers.empty());
}

// A fade of 0.5 stores alpha 127, so each channel keeps 128/255 of the background: 46 * 128 / 255
// = 23.1 becomes 23 and 58 * 128 / 255 = 29.1 becomes 29, within the tolerance of 1.
TEST_F(ModelFrame, FadeLaysBlackOfItsOpacityOnTop) {
    ModelRenderer r = renderer(4, 4);
    const ModelView view = fit_view({}, std::numbers::pi, 0, kNoLightAngles);
    struct Case {
        float fade;
        Rgba colour;
        int tolerance;
    };
    // The texel's alpha is rounded down: 0.5 gives 127.
    const Case cases[] = {
        {0, kBackground, 0}, {0.5f, {23, 23, 29, 255}, 1}, {1, {0, 0, 0, 255}, 0}};
    for (const Case& c : cases) {
        // The fade stays on the renderer, so each case sets it before drawing the same empty
        // frame.
        set_fade(r, c.fade);
        const RgbaImage faded = image(r, {}, view, 4, 4);
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 4; ++x)
                EXPECT_TRUE(near(pixel(faded, x, y), c.colour, c.tolerance)) << c.fade;
    }
}

TEST_F(ModelFrame, ModelOverBackdropUnderOverlay) {
    Scene scene{box(0.3, 0.2, {}, {0.2, 0.8, 0.2}), {unlit()}};
    ModelRenderer r = renderer(40, 40);
    // A 2 x 1 blue backdrop fills the whole frame, so both corners read it where no model covers
    // them.
    ASSERT_TRUE(set_backdrop_image(r, RgbaImage{2, 1, {0, 0, 200, 255, 0, 0, 200, 255}}));
    // The vertex colour 0.2, 0.8, 0.2 reads back as 0.2 * 255 = 51 and 0.8 * 255 = 204.
    const Rgba model{51, 204, 51, 255};
    RgbaImage drawn = image(r, scene.list(), scene.view(), 40, 40);
    EXPECT_EQ(pixel(drawn, 0, 0), (Rgba{0, 0, 200, 255}));
    EXPECT_EQ(pixel(drawn, 39, 39), (Rgba{0, 0, 200, 255}));
    EXPECT_TRUE(near(pixel(drawn, 20, 20), model, 1));
    // A half-transparent red overlay over both.
    ASSERT_TRUE(set_overlay_image(r, RgbaImage{1, 1, {255, 0, 0, 128}}));
    drawn = image(r, scene.list(), scene.view(), 40, 40);
    // The expected blend of the overlay's alpha 128 over what lies beneath: over the blue
    // backdrop, red is 255 * 128 / 255 = 128 and blue 200 * 127 / 255 = 99.6, rounded to 100.
    const auto over = [](const Rgba& under) {
        Rgba out{};
        for (int i = 0; i < 3; ++i)
            out[i] = static_cast<std::uint8_t>(
                std::lround((i == 0 ? 255 : 0) * 128.0 / 255 + under[i] * 127.0 / 255));
        out[3] = 255;
        return out;
    };
    EXPECT_TRUE(near(pixel(drawn, 0, 0), over({0, 0, 200, 255}), 1));
    EXPECT_TRUE(near(pixel(drawn, 20, 20), over(model), 1));
}

TEST_F(ModelFrame, FittedBoxReachesNinetyPercentAndIsOutlined) {
    // The look "clean" on 200 x 120: the box's widest point lands 0.45 x 120 = 54 pixels from
    // the centre column; every pixel at its silhouette has outline colour 0.
    Scene scene{box(0.5, 0.3, {3, -2, 1}, {0.2, 0.8, 0.2}), {unlit()}};
    ModelRenderer r = renderer(200, 120);
    set_render_look(r, *parse_look("clean"));
    const RgbaImage drawn = image(r, scene.list(), scene.view(), 200, 120);
    for (const auto& [x, y] : {std::pair{0u, 0u}, {199u, 0u}, {0u, 119u}, {199u, 119u}})
        EXPECT_EQ(pixel(drawn, x, y), kBackground) << x << ", " << y;
    // farthest is measured from pixel centres to the middle of the 200-pixel row, x + 0.5 - 100,
    // so the widest non-background pixel must sit near 54.
    double farthest = 0;
    std::size_t rows = 0;
    for (std::uint32_t y = 0; y < 120; ++y) {
        std::optional<std::uint32_t> left, right;
        for (std::uint32_t x = 0; x < 200; ++x) {
            if (pixel(drawn, x, y) == kBackground) continue;
            if (!left) left = x;
            right = x;
            farthest = std::max(farthest, std::abs(x + 0.5 - 100));
        }
        // Rows with no pixel of the box are skipped; the first and last drawn pixel of every other
        // row must be the outline's red.
        if (!left) continue;
        ++rows;
        EXPECT_EQ(pixel(drawn, *left, y), (Rgba{255, 0, 0, 255})) << "row " << y;
        EXPECT_EQ(pixel(drawn, *right, y), (Rgba{255, 0, 0, 255})) << "row " << y;
    }
    EXPECT_NEAR(farthest, 54, 2);
    // More than 40 covered rows keeps a thin strip from passing the width check.
    EXPECT_GT(rows, 40u);
    // The centre pixel lies inside the silhouette, so it shows the unlit vertex colour rather than
    // the outline.
    EXPECT_TRUE(near(pixel(drawn, 100, 60), {51, 204, 51, 255}, 1));
}

TEST_F(ModelFrame, MaterialsAreKeyedByTheirMatTextureAndWrap) {
    // Two boxes: one untextured, one over a 4 x 2 orange image repeated and mirrored in s.
    auto texture =
        std::make_shared<const RgbaImage>(RgbaImage{4, 2, [] {
                                                        Bytes b;
                                                        for (int i = 0; i < 8; ++i)
                                                            b.insert(b.end(), {255, 128, 0, 255});
                                                        return b;
                                                    }()});
    // The weak pointer tells later whether anything still holds the image once the test's own
    // pointer is reset.
    std::weak_ptr<const RgbaImage> watched = texture;
    // The green box at x = -1 uses material 0 (object id 2); the white box at x = 1 is added with
    // material 1 (object id 3), which gets the texture.
    Scene scene{box(0, 0, {-1, 0, 0}, {0.2, 0.8, 0.2}, 0), {unlit(2), unlit(3)}};
    for (ModelTriangle& t : box(0, 0, {1, 0, 0}, {1, 1, 1}, 1)) scene.triangles.push_back(t);
    scene.materials[1].decoded_texture = texture;
    // Wrap bits sit from bit 16 up in texture_param; the key below reads them back as 0b0101.
    scene.materials[1].texture_param = 0b0101u << 16;
    texture.reset();

    ModelRenderer r = renderer(60, 30);
    set_render_look(r, *parse_look("clean"));
    const DrawList list = scene.list();
    const RgbaImage drawn = image(r, list, scene.view(), 60, 30);
    bool green = false, orange = false;
    for (std::uint32_t x = 0; x < 60; ++x) {
        // Row 15 is the middle of the 30-pixel height and crosses both boxes; one pixel of each
        // colour anywhere in it is enough.
        green |= near(pixel(drawn, x, 15), {51, 204, 51, 255}, 1);
        orange |= near(pixel(drawn, x, 15), {255, 128, 0, 255}, 1);
    }
    EXPECT_TRUE(green && orange);

    // One group per material drawn, and one texture because only material 1 has an image, cached
    // at its own 4 x 2 size.
    ASSERT_EQ(r.material_groups.size(), 2u);
    ASSERT_EQ(r.textures.size(), 1u);
    EXPECT_EQ(r.textures.begin()->second.width, 4u);
    for (const auto& [key, group] : r.material_groups) {
        // The key's mat bytes are reinterpreted as a Mat; da[2] and da[3] carry the bound
        // texture's width and height.
        const Mat mat = std::bit_cast<Mat>(key.mat);
        if (!key.texture) {
            // Untextured: the white texture, flag 0, size (1, 1).
            EXPECT_EQ(mat.info, (std::array<std::uint32_t, 4>{0, 0, 2, 0}));
            EXPECT_EQ(mat.da[2], 1.0f);
            EXPECT_EQ(mat.da[3], 1.0f);
            EXPECT_EQ(key.wrap_bits, 0u);
        } else {
            EXPECT_EQ(mat.info, (std::array<std::uint32_t, 4>{0, 0, 3, 1}));
            EXPECT_EQ(mat.da[2], 4.0f);
            EXPECT_EQ(mat.da[3], 2.0f);
            EXPECT_EQ(key.wrap_bits, 0b0101u);
            // The key holds the very image that material 1 was given, not a copy.
            EXPECT_EQ(key.texture.get(), watched.lock().get());
        }
    }
    // Filtered in mode 2, one sampler per wrap mode.
    EXPECT_EQ(r.samplers.size(), 2u);
    EXPECT_TRUE(r.samplers.contains(SamplerKey{true, 0b0101}));
    // The caches hold the image while their entries live, whoever else let it go.
    EXPECT_FALSE(watched.expired());

    // The same frame again: the same bytes, nothing new made.
    const gpu::Buffer vertices = r.vertex_buffer;
    const RgbaImage again = image(r, list, scene.view(), 60, 30);
    EXPECT_EQ(again.pixels, drawn.pixels);
    EXPECT_TRUE(r.vertex_buffer == vertices);
    EXPECT_EQ(std::tuple(r.textures.size(), r.material_groups.size(), r.samplers.size()),
              std::tuple(1u, 2u, 2u));
}

TEST_F(ModelFrame, VertexBufferGrowsByHalfAgainAndNeverShrinks) {
    // The large scene is 60 boxes of 12 triangles; 95,040 bytes over 2,160 vertices is 44 bytes
    // each, while the small box needs 12 * 3 * 44 = 1,584 bytes and fits in the starting 65,536.
    Scene small{box(0, 0, {}, {1, 1, 1}), {unlit()}};
    Scene large{{}, {unlit()}};
    for (int i = 0; i < 60; ++i)  // 720 triangles, 95,040 bytes of vertices
        for (ModelTriangle& t : box(0.1 * i, 0, {0.1 * i, 0, 0}, {1, 1, 1}))
            large.triangles.push_back(t);
    ModelRenderer r = renderer(8, 8);
    ASSERT_TRUE(render_model(r, small.list(), small.view()));
    EXPECT_EQ(r.vertex_capacity, 65536u);
    ASSERT_TRUE(render_model(r, large.list(), large.view()));
    // Growth is half again over what the list needs, not over the old capacity: 95,040 * 1.5 =
    // 142,560, whereas 65,536 * 1.5 = 98,304 would already have fitted.
    EXPECT_EQ(r.vertex_capacity, 142560u);
    EXPECT_EQ(r.vertex_buffer.size(), 142560u);
    const gpu::Buffer grown = r.vertex_buffer;
    ASSERT_TRUE(render_model(r, small.list(), small.view()));
    // Drawing the small box afterwards keeps the grown buffer instead of making a smaller one.
    EXPECT_TRUE(r.vertex_buffer == grown);
}

TEST_F(ModelFrame, OnlyPresetCamerasExchangeTheCullKinds) {
    // One triangle over the centre, seen head-on by an orbit, a look-at camera and a preset
    // camera that project it alike. Kind 1 draws back faces only: the orbit and the look-at
    // agree, the preset camera draws the other faces.
    DrawList list;
    // A white triangle reaching ±5 around the origin in the z = 0 plane, its normal toward +z.
    for (const auto& [x, y] : {std::pair{-5.0f, -5.0f}, {5.0f, -5.0f}, {0.0f, 5.0f}})
        list.vertices.push_back({{x, y, 0}, {0, 0, 1}, {}, {1, 1, 1}});
    list.materials.push_back({});
    // The range is material 0, first vertex 0, 3 vertices, in the order the refusal messages of
    // the next test name them.
    list.ranges.push_back({0, 0, 3});

    ModelView orbit;
    orbit.radius = orbit.half_width = orbit.half_height = 10;
    orbit.background = {0.5f, 0.5f, 0.5f};
    ModelView look = orbit;
    // The look-at camera looks from z = -10 toward the origin.
    look.look_at = LookAt{{0, 0, -10}, {0, 0, 0}, 90};
    ModelView camera = orbit;
    camera.camera = CameraView{};
    camera.camera->rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    camera.camera->translation = {0, 0, 10};
    camera.camera->x_scale = 1;
    camera.camera->near_plane = 1;
    camera.camera->far_plane = 100;

    ModelRenderer r = renderer(8, 8);
    const auto drawn = [&](const ModelView& view) {
        const RgbaImage frame = image(r, list, view, 8, 8);
        // Drawn means the centre pixel differs from the corner, which shows only the background
        // colour.
        return pixel(frame, 4, 4) != pixel(frame, 0, 0);
    };
    for (const ModelView* view : {&orbit, &look, &camera}) {
        // Kind 0 culls nothing, so every camera draws the triangle.
        list.materials[0].cull = 0;
        EXPECT_TRUE(drawn(*view));
    }
    list.materials[0].cull = 1;
    EXPECT_EQ(drawn(orbit), drawn(look));
    // Kinds 1 and 2 swap only under a preset camera, as main_pipeline_index also shows, so it
    // draws exactly when the other two do not.
    EXPECT_NE(drawn(orbit), drawn(camera));
    list.materials[0].cull = 2;
    EXPECT_EQ(drawn(orbit), drawn(look));
    EXPECT_NE(drawn(orbit), drawn(camera));
}

TEST_F(ModelFrame, RangesTheListLacksAreRefused) {
    ModelRenderer r = renderer(4, 4);
    DrawList list;
    list.vertices.resize(6);
    list.materials.resize(1);
    const ModelView view = fit_view({}, 0, 0, kNoLightAngles);
    // Material index 1 is out of range with one material; the next range starts at 3 and counts 6,
    // reaching vertex 9 of 6.
    list.ranges = {{1, 0, 3}};
    auto drawn = render_model(r, list, view);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().text, "a draw range names material 1 of 1");
    list.ranges = {{0, 3, 6}};
    drawn = render_model(r, list, view);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().text, "a draw range of 6 vertices from 3 reaches past the 6 vertices");
    list.ranges = {{0, 0, 6}};
    // A range ending exactly at the last vertex, 0 + 6 = 6, is accepted.
    EXPECT_TRUE(render_model(r, list, view));
}

TEST_F(ModelFrame, WindowFormatsReadBackThroughRgba8) {
    Scene scene{box(0.4, 0.1, {}, {0.9, 0.5, 0.1}), {unlit(9)}};
    ModelRenderer plain = renderer(30, 20);
    // The default renderer's frame is the reference; renderers for the two BGRA window formats
    // must read back the same RGBA bytes.
    const RgbaImage want = image(plain, scene.list(), scene.view(), 30, 20);
    // The default renderer uses no blit; those made for the BGRA formats do.
    EXPECT_FALSE(plain.image_composite.blit);
    for (const auto format : {gpu::TextureFormat::Bgra8UnormSrgb, gpu::TextureFormat::Bgra8Unorm}) {
        ModelRenderer r = value(new_model_renderer(device_, queue_, 30, 20, format));
        EXPECT_EQ(image(r, scene.list(), scene.view(), 30, 20).pixels, want.pixels);
        EXPECT_TRUE(r.image_composite.blit);
        // Composited straight into a view of another format, the layer refuses.
        const gpu::Texture texture =
            value(device_.create_texture({.size = {30, 20, 1},
                                          .format = gpu::TextureFormat::Rgba8Unorm,
                                          .usage = gpu::TextureUsage::RenderAttachment}));
        // Handing composite_frame a view whose format differs from the renderer's own is refused
        // with an error instead of drawing.
        const auto refused = composite_frame(r, value(texture.create_view()));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().text.find("target formats differ"), std::string::npos)
            << refused.error().text;
    }
}

TEST_F(ModelFrame, CompositesIntoTheCallersViewAndViewport) {
    ModelRenderer r = renderer(3, 3);
    // With an empty list the frame is the background everywhere, so any stretch into the target
    // keeps that colour.
    ASSERT_TRUE(render_model(r, {}, fit_view({}, 0, 0, kNoLightAngles)));
    const gpu::Texture texture = value(device_.create_texture(
        {.size = {8, 4, 1},
         .format = gpu::TextureFormat::Rgba8Unorm,
         .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc}));
    const gpu::TextureView view = value(texture.create_view());
    // The whole target, then again into its right half only: the rest is cleared to black.
    ASSERT_TRUE(composite_frame(r, view));
    RgbaImage composed = read_texture(texture);
    // Composited over the whole 8 x 4 target, the 3 x 3 frame is stretched to cover it, corners
    // included.
    EXPECT_EQ(pixel(composed, 0, 0), kBackground);
    EXPECT_EQ(pixel(composed, 7, 3), kBackground);
    // Viewport x = 4, y = 0, width 4, height 4: columns 4 to 7 get the frame, and columns 0 to 3
    // get the opaque black clear.
    ASSERT_TRUE(composite_frame(r, view, CompositeViewport{4, 0, 4, 4}));
    composed = read_texture(texture);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(pixel(composed, x, y), (x < 4 ? Rgba{0, 0, 0, 255} : kBackground))
                << x << ", " << y;
}

}  // namespace
}  // namespace km::model::test
