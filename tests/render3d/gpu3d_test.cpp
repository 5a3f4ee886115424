/*
 * Tests the Vulkan-backed GPU 3D renderer across several areas: the CPU-side uniform and
 * draw-batch builders, renderer creation, texel decoding, fragment rules, the resolve pass's
 * coverage and edge marking, target handling, error reporting and pixel agreement with the
 * software rasteriser. The Gpu3d fixture draws scenes through draw_bus and then reads GPU state
 * back. layer_words copies one resolve target into a mappable buffer, and samples runs the probe
 * compute shader to dump colour, polygon id and depth for every drawing-target sample. Each
 * readback records, submits and maps its own work, so it must come after the draw it inspects, and
 * sample_at repeats the whole probe on every call. The helpers bgr, drawn and put16 build the
 * BGR555 words and little-endian palette bytes the scenes need.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu_renderer_fixture.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/texture.hpp"
#include "shaders/probe_shaders.hpp"
#include "support/scene3d_gen.hpp"

// The GPU 3D renderer on the machine's Vulkan driver with the validation layers on.

namespace km {
namespace {

using test::at;
using test::attr;
using test::polygon;
using test::rect;
using test::Scene3d;
using test::teximage;

// Packs red into bits 0-4, green into 5-9 and blue into 10-14 without masking, so each component
// must stay within 0..31; bgr(31, 0, 15) is 0x3C1F.
std::uint16_t bgr(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint16_t>(r | g << 5 | b << 10);
}

// BGR555 with the drawn bit.
std::uint16_t drawn(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    // For example drawn(0, 31, 0) is 31 << 5 = 0x3E0 plus 0x8000, giving 0x83E0.
    return static_cast<std::uint16_t>(0x8000 | bgr(r, g, b));
}

// Writes v little-endian at offset; the vector must already hold offset + 2 bytes, since indexing
// does not grow it.
void put16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t v) {
    bytes[offset] = static_cast<std::uint8_t>(v);
    bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Colour, polygon id and depth of one sample of the drawing targets.
struct Sample {
    // Six floats, 24 bytes, filled by memcpy from the probe shader's storage buffer, so field
    // order and size must match what that shader writes.
    std::array<float, 4> colour{};
    float id = 0;
    float depth = 0;
};

// Readbacks dereference renderer_->targets, which is empty until a draw has created the targets,
// so they only work after draw or render_gpu3d.
class Gpu3d : public test::GpuRendererTest {
  protected:
    // Builds the memory bus from the scene and draws its list; with resolution and k both 1 the
    // layer is 256 x 192 pixels.
    Layer3d draw(const Scene3d& scene, std::uint64_t resolution = 1, std::uint64_t k = 1,
                 const RenderOptions& options = {}) {
        return draw_bus(test::scene3d_bus(scene), scene.list, resolution, k, options);
    }

    // ASSERT_ only returns from this void helper, so after a failed finish or submit the calling
    // test carries on and reads whatever the buffers hold.
    void submit(gpu::CommandEncoder& encoder) {
        auto commands = encoder.finish();
        ASSERT_TRUE(commands) << commands.error().text;
        ASSERT_TRUE(renderer_->queue.submit(*commands));
    }

    // The bytes of a buffer that was a copy destination.
    std::vector<std::uint8_t> map_bytes(gpu::Buffer& buffer) {
        // The bytes are copied into a vector before unmap, because the mapped range cannot be used
        // once the buffer is unmapped.
        EXPECT_TRUE(buffer.map(gpu::MapMode::Read));
        const auto range = buffer.mapped_range();
        std::vector<std::uint8_t> bytes(range.begin(), range.end());
        buffer.unmap();
        return bytes;
    }

    // MapRead is paired only with CopyDst, so data reaches this buffer through copy commands, as
    // in layer_words and samples.
    gpu::Buffer readable(std::uint64_t size) {
        return renderer_->device
            .create_buffer(
                {.size = size, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst})
            .value();
    }

    // The words of resolve target i.
    std::vector<std::uint32_t> layer_words(std::size_t i) {
        const gpu::Texture& layer = renderer_->targets->resolve[i];
        // Rows are tightly packed at width * 4 bytes; a 768 x 576 target needs 1,769,472 bytes.
        gpu::Buffer out = readable(std::uint64_t{layer.width()} * 4 * layer.height());
        gpu::CommandEncoder encoder = renderer_->device.create_command_encoder();
        encoder.copy_texture_to_buffer({.texture = layer},
                                       {out, {0, layer.width() * 4, layer.height()}},
                                       {layer.width(), layer.height(), 1});
        submit(encoder);
        const auto bytes = map_bytes(out);
        // Each word holds the BGR555 pixel in its low 16 bits and, as the tests below check, the
        // coverage in the high 16 bits, 16 for a fully covered pixel.
        std::vector<std::uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    // Every sample of the drawing targets, row-major.
    std::vector<Sample> samples() {
        const Gpu3dTargets& t = *renderer_->targets;
        const gpu::Device& device = renderer_->device;
        // w and h come from the colour target and size both the storage buffer and the dispatch.
        const std::uint32_t w = t.colour.width(), h = t.colour.height();
        const auto texture = [](std::uint32_t binding, gpu::TextureSampleType type) {
            return gpu::BindGroupLayoutEntry{.binding = binding,
                                             .visibility = gpu::ShaderStage::Compute,
                                             .texture = {.sample_type = type}};
        };
        // The order of these bindings must match the probe shader's declarations. Bindings 0 and 1
        // are unfilterable float textures, 2 is the depth texture and 3 is the storage buffer the
        // probe writes.
        const gpu::BindGroupLayout layout =
            device
                .create_bind_group_layout({"probe",
                                           {texture(0, gpu::TextureSampleType::UnfilterableFloat),
                                            texture(1, gpu::TextureSampleType::UnfilterableFloat),
                                            texture(2, gpu::TextureSampleType::Depth),
                                            {.binding = 3,
                                             .visibility = gpu::ShaderStage::Compute,
                                             .buffer = {gpu::BufferBindingType::Storage}}}})
                .value();
        // Each sample takes 24 bytes, so a 256 x 192 target needs 1,179,648 bytes.
        const std::uint64_t size = std::uint64_t{w} * h * sizeof(Sample);
        // The probe writes into a Storage buffer that cannot also be mapped, so its contents are
        // copied into a readable buffer afterwards.
        const gpu::Buffer values =
            device
                .create_buffer(
                    {.size = size, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc})
                .value();
        const gpu::BindGroup group =
            device
                .create_bind_group(
                    {"probe",
                     layout,
                     {{.binding = 0, .texture_view = t.colour_view},
                      {.binding = 1, .texture_view = t.ids_view},
                      {.binding = 2,
                       .texture_view =
                           t.depth.create_view({.aspect = gpu::TextureAspect::DepthOnly}).value()},
                      {.binding = 3, .buffer = values}}})
                .value();
        const gpu::ShaderModule module =
            device.create_shader_module({"probe", shaders::probe_shaders()}).value();
        const gpu::ComputePipeline pipeline =
            device
                .create_compute_pipeline(
                    {"probe",
                     device.create_pipeline_layout({"probe", {layout}}).value(),
                     {module, "probe"}})
                .value();
        gpu::Buffer out = readable(size);
        gpu::CommandEncoder encoder = device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        // The division by 8 rounds up so partial tiles at the right and bottom edges are still
        // dispatched; a 256 x 192 target takes 32 x 24 groups, and a width of 300 would take 38.
        pass.dispatch_workgroups((w + 7) / 8, (h + 7) / 8);
        pass.end();
        // The copy is recorded in the same encoder after the pass ends, so it sees the probe's
        // writes.
        encoder.copy_buffer_to_buffer(values, 0, out, 0, size);
        submit(encoder);
        const auto bytes = map_bytes(out);
        std::vector<Sample> result(bytes.size() / sizeof(Sample));
        std::memcpy(result.data(), bytes.data(), result.size() * sizeof(Sample));
        return result;
    }

    Sample sample_at(std::uint32_t x, std::uint32_t y) {
        // The index is row-major, y * width + x; for (10, 10) at width 256 that is 2570.
        return samples().at(std::size_t{y} * renderer_->targets->colour.width() + x);
    }
};

void expect_colour(const Sample& s, std::array<float, 4> want, const std::string& what) {
    // 2e-3 is far below one 1/31 step (about 0.032), so any change in a 5-bit component fails.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(s.colour[c], want[c], 2e-3) << what << " channel " << c;
}

// ---- Uniforms and draw steps ----------------------------------------------------------------

TEST(Gpu3dFrame, DepthScaleAlphaTestFlagsAndEdgeRadius) {
    // One triangle with vertices at w = 2, 5 and 10, depth w.
    PolygonList list;
    // With swap_param 2 the depth is w, as the comment above says, and the depth scale then
    // depends on the vertices' w.
    list.swap_param = 2;
    GxPolygon p;
    for (const double w : {2.0, 5.0, 10.0}) p.vertices.push_back({0, 0, 0, w, 0, 0, 0, 0, 0});
    p.vertices[0].x = -p.vertices[0].w / 2;
    p.vertices[1].x = p.vertices[1].w / 2;
    p.vertices[2].y = p.vertices[2].w / 2;
    p.polygon_attr = attr(0, 31, 0);
    list.polygons = {p};
    // prepare_polygons must keep the single polygon, or the uniform checks below would be
    // measuring an empty list.
    const auto draw_list = prepare_polygons(list, 1);
    ASSERT_EQ(draw_list.size(), 1u);

    Registers3d registers;
    registers.disp3dcnt = 2 | 4 | 8 | 32;
    registers.alpha_test_ref = 0xEF;  // bits 0-4: 15
    registers.toon_table[3] = bgr(31, 0, 15);
    registers.edge_color[7] = bgr(0, 31, 0);
    RenderOptions options;
    options.texture_filtering = 1;
    options.smooth_toon_shading = 1;
    options.outline_width = 3;

    // The expected numbers fit 0.999 divided by the largest w: 0.999 / 10 = 0.0999, and eps is a
    // thousandth of that, 0.0000999. The size is 256 x 2 x 2 by 192 x 2 x 2 for resolution 2 and k
    // 2.
    DrawUniforms u = make_draw_uniforms(registers, list, draw_list, 2, 2, options);
    EXPECT_FLOAT_EQ(u.wscale, 0.0999f);
    EXPECT_FLOAT_EQ(u.eps, 0.0000999f);
    EXPECT_EQ(u.size, (std::array<float, 2>{1024, 768}));
    // The 5-bit reference is divided by 31, giving 15 / 31 here.
    EXPECT_FLOAT_EQ(u.alpha_test, 15.0f / 31.0f);
    EXPECT_EQ(u.flags, 0xFu);
    // Toon entries expand to RGBA in 0..1, so bgr(31, 0, 15) becomes 1, 0, 15/31 with alpha 1.
    EXPECT_EQ(u.toon[3], (std::array<float, 4>{1, 0, 15.0f / 31.0f, 1}));

    list.swap_param = 0;
    registers.disp3dcnt = 0;
    // Without w depth the scale is the plain 0.999 and eps is 0.000999; with disp3dcnt 0 the alpha
    // test comes out as -1 and no flags are set.
    u = make_draw_uniforms(registers, list, draw_list, 1, 1, RenderOptions{});
    EXPECT_FLOAT_EQ(u.wscale, 0.999f);
    EXPECT_FLOAT_EQ(u.eps, 0.000999f);
    EXPECT_EQ(u.alpha_test, -1.0f);
    EXPECT_EQ(u.flags, 0u);

    struct Case {
        std::uint64_t outline, k, radius;
    };
    // Every case fits max(outline, 1) times k: 3 x 2 = 6, outline 0 with k 1 gives 1, outline 0
    // with k 2 gives 2, and 2 x 1 = 2.
    for (const Case c : {Case{3, 2, 6}, Case{0, 1, 1}, Case{0, 2, 2}, Case{2, 1, 2}}) {
        options.outline_width = c.outline;
        const ResolveUniforms r = make_resolve_uniforms(registers, c.k, options);
        EXPECT_EQ(r.radius, c.radius) << c.outline << " " << c.k;
        EXPECT_EQ(r.k, c.k);
    }
    // disp3dcnt 32 alone turns edges on in the resolve uniforms, and the edge colours expand to
    // 0..1 just as the toon entries do.
    registers.disp3dcnt = 32;
    const ResolveUniforms r = make_resolve_uniforms(registers, 1, options);
    EXPECT_EQ(r.edges, 1u);
    EXPECT_EQ(r.edge_color[7], (std::array<float, 4>{0, 1, 0, 1}));
}

TEST(Gpu3dFrame, DrawStepsShareOpaqueRunsAndLeaveOutAlphaZero) {
    // The atlas map passed to build_draw_batch below gives this param with palette 9 the entry 7.
    const std::uint32_t a3i5 = teximage(0, 0, 0, 1);
    // Opaque quad, opaque, depth-equal, alpha 0, translucent updating depth, opaque, A3I5 at
    // alpha 31, opaque.
    const std::vector<GxPolygon> sources = {
        polygon(attr(0, 31, 1), {}, 0, 0),      polygon(attr(0, 31, 2), {}),
        polygon(attr(0, 31, 3) | 1u << 14, {}), polygon(attr(0, 0, 4), {}),
        polygon(attr(0, 16, 5) | 1u << 11, {}), polygon(attr(0, 31, 6), {}),
        polygon(attr(0, 31, 7), {}, a3i5, 9),   polygon(attr(0, 31, 8), {}),
    };
    std::vector<PreparedPolygon> draw_list;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        PreparedPolygon p{&sources[i], {}};
        // Polygon 0 gets four vertices so that fan splitting is tested; x = 10 i + v keeps the
        // vertices of different polygons apart.
        for (std::size_t v = 0; v < (i == 0 ? 4u : 3u); ++v)
            p.vertices.push_back({.s = float(v), .x = float(10 * i + v), .depth = 0.5f, .w = 1});
        draw_list.push_back(p);
    }

    DrawBatch blended;
    // Eight polygons give 4 + 7 x 3 vertices, which becomes 6 + 21 = 27 once the quad is split
    // into two triangles. Leaving out the three vertices of the alpha-0 polygon gives 24. Ranges
    // break at the depth-equal polygon and at each translucent one, so the opaque polygons between
    // them get runs of their own.
    build_draw_batch(draw_list, 8, {{{a3i5, 9}, 7}}, blended);
    EXPECT_EQ(blended.vertices.size(), 24u);
    EXPECT_EQ(blended.ranges, (std::vector<DrawRange>{{0, 9, false, false, false},
                                                      {9, 12, false, true, false},
                                                      {12, 15, true, false, true},
                                                      {15, 18, false, false, false},
                                                      {18, 21, true, false, false},
                                                      {21, 24, false, false, false}}));
    // The quad as a fan, each vertex with its polygon's words and atlas entry.
    const std::vector<float> xs = {0, 1, 2, 0, 2, 3};
    // The fan over vertices 0..3 is (0, 1, 2) then (0, 2, 3), giving the x values 0, 1, 2, 0, 2,
    // 3.
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(blended.vertices[i].pos[0], xs[i]);
    // Vertex 18 is the first vertex of the A3I5 polygon. Its words are the attribute, the texture
    // param, palette 9 and atlas entry 7 from the map.
    EXPECT_EQ(blended.vertices[18].poly,
              (std::array<std::uint32_t, 4>{attr(0, 31, 7), a3i5, 9, 7}));
    // The untextured quad has no map entry, so its atlas word is 0.
    EXPECT_EQ(blended.vertices[0].poly[3], 0u);

    // Without blending nothing is translucent: everything after the depth-equal step is one run.
    DrawBatch opaque = blended;  // emptied first
    // With 0 in place of 8, the last four drawn polygons fall into one range, 12..24, which
    // carries the depth-writing flag of the polygon it starts with.
    build_draw_batch(draw_list, 0, {}, opaque);
    EXPECT_EQ(opaque.ranges, (std::vector<DrawRange>{{0, 9, false, false, false},
                                                     {9, 12, false, true, false},
                                                     {12, 24, false, false, true}}));
}

// ---- Creation -------------------------------------------------------------------------------

TEST(Gpu3dCreation, RefusedDeviceGivesNoRenderer) {
    // Held by shared_ptr so the lambda's captured copy and the test both reach the same vector.
    auto messages = std::make_shared<std::vector<std::string>>();
    auto made = new_gpu_renderer(
        {.instance = {.validation = true,
                      .on_message =
                          [messages](std::string_view text) { messages->emplace_back(text); }},
         .adjust_device_request = [](gpu::DeviceDescriptor& request) {
             // The expected error shows that 1 << 20 texels a side is beyond the adapter, so
             // device creation fails and no renderer is made.
             request.required_limits.max_texture_dimension_2d = 1u << 20;
         }});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text,
              "no GPU renderer: no device: the adapter does not reach the limit "
              "max_texture_dimension_2d");
    // Any validation message fails the test, even when the device was refused.
    for (const std::string& message : *messages) ADD_FAILURE() << "validation: " << message;
}

TEST_F(Gpu3d, RendererStartsEmpty) {
    EXPECT_FALSE(renderer_->adapter_name.empty());
    EXPECT_TRUE(renderer_->atlas_entries.empty());
    EXPECT_TRUE(renderer_->texture_map.empty());
    // Targets are absent until a draw creates them at the requested size.
    EXPECT_FALSE(renderer_->targets);
    EXPECT_FALSE(renderer_->compositor_state);
    EXPECT_EQ(renderer_->upscale, UpscaleParams{});
    // The atlas exists from creation, 4096 texels wide, before any texture has been uploaded.
    EXPECT_EQ(renderer_->atlas.width(), 4096u);
    EXPECT_EQ(renderer_->atlas.label(), "texture atlas");
}

// ---- Texels ---------------------------------------------------------------------------------

TEST_F(Gpu3d, EachFormatDrawnOneToOneIsItsDecodedTexture) {
    Scene3d scene;
    // Random bytes from seed 5 give every format varied texels to decode.
    test::fill_random_texture_memory(scene, 5);
    struct Texture {
        std::uint32_t param, pltt;
    };
    // Bit 29 of the texture param makes palette index 0 transparent in the textures that set it,
    // so some of their texels are undrawn.
    const std::uint32_t transparent0 = 1u << 29;
    const std::vector<Texture> textures = {
        {teximage(0x1000, 2, 1, 1), 0x31},
        {teximage(0x2000, 2, 1, 2), 0x103},
        {teximage(0x3000, 2, 1, 2, transparent0), 0x104},
        {teximage(0x4000, 2, 1, 3), 0x205},
        {teximage(0x5000, 2, 1, 3, transparent0), 0x206},
        {teximage(0x6000, 2, 1, 4), 0x37},
        {teximage(0x7000, 2, 1, 4, transparent0), 0x38},
        {teximage(0x8000, 2, 1, 5), 0x9},
        {teximage(0x9000, 2, 1, 6), 0x3FA},
        {teximage(0xA000, 2, 1, 7), 0},
    };
    // 32 x 16 texels each, at 1:1 in a grid of 40 x 24 pixels.
    for (std::size_t i = 0; i < textures.size(); ++i) {
        // Six textures go in each row, so texture 7 sits at x = 4 + 40 = 44 and y = 4 + 24 = 28.
        const double x = 4 + 40.0 * static_cast<double>(i % 6),
                     y = 4 + 24.0 * static_cast<double>(i / 6);
        // The white vertex colour leaves the texels unchanged, so each drawn pixel is expected to
        // equal its decoded texel.
        scene.list.polygons.push_back(rect(attr(0, 31, 1), x, y, x + 32, y + 16, 0.5, {31, 31, 31},
                                           textures[i].param, textures[i].pltt));
    }
    const MemoryBus bus = test::scene3d_bus(scene);
    const Layer3d layer = draw_bus(bus, scene.list);
    ASSERT_EQ(layer.pixels.size(), 256u * 192u);
    // The reference decoding reads the same VRAM bytes the renderer was given through the bus.
    const TextureVram vram = copy_texture_vram(bus.vram);
    for (std::size_t i = 0; i < textures.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "texture " << i);
        const FloatImage want =
            decode_texture_rgba(vram.view(), textures[i].param, textures[i].pltt);
        // The 4x4 format's blended colours can land on a half step, rounded either way.
        const int tolerance = texture_format(textures[i].param) == TextureFormat::Compressed4x4;
        std::size_t drawn = 0, differing = 0;
        for (std::uint64_t t = 0; t < 16; ++t) {
            for (std::uint64_t s = 0; s < 32; ++s) {
                const Rgba texel = want.at(s, t);
                const std::uint16_t expected =
                    texel[3] > 0 ? bgr555_from_rgba({texel[0], texel[1], texel[2], 1}) : 0;
                const std::uint16_t got =
                    layer.pixels[(4 + 24 * (i / 6) + t) * 256 + 4 + 40 * (i % 6) + s];
                drawn += (got & 0x8000) != 0;
                bool same = (got & 0x8000) == (expected & 0x8000);
                for (int c = 0; c < 3; ++c)
                    same = same && std::abs(((got >> (5 * c)) & 31) -
                                            ((expected >> (5 * c)) & 31)) <= tolerance;
                differing += !same;
            }
        }
        EXPECT_EQ(differing, 0u);
        // At least 100 of the 512 texels must be drawn, so a texture that draws nothing cannot
        // pass by matching only empty pixels.
        EXPECT_GT(drawn, 100u);
    }
}

TEST_F(Gpu3d, TexelsComeFromEveryBankMappedAsATextureSlot) {
    // Banks A and B both as image slot 0 (their bytes OR-ed), G as palette slot 5 (0x14000).
    Scene3d scene;
    std::array<std::uint8_t, 9> vramcnt = {0x83, 0x83, 0, 0, 0, 0, 0x83 | 3 << 3, 0, 0};
    const std::uint32_t param = teximage(0x100, 0, 0, 3);  // 8 x 8, 16 colours
    scene.list.polygons = {rect(attr(0, 31, 1), 0, 0, 8, 8, 0.5, {31, 31, 31}, param, 0x1400)};
    MemoryBus bus = test::scene3d_bus(scene, vramcnt);
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Texel pair i has the indices i % 16 and (i + 1) % 16.
        const auto value = static_cast<std::uint8_t>((i % 16) | ((i + 1) % 16) << 4);
        // The masks 0x33 and 0xCC split each byte between banks A and B. OR-ed together they give
        // the value back, so reading only one bank would lose half the bits.
        bus.vram.banks[0][0x100 + i] = value & 0x33;
        bus.vram.banks[1][0x100 + i] = value & 0xCC;
    }
    // Palette entry c, at byte 2c of bank G, is bgr(c, 31 - c, 2c), so every index has its own
    // colour.
    for (std::uint32_t c = 0; c < 16; ++c) put16(bus.vram.banks[6], 2 * c, bgr(c, 31 - c, 2 * c));
    const Layer3d layer = draw_bus(bus, scene.list);
    for (std::uint32_t t = 0; t < 8; ++t) {
        for (std::uint32_t s = 0; s < 8; ++s) {
            // A row of eight 4-bit texels fills four bytes. Texel (s, t) is nibble s % 2 of byte t
            // * 4 + s / 2, whose nibbles are pair % 16 and (pair + 1) % 16. For (3, 1) that is
            // pair 5 and index 6, giving drawn(6, 25, 12).
            const std::uint32_t pair = t * 4 + s / 2;
            const std::uint32_t index = (pair + s % 2) % 16;
            EXPECT_EQ(layer.pixels[t * 256 + s], drawn(index, 31 - index, 2 * index))
                << s << ", " << t;
        }
    }
}

// ---- Fragments ------------------------------------------------------------------------------

// A back rectangle (red, id 1, depth 0.6) and the case's polygon in front of it (green, id 9,
// depth 0.3), both covering pixel (10, 10).
TEST_F(Gpu3d, FragmentsThatWriteNothing) {
    const std::uint32_t direct = teximage(0, 0, 0, 7);  // every texel 0: bit 15 clear, absent
    struct Case {
        const char* what;
        std::uint32_t front_attr;
        std::uint32_t param;
        std::uint32_t disp3dcnt;
        std::uint8_t alpha_test_ref;
        bool front_drawn;
    };
    // Only the last case draws the front polygon, because alpha 16 passes the reference 15 while
    // alpha 15 does not.
    const Case cases[] = {
        {"shadow polygon", attr(3, 31, 9), 0, 0, 0, false},
        {"absent texel", attr(0, 31, 9), direct, 0, 0, false},
        {"alpha 0 in front", attr(0, 0, 9), 0, 8, 0, false},
        {"alpha 15 against reference 15", attr(0, 15, 9), 0, 4, 15, false},
        {"alpha 16 against reference 15", attr(0, 16, 9), 0, 4, 15, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene3d scene;
        scene.disp3dcnt = c.disp3dcnt;
        scene.alpha_test_ref = c.alpha_test_ref;
        // The back rectangle always covers (10, 10) and comes first, so a front polygon that
        // writes nothing leaves red, depth 0.6 and id 1.
        scene.list.polygons = {rect(attr(0, 31, 1), 0, 0, 64, 64, 0.6, {31, 0, 0}),
                               rect(c.front_attr, 4, 4, 32, 32, 0.3, {0, 31, 0}, c.param)};
        draw(scene);
        const Sample s = sample_at(10, 10);
        if (c.front_drawn) {
            // Drawn without blending: its colour and alpha and depth, the id of full alpha only.
            expect_colour(s, {0, 1, 0, 16.0f / 31.0f}, c.what);
            // Depths are stored scaled by 0.999, so 0.3 reads back as 0.2997.
            EXPECT_NEAR(s.depth, 0.3 * 0.999, 1e-5);
        } else {
            expect_colour(s, {1, 0, 0, 1}, c.what);
            EXPECT_NEAR(s.depth, 0.6 * 0.999, 1e-5);
        }
        // The id stays 1 in every case, because the translucent front polygon does not replace it.
        EXPECT_EQ(s.id, 1.0f);
    }
}

TEST_F(Gpu3d, ToonEntriesPlainAndSmooth) {
    Scene3d scene;
    // Entry i is bgr(i, 31 - i, 7), so the red and green channels show which entry was used.
    for (std::uint32_t i = 0; i < 32; ++i) scene.toon_table[i] = bgr(i, 31 - i, 7);
    struct Case {
        double red;  // vertex red on 0..31
        std::uint8_t smooth;
        std::array<float, 4> colour;
    };
    // Red 31 picks entry 31, bgr(31, 0, 7). With smoothing, red 15.5 lands halfway between entries
    // 15 and 16, giving 15.5 / 31 in both red and green. Without smoothing it takes entry 15,
    // which is red 15 and green 16.
    const Case cases[] = {
        {31, 0, {1, 0, 7.0f / 31, 1}},
        {15.5, 1, {15.5f / 31, 15.5f / 31, 7.0f / 31, 1}},
        {15.5, 0, {15.0f / 31, 16.0f / 31, 7.0f / 31, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "red " << c.red << " smooth " << int(c.smooth));
        // As the case colours show, attr mode 2 makes the rectangle toon-shaded, and its vertex
        // red chooses the entry.
        scene.list.polygons = {rect(attr(2, 31, 1), 0, 0, 16, 16, 0.5, {c.red, 0, 0})};
        RenderOptions options;
        options.smooth_toon_shading = c.smooth;
        draw(scene, 1, 1, options);
        expect_colour(sample_at(5, 5), c.colour, "toon");
    }
}

TEST_F(Gpu3d, FilteringWithOneOpaqueTap) {
    // 8 x 8 textures where only texel (3, 2) is there; every pixel samples (2.9, 2.5), giving
    // that texel the weight 0.4.
    Scene3d scene;
    // The index (2 * 8 + 3) / 2 = 9 is the byte that holds texel (3, 2); an odd texel sits in the
    // high nibble, hence 0x50.
    scene.tex_image[0x100 + (2 * 8 + 3) / 2] = 0x50;  // 16 colours: index 5 at (3, 2)
    scene.tex_image[0x200 + 2 * 8 + 3] = 5 << 5 | 4;  // A3I5: alpha 5 (22/31), index 4
    // Both textures use this palette: entry 5 is red and entry 4 is blue.
    put16(scene.tex_palette, 16 + 5 * 2, bgr(31, 0, 0));
    put16(scene.tex_palette, 16 + 4 * 2, bgr(0, 0, 31));
    // Every vertex has texture coordinate (2.9, 2.5), so every pixel samples the same point.
    const auto quad = [](std::uint32_t param) {
        return polygon(
            attr(0, 31, 1),
            {at(0, 0, 0.5, 31, 31, 31, 2.9, 2.5), at(16, 0, 0.5, 31, 31, 31, 2.9, 2.5),
             at(16, 16, 0.5, 31, 31, 31, 2.9, 2.5), at(0, 16, 0.5, 31, 31, 31, 2.9, 2.5)},
            param, 1);
    };
    RenderOptions options;
    options.texture_filtering = 1;

    // Index 0 is transparent here, so only the one tap at (3, 2) counts, and its weight of 0.4 is
    // below half; the filtered texel is absent and nothing is drawn.
    scene.list.polygons = {quad(teximage(0x100, 0, 0, 3, 1u << 29))};
    draw(scene, 1, 1, options);
    expect_colour(sample_at(5, 5), {0, 0, 0, 0}, "16 colours: absent below half");

    // The other A3I5 bytes are 0, giving alpha 0, so the tap's weight scales its alpha to 0.4 x
    // 22/31, about 0.284, while the colour stays the tap's blue.
    scene.list.polygons = {quad(teximage(0x200, 0, 0, 1))};
    draw(scene, 1, 1, options);
    expect_colour(sample_at(5, 5), {0, 0, 1, 0.4f * 22 / 31}, "A3I5: alpha 0.4 x its own");
}

TEST_F(Gpu3d, DepthEqualToleranceIsEps) {
    // eps is 0.001 in vertex depth: 0.0005 behind passes, 0.002 behind fails.
    for (const double behind : {0.0005, 0.002}) {
        Scene3d scene;
        scene.list.polygons = {
            rect(attr(0, 31, 1), 0, 0, 32, 32, 0.5, {31, 0, 0}),
            rect(attr(0, 31, 2) | 1u << 14, 0, 0, 32, 32, 0.5 + behind, {0, 31, 0})};
        draw(scene);
        // The cutoff is eps, 0.001 in vertex depth: 0.0005 is within it and 0.002 is not.
        const bool passes = behind < 0.001;
        expect_colour(sample_at(8, 8),
                      passes ? std::array<float, 4>{0, 1, 0, 1} : std::array<float, 4>{1, 0, 0, 1},
                      "depth-equal");
    }
}

// ---- Resolve --------------------------------------------------------------------------------

TEST_F(Gpu3d, CoverageCountsDrawnSamples) {
    Scene3d scene;
    // A triangle over three of the four samples of pixel (10, 10), and a rectangle.
    scene.list.polygons = {
        polygon(attr(0, 31, 1), {at(10, 10, 0.5), at(11.4, 10, 0.5), at(10, 11.4, 0.5)}),
        rect(attr(0, 31, 2), 20, 20, 30, 30, 0.5, {0, 31, 0})};
    // With k 2 each pixel has 2 x 2 samples, and the layer comes back with a coverage array.
    const Layer3d aa = draw(scene, 1, 2);
    ASSERT_TRUE(aa.coverage);
    // Coverage counts 4 per drawn sample out of 16, so three of four samples give 12, a fully
    // covered pixel gives 16 and an empty one gives 0.
    EXPECT_EQ((*aa.coverage)[10 * 256 + 10], 12);
    EXPECT_EQ(aa.pixels[10 * 256 + 10], 0xFFFF);  // white, the mean of the three drawn
    EXPECT_EQ((*aa.coverage)[25 * 256 + 25], 16);
    EXPECT_EQ((*aa.coverage)[0], 0);
    EXPECT_EQ(aa.pixels[0], 0);

    const Layer3d plain = draw(scene, 1, 1);
    // With k 1 no coverage is returned, but layer_words shows that the resolve target still stores
    // 16 in the high half.
    EXPECT_FALSE(plain.coverage);
    EXPECT_EQ(plain.pixels[25 * 256 + 25], drawn(0, 31, 0));
    // The word still carries the coverage of a whole pixel.
    EXPECT_EQ(layer_words(1)[25 * 256 + 25], 16u << 16 | drawn(0, 31, 0));
}

TEST_F(Gpu3d, EdgeMarking) {
    Scene3d scene;
    // Bit 5 of disp3dcnt turns edge marking on, as the uniform test showed with disp3dcnt 32.
    scene.disp3dcnt = 1u << 5;
    // Edge colour i is bgr(4i, 31, 0), so the red component shows which entry was used.
    for (std::uint32_t i = 0; i < 8; ++i) scene.edge_color[i] = bgr(4 * i, 31, 0);
    // Left nearer (id 9, group 1) beside right farther (id 17), and one at the target's edge.
    scene.list.polygons = {rect(attr(0, 31, 9), 10, 10, 40, 40, 0.3, {31, 0, 0}),
                           rect(attr(0, 31, 17), 40, 10, 70, 40, 0.6, {0, 0, 31}),
                           rect(attr(0, 31, 25), 0, 100, 30, 130, 0.5, {31, 31, 0})};
    struct Case {
        std::uint64_t outline;
        std::uint32_t x, y;
        std::uint16_t colour;
    };
    // Id 9 is group 1, per the scene comment, so marked pixels of the left rectangle take edge
    // colour 1, bgr(4, 31, 0), with the drawn bit set.
    const std::uint16_t edge1 = drawn(4, 31, 0);
    // The left rectangle spans x 10..39. Its pixel 39 borders the farther right rectangle and
    // pixel 10 borders the empty rear plane, so both are marked. Pixel 40 of the right rectangle
    // borders something nearer and keeps its blue. Pixel 38 is two away from 40, so it is marked
    // only when the outline reaches 2. The yellow rectangle at x 0 is not marked toward the
    // outside of the target.
    const Case cases[] = {
        {1, 39, 20, edge1},             // neighbour farther
        {1, 10, 20, edge1},             // the rear plane is farther too
        {1, 40, 20, drawn(0, 0, 31)},   // neighbour nearer
        {1, 0, 115, drawn(31, 31, 0)},  // neighbour outside the target
        {1, 38, 20, drawn(31, 0, 0)},   // two samples away
        {2, 38, 20, edge1},             // within an outline of 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "outline " << c.outline << " at " << c.x << ", " << c.y);
        RenderOptions options;
        options.outline_width = c.outline;
        const Layer3d layer = draw(scene, 1, 1, options);
        EXPECT_EQ(layer.pixels[c.y * 256 + c.x], c.colour);
    }
}

// ---- Targets and failures -------------------------------------------------------------------

TEST_F(Gpu3d, TargetsFollowTheSizeAndCapturesLeaveTheDisplayedLayer) {
    Scene3d shown, captured;
    shown.list.polygons = {rect(attr(0, 31, 1), 0, 0, 100, 100, 0.5, {31, 0, 0})};
    // The captured scene draws nothing and clears to blue with 31 << 16 added; the resolved word
    // shows it as a drawn blue pixel.
    captured.clear_color = bgr(0, 0, 31) | 31u << 16;
    const MemoryBus shown_bus = test::scene3d_bus(shown);
    const MemoryBus captured_bus = test::scene3d_bus(captured);

    // The last argument chooses the resolve target, and 0 is the displayed layer.
    ASSERT_TRUE(render_gpu3d(*renderer_, shown_bus, shown.list, 2, 1, {}, 0));
    const gpu::Texture first = renderer_->targets->colour;
    ASSERT_TRUE(render_gpu3d(*renderer_, shown_bus, shown.list, 2, 1, {}, 0));
    // The colour target is kept when the size repeats and replaced when it changes.
    EXPECT_TRUE(renderer_->targets->colour == first);
    ASSERT_TRUE(render_gpu3d(*renderer_, shown_bus, shown.list, 3, 1, {}, 0));
    EXPECT_FALSE(renderer_->targets->colour == first);
    // Resolution 3 with k 1 gives 256 x 3 = 768 by 192 x 3 = 576.
    EXPECT_EQ(renderer_->target_width, 768u);
    EXPECT_EQ(renderer_->target_height, 576u);
    EXPECT_EQ(renderer_->targets->colour.width(), 768u);

    const std::vector<std::uint32_t> displayed = layer_words(0);
    // The top-left pixel under the red rectangle has coverage 16, the drawn bit and red 31.
    EXPECT_EQ(displayed[0], 16u << 16 | 0x8000 | 31);
    // Rendering into target 1 at the same size leaves target 0 exactly as it was, word for word.
    ASSERT_TRUE(render_gpu3d(*renderer_, captured_bus, captured.list, 3, 1, {}, 1));
    EXPECT_EQ(layer_words(0), displayed);
    EXPECT_EQ(layer_words(1)[0], 16u << 16 | 0x8000 | 31 << 10);
}

TEST_F(Gpu3d, BadSizesTargetsAndALostDeviceAreErrors) {
    Scene3d scene;
    const MemoryBus bus = test::scene3d_bus(scene);
    const auto error = [&](std::uint64_t resolution, std::uint64_t k, std::uint64_t target) {
        const Status status = render_gpu3d(*renderer_, bus, scene.list, resolution, k, {}, target);
        return status ? std::string("drawn") : status.error().text;
    };
    // With k 2 at resolution 17 a side holds 256 x 34 = 8704 samples, which is above the 8192
    // limit.
    EXPECT_EQ(error(17, 2, 0),
              "3D on the GPU: 2 x 2 samples a pixel at resolution 17 is beyond the GPU's limit "
              "of 8192 pixels a side");
    EXPECT_EQ(error(0, 1, 0), "3D on the GPU: resolution and k start at 1");
    // Only targets 0 and 1 exist, so target 2 is refused.
    EXPECT_EQ(error(1, 1, 2), "3D on the GPU: there is no resolve target 2");
    EXPECT_EQ(error(1, 1, 0), "drawn");

    // Once the device is destroyed, both the drawing call and the readback variant report the same
    // error instead of drawing.
    renderer_->device.destroy();
    EXPECT_EQ(error(1, 1, 0), "3D on the GPU: the GPU device was destroyed");
    const auto layer = render_gpu3d_readback(*renderer_, bus, scene.list, 1, 1, {});
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().text, "3D on the GPU: the GPU device was destroyed");
}

// ---- Agreement with the software rasteriser ---------------------------------------------------

// Known differences, which these scenes avoid: the depth-equal test passes on the GPU wherever
// the polygon lies at most 0.001 behind what is stored (nearer included, the empty rear plane
// included), on the CPU only within 0.001 either way of something drawn; texel and palette
// offsets past the end of their space wrap on the GPU and read 0 on the CPU; the GPU fills
// pixels whose centre lies exactly on an edge by the top-left rule, the CPU fills them for both
// polygons; and the GPU keeps colours as half floats between polygons, which can move a colour
// on a half step of 1/31 by one.
TEST_F(Gpu3d, AgreesWithTheSoftwareRasteriser) {
    // Each config gives the generator's seed and display control and the clear alpha, then the
    // resolution, samples per side k, outline width, and the filtering and smooth toon flags.
    struct Config {
        std::uint64_t seed;
        std::uint32_t disp3dcnt;
        std::uint32_t clear_alpha;
        std::uint64_t resolution, k, outline;
        std::uint8_t filtering, smooth_toon;
    };
    const Config configs[] = {
        {1, 1u << 3 | 1u << 5, 31, 1, 1, 1, 0, 0},
        {2, 1u << 3 | 1u << 5 | 1u << 1, 0, 1, 2, 1, 1, 1},
        {3, 1u << 2 | 1u << 5, 31, 2, 2, 2, 0, 1},
        {4, 1u << 3 | 1u << 2, 16, 1, 1, 1, 1, 0},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(testing::Message() << "scene " << c.seed);
        const Scene3d scene = test::make_agreement_scene(c.seed, c.disp3dcnt, c.clear_alpha);
        RenderOptions options;
        options.outline_width = c.outline;
        options.texture_filtering = c.filtering;
        options.smooth_toon_shading = c.smooth_toon;
        const MemoryBus bus = test::scene3d_bus(scene);
        const Layer3d gpu = draw_bus(bus, scene.list, c.resolution, c.k, options);

        RenderOptions cpu_options = options;
        // The CPU draws every sample at full size, 256 x resolution x k wide, so its outline is
        // measured in samples. That makes it k times the GPU's, matching the resolve radius of
        // outline x k checked earlier.
        cpu_options.outline_width = c.k * c.outline;
        const std::uint64_t scale = c.resolution * c.k;
        Framebuffer fb = new_framebuffer(256 * scale, 0, 192 * scale, cpu_options);
        rasterise_polygons(fb, bus, scene.list);
        DownsampledImage cpu;
        // With k above 1 the CPU samples are averaged down to pixels with coverage; otherwise the
        // framebuffer is converted directly and no coverage is compared.
        if (c.k > 1) {
            cpu = downsample_framebuffer(fb, c.k);
        } else {
            cpu.pixels = framebuffer_to_bgr555_full(fb);
        }

        ASSERT_EQ(gpu.pixels.size(), cpu.pixels.size());
        std::size_t drawn = 0, off_by_one = 0, differing = 0;
        for (std::size_t i = 0; i < cpu.pixels.size(); ++i) {
            const std::uint16_t g = gpu.pixels[i], w = cpu.pixels[i];
            int worst = 0;
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(((g >> (5 * ch)) & 31) - ((w >> (5 * ch)) & 31)));
            // A pixel agrees when the drawn bits match, no channel differs by more than 1 and, for
            // k above 1, the coverage counts are equal.
            const bool same = (g & 0x8000) == (w & 0x8000) && worst <= 1 &&
                              (c.k == 1 || (*gpu.coverage)[i] == cpu.coverage[i]);
            // Only the first five disagreements are printed; the coordinates use the output width
            // of 256 x resolution, since the CPU image has been downsampled.
            if (!same && differing < 5) {
                ADD_FAILURE() << "pixel " << i % (256 * c.resolution) << ", "
                              << i / (256 * c.resolution) << ": GPU " << std::hex << g << " CPU "
                              << w;
            }
            differing += !same;
            off_by_one += same && worst == 1;
            // Drawn pixels are counted on the CPU image, and more than a quarter must be drawn so
            // the comparison covers real content.
            drawn += (w & 0x8000) != 0;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(drawn, cpu.pixels.size() / 4);
        // Colours on a half step (means of samples, mostly) may round either way; a fault in
        // the rounding would move far more.
        EXPECT_LT(off_by_one, cpu.pixels.size() / 20);
    }
}

}  // namespace
}  // namespace km
