// The model renderer's standing state: device, creation, looks and their caches, size,
// backdrop, overlay and fade, texture upload, material samplers and pipeline choice.

#include <cmath>
#include <limits>

#include "model/upscale.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "renderer_fixture.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace km::model::test {
namespace {

class Renderer : public ModelGpuTest {};

// Bytes wrap at 256 through the casts; columns divisible by 3 get alpha 90, the rest 255. Pixel
// (2, 1) is {60, 40, 2, 255}.
RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
    RgbaImage image{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            image.pixels.insert(
                image.pixels.end(),
                {static_cast<std::uint8_t>(30 * x), static_cast<std::uint8_t>(40 * y),
                 static_cast<std::uint8_t>(x * y), static_cast<std::uint8_t>(x % 3 ? 255 : 90)});
    return image;
}

TEST_F(Renderer, UploadsTexturesInEachMode) {
    struct Case {
        RgbaImage image;
        std::uint32_t mode, factor;
        std::uint32_t levels, top_width, top_height, width, height;
    };
    // Each case gives the image, mode and factor, then the mip level count, the GPU texture's top
    // size and the size the texture reports. 8 x 8 at factor 4 becomes 32 x 32 with levels 32, 16,
    // 8, 4, 2 and 1, six in all; 5 x 3 in mode 1 halves to 2 x 1 and then 1 x 1, three levels.
    const Case cases[] = {
        {gradient(8, 8), 2, 4, 6, 32, 32, 8, 8},    {gradient(5, 3), 1, 4, 3, 5, 3, 5, 3},
        {gradient(5, 3), 2, 0, 3, 5, 3, 5, 3},  // factor 0 counts as 1
        {gradient(5, 3), 0, 4, 1, 5, 3, 5, 3},      {RgbaImage{0, 3, {}}, 0, 1, 1, 1, 3, 1, 3},
        {RgbaImage{4, 0, {}}, 2, 2, 4, 8, 2, 4, 1},
    };
    // An empty side counts as 1: 0 x 3 reports 1 x 3, and 4 x 0 at factor 2 reports 4 x 1, uploads
    // 8 x 2 and halves through 4 x 1, 2 x 1 and 1 x 1 for four levels.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image.width << "x" << c.image.height << " mode "
                                        << c.mode << " factor " << c.factor);
        const ModelTexture texture =
            value(upload_model_texture(device_, queue_, c.image, c.mode, c.factor));
        ASSERT_TRUE(texture.view);
        const gpu::Texture t = texture.view.texture();
        EXPECT_EQ(t.mip_level_count(), c.levels);
        EXPECT_EQ(t.width(), c.top_width);
        EXPECT_EQ(t.height(), c.top_height);
        EXPECT_EQ(texture.width, c.width);
        EXPECT_EQ(texture.height, c.height);
        EXPECT_EQ(t.format(), gpu::TextureFormat::Rgba8Unorm);
        // Every level holds what the CPU makes of the image.
        const RgbaImage raised{c.width, c.height,
                               c.image.pixels.empty()
                                   ? Bytes(std::size_t{c.width} * c.height * 4, 0)
                                   : c.image.pixels};
        const std::uint32_t factor = std::max(c.factor, 1u);
        // Mode 0 keeps one level, mode 1 builds the chain from the image as it is, and mode 2
        // enlarges by the factor first, here computed on the CPU for comparison.
        const std::vector<RgbaImage> want =
            c.mode == 0   ? std::vector<RgbaImage>{raised}
            : c.mode == 1 ? mip_chain(raised)
                          : mip_chain(*resample_by_factor(raised, factor, false));
        ASSERT_EQ(want.size(), c.levels);
        for (std::uint32_t level = 0; level < c.levels; ++level)
            EXPECT_EQ(texels(texture, level), want[level].pixels) << "level " << level;
    }
    // Bytes short of the size are refused before anything is read.
    const auto short_image =
        upload_model_texture(device_, queue_, RgbaImage{4, 4, Bytes(60)}, 1, 1);
    // 4 x 4 at 4 bytes a pixel needs 64 bytes.
    ASSERT_FALSE(short_image);
    EXPECT_EQ(short_image.error().text, "a texture of 4x4 has only 60 bytes");
    // 4 * 4096 = 16,384 exceeds the largest side of 8192, so the upload is refused.
    const auto huge = upload_model_texture(device_, queue_, gradient(4, 4), 2, 4096);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text,
              "a texture of 4x4 enlarged 4096 times exceeds the GPU's largest side, 8192");
}

