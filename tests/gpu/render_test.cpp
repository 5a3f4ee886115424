/*
 * Renders into small targets with the shared test shaders and compares the read-back pixels
 * exactly. Covered: multiple colour targets, blending and write masks, winding and culling,
 * sampler address modes, viewport and scissor, strips and indexed draws, and depth-stencil state.
 * Most tests draw TriangleVertex data through triangle_layout and check an R32Uint target that
 * must hold each drawn vertex's value, so coverage is read as ids. clip_x and clip_y put vertices
 * on exact pixel corners of a 4 x 4 target. The depth test uses DepthVertex and add_rect instead,
 * and ends with a compute pass that reads the depth aspect.
 */
#include <array>
#include <cmath>

#include "fixture.hpp"

namespace km::gpu::test {
namespace {

// Two floats at byte 0 and a uint32 at byte 8, 12 bytes in all, matching triangle_layout.
struct TriangleVertex {
    float x, y;
    std::uint32_t value;
};

VertexBufferLayout triangle_layout() {
    // Location 0 takes the clip-space position and location 1 the uint value. The stride is the
    // struct's size.
    return {sizeof(TriangleVertex),
            VertexStepMode::Vertex,
            {{VertexFormat::Float32x2, 0, 0}, {VertexFormat::Uint32, 8, 1}}};
}

// Pixel (px, py) of a 4 x 4 target in WebGPU's clip space (y up).
float clip_x(float px) {
    // Pixel x 0 maps to -1 and 4 maps to 1. 4.5 gives 1.25, just past the right edge.
    return px / 2 - 1;
}
float clip_y(float py) {
    // y is flipped: pixel row 0 is clip y 1, and row 4 is -1.
    return 1 - py / 2;
}

class Render : public GpuTest {};

TEST_F(Render, TriangleIntoFloatAndIntegerTargetsReadsBackExactly) {
    Texture color = texture(4, 4, TextureFormat::Rgba16Float,
                            TextureUsage::RenderAttachment | TextureUsage::CopySrc, "colour");
    Texture ids = texture(4, 4, TextureFormat::R32Uint,
                          TextureUsage::RenderAttachment | TextureUsage::CopySrc, "ids");

    // Pixels x + y <= 3 of the target lie inside the triangle (0,0), (4.5,0), (0,4.5); no pixel
    // centre lies on its edge.
    const std::vector<TriangleVertex> vertices = {{clip_x(0), clip_y(0), 0xDEADBEEF},
                                                  {clip_x(0), clip_y(4.5f), 0xDEADBEEF},
                                                  {clip_x(4.5f), clip_y(0), 0xDEADBEEF}};
    Buffer vertex_buffer =
        buffer(sizeof(TriangleVertex) * 3, BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(vertices)));
    // The -2 shows that the Rgba16Float target stores values outside 0 to 1 unclamped, since
    // inside pixels expect the tint verbatim.
    const std::vector<float> tint = {0.25f, 0.5f, -2.0f, 1.0f};
    Buffer uniform = buffer(16, BufferUsage::Uniform | BufferUsage::CopyDst, "tint");
    ASSERT_TRUE(queue_.write_buffer(uniform, 0, bytes_of(tint)));

