/*
 * Draws ImGui's draw lists for the menu strip into a render pass through the program's gpu
 * wrapper. create builds the font texture, sampler, uniform buffer, bind group and a pipeline
 * whose vertex layout mirrors ImDrawVert. Each frame, draw runs inside an open pass: it copies
 * every list into shared vertex and index buffers, writes the display-to-clip transform and issues
 * one scissored indexed draw per command. reserve grows those buffers when needed and keeps them
 * between frames. draw fails unless create has built the pipeline.
 */
#include "app/imgui_renderer.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "shaders/strip.hpp"

namespace km::app {
namespace {

// The vertex attributes and the Uint16 index format below rely on these sizes: two float pairs
// plus four colour bytes, and 16-bit indices.
static_assert(sizeof(ImDrawVert) == 20);
static_assert(sizeof(ImDrawIdx) == 2);

// The uniform block of the strip shaders (std140).
struct FrameUniforms {
    float scale[2];
    float offset[2];
    std::uint32_t srgb_target;
    // Pads the block to 32 bytes, two whole 16-byte std140 rows; srgb_target tells the shaders
    // whether the target format is sRGB.
    std::uint32_t padding[3];
};

bool is_srgb(gpu::TextureFormat format) {
    return format == gpu::TextureFormat::Rgba8UnormSrgb ||
           format == gpu::TextureFormat::Bgra8UnormSrgb;
}

std::uint64_t round_up4(std::uint64_t n) {
    // Rounds up to a multiple of 4: 6 gives 8, 8 stays 8. Buffer sizes and the index data copied
    // to them are kept to such multiples.
    return (n + 3) / 4 * 4;
}

}  // namespace

Result<ImGuiRenderer> ImGuiRenderer::create(const gpu::Device& device,
                                            gpu::TextureFormat target_format,
                                            const AtlasPixels& atlas) {
    using namespace gpu;
    ImGuiRenderer r;
    r.device_ = device;
    r.queue_ = device.queue();
    r.srgb_target_ = is_srgb(target_format);

    // The pixels must be exactly width × height × 4 bytes, e.g. 512 × 64 needs 131072, and a zero
    // width is refused.
    if (atlas.rgba.size() != std::size_t{atlas.width} * atlas.height * 4 || atlas.width == 0)
        return fail_text("the font atlas does not match its size");
    Texture texture = KM_TRY(
        device.create_texture({.label = "strip font",
                               .size = {atlas.width, atlas.height, 1},
                               .format = gpu::TextureFormat::Rgba8Unorm,
                               .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst}));
    // Rows lie width × 4 bytes apart with no padding, matching the tightly packed atlas.
    KM_CHECK(r.queue_.write_texture({.texture = texture}, atlas.rgba,
                                    {0, atlas.width * 4, atlas.height},
                                    {atlas.width, atlas.height, 1}));
    TextureView view = KM_TRY(texture.create_view());
    Sampler sampler = KM_TRY(device.create_sampler({.label = "strip font",
                                                    .mag_filter = FilterMode::Linear,
                                                    .min_filter = FilterMode::Linear}));
    r.uniforms_ =
        KM_TRY(device.create_buffer({.label = "strip frame",
                                     .size = sizeof(FrameUniforms),
                                     .usage = BufferUsage::Uniform | BufferUsage::CopyDst}));

    // Binding 0 is the uniform block, read by both stages; 1 and 2 are the font texture and its
    // filtering sampler, read only by the fragment stage. The bind group below must use the same
    // numbers.
    BindGroupLayout group_layout = KM_TRY(device.create_bind_group_layout(
        {"strip",
         {{.binding = 0,
           .visibility = ShaderStage::Vertex | ShaderStage::Fragment,
           .buffer = {BufferBindingType::Uniform}},
          {.binding = 1,
           .visibility = ShaderStage::Fragment,
           .texture = {TextureSampleType::Float}},
          {.binding = 2,
           .visibility = ShaderStage::Fragment,
           .sampler = {SamplerBindingType::Filtering}}}}));
    r.bind_group_ = KM_TRY(device.create_bind_group({"strip",
                                                     group_layout,
                                                     {{.binding = 0, .buffer = r.uniforms_},
                                                      {.binding = 1, .texture_view = view},
                                                      {.binding = 2, .sampler = sampler}}}));
    PipelineLayout layout = KM_TRY(device.create_pipeline_layout({"strip", {group_layout}}));
    ShaderModule shaders = KM_TRY(device.create_shader_module({"strip", shaders::strip()}));

    // Colour blends by source alpha; the target's alpha adds the source alpha over what is left,
    // so it builds up coverage.
    const BlendState blend{
        .color = {BlendOperation::Add, BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha},
        .alpha = {BlendOperation::Add, BlendFactor::One, BlendFactor::OneMinusSrcAlpha}};
    // Shader locations 0, 1 and 2 take position, texture coordinate and colour straight from
    // ImDrawVert; Unorm8x4 hands the colour bytes to the shader as 0 .. 1.
    r.pipeline_ = KM_TRY(device.create_render_pipeline(
        {.label = "strip",
         .layout = layout,
         .vertex = {shaders,
                    "vs",
                    {{sizeof(ImDrawVert),
                      VertexStepMode::Vertex,
                      {{VertexFormat::Float32x2, offsetof(ImDrawVert, pos), 0},
                       {VertexFormat::Float32x2, offsetof(ImDrawVert, uv), 1},
                       {VertexFormat::Unorm8x4, offsetof(ImDrawVert, col), 2}}}}},
         .primitive = {.topology = PrimitiveTopology::TriangleList},
         .fragment = FragmentState{shaders, "fs", {{target_format, blend, ColorWrite::All}}}}));
    return r;
}

// A buffer is replaced only when missing or too small and never shrinks; the new one holds half
// again the request, at least 4096 bytes, rounded to 4: needing 10000 gives 15000, needing 100
// gives 4096. Its old contents go with it, and draw writes both buffers in full each frame.
Status ImGuiRenderer::reserve(std::uint64_t vertex_bytes, std::uint64_t index_bytes) {
    using namespace gpu;
    // Grown by half again, so that a few more items do not make new buffers every frame.
    if (!vertices_ || vertices_.size() < vertex_bytes)
        vertices_ = KM_TRY(device_.create_buffer(
            {.label = "strip vertices",
             .size = round_up4(std::max<std::uint64_t>(vertex_bytes * 3 / 2, 4096)),
             .usage = BufferUsage::Vertex | BufferUsage::CopyDst}));
    if (!indices_ || indices_.size() < index_bytes)
        indices_ = KM_TRY(device_.create_buffer(
            {.label = "strip indices",
             .size = round_up4(std::max<std::uint64_t>(index_bytes * 3 / 2, 4096)),
             .usage = BufferUsage::Index | BufferUsage::CopyDst}));
    return {};
}

Status ImGuiRenderer::draw(gpu::RenderPassEncoder& pass, const ImDrawData& data,
                           std::uint32_t target_width, std::uint32_t target_height) {
    if (!pipeline_) return fail_text("the strip renderer was not created");
    // No vertices, or a zero-sized display or target, ends the call with success and no commands.
    if (data.TotalVtxCount <= 0 || data.DisplaySize.x <= 0 || data.DisplaySize.y <= 0 ||
        target_width == 0 || target_height == 0)
        return {};

    // Every list's vertices and indices one after another.
    std::vector<std::uint8_t>& vertex_bytes = vertex_bytes_;
    std::vector<std::uint8_t>& index_bytes = index_bytes_;
    // The byte vectors are members, so their capacity carries over from frame to frame.
    vertex_bytes.clear();
    index_bytes.clear();
    vertex_bytes.reserve(std::size_t(data.TotalVtxCount) * sizeof(ImDrawVert));
    index_bytes.reserve(round_up4(std::size_t(data.TotalIdxCount) * sizeof(ImDrawIdx)));
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        const auto* v = reinterpret_cast<const std::uint8_t*>(list.VtxBuffer.Data);
        const auto* i = reinterpret_cast<const std::uint8_t*>(list.IdxBuffer.Data);
        vertex_bytes.insert(vertex_bytes.end(), v,
                            v + std::size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        index_bytes.insert(index_bytes.end(), i,
                           i + std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    }
    // Index bytes are padded with zeros to a multiple of 4, e.g. 3 indices: 6 bytes become 8; each
    // draw reads only ElemCount indices, so the padding is never drawn.
    index_bytes.resize(round_up4(index_bytes.size()), 0);
    KM_CHECK(reserve(vertex_bytes.size(), index_bytes.size()));
    KM_CHECK(queue_.write_buffer(vertices_, 0, vertex_bytes));
    KM_CHECK(queue_.write_buffer(indices_, 0, index_bytes));

    // Display coordinates to clip space, y up: the display's top-left corner is (-1, 1).
    FrameUniforms u{};
    // With DisplayPos (0, 0) and size 800 × 600, x 0 maps to -1 and 800 to 1, while y 0 maps to 1
    // and 600 to -1.
    u.scale[0] = 2.0f / data.DisplaySize.x;
    u.scale[1] = -2.0f / data.DisplaySize.y;
    u.offset[0] = -1.0f - data.DisplayPos.x * u.scale[0];
    u.offset[1] = 1.0f - data.DisplayPos.y * u.scale[1];
    u.srgb_target = srgb_target_ ? 1 : 0;
    std::array<std::uint8_t, sizeof(FrameUniforms)> uniform_bytes;
    std::memcpy(uniform_bytes.data(), &u, sizeof u);
    KM_CHECK(queue_.write_buffer(uniforms_, 0, uniform_bytes));

    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, bind_group_);
    pass.set_vertex_buffer(0, vertices_);
    pass.set_index_buffer(indices_, gpu::IndexFormat::Uint16);
    pass.set_viewport(0, 0, float(target_width), float(target_height), 0, 1);

    const ImVec2 scale = data.FramebufferScale;
    std::uint32_t first_vertex = 0;
    std::uint32_t first_index = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        for (int c = 0; c < list.CmdBuffer.Size; ++c) {
            const ImDrawCmd& cmd = list.CmdBuffer[c];
            // Commands with a callback are skipped rather than run, as are commands with no
            // elements.
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            // The clip rectangle in target pixels, inside the target.
            const float x0 = std::clamp((cmd.ClipRect.x - data.DisplayPos.x) * scale.x, 0.0f,
                                        float(target_width));
            const float y0 = std::clamp((cmd.ClipRect.y - data.DisplayPos.y) * scale.y, 0.0f,
                                        float(target_height));
            const float x1 = std::clamp((cmd.ClipRect.z - data.DisplayPos.x) * scale.x, 0.0f,
                                        float(target_width));
            const float y1 = std::clamp((cmd.ClipRect.w - data.DisplayPos.y) * scale.y, 0.0f,
                                        float(target_height));
            // Rounding outwards keeps partly covered edge pixels: with FramebufferScale 2, a clip
            // from x 10.4 to 20.2 becomes 20.8 .. 40.4, so the scissor spans pixels 20 to 41.
            const auto left = static_cast<std::uint32_t>(std::floor(x0));
            const auto top = static_cast<std::uint32_t>(std::floor(y0));
            const auto right = static_cast<std::uint32_t>(std::ceil(x1));
            const auto bottom = static_cast<std::uint32_t>(std::ceil(y1));
            // A rectangle with no area, such as one lying wholly outside the target, would draw
            // nothing and is skipped.
            if (right <= left || bottom <= top) continue;
            pass.set_scissor_rect(left, top, right - left, bottom - top);
            // Each list's indices count from its own first vertex, so the base vertex shifts them
            // into the combined buffer, and first_index finds the list's indices there.
            pass.draw_indexed(cmd.ElemCount, 1, first_index + cmd.IdxOffset,
                              static_cast<std::int32_t>(first_vertex + cmd.VtxOffset));
        }
        // The running offsets advance in the same list order the copy loop used.
        first_vertex += static_cast<std::uint32_t>(list.VtxBuffer.Size);
        first_index += static_cast<std::uint32_t>(list.IdxBuffer.Size);
    }
    // The rest of the pass draws unclipped again.
    pass.set_scissor_rect(0, 0, target_width, target_height);
    return {};
}

}  // namespace km::app