TEST_F(Renderer, StartsPlainAndAtLeastOnePixel) {
    // A size of 0 x 0 is raised to 1 x 1 for both the renderer and its colour target.
    const ModelRenderer r = renderer(0, 0);
    EXPECT_EQ(r.width, 1u);
    EXPECT_EQ(r.height, 1u);
    EXPECT_EQ(r.targets.colour.width(), 1u);
    EXPECT_EQ(r.projection.kind, ProjectionKind::Orthographic);
    EXPECT_EQ(r.shading.kind, ShadingKind::PerVertex);
    EXPECT_EQ(r.texture_mode, 0u);
    EXPECT_EQ(r.texture_factor, 0u);
    EXPECT_EQ(r.edge_radius, 1.0f);
    EXPECT_EQ(r.rim, 0.0f);
    EXPECT_EQ(r.fade, 0.0f);
    EXPECT_FALSE(r.vertex_buffer);
    EXPECT_FALSE(r.backdrop_group);
    EXPECT_FALSE(r.overlay_group);
    EXPECT_TRUE(r.textures.empty() && r.material_groups.empty() && r.samplers.empty());
    EXPECT_EQ(r.white_texture.width, 1u);
    // One opaque white texel, which untextured materials are bound to.
    EXPECT_EQ(texels(r.white_texture, 0), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(r.targets.depth.format(), gpu::TextureFormat::Depth32Float);
    EXPECT_EQ(r.targets.ids.format(), gpu::TextureFormat::R32Uint);
    // The composite draws into windows' and images' formats alike.
    for (const auto format : {gpu::TextureFormat::Bgra8Unorm, gpu::TextureFormat::Bgra8UnormSrgb,
                              gpu::TextureFormat::Rgba8UnormSrgb}) {
        const auto made = new_model_renderer(device_, queue_, 2, 2, format);
        EXPECT_TRUE(made) << made.error().text;
    }
}

TEST_F(Renderer, LooksKeepOrEmptyTheCaches) {
    ModelRenderer r = renderer(4, 4);
    const auto image = std::make_shared<const RgbaImage>(gradient(2, 2));
    // fill puts one entry in each of the three caches, so cached() reads 3 when a look keeps them
    // and 0 when it empties them.
    const auto fill = [&] {
        const ModelTexture texture = value(upload_model_texture(device_, queue_, *image, 0, 1));
        r.textures[image] = texture;
        r.material_groups[MaterialKey{{1, 2, 3}, image, 5}] =
            material(r, {{1, 2, 3, 1}, {1, 0, 2, 2}}, &texture);
        r.samplers[SamplerKey{true, 5}] =
            value(device_.create_sampler(material_sampler_descriptor(true, 5)));
    };
    const auto cached = [&] {
        return r.textures.size() + r.material_groups.size() + r.samplers.size();
    };
    struct Step {
        const char* look;
        bool kept;
    };
    // A look that keeps the texture mode and factor keeps the caches, and so does the same look
    // twice; a change of either empties them all.
    const Step steps[] = {
        {"soft", false},       // mode 0 to mode 2
        {"clean", true},       // mode 2 factor 4 both
        {"soft-s", true},      //
        {"filtered", false},   // mode 2 to mode 1
        {"authentic", false},  // mode 1 to mode 0
        {"authentic", true},  {"soft", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.look);
        fill();
        set_render_look(r, *parse_look(step.look));
        EXPECT_EQ(cached(), step.kept ? 3u : 0u);
    }
    // The last look applied, soft, leaves a perspective projection with 3.0, smooth shading, an
    // outline radius of 1.6 and a rim of 0.18.
    EXPECT_EQ(r.projection, (Projection{ProjectionKind::Perspective, 3.0}));
    EXPECT_EQ(r.shading.kind, ShadingKind::Smooth);
    EXPECT_EQ(r.edge_radius, 1.6f);
    EXPECT_EQ(r.rim, 0.18f);
    // Mode 2 with another factor uploads again.
    fill();
    RenderLook bigger = *parse_look("soft");
    bigger.texture_factor = 2;
    set_render_look(r, bigger);
    EXPECT_EQ(cached(), 0u);

    // A host's outline radius: not a number is the plain outline, a huge one the widest.
    struct Radius {
        float given, kept;
    };
    // NaN falls back to 1, anything above kMostEdgeRadius (infinity included) is clamped to it,
    // and negatives are clamped to 0; values in range are kept.
    for (const Radius c : {Radius{std::nanf(""), 1.0f}, Radius{1e30f, kMostEdgeRadius},
                           Radius{INFINITY, kMostEdgeRadius}, Radius{-3.0f, 0.0f},
                           Radius{2.2f, 2.2f}}) {
        bigger.edge_radius = c.given;
        set_render_look(r, bigger);
        EXPECT_EQ(r.edge_radius, c.kept) << c.given;
    }
}

TEST_F(Renderer, ResizingMakesTargetsOnlyForANewSize) {
    ModelRenderer r = renderer(6, 4);
    const gpu::Texture colour = r.targets.colour;
    const gpu::BindGroup edge_group = r.targets.edge_group;
    // Resizing to the current size keeps the very same texture and bind group.
    ASSERT_TRUE(resize_renderer(r, 6, 4));
    EXPECT_TRUE(r.targets.colour == colour);
    EXPECT_TRUE(r.targets.edge_group == edge_group);
    ASSERT_TRUE(resize_renderer(r, 7, 4));
    EXPECT_FALSE(r.targets.colour == colour);
    EXPECT_FALSE(r.targets.edge_group == edge_group);
    // All four targets are remade at the new size.
    for (const gpu::Texture& t : {r.targets.colour, r.targets.ids, r.targets.depth, r.targets.edge})
        EXPECT_EQ(std::pair(t.width(), t.height()), std::pair(7u, 4u));
    // A minimised window's size counts as 1 x 1; so does 1 x 1 afterwards.
    ASSERT_TRUE(resize_renderer(r, 0, 0));
    EXPECT_EQ(std::pair(r.width, r.height), std::pair(1u, 1u));
    const gpu::Texture one = r.targets.colour;
    // 1 x 0 also becomes 1 x 1, the current size, so the target is kept.
    ASSERT_TRUE(resize_renderer(r, 1, 0));
    EXPECT_TRUE(r.targets.colour == one);
    // The new targets draw.
    ASSERT_TRUE(resize_renderer(r, 3, 2));
    const Globals g = flat_globals();
    const Probed p =
        draw(r, g, {{rect(3, 2, 0, 0, 3, 2), {material(r, {{0, 0, 0, 0}, {1, 0, 1, 1}})}}});
    // The probe at (2, 1), inside the 3 x 2 target, reads id 1, so the remade id target is
    // written.
    EXPECT_EQ(p.at(2, 1).id, 1u);
    EXPECT_TRUE(edges_match(p, g));
}

TEST_F(Renderer, BackdropOverlayAndFade) {
    ModelRenderer r = renderer(2, 2);
    ASSERT_TRUE(set_backdrop_image(r, gradient(3, 2)));
    // A 0 x 0 overlay is accepted and still makes a bind group.
    ASSERT_TRUE(set_overlay_image(r, RgbaImage{0, 0, {}}));
    EXPECT_TRUE(r.backdrop_group);
    EXPECT_TRUE(r.overlay_group);
    const gpu::BindGroup first = r.backdrop_group;
    ASSERT_TRUE(set_backdrop_image(r, gradient(1, 1)));
    // Each new backdrop makes a new bind group.
    EXPECT_FALSE(r.backdrop_group == first);
    clear_backdrop_image(r);
    clear_overlay_image(r);
    EXPECT_FALSE(r.backdrop_group);
    EXPECT_FALSE(r.overlay_group);
    // A 2 x 2 image needs 16 bytes; with only 4 the overlay is refused and, having been cleared,
    // stays absent.
    const auto short_image = set_overlay_image(r, RgbaImage{2, 2, Bytes(4)});
    EXPECT_FALSE(short_image);
    EXPECT_FALSE(r.overlay_group);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The fade is clamped to 0..1, and NaN counts as 0.
    const std::pair<float, float> fades[] = {{0.25f, 0.25f}, {-1, 0},  {3, 1},
                                             {nan, 0},       {inf, 1}, {-inf, 0}};
    for (const auto& [level, stored] : fades) {
        set_fade(r, level);
        EXPECT_EQ(r.fade, stored) << level;
    }
}

TEST(MaterialSampler, WrapBitsAndFiltering) {
    using gpu::AddressMode;
    struct Case {
        std::uint32_t wrap_bits;
        AddressMode s, t;
    };
    // Bit 0 repeats s and bit 1 repeats t; bits 2 and 3 mirror s and t, but only where that axis
    // repeats, so 0b1100 clamps both. For 0b1011, s repeats and t mirror-repeats.
    const Case cases[] = {
        {0b0000, AddressMode::ClampToEdge, AddressMode::ClampToEdge},
        {0b0001, AddressMode::Repeat, AddressMode::ClampToEdge},
        {0b0010, AddressMode::ClampToEdge, AddressMode::Repeat},
        {0b0101, AddressMode::MirrorRepeat, AddressMode::ClampToEdge},
        {0b1011, AddressMode::Repeat, AddressMode::MirrorRepeat},
        {0b1100, AddressMode::ClampToEdge, AddressMode::ClampToEdge},  // flips without repeat
        {0b1111, AddressMode::MirrorRepeat, AddressMode::MirrorRepeat},
    };
    for (const Case& c : cases) {
        for (const bool filtered : {false, true}) {
            const gpu::SamplerDescriptor d = material_sampler_descriptor(filtered, c.wrap_bits);
            EXPECT_EQ(d.address_mode_u, c.s) << c.wrap_bits;
            EXPECT_EQ(d.address_mode_v, c.t) << c.wrap_bits;
            // The third axis always clamps, whatever the bits.
            EXPECT_EQ(d.address_mode_w, AddressMode::ClampToEdge);
            const auto filter = filtered ? gpu::FilterMode::Linear : gpu::FilterMode::Nearest;
            EXPECT_EQ(d.mag_filter, filter);
            EXPECT_EQ(d.min_filter, filter);
            EXPECT_EQ(d.mipmap_filter,
                      filtered ? gpu::MipmapFilterMode::Linear : gpu::MipmapFilterMode::Nearest);
            // Filtering also turns on 16x anisotropy, where unfiltered keeps 1; the level of
            // detail is clamped to 0..32 either way.
            EXPECT_EQ(d.max_anisotropy, filtered ? 16 : 1);
            EXPECT_EQ(d.lod_min_clamp, 0.0f);
            EXPECT_EQ(d.lod_max_clamp, 32.0f);
        }
    }
}

TEST(MainPipeline, CullKindsAndCameraViews) {
    struct Case {
        std::uint32_t kind;
        std::uint32_t plain, camera;
    };
    // Kinds 1 and 2 swap under a preset camera; 0, and each kind above 2 listed, map to 0 both
    // ways.
    for (const Case c :
         {Case{0, 0, 0}, Case{1, 1, 2}, Case{2, 2, 1}, Case{3, 0, 0}, Case{9, 0, 0}}) {
        EXPECT_EQ(main_pipeline_index(c.kind, false), c.plain) << c.kind;
        EXPECT_EQ(main_pipeline_index(c.kind, true), c.camera) << c.kind;
    }
}

TEST(RenderDevice, NoneWithoutADriver) {
    // Both variables point the Vulkan loader at a file that does not exist, so no driver is found.
    const km::test::ScopedEnv drivers("VK_DRIVER_FILES", "/nonexistent/none.json");
    const km::test::ScopedEnv icds("VK_ICD_FILENAMES", "/nonexistent/none.json");
    EXPECT_FALSE(create_render_device());
}

TEST(KmdevModelUpload, PrintsTheAdapterAndTheTexture) {
    const km::test::TempFolder folder;
    const RgbaImage image = gradient(8, 8);
    const auto png = encode_png_rgba8(8, 8, image.pixels);
    ASSERT_TRUE(png && write_file_whole(folder / "in.png", *png));
    const auto run = km::test::run_program(
        KMDEV_PATH, {"model-upload", (folder / "in.png").string(), "--mode", "2", "--factor", "4"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("adapter: ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\nlevels=6 top=32x32 size=8x8\n")) << run.out;
    const auto one = km::test::run_program(
        KMDEV_PATH, {"model-upload", (folder / "in.png").string(), "--mode", "1"});
    // Mode 1 alone gives four levels, 8, 4, 2 and 1, at the image's own size.
    EXPECT_TRUE(one.out.ends_with("\nlevels=4 top=8x8 size=8x8\n")) << one.out << one.err;
    // Without --mode the program exits with 1.
    const auto bad =
        km::test::run_program(KMDEV_PATH, {"model-upload", (folder / "in.png").string()});
    EXPECT_EQ(bad.exit_code, 1);
}

}  // namespace
}  // namespace km::model::test