    BindGroupLayout group_layout =
        value(device_.create_bind_group_layout({"tint",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Fragment,
                                                  .buffer = {BufferBindingType::Uniform}}}}));
    BindGroup group = value(
        device_.create_bind_group({"tint", group_layout, {{.binding = 0, .buffer = uniform}}}));
    PipelineLayout layout = value(device_.create_pipeline_layout({"triangle", {group_layout}}));
    RenderPipeline pipeline = value(device_.create_render_pipeline(
        {.label = "triangle",
         .layout = layout,
         .vertex = {shaders_, "vs", {triangle_layout()}},
         .fragment = FragmentState{
             shaders_, "fs", {{TextureFormat::Rgba16Float}, {TextureFormat::R32Uint}}}}));

    CommandEncoder encoder = device_.create_command_encoder({"triangle"});
    // ids are cleared to 4000000000, above the signed 32-bit range. The outside pixels therefore
    // check the full unsigned range of a clear value.
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "triangle",
         .color_attachments = {
             {view(color), LoadOp::Clear, StoreOp::Store, {0.125, 0, 0, 1}},
             {view(ids), LoadOp::Clear, StoreOp::Store, {4000000000.0, 0, 0, 0}}}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vertex_buffer);
    pass.draw(3);
    pass.end();
    submit(encoder);

    const auto halves = values_of<std::uint16_t>(read_texture(color));
    const auto words = values_of<std::uint32_t>(read_texture(ids));
    // 64 halves are 16 pixels of 4 channels each. The ids target has one word per pixel.
    ASSERT_EQ(halves.size(), 64u);
    ASSERT_EQ(words.size(), 16u);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // A pixel centre (x + 0.5, y + 0.5) is inside when x + y + 1 < 4.5. So (3, 0), which
            // sums to 4, is inside, and (3, 1), which sums to 5, is not.
            const bool inside = x + y <= 3;
            const int i = y * 4 + x;
            SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
            // Half floats: 0.25 = 0x3400, 0.5 = 0x3800, -2 = 0xC000, 1 = 0x3C00, 0.125 = 0x3000.
            const std::vector<std::uint16_t> want =
                inside ? std::vector<std::uint16_t>{0x3400, 0x3800, 0xC000, 0x3C00}
                       : std::vector<std::uint16_t>{0x3000, 0, 0, 0x3C00};
            EXPECT_EQ(
                std::vector<std::uint16_t>(halves.begin() + i * 4, halves.begin() + i * 4 + 4),
                want);
            EXPECT_EQ(words[i], inside ? 0xDEADBEEFu : 4000000000u);
        }
    }
}

TEST_F(Render, IndependentBlendStatesPerTarget) {
    Texture first = texture(2, 2, TextureFormat::Rgba8Unorm,
                            TextureUsage::RenderAttachment | TextureUsage::CopySrc);
    Texture second = texture(2, 2, TextureFormat::Rgba8Unorm,
                             TextureUsage::RenderAttachment | TextureUsage::CopySrc);
    // (-1, -1), (3, -1) and (-1, 3) enclose the whole clip square, so every pixel is shaded. Later
    // tests reuse this triangle.
    const std::vector<TriangleVertex> vertices = {{-1, -1, 0}, {3, -1, 0}, {-1, 3, 0}};
    Buffer vertex_buffer =
        buffer(sizeof(TriangleVertex) * 3, BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(vertices)));
    // The pipeline layout is empty, so no bind group is set in this pass.
    PipelineLayout layout = value(device_.create_pipeline_layout({"blend", {}}));
    // Colour over, alpha kept as the larger; the second target replaces.
    const BlendState over{
        {BlendOperation::Add, BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha},
        {BlendOperation::Max, BlendFactor::One, BlendFactor::One}};
    RenderPipeline pipeline = value(device_.create_render_pipeline(
        {.label = "blend",
         .layout = layout,
         .vertex = {shaders_, "vs", {triangle_layout()}},
         .fragment = FragmentState{
             shaders_,
             "fs_blend",
             {{TextureFormat::Rgba8Unorm, over},
              {TextureFormat::Rgba8Unorm, std::nullopt, ColorWrite::Red | ColorWrite::Alpha}}}}));
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {{view(first), LoadOp::Clear, StoreOp::Store, {0, 0, 1, 1}},
                               {view(second), LoadOp::Clear, StoreOp::Store, {0, 1, 1, 1}}}});
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, vertex_buffer);
    pass.draw(3);
    pass.end();
    submit(encoder);

    const Bytes a = read_texture(first);
    const Bytes b = read_texture(second);
    ASSERT_EQ(a.size(), 16u);
    // The expected bytes match a red source at alpha one half. Over the blue clear, red is 0.5 * 1
    // + 0.5 * 0 and blue is 0.5 * 0 + 0.5 * 1, both 128, and alpha is max(0.5, 1), giving 255. The
    // second target writes red 255 and alpha 128 unblended.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(a[i * 4 + 0], 128, 1);
        EXPECT_EQ(a[i * 4 + 1], 0);
        EXPECT_NEAR(a[i * 4 + 2], 128, 1);
        EXPECT_EQ(a[i * 4 + 3], 255);
        // Green and blue are masked off and keep the clear value.
        EXPECT_EQ(b[i * 4 + 0], 255);
        EXPECT_EQ(b[i * 4 + 1], 255);
        EXPECT_EQ(b[i * 4 + 2], 255);
        EXPECT_NEAR(b[i * 4 + 3], 128, 1);
    }
}

