// The model renderer's creation and the operations that change its standing state.

#include "model/model_renderer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "model/upscale.hpp"

#include "shaders/toon.hpp"

namespace km::model {
namespace {

// The creation step that failed, with the GPU layer's reason.
template <class T>
Result<T> step(const char* what, Result<T> made) {
    // Passes a made object through unchanged; a failure becomes "no model renderer: <step>: <GPU
    // text>", so each creation error in new_model_renderer names the step that failed.
    if (!made) return fail("no model renderer: {}: {}", what, made.error().text);
    return made;
}

// Folds `value` into `seed`; the shifted copies of the seed make the result depend on the order of
// the folds, so the same words in another order usually hash differently.
std::size_t mix_hash(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// A uniform buffer slot seen by the given stages; new_model_renderer uses it for the Globals
// (vertex and fragment), the material record and the outline pass's Globals (fragment only).
gpu::BindGroupLayoutEntry uniform_entry(std::uint32_t binding, std::uint32_t stages) {
    return {.binding = binding, .visibility = stages, .buffer = {gpu::BufferBindingType::Uniform}};
}

// A fragment-only texture slot; the outline layout asks for UnfilterableFloat, Uint and Depth
// because it gets no sampler, while the material and composite layouts take filterable Float
// textures with a sampler.
gpu::BindGroupLayoutEntry texture_entry(std::uint32_t binding, gpu::TextureSampleType type) {
    return {.binding = binding,
            .visibility = gpu::ShaderStage::Fragment,
            .texture = {.sample_type = type}};
}

gpu::BindGroupLayoutEntry sampler_entry(std::uint32_t binding) {
    return {.binding = binding,
            .visibility = gpu::ShaderStage::Fragment,
            .sampler = {gpu::SamplerBindingType::Filtering}};
}

// Four attributes at byte offsets 0, 12, 24 and 32 to shader locations 0 to 3 (three, three, two
// and three floats), so the last ends at byte 44 and kModelVertexStride must be at least that.
gpu::VertexBufferLayout model_vertex_layout() {
    return {kModelVertexStride,
            gpu::VertexStepMode::Vertex,
            {{gpu::VertexFormat::Float32x3, 0, 0},
             {gpu::VertexFormat::Float32x3, 12, 1},
             {gpu::VertexFormat::Float32x2, 24, 2},
             {gpu::VertexFormat::Float32x3, 32, 3}}};
}

// The full-screen pipelines: one triangle, no culling, no depth, one target.
Result<gpu::RenderPipeline> full_screen_pipeline(const gpu::Device& device, const char* label,
                                                 const gpu::PipelineLayout& layout,
                                                 const gpu::ShaderModule& module,
                                                 const char* fragment, gpu::TextureFormat format,
                                                 std::optional<gpu::BlendState> blend) {
    // The vertex stage "vs_full" takes no vertex buffer, so a pass draws it with draw(3) and
    // nothing bound but its groups; with no depth state it can target a pass that has no depth
    // attachment.
    return device.create_render_pipeline(
        {.label = label,
         .layout = layout,
         .vertex = {module, "vs_full", {}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Ccw,
                       .cull_mode = gpu::CullMode::None},
         .fragment = gpu::FragmentState{module, fragment, {{format, blend}}}});
}

// Counts clockwise triangles as front faces; depth is written and tested with Less against a clear
// of 1.0, so the nearest fragment wins. Its two colour targets are in the same order as the main
// pass's attachments: colour, then object ids.
Result<gpu::RenderPipeline> main_pipeline(const gpu::Device& device,
                                          const gpu::PipelineLayout& layout,
                                          const gpu::ShaderModule& module, gpu::CullMode cull,
                                          const char* label) {
    return device.create_render_pipeline(
        {.label = label,
         .layout = layout,
         .vertex = {module, "vs", {model_vertex_layout()}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Cw,
                       .cull_mode = cull},
         .depth_stencil = gpu::DepthStencilState{.format = kModelDepthFormat,
                                                 .depth_write_enabled = true,
                                                 .depth_compare = gpu::CompareFunction::Less,
                                                 .stencil_read_mask = 0,
                                                 .stencil_write_mask = 0},
         .fragment = gpu::FragmentState{module, "fs", {{kModelColourFormat}, {kModelIdFormat}}}});
}

// Each target is both drawn into and sampled by a later pass; with no copy usage none of them can
// be read back directly.
Result<gpu::Texture> target(const gpu::Device& device, const char* label, std::uint32_t width,
                            std::uint32_t height, gpu::TextureFormat format) {
    return device.create_texture(
        {.label = label,
         .size = {width, height, 1},
         .format = format,
         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
}

// Binding 0 is the image and binding 1 the shared linear composite sampler, as blit_layout
// declares; the model image, backdrop, overlay and fade are all bound this way.
Result<gpu::BindGroup> blit_group(const ModelRenderer& r, const char* label,
                                  const gpu::TextureView& view) {
    return r.device.create_bind_group(
        {label,
         r.blit_layout,
         {{.binding = 0, .texture_view = view}, {.binding = 1, .sampler = r.composite_sampler}}});
}

// Needs edge_layout, blit_layout, globals_buffer and composite_sampler already made. The four
// targets share one size; the outline group reads the main pass's colour, ids and depth, and the
// model group samples the outline target for the composite. The first failure returns and the
// half-made set is dropped.
Result<ModelTargets> make_targets(const ModelRenderer& r, std::uint32_t width,
                                  std::uint32_t height) {
    ModelTargets t;
    t.colour = KM_TRY(target(r.device, "model colour", width, height, kModelColourFormat));
    t.ids = KM_TRY(target(r.device, "model object ids", width, height, kModelIdFormat));
    t.depth = KM_TRY(target(r.device, "model depth", width, height, kModelDepthFormat));
    t.edge = KM_TRY(target(r.device, "model outlines", width, height, kModelColourFormat));
    t.colour_view = KM_TRY(t.colour.create_view());
    t.ids_view = KM_TRY(t.ids.create_view());
    t.depth_view = KM_TRY(t.depth.create_view());
    t.edge_view = KM_TRY(t.edge.create_view());
    t.edge_group =
        KM_TRY(r.device.create_bind_group({"model outlines",
                                           r.edge_layout,
                                           {{.binding = 0, .texture_view = t.colour_view},
                                            {.binding = 1, .texture_view = t.ids_view},
                                            {.binding = 2, .texture_view = t.depth_view},
                                            {.binding = 3, .buffer = r.globals_buffer}}}));
    t.model_group = KM_TRY(blit_group(r, "model image", t.edge_view));
    return t;
}

// An image as a one-level texture bound for the composite.
Result<gpu::BindGroup> composite_image(const ModelRenderer& r, const char* label,
                                       const RgbaImage& image) {
    // Only the bind group is returned; the composite reaches the uploaded image through it.
    const ModelTexture texture = KM_TRY(upload_model_texture(r.device, r.queue, image, 0, 1));
    return blit_group(r, label, texture.view);
}

// With the wrap bit clear the side clamps and the flip bit is ignored; with it set, flip picks
// mirrored repeat over plain repeat.
gpu::AddressMode address_mode(bool repeat, bool flip) {
    if (!repeat) return gpu::AddressMode::ClampToEdge;
    return flip ? gpu::AddressMode::MirrorRepeat : gpu::AddressMode::Repeat;
}

}  // namespace

// Hashes the texture by its pointer, not its pixels, then each word of the material in order, then
// the wrap bits; two images with the same pixels give different keys.
std::size_t MaterialKeyHash::operator()(const MaterialKey& key) const {
    std::size_t seed = std::hash<const RgbaImage*>{}(key.texture.get());
    for (const std::uint32_t word : key.mat) seed = mix_hash(seed, word);
    return mix_hash(seed, key.wrap_bits);
}

// The filter flag seeds the fold as 1 or 0 before the wrap bits go in.
std::size_t SamplerKeyHash::operator()(const SamplerKey& key) const {
    return mix_hash(key.filtered ? 1 : 0, key.wrap_bits);
}

// Asks for the high-performance adapter; a failure at the instance, adapter or device step gives
// an empty result with no reason, unlike new_model_renderer's texts.
std::optional<RenderDevice> create_render_device(const gpu::InstanceDescriptor& descriptor) {
    const auto instance = gpu::create_instance(descriptor);
    if (!instance) return std::nullopt;
    const auto adapter =
        instance->request_adapter({.power_preference = gpu::PowerPreference::HighPerformance});
    if (!adapter) return std::nullopt;
    const auto device = adapter->request_device({.label = "model renderer"});
    if (!device) return std::nullopt;
    return RenderDevice{*device, device->queue()};
}

// The steps run in dependency order: the shader and layouts before the pipelines, composite_layout
// and the shader before composite_pipelines, and the Globals buffer and composite sampler before
// the fade group and the targets that bind them. A side of 0 is taken as 1.
Result<ModelRenderer> new_model_renderer(const gpu::Device& device, const gpu::Queue& queue,
                                         std::uint32_t width, std::uint32_t height,
                                         gpu::TextureFormat output_format) {
    using gpu::ShaderStage;
    using gpu::TextureSampleType;
    ModelRenderer r;
    r.device = device;
    r.queue = queue;
    r.output_format = output_format;

    // 1. The shader.
    r.shader = KM_TRY(step("shader", device.create_shader_module({"toon", shaders::toon()})));
    // Refers to r.shader, which stays put while r is built here.
    const gpu::ShaderModule& module = r.shader;

    // 2. The bind-group layouts.
    const auto layout = [&](const char* label, std::vector<gpu::BindGroupLayoutEntry> entries) {
        return step(label, device.create_bind_group_layout({label, std::move(entries)}));
    };
    r.globals_layout = KM_TRY(
        layout("model globals", {uniform_entry(0, ShaderStage::Vertex | ShaderStage::Fragment)}));
    r.material_layout = KM_TRY(
        layout("model material", {uniform_entry(0, ShaderStage::Vertex | ShaderStage::Fragment),
                                  texture_entry(1, TextureSampleType::Float), sampler_entry(2)}));
    // The outline group has no sampler; it binds the main pass's three targets and the Globals,
    // the same order make_targets fills.
    r.edge_layout =
        KM_TRY(layout("model outlines", {texture_entry(0, TextureSampleType::UnfilterableFloat),
                                         texture_entry(1, TextureSampleType::Uint),
                                         texture_entry(2, TextureSampleType::Depth),
                                         uniform_entry(3, ShaderStage::Fragment)}));
    r.blit_layout = KM_TRY(
        layout("model composite", {texture_entry(0, TextureSampleType::Float), sampler_entry(1)}));

    // 3. The main pipelines.
    const gpu::PipelineLayout main_layout = KM_TRY(
        step("pipeline layout",
             device.create_pipeline_layout({"model main", {r.globals_layout, r.material_layout}})));
    // The order here matches main_pipeline_index: 0 culls nothing, 1 culls front faces, 2 culls
    // back faces.
    const gpu::CullMode culls[3] = {gpu::CullMode::None, gpu::CullMode::Front, gpu::CullMode::Back};
    const char* main_labels[3] = {"model main", "model main cull front", "model main cull back"};
    for (std::size_t i = 0; i < 3; ++i) {
        r.main_pipelines[i] = KM_TRY(
            step("pipeline", main_pipeline(device, main_layout, module, culls[i], main_labels[i])));
    }

    // 4. The outline pipeline.
    const gpu::PipelineLayout edge_layout = KM_TRY(step(
        "pipeline layout", device.create_pipeline_layout({"model outlines", {r.edge_layout}})));
    // Writes kModelColourFormat with no blending, so each outline pixel replaces the outline
    // target's clear.
    r.edge_pipeline =
        KM_TRY(step("pipeline", full_screen_pipeline(device, "model outlines", edge_layout, module,
                                                     "fs_edge", kModelColourFormat, std::nullopt)));

    // 5. The composite pipelines.
    r.composite_layout = KM_TRY(step(
        "pipeline layout", device.create_pipeline_layout({"model composite", {r.blit_layout}})));
    // Built for output_format from composite_layout and the shader, both set above;
    // render_to_image makes RGBA8 ones of its own when the formats differ.
    r.composite = KM_TRY(step("pipeline", composite_pipelines(r, output_format)));

    // 6. The fade texture.
    r.fade_texture =
        KM_TRY(step("fade", device.create_texture({.label = "model fade",
                                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                                   .usage = gpu::TextureUsage::TextureBinding |
                                                            gpu::TextureUsage::CopyDst})));
    r.fade_view = KM_TRY(step("fade", r.fade_texture.create_view()));

    // 7. The Globals buffer and its bind group.
    r.globals_buffer = KM_TRY(step(
        "globals",
        device.create_buffer({.label = "model globals",
                              .size = sizeof(Globals),
                              .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst})));
    // Group 0 of the main pipelines; draw_model_passes rewrites the buffer it binds each frame.
    r.globals_group = KM_TRY(step(
        "globals",
        device.create_bind_group(
            {"model globals", r.globals_layout, {{.binding = 0, .buffer = r.globals_buffer}}})));

    // 8. The composite sampler.
    r.composite_sampler =
        KM_TRY(step("sampler", device.create_sampler({.label = "model composite",
                                                      .mag_filter = gpu::FilterMode::Linear,
                                                      .min_filter = gpu::FilterMode::Linear})));

    // 9. The fade bind group.
    r.fade_group = KM_TRY(step("fade", blit_group(r, "model fade", r.fade_view)));

    // 10. The white texture of untextured materials.
    r.white_texture = KM_TRY(step(
        "white texture",
        upload_model_texture(device, queue, RgbaImage{1, 1, Bytes{255, 255, 255, 255}}, 0, 1)));

    // 11. The offscreen targets and the outline pass's bind group.
    r.width = std::max(width, 1u);
    r.height = std::max(height, 1u);
    // The targets take the clamped size, so width and height here match the textures made.
    r.targets = KM_TRY(step("targets", make_targets(r, r.width, r.height)));

    // 12. The rest starts as declared: orthographic, per-vertex, textures as stored, edge
    // radius 1, no rim, empty caches, no vertex buffer, backdrop or overlay, fade 0.
    return r;
}

// Textures are uploaded in the look's way, so a new texture mode, or a new factor while the mode
// is 2, empties the textures and the material groups and samplers tied to them; a new factor under
// mode 1 keeps everything. The rest is stored for later frames, and an edge radius of -3 becomes
// 0.
void set_render_look(ModelRenderer& r, const RenderLook& look) {
    const bool reupload = look.texture_mode != r.texture_mode ||
                          (look.texture_mode == 2 && look.texture_factor != r.texture_factor);
    if (reupload) {
        r.textures.clear();
        r.material_groups.clear();
        r.samplers.clear();
    }
    r.projection = look.projection;
    r.shading = look.shading;
    r.texture_mode = look.texture_mode;
    r.texture_factor = look.texture_factor;
    // Every outline pixel looks at the pixels within the radius: a radius that is not a
    // number draws the plain outline, and one past kMostEdgeRadius draws as that.
    r.edge_radius =
        std::isnan(look.edge_radius) ? 1.0f : std::clamp(look.edge_radius, 0.0f, kMostEdgeRadius);
    r.rim = look.rim;
}

// Sides of 0 become 1 as at creation, and an unchanged size makes nothing. The size is stored only
// after the new targets are made, so a failure leaves the old targets and size in place.
Status resize_renderer(ModelRenderer& r, std::uint32_t width, std::uint32_t height) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    if (width == r.width && height == r.height) return {};
    r.targets = KM_TRY(make_targets(r, width, height));
    r.width = width;
    r.height = height;
    return {};
}

// The old backdrop stays if the upload fails; while one is set, the main pass clears to
// transparent so it shows through.
Status set_backdrop_image(ModelRenderer& r, const RgbaImage& image) {
    r.backdrop_group = KM_TRY(composite_image(r, "model backdrop", image));
    return {};
}

Status set_overlay_image(ModelRenderer& r, const RgbaImage& image) {
    r.overlay_group = KM_TRY(composite_image(r, "model overlay", image));
    return {};
}

// With no backdrop group, the next main pass clears to the opaque background colour again.
void clear_backdrop_image(ModelRenderer& r) {
    r.backdrop_group = {};
}

void clear_overlay_image(ModelRenderer& r) {
    r.overlay_group = {};
}

// Not a number gives 0, and other levels clamp to 0..1: 1.7 gives 1 and -0.2 gives 0.
void set_fade(ModelRenderer& r, float level) {
    r.fade = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
}

// Bits 1 and 2 make u and v repeat, and bits 4 and 8 mirror them: wrap_bits 5 gives u MirrorRepeat
// and v ClampToEdge. Filtered sampling is linear with anisotropy 16, unfiltered is nearest with 1;
// the lod range 0 to 32 leaves every mip level reachable.
gpu::SamplerDescriptor material_sampler_descriptor(bool filtered, std::uint32_t wrap_bits) {
    const gpu::FilterMode filter = filtered ? gpu::FilterMode::Linear : gpu::FilterMode::Nearest;
    return {
        .label = "model material",
        .address_mode_u = address_mode(wrap_bits & 1, wrap_bits & 4),
        .address_mode_v = address_mode(wrap_bits & 2, wrap_bits & 8),
        .address_mode_w = gpu::AddressMode::ClampToEdge,
        .mag_filter = filter,
        .min_filter = filter,
        .mipmap_filter = filtered ? gpu::MipmapFilterMode::Linear : gpu::MipmapFilterMode::Nearest,
        .lod_min_clamp = 0,
        .lod_max_clamp = 32,
        .max_anisotropy = static_cast<std::uint16_t>(filtered ? 16 : 1)};
}

// The material record is copied in while the buffer is mapped at creation, then unmapped; the
// buffer has no copy-destination usage, so a changed material needs a new group.
Result<gpu::BindGroup> make_material_group(const ModelRenderer& r, const Mat& mat,
                                           const gpu::TextureView& texture,
                                           const gpu::Sampler& sampler) {
    gpu::Buffer buffer = KM_TRY(r.device.create_buffer({.label = "model material",
                                                        .size = sizeof(Mat),
                                                        .usage = gpu::BufferUsage::Uniform,
                                                        .mapped_at_creation = true}));
    std::memcpy(buffer.mapped_range().data(), &mat, sizeof(Mat));
    buffer.unmap();
    return r.device.create_bind_group({"model material",
                                       r.material_layout,
                                       {{.binding = 0, .buffer = buffer},
                                        {.binding = 1, .texture_view = texture},
                                        {.binding = 2, .sampler = sampler}}});
}

// blit writes over the target; overlay gives colour src.rgb*src.a + dst.rgb*(1 - src.a) and alpha
// src.a + dst.a*(1 - src.a): a white source at alpha 0.25 over black gives 0.25. premultiplied
// uses One for colour too, taking colours already multiplied by their alpha.
Result<CompositePipelines> composite_pipelines(const ModelRenderer& r, gpu::TextureFormat format) {
    using gpu::BlendFactor;
    using gpu::BlendOperation;
    const gpu::BlendComponent over{BlendOperation::Add, BlendFactor::One,
                                   BlendFactor::OneMinusSrcAlpha};
    const gpu::BlendComponent by_alpha{BlendOperation::Add, BlendFactor::SrcAlpha,
                                       BlendFactor::OneMinusSrcAlpha};
    CompositePipelines p;
    p.blit = KM_TRY(full_screen_pipeline(r.device, "model blit", r.composite_layout, r.shader,
                                         "fs_blit", format, std::nullopt));
    p.overlay = KM_TRY(full_screen_pipeline(r.device, "model overlay", r.composite_layout, r.shader,
                                            "fs_overlay", format, gpu::BlendState{by_alpha, over}));
    p.premultiplied =
        KM_TRY(full_screen_pipeline(r.device, "model premultiplied blit", r.composite_layout,
                                    r.shader, "fs_blit", format, gpu::BlendState{over, over}));
    return p;
}

// Kinds other than 1 and 2 draw with no culling; with a camera the two are swapped, so kind 1
// gives index 3 - 1 = 2 (back culling) and kind 2 gives 1.
std::uint32_t main_pipeline_index(std::uint32_t cull_kind, bool camera) {
    if (cull_kind != 1 && cull_kind != 2) return 0;
    return camera ? 3 - cull_kind : cull_kind;
}

// The Globals write is queued before this frame's submit, so both passes see it. With no draws the
// main pass still clears colour, ids and depth, and the outline pass still runs. A failed encoder
// finish returns its text and nothing is submitted.
Status draw_model_passes(ModelRenderer& r, const Globals& globals, const gpu::Buffer& vertices,
                         std::span<const ModelDraw> draws, bool camera) {
    KM_CHECK(r.queue.write_buffer(
        r.globals_buffer, 0,
        std::span(reinterpret_cast<const std::uint8_t*>(&globals), sizeof(Globals))));

    gpu::CommandEncoder encoder = r.device.create_command_encoder({"model frame"});
    // A backdrop needs the model's empty pixels transparent; without one they take the Globals
    // background colour at full alpha.
    const gpu::Color clear = r.backdrop_group
                                 ? gpu::Color{0, 0, 0, 0}
                                 : gpu::Color{globals.bg[0], globals.bg[1], globals.bg[2], 1};
    gpu::RenderPassEncoder main = encoder.begin_render_pass(
        {.label = "model main",
         .color_attachments = {{.view = r.targets.colour_view, .clear_value = clear},
                               {.view = r.targets.ids_view, .clear_value = {0, 0, 0, 0}}},
         .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
             .view = r.targets.depth_view, .depth_clear_value = 1.0f}});
    if (!draws.empty()) {
        main.set_bind_group(0, r.globals_group);
        main.set_vertex_buffer(0, vertices);
        for (const ModelDraw& draw : draws) {
            // Each draw picks its culling pipeline and binds its material as group 1, following
            // the main layout's order of Globals then material; first_vertex and vertex_count
            // index into the one shared vertex buffer.
            main.set_pipeline(r.main_pipelines[main_pipeline_index(draw.cull_kind, camera)]);
            main.set_bind_group(1, draw.material);
            main.draw(draw.vertex_count, 1, draw.first_vertex, 0);
        }
    }
    main.end();

    // Recorded after the main pass ends, in the same encoder, so it reads the colour, ids and
    // depth that pass just wrote.
    gpu::RenderPassEncoder edge = encoder.begin_render_pass(
        {.label = "model outlines",
         .color_attachments = {{.view = r.targets.edge_view, .clear_value = {0, 0, 0, 1}}}});
    edge.set_pipeline(r.edge_pipeline);
    edge.set_bind_group(0, r.targets.edge_group);
    // One full-screen triangle covers every pixel of the outline target, so its opaque black clear
    // shows nowhere the triangle reaches.
    edge.draw(3);
    edge.end();

    const gpu::CommandBuffer commands = KM_TRY(encoder.finish());
    // The submit's status is the result; success means the work was handed to the queue, not that
    // it has finished.
    return r.queue.submit(commands);
}

}  // namespace km::model
