// The GPU 3D renderer's creation: device, buffers, atlas, bind group and the nine pipelines.

#include "render3d/gpu3d.hpp"

#include "render3d/atlas.hpp"

#include "shaders/gpu3d.hpp"
#include "shaders/gpu3d_resolve.hpp"

namespace km {
namespace {

// The creation step that failed, with the GPU layer's reason.
template <class T>
Result<T> step(const char* what, Result<T> made) {
    // Failures gain the step's name, as "no GPU renderer: atlas: ..."; a success passes through
    // unchanged.
    if (!made) return fail("no GPU renderer: {}: {}", what, made.error().text);
    return made;
}

// The adapter and device requests, whose failures say what they are ("no adapter", "no
// device: ...").
template <class T>
Result<T> request(Result<T> made) {
    if (!made) return fail("no GPU renderer: {}", made.error().text);
    return made;
}

// One uniform or storage buffer binding, visible to the given stage bits.
gpu::BindGroupLayoutEntry buffer_entry(std::uint32_t binding, std::uint32_t stages,
                                       gpu::BufferBindingType type) {
    return {.binding = binding, .visibility = stages, .buffer = {type}};
}

// Texture bindings are read only by the fragment stage.
gpu::BindGroupLayoutEntry texture_entry(std::uint32_t binding, gpu::TextureSampleType type) {
    return {.binding = binding,
            .visibility = gpu::ShaderStage::Fragment,
            .texture = {.sample_type = type}};
}

// One vertex per step, its four attributes read at locations 0 to 3 from Gpu3dVertex's own field
// offsets, so a change to the struct's layout follows automatically; the shader's inputs must keep
// those locations and formats.
gpu::VertexBufferLayout vertex_layout() {
    return {sizeof(Gpu3dVertex),
            gpu::VertexStepMode::Vertex,
            {{gpu::VertexFormat::Float32x4, offsetof(Gpu3dVertex, pos), 0},
             {gpu::VertexFormat::Float32x3, offsetof(Gpu3dVertex, color), 1},
             {gpu::VertexFormat::Float32x2, offsetof(Gpu3dVertex, uv), 2},
             {gpu::VertexFormat::Uint32x4, offsetof(Gpu3dVertex, poly), 3}}};
}

// The draw passes, each with its own stencil and depth-write setting; the order must match
// kRoleNames below.
enum class Role { Opaque, FirstLayer, TranslucentKept, TranslucentUpdated };

// One draw pipeline for a role; `equal` picks the LessEqual depth test and the fs_eq fragment
// entry point instead of Less and fs.
Result<gpu::RenderPipeline> make_draw_pipeline(const gpu::Device& device,
                                               const gpu::PipelineLayout& layout,
                                               const gpu::ShaderModule& module, Role role,
                                               bool equal) {
    using gpu::BlendFactor;
    using gpu::BlendOperation;
    // Only the translucent roles blend colour; the other two write it unblended.
    const bool translucent = role == Role::TranslucentKept || role == Role::TranslucentUpdated;
    // Colour over, alpha the larger of the two.
    const gpu::BlendState colour_over{
        {BlendOperation::Add, BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha},
        {BlendOperation::Max, BlendFactor::One, BlendFactor::One}};
    // The id replaces the stored one only where the shader's alpha is 1 (full alpha).
    const gpu::BlendState id_over{
        {BlendOperation::Add, BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha},
        {BlendOperation::Add, BlendFactor::Zero, BlendFactor::One}};

    // Opaque draws always pass the stencil test and raise the count on a pass, clamped at the
    // stencil's maximum; the first layer draws only where the stencil equals the reference set at
    // draw time; the other translucent draws only where it differs, and never change it.
    gpu::StencilFaceState stencil;
    switch (role) {
        case Role::Opaque:
            stencil = {gpu::CompareFunction::Always, gpu::StencilOperation::Keep,
                       gpu::StencilOperation::Keep, gpu::StencilOperation::IncrementClamp};
            break;
        case Role::FirstLayer:
            stencil = {gpu::CompareFunction::Equal, gpu::StencilOperation::Keep,
                       gpu::StencilOperation::Keep, gpu::StencilOperation::IncrementClamp};
            break;
        default:
            stencil = {gpu::CompareFunction::NotEqual, gpu::StencilOperation::Keep,
                       gpu::StencilOperation::Keep, gpu::StencilOperation::Keep};
            break;
    }
    // Every role but the kept translucent one writes depth; the 24-bit depth and 8-bit stencil
    // format must match the depth attachment the passes bind.
    gpu::DepthStencilState depth{
        .format = gpu::TextureFormat::Depth24PlusStencil8,
        .depth_write_enabled = role != Role::TranslucentKept,
        .depth_compare = equal ? gpu::CompareFunction::LessEqual : gpu::CompareFunction::Less,
        .stencil_front = stencil,
        .stencil_back = stencil,
        .stencil_read_mask = 0xFF,
        .stencil_write_mask = 0xFF,
    };
    // Indexed by the role's value: TranslucentUpdated with equal gives the label "gpu3d
    // translucent depth-updating equal".
    static constexpr const char* kRoleNames[] = {"opaque", "first layer", "translucent",
                                                 "translucent depth-updating"};
    // Both faces are drawn and share one stencil state. Target 0 is the Rgba16Float colour,
    // blended only for translucent roles; target 1 is the Rgba8Unorm id, always under id_over.
    return device.create_render_pipeline(
        {.label =
             fmt::format("gpu3d {}{}", kRoleNames[static_cast<int>(role)], equal ? " equal" : ""),
         .layout = layout,
         .vertex = {module, "vs", {vertex_layout()}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Ccw,
                       .cull_mode = gpu::CullMode::None},
         .depth_stencil = depth,
         .fragment = gpu::FragmentState{module,
                                        equal ? "fs_eq" : "fs",
                                        {{gpu::TextureFormat::Rgba16Float,
                                          translucent ? std::optional(colour_over) : std::nullopt},
                                         {gpu::TextureFormat::Rgba8Unorm, id_over}}}});
}

}  // namespace

Result<std::unique_ptr<GpuRenderer>> new_gpu_renderer(const GpuRendererSetup& setup) {
    // Creation runs in a fixed order: instance, adapter, device, buffers, bind group layout,
    // atlas, entries buffer, bind group, shader and pipelines. A failing step ends creation with
    // that step's error.
    const gpu::Instance instance = KM_TRY(step("instance", gpu::create_instance(setup.instance)));
    const gpu::Adapter adapter = KM_TRY(
        request(instance.request_adapter({.power_preference = gpu::PowerPreference::HighPerformance,
                                          .force_fallback_adapter = false})));

    // WebGPU's default limits, with the adapter's storage-binding and buffer sizes.
    gpu::DeviceDescriptor descriptor{.label = "gpu3d"};
    // Only these two limits are raised to the adapter's, so large storage buffers can be bound.
    descriptor.required_limits.max_storage_buffer_binding_size =
        adapter.limits().max_storage_buffer_binding_size;
    descriptor.required_limits.max_buffer_size = adapter.limits().max_buffer_size;
    // The setup's hook runs last, so it can change anything above, including the two limits,
    // before the device is requested.
    if (setup.adjust_device_request) setup.adjust_device_request(descriptor);
    const gpu::Device device = KM_TRY(request(adapter.request_device(descriptor)));

    auto r = std::make_unique<GpuRenderer>();
    r->device = device;
    r->queue = device.queue();
    r->adapter_name = adapter.info().name;
    // Starts as an empty index rather than null.
    r->textures_index = std::make_shared<const TexturesIndex>();

    const auto buffer = [&](const char* label, std::uint64_t size, std::uint32_t usage) {
        return step(label, device.create_buffer({.label = label, .size = size, .usage = usage}));
    };
    using gpu::BufferUsage;
    r->u_buffer = KM_TRY(
        buffer("gpu3d U", sizeof(DrawUniforms), BufferUsage::Uniform | BufferUsage::CopyDst));
    r->r_buffer = KM_TRY(buffer("gpu3d resolve R", sizeof(ResolveUniforms),
                                BufferUsage::Uniform | BufferUsage::CopyDst));
    // Storage buffers sized to the full image and palette spaces, read by the fragment stage at
    // bindings 1 and 2.
    r->texture_buffer = KM_TRY(
        buffer("texture image", kTexImageSpaceSize, BufferUsage::Storage | BufferUsage::CopyDst));
    r->palette_buffer = KM_TRY(buffer("texture palette", kTexPaletteSpaceSize,
                                      BufferUsage::Storage | BufferUsage::CopyDst));

    using gpu::BufferBindingType;
    using gpu::ShaderStage;
    // Bindings 0 to 4 here, in the bind group below and in the shader must agree: 0 the draw
    // uniforms, 1 texture image, 2 palette, 3 the atlas as unfilterable float, 4 the atlas
    // entries.
    const gpu::BindGroupLayout gpu3d_layout = KM_TRY(
        step("bind group layout",
             device.create_bind_group_layout(
                 {"gpu3d",
                  {buffer_entry(0, ShaderStage::Vertex | ShaderStage::Fragment,
                                BufferBindingType::Uniform),
                   buffer_entry(1, ShaderStage::Fragment, BufferBindingType::ReadOnlyStorage),
                   buffer_entry(2, ShaderStage::Fragment, BufferBindingType::ReadOnlyStorage),
                   texture_entry(3, gpu::TextureSampleType::UnfilterableFloat),
                   buffer_entry(4, ShaderStage::Fragment, BufferBindingType::ReadOnlyStorage)}})));
    // 4096 · 4096 RGBA8 texels take 64 MiB; CopyDst lets place_texture write into it and
    // TextureBinding lets binding 3 read it.
    r->atlas =
        KM_TRY(step("atlas", device.create_texture({.label = "texture atlas",
                                                    .size = {kAtlasSize, kAtlasSize, 1},
                                                    .format = gpu::TextureFormat::Rgba8Unorm,
                                                    .usage = gpu::TextureUsage::CopyDst |
                                                             gpu::TextureUsage::TextureBinding})));
    // One 16-byte record of four words (x, y, width, height) per entry: 4096 · 16 bytes is 64 KiB.
    r->entries_buffer = KM_TRY(buffer("atlas entries", std::uint64_t{kAtlasEntryRoom} * 16,
                                      BufferUsage::Storage | BufferUsage::CopyDst));
    // The view exists only to be bound at binding 3.
    const gpu::TextureView atlas_view = KM_TRY(step("atlas view", r->atlas.create_view()));
    r->gpu3d_group = KM_TRY(step(
        "bind group", device.create_bind_group({"gpu3d",
                                                gpu3d_layout,
                                                {{.binding = 0, .buffer = r->u_buffer},
                                                 {.binding = 1, .buffer = r->texture_buffer},
                                                 {.binding = 2, .buffer = r->palette_buffer},
                                                 {.binding = 3, .texture_view = atlas_view},
                                                 {.binding = 4, .buffer = r->entries_buffer}}})));

    const gpu::ShaderModule module =
        KM_TRY(step("shader", device.create_shader_module({"gpu3d", shaders::gpu3d()})));
    const gpu::PipelineLayout layout =
        KM_TRY(step("pipeline layout", device.create_pipeline_layout({"gpu3d", {gpu3d_layout}})));
    // Index 0 holds the Less variants and index 1 the LessEqual ones; translucent[0] is the kept
    // role and translucent[1] the depth-updating one, making eight draw pipelines in all.
    for (int equal = 0; equal < 2; ++equal) {
        const auto pipeline = [&](Role role) {
            return step("pipeline", make_draw_pipeline(device, layout, module, role, equal != 0));
        };
        r->opaque[equal] = KM_TRY(pipeline(Role::Opaque));
        r->first_layer[equal] = KM_TRY(pipeline(Role::FirstLayer));
        r->translucent[0][equal] = KM_TRY(pipeline(Role::TranslucentKept));
        r->translucent[1][equal] = KM_TRY(pipeline(Role::TranslucentUpdated));
    }

    // The resolve bind group layout, kept in the renderer: uniforms at 0, two unfilterable float
    // textures at 1 and 2 and a depth texture at 3, all for the fragment stage.
    r->resolve_layout =
        KM_TRY(step("resolve bind group layout",
                    device.create_bind_group_layout(
                        {"gpu3d resolve",
                         {buffer_entry(0, ShaderStage::Fragment, BufferBindingType::Uniform),
                          texture_entry(1, gpu::TextureSampleType::UnfilterableFloat),
                          texture_entry(2, gpu::TextureSampleType::UnfilterableFloat),
                          texture_entry(3, gpu::TextureSampleType::Depth)}})));
    const gpu::ShaderModule resolve_module =
        KM_TRY(step("resolve shader",
                    device.create_shader_module({"gpu3d resolve", shaders::gpu3d_resolve()})));
    // This local pipeline layout is separate from r->resolve_layout, the bind group layout it
    // wraps.
    const gpu::PipelineLayout resolve_layout =
        KM_TRY(step("resolve pipeline layout",
                    device.create_pipeline_layout({"gpu3d resolve", {r->resolve_layout}})));
    // The resolve pass takes no vertex buffers and writes one R32Uint target, with no depth or
    // stencil state and no blending.
    r->resolve = KM_TRY(step("resolve pipeline",
                             device.create_render_pipeline(
                                 {.label = "gpu3d resolve",
                                  .layout = resolve_layout,
                                  .vertex = {resolve_module, "vs", {}},
                                  .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                                                .cull_mode = gpu::CullMode::None},
                                  .fragment = gpu::FragmentState{
                                      resolve_module, "fs", {{gpu::TextureFormat::R32Uint}}}})));
    return r;
}

}  // namespace km