TEST_F(Render, FrontFacesFollowWebGpuWinding) {
    // Counter-clockwise in clip space with y up.
    const std::vector<TriangleVertex> vertices = {{-1, -1, 7}, {3, -1, 7}, {-1, 3, 7}};
    Buffer vertex_buffer =
        buffer(sizeof(TriangleVertex) * 3, BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(vertices)));
    const std::vector<float> tint = {1, 1, 1, 1};
    Buffer uniform = buffer(16, BufferUsage::Uniform | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(uniform, 0, bytes_of(tint)));
    BindGroupLayout group_layout =
        value(device_.create_bind_group_layout({"tint",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Fragment,
                                                  .buffer = {BufferBindingType::Uniform}}}}));
    BindGroup group = value(
        device_.create_bind_group({"tint", group_layout, {{.binding = 0, .buffer = uniform}}}));
    PipelineLayout layout = value(device_.create_pipeline_layout({"cull", {group_layout}}));

    struct Case {
        FrontFace front;
        CullMode cull;
        bool drawn;
    };
    // With Ccw front the triangle is front-facing, so only culling front hides it. With Cw front
    // it becomes a back face, so culling back hides it and culling front keeps it.
    const Case cases[] = {{FrontFace::Ccw, CullMode::None, true},
                          {FrontFace::Ccw, CullMode::Back, true},
                          {FrontFace::Ccw, CullMode::Front, false},
                          {FrontFace::Cw, CullMode::Back, false},
                          {FrontFace::Cw, CullMode::Front, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "front " << int(c.front) << " cull " << int(c.cull));
        // Each case gets fresh targets and its own pipeline, so nothing drawn in one case can show
        // in the next.
        Texture ids = texture(2, 2, TextureFormat::R32Uint,
                              TextureUsage::RenderAttachment | TextureUsage::CopySrc);
        Texture color = texture(2, 2, TextureFormat::Rgba16Float, TextureUsage::RenderAttachment);
        RenderPipeline pipeline = value(device_.create_render_pipeline(
            {.layout = layout,
             .vertex = {shaders_, "vs", {triangle_layout()}},
             .primitive = {.front_face = c.front, .cull_mode = c.cull},
             .fragment = FragmentState{
                 shaders_, "fs", {{TextureFormat::Rgba16Float}, {TextureFormat::R32Uint}}}}));
        CommandEncoder encoder = device_.create_command_encoder();
        RenderPassEncoder pass =
            encoder.begin_render_pass({.color_attachments = {{view(color)}, {view(ids)}}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.set_vertex_buffer(0, vertex_buffer);
        pass.draw(3);
        pass.end();
        submit(encoder);
        // A drawn triangle fills all 4 pixels with 7, and a culled one leaves all 4 at 0.
        EXPECT_EQ(values_of<std::uint32_t>(read_texture(ids)),
                  std::vector<std::uint32_t>(4, c.drawn ? 7 : 0));
    }
}

TEST_F(Render, SamplerAddressModes) {
    // Texel 0 red, texel 1 green.
    Texture image = texture(2, 1, TextureFormat::Rgba8Unorm,
                            TextureUsage::TextureBinding | TextureUsage::CopyDst, "image");
    // Read little-endian, 0xFF0000FF is bytes FF 00 00 FF, red with full alpha, and 0xFF00FF00 is
    // 00 FF 00 FF, green.
    const std::vector<std::uint32_t> texels = {0xFF0000FF, 0xFF00FF00};
    ASSERT_TRUE(queue_.write_texture({.texture = image}, bytes_of(texels), {}, {2, 1, 1}));
    const std::vector<TriangleVertex> vertices = {{-1, -1, 0}, {3, -1, 0}, {-1, 3, 0}};
    Buffer vertex_buffer =
        buffer(sizeof(TriangleVertex) * 3, BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(vertices)));
    BindGroupLayout group_layout =
        value(device_.create_bind_group_layout({"sample",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Fragment,
                                                  .texture = {TextureSampleType::Float}},
                                                 {.binding = 1,
                                                  .visibility = ShaderStage::Fragment,
                                                  .sampler = {SamplerBindingType::Filtering}}}}));
    RenderPipeline pipeline = value(device_.create_render_pipeline(
        {.label = "sample",
         .layout = value(device_.create_pipeline_layout({"sample", {group_layout}})),
         .vertex = {shaders_, "vs", {triangle_layout()}},
         .fragment = FragmentState{shaders_, "fs_sample", {{TextureFormat::Rgba8Unorm}}}}));

    const std::uint32_t r = texels[0], g = texels[1];
    struct Case {
        AddressMode mode;
        std::vector<std::uint32_t> row;  // at u = 0.25, 0.75, 1.25, 1.75
    };
    // Texel i's centre is at u = (i + 0.5) / 2, and every listed u is such a centre or a repeat of
    // one, so filtering cannot mix neighbours. Repeat maps 1.25 to 0.25, red. MirrorRepeat maps
    // 1.25 to 0.75, green, and 1.75 to 0.25, red. ClampToEdge holds any u past 1 at texel 1,
    // green.
    const Case cases[] = {{AddressMode::Repeat, {r, g, r, g}},
                          {AddressMode::MirrorRepeat, {r, g, g, r}},
                          {AddressMode::ClampToEdge, {r, g, g, g}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address mode " << int(c.mode));
        Sampler sampler =
            value(device_.create_sampler({.label = "nearest", .address_mode_u = c.mode}));
        BindGroup group = value(device_.create_bind_group(
            {"sample",
             group_layout,
             {{.binding = 0, .texture_view = view(image)}, {.binding = 1, .sampler = sampler}}}));
        Texture target = texture(4, 1, TextureFormat::Rgba8Unorm,
                                 TextureUsage::RenderAttachment | TextureUsage::CopySrc);
        CommandEncoder encoder = device_.create_command_encoder();
        RenderPassEncoder pass = encoder.begin_render_pass({.color_attachments = {{view(target)}}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.set_vertex_buffer(0, vertex_buffer);
        pass.draw(3);
        pass.end();
        submit(encoder);
        EXPECT_EQ(values_of<std::uint32_t>(read_texture(target)), c.row);
    }
}

TEST_F(Render, ViewportAndScissorInFramebufferPixels) {
    // A triangle covering the whole clip space, drawn into part of a 4 x 4 target.
    const std::vector<TriangleVertex> vertices = {{-1, -1, 9}, {3, -1, 9}, {-1, 3, 9}};
    Buffer vertex_buffer =
        buffer(sizeof(TriangleVertex) * 3, BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(vertices)));
    // The tint uniform keeps its zero contents, since only the ids target is compared.
    Buffer uniform = buffer(16, BufferUsage::Uniform | BufferUsage::CopyDst);
    BindGroupLayout group_layout =
        value(device_.create_bind_group_layout({"tint",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Fragment,
                                                  .buffer = {BufferBindingType::Uniform}}}}));
    BindGroup group = value(
        device_.create_bind_group({"tint", group_layout, {{.binding = 0, .buffer = uniform}}}));
    RenderPipeline pipeline = value(device_.create_render_pipeline(
        {.layout = value(device_.create_pipeline_layout({"part", {group_layout}})),
         .vertex = {shaders_, "vs", {triangle_layout()}},
         .fragment = FragmentState{
             shaders_, "fs", {{TextureFormat::Rgba16Float}, {TextureFormat::R32Uint}}}}));

    struct Case {
        const char* what;
        std::optional<std::array<float, 4>> viewport;
        std::optional<std::array<std::uint32_t, 4>> scissor;
        std::array<std::uint32_t, 4> covered;  // x0, y0, x1, y1 (exclusive), from the top-left
    };
    // Viewport and scissor both take x, y, width, height in pixels from the top-left. So {2, 0, 2,
    // 2} puts clip space onto pixels 2..3 by 0..1, and the scissor {1, 1, 2, 2} keeps pixels 1..2
    // in both directions, which gives covered {1, 1, 3, 3}.
    const Case cases[] = {
        {"top-right viewport", std::array<float, 4>{2, 0, 2, 2}, std::nullopt, {2, 0, 4, 2}},
        {"bottom-left viewport", std::array<float, 4>{0, 2, 2, 2}, std::nullopt, {0, 2, 2, 4}},
        {"centre scissor", std::nullopt, std::array<std::uint32_t, 4>{1, 1, 2, 2}, {1, 1, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Texture ids = texture(4, 4, TextureFormat::R32Uint,
                              TextureUsage::RenderAttachment | TextureUsage::CopySrc);
        Texture color = texture(4, 4, TextureFormat::Rgba16Float, TextureUsage::RenderAttachment);
        CommandEncoder encoder = device_.create_command_encoder();
        RenderPassEncoder pass =
            encoder.begin_render_pass({.color_attachments = {{view(color)}, {view(ids)}}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.set_vertex_buffer(0, vertex_buffer);
        if (c.viewport) {
            const auto& v = *c.viewport;
            // The last two arguments are the minimum and maximum depth.
            pass.set_viewport(v[0], v[1], v[2], v[3], 0, 1);
        }
        if (c.scissor) {
            const auto& r = *c.scissor;
            pass.set_scissor_rect(r[0], r[1], r[2], r[3]);
        }
        pass.draw(3);
        pass.end();
        submit(encoder);
        const auto words = values_of<std::uint32_t>(read_texture(ids));
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                const bool inside =
                    x >= c.covered[0] && x < c.covered[2] && y >= c.covered[1] && y < c.covered[3];
                EXPECT_EQ(words[y * 4 + x], inside ? 9u : 0u) << "pixel " << x << ", " << y;
            }
        }
    }
}

TEST_F(Render, StripsIndicesAndBaseVertex) {
    // Vertices 0-3: the corners of clip space in strip order; 4-6: the triangle of pixels
    // x + y <= 3 of a 4 x 4 target.
    const std::vector<TriangleVertex> vertices = {{-1, -1, 5},
                                                  {1, -1, 5},
                                                  {-1, 1, 5},
                                                  {1, 1, 5},
                                                  {clip_x(0), clip_y(0), 6},
                                                  {clip_x(0), clip_y(4.5f), 6},
                                                  {clip_x(4.5f), clip_y(0), 6}};
    Buffer vertex_buffer = buffer(sizeof(TriangleVertex) * vertices.size(),
                                  BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(vertices)));
    // Indices 0, 1, 2 and 2, 1, 3 form the same two triangles that the strip draws from vertices 0
    // to 3.
    const std::vector<std::uint16_t> indices = {0, 1, 2, 2, 1, 3};
    // 12 bytes hold the 6 uint16 indices.
    Buffer index_buffer = buffer(12, BufferUsage::Index | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(index_buffer, 0, bytes_of(indices)));
    Buffer uniform = buffer(16, BufferUsage::Uniform | BufferUsage::CopyDst);
    BindGroupLayout group_layout =
        value(device_.create_bind_group_layout({"tint",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Fragment,
                                                  .buffer = {BufferBindingType::Uniform}}}}));
    BindGroup group = value(
        device_.create_bind_group({"tint", group_layout, {{.binding = 0, .buffer = uniform}}}));
    PipelineLayout layout = value(device_.create_pipeline_layout({"strip", {group_layout}}));
    // Both pipelines share layout, shaders and targets and differ only in topology.
    auto pipeline = [&](PrimitiveTopology topology) {
        return value(device_.create_render_pipeline(
            {.layout = layout,
             .vertex = {shaders_, "vs", {triangle_layout()}},
             .primitive = {.topology = topology},
             .fragment = FragmentState{
                 shaders_, "fs", {{TextureFormat::Rgba16Float}, {TextureFormat::R32Uint}}}}));
    };
    RenderPipeline strip = pipeline(PrimitiveTopology::TriangleStrip);
    RenderPipeline list = pipeline(PrimitiveTopology::TriangleList);

    enum class Draw { Strip, Indexed, IndexedFromBase4 };
    struct Case {
        Draw draw;
        std::uint32_t inside, outside;  // ids where x + y <= 3 and elsewhere
    };
    // The strip and the full index list both cover the whole target with id 5.
    const Case cases[] = {
        {Draw::Strip, 5, 5}, {Draw::Indexed, 5, 5}, {Draw::IndexedFromBase4, 6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "draw " << int(c.draw));
        Texture ids = texture(4, 4, TextureFormat::R32Uint,
                              TextureUsage::RenderAttachment | TextureUsage::CopySrc);
        Texture color = texture(4, 4, TextureFormat::Rgba16Float, TextureUsage::RenderAttachment);
        CommandEncoder encoder = device_.create_command_encoder();
        RenderPassEncoder pass =
            encoder.begin_render_pass({.color_attachments = {{view(color)}, {view(ids)}}});
        pass.set_bind_group(0, group);
        pass.set_vertex_buffer(0, vertex_buffer);
        // The index buffer is bound in every case. The strip's plain draw does not read it.
        pass.set_index_buffer(index_buffer, IndexFormat::Uint16);
        switch (c.draw) {
            case Draw::Strip:
                pass.set_pipeline(strip);
                pass.draw(4);
                break;
            case Draw::Indexed:
                pass.set_pipeline(list);
                pass.draw_indexed(6);
                break;
            case Draw::IndexedFromBase4:
                pass.set_pipeline(list);
                // Indices 0, 1, 2 plus base vertex 4 fetch vertices 4, 5 and 6, the triangle over
                // x + y <= 3 with id 6. The other pixels stay 0.
                pass.draw_indexed(3, 1, 0, 4);
                break;
        }
        pass.end();
        submit(encoder);
        const auto words = values_of<std::uint32_t>(read_texture(ids));
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                EXPECT_EQ(words[y * 4 + x], x + y <= 3 ? c.inside : c.outside)
                    << "pixel " << x << ", " << y;
            }
        }
    }
}

struct DepthVertex {
    // Position only, read as Float32x3 at location 0 by the vertex layout in make.
    float x, y, z;
};

// Two triangles covering the rectangle between pixel corners (x0, y0) and (x1, y1) of a 4 x 4
// target, at depth z.
void add_rect(std::vector<DepthVertex>& out, float x0, float y0, float x1, float y1, float z) {
    // a, b, c and d are the top-left, top-right, bottom-right and bottom-left corners. The
    // rectangle is split along the a-c diagonal into a, b, c and a, c, d, six vertices per call.
    const DepthVertex a{clip_x(x0), clip_y(y0), z}, b{clip_x(x1), clip_y(y0), z},
        c{clip_x(x1), clip_y(y1), z}, d{clip_x(x0), clip_y(y1), z};
    out.insert(out.end(), {a, b, c, a, c, d});
}

TEST_F(Render, DepthEqualStencilAndDepthOnlyView) {
    Texture color = texture(4, 4, TextureFormat::Rgba8Unorm,
                            TextureUsage::RenderAttachment | TextureUsage::CopySrc, "colour");
    Texture depth = texture(4, 4, TextureFormat::Depth24PlusStencil8,
                            TextureUsage::RenderAttachment | TextureUsage::TextureBinding, "depth");

    std::vector<DepthVertex> v;
    add_rect(v, 0, 0, 4, 4, 0.5f);    // 0..5: the whole target at 0.5
    add_rect(v, 0, 0, 2, 4, 0.5f);    // 6..11: left half, level with it
    add_rect(v, 2, 0, 4, 4, 0.6f);    // 12..17: right half, behind it
    add_rect(v, 0, 0, 4, 2, 0.505f);  // 18..23: top half, half an eps behind
    add_rect(v, 0, 2, 4, 4, 0.52f);   // 24..29: bottom half, two eps behind
    add_rect(v, 0, 2, 4, 4, 0.0f);    // 30..35: bottom half in front
    Buffer vertex_buffer =
        buffer(v.size() * sizeof(DepthVertex), BufferUsage::Vertex | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(vertex_buffer, 0, bytes_of(v)));
    // The pulled draw's result, 0.505 - 0.01 = 0.495, depends on this eps.
    const std::vector<float> eps = {0.01f};
    Buffer params = buffer(4, BufferUsage::Uniform | BufferUsage::CopyDst);
    ASSERT_TRUE(queue_.write_buffer(params, 0, bytes_of(eps)));

    BindGroupLayout group_layout =
        value(device_.create_bind_group_layout({"params",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Fragment,
                                                  .buffer = {BufferBindingType::Uniform}}}}));
    BindGroup group = value(
        device_.create_bind_group({"params", group_layout, {{.binding = 0, .buffer = params}}}));
    PipelineLayout layout = value(device_.create_pipeline_layout({"depth", {group_layout}}));
    // Uses the same stencil state for front and back faces, with read and write masks of 0xFF.
    // Only the compare and pass operation vary, and fail and depth-fail both keep.
    auto make = [&](const char* entry, bool write, CompareFunction depth_compare,
                    CompareFunction stencil_compare, StencilOperation pass_op) {
        const StencilFaceState face{stencil_compare, StencilOperation::Keep, StencilOperation::Keep,
                                    pass_op};
        return value(device_.create_render_pipeline(
            {.label = entry,
             .layout = layout,
             .vertex = {shaders_,
                        "vs_depth",
                        {{sizeof(DepthVertex),
                          VertexStepMode::Vertex,
                          {{VertexFormat::Float32x3, 0, 0}}}}},
             .depth_stencil = DepthStencilState{TextureFormat::Depth24PlusStencil8, write,
                                                depth_compare, face, face, 0xFF, 0xFF},
             .fragment = FragmentState{shaders_, entry, {{TextureFormat::Rgba8Unorm}}}}));
    };
    // fill: depth 0.5 passes Less against the 1.0 clear and is written, and every pixel's stencil
    // goes from 0 to 1.
    RenderPipeline fill = make("fs_depth", true, CompareFunction::Less, CompareFunction::Always,
                               StencilOperation::IncrementClamp);
    // equal: no depth write. The left half at 0.5 passes Equal and raises stencil to 2, while the
    // right half at 0.6 fails and stays red with stencil 1.
    RenderPipeline equal = make("fs_depth", false, CompareFunction::Equal, CompareFunction::Always,
                                StencilOperation::IncrementClamp);
    // pulled: the top half at 0.505 is pulled to 0.495, passes LessEqual against 0.5 and is
    // written. The bottom half at 0.52 becomes 0.51 and fails. Stencil is kept.
    RenderPipeline pulled = make("fs_depth_eq", true, CompareFunction::LessEqual,
                                 CompareFunction::Always, StencilOperation::Keep);
    // stencil: depth Always and no depth write. With reference 2, only the left half passes the
    // stencil test, and the draw covers only the bottom half.
    RenderPipeline stencil = make("fs_depth", false, CompareFunction::Always,
                                  CompareFunction::Equal, StencilOperation::Keep);

    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {{view(color)}},
         .depth_stencil_attachment = RenderPassDepthStencilAttachment{
             .view = view(depth), .depth_clear_value = 1.0f, .stencil_clear_value = 0}});
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vertex_buffer);
    pass.set_pipeline(fill);
    // The arguments are vertex count, instance count, first vertex and first instance, and each
    // draw uses its own first instance, 0 to 3.
    pass.draw(6, 1, 0, 0);  // red everywhere, depth 0.5, stencil 1
    pass.set_pipeline(equal);
    pass.draw(12, 1, 6, 1);  // green where level (left), stencil 2 there
    pass.set_pipeline(pulled);
    pass.draw(12, 1, 18, 2);  // blue where at most eps behind (top), depth 0.495 there
    pass.set_pipeline(stencil);
    pass.set_stencil_reference(2);
    pass.draw(6, 1, 30, 3);  // white where the stencil is 2 (bottom left)
    pass.end();

    // The depth aspect, read by a compute shader through a depth-only view.
    Buffer depths = buffer(64, BufferUsage::Storage | BufferUsage::CopySrc);
    BindGroupLayout read_layout = value(device_.create_bind_group_layout(
        {"read depth",
         {{.binding = 0, .visibility = ShaderStage::Compute, .texture = {TextureSampleType::Depth}},
          {.binding = 1,
           .visibility = ShaderStage::Compute,
           .buffer = {BufferBindingType::Storage}}}}));
    // The combined depth-stencil texture is bound through its depth aspect only, as the Depth
    // sample type needs.
    BindGroup read_group = value(device_.create_bind_group(
        {"read depth",
         read_layout,
         {{.binding = 0, .texture_view = view(depth, TextureAspect::DepthOnly)},
          {.binding = 1, .buffer = depths}}}));
    ComputePipeline read = value(device_.create_compute_pipeline(
        {"read depth",
         value(device_.create_pipeline_layout({"read depth", {read_layout}})),
         {shaders_, "read_depth"}}));
    // The compute pass is recorded in the same encoder after the render pass ends, so one
    // submission orders the depth writes before the read.
    ComputePassEncoder compute = encoder.begin_compute_pass({"read depth"});
    compute.set_pipeline(read);
    compute.set_bind_group(0, read_group);
    // The 64-byte buffer holds 16 floats, one per pixel of the 4 x 4 target. The checks below take
    // index 0 as top-left and 15 as bottom-right.
    compute.dispatch_workgroups(16);
    compute.end();
    submit(encoder);

    const auto pixels = values_of<std::uint32_t>(read_texture(color));
    // Little-endian RGBA words: red is FF 00 00 FF and blue is 00 00 FF FF.
    const std::uint32_t red = 0xFF0000FF, blue = 0xFFFF0000, white = 0xFFFFFFFF;
    // The top rows are blue over the earlier red and green. The bottom-left is white over green.
    // The bottom-right keeps fill's red, since the equal, pulled and stencil draws all failed
    // there.
    const std::uint32_t want_rows[4][4] = {{blue, blue, blue, blue},
                                           {blue, blue, blue, blue},
                                           {white, white, red, red},
                                           {white, white, red, red}};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(pixels[y * 4 + x], want_rows[y][x]) << "pixel " << x << ", " << y;
        }
    }
    const auto stored = values_of<float>(read_buffer(depths, 64));
    // The 1e-5 tolerance allows for 24-bit depth quantisation.
    EXPECT_NEAR(stored[0], 0.495f, 1e-5);  // top: pulled forward by eps and written
    EXPECT_NEAR(stored[15], 0.5f, 1e-5);   // bottom right: the first rectangle's
}

}  // namespace
}  // namespace km::gpu::test
