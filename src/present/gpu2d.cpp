// The GPU 2D compositor's objects, pools and passes.

#include "present/gpu2d.hpp"

#include <algorithm>
#include <cstring>

#include "present/capture.hpp"
#include "shaders/gpu2d.hpp"

namespace km {
namespace {

// Builds and drives the GPU compositor's objects for one scale s. make_pipeline creates the bind
// group layout, the compute pipeline, the image pool, the sprite pool and, per screen, a records,
// output and read-back buffer. ensure_gpu2d keeps these objects in the renderer's compositor_state
// and replaces any that were made for another scale. Uploads write pixels at slot offsets computed
// here. Each encode_gpu2d_pass writes a new uniform block and bind group and dispatches 32·s x
// 24·s workgroups. gpu2d_capture only submits and leaves its result in a pool slot, while
// gpu2d_display and read_gpu2d_pool_slot submit and then map buffers to copy the results out.
constexpr u64 capture_slot_words = 0x10000;  // per s², slots 0 to 4
// Capture slots 0 to 4 take 0x10000 words each per s², so the plane slots begin right after them
// at 5·0x10000.
constexpr u64 plane_pool_start = 0x50000;    // per s², where slot 5 starts
// Equals pool_words(gpu2d_large_capacity): 8·0x40000 + 0x50000 = 0x250000, which is why
// gpu2d_capacity_for tests this size.
constexpr u64 full_pool_words = 0x250000;    // per s²: the pool at the large capacity
// The sprite pool gives each of its 2·128 places this fixed stride, so 256·4096 = 0x100000 words
// per s².
constexpr u64 sprite_place_words = 4096;     // per s², a 64 x 64 image
// Four words per DS pixel: 256·192·16 = 0xC0000 bytes, with no s² factor because records stay at
// the console's resolution.
constexpr u64 records_bytes = u64{screen_pixels} * 16;
// One RGBA8 word per output pixel.
constexpr u64 output_words = screen_pixels;  // per s²

// Uniform block C of "gpu2d" (std140).
struct Gpu2dUniforms {
    // The fields are 16 scalar words followed by two 16-word arrays: 64 + 64 + 64 bytes.
    u32 s = 1;
    u32 mode = 0;
    u32 dst = 0;
    u32 cw = 0;
    u32 ch = 0;
    u32 show = 0;
    u32 backdrop = 0;
    u32 bldcnt = 0;
    u32 bldalpha = 0;
    u32 bldy = 0;
    u32 bg0prio = 0;
    u32 bright = 0;
    u32 use_l3 = 0;
    u32 engine = 0;
    u32 p0 = 0, p1 = 0;
    std::array<u32, 16> slot_cw{};
    std::array<u32, 16> slot_off{};
};
// Pins the block written to the uniform buffer at 192 bytes, so that a change to the fields has to
// be matched on the shader side.
static_assert(sizeof(Gpu2dUniforms) == 192);

// Views the elements' object representation as bytes for write_buffer; size_bytes covers every
// element.
template <class T>
std::span<const u8> bytes_of(std::span<const T> values) {
    return {reinterpret_cast<const u8*>(values.data()), values.size_bytes()};
}

// Prefixes a failure's text with "2D on the GPU" and passes a success through unchanged.
template <class T>
Result<T> gpu_step(Result<T> made) {
    if (!made) return fail("2D on the GPU: {}", made.error().text);
    return made;
}
Status gpu_step(Status status) {
    if (!status) return fail("2D on the GPU: {}", status.error().text);
    return status;
}

// Every binding is visible only to the compute stage.
gpu::BindGroupLayoutEntry buffer_entry(u32 binding, gpu::BufferBindingType type) {
    return {.binding = binding, .visibility = gpu::ShaderStage::Compute, .buffer = {type}};
}

// The words of the pool at a capacity.
u64 pool_words(u32 capacity) {
    return 8 * u64{capacity} + plane_pool_start;
}

Result<std::unique_ptr<Gpu2dPipeline>> make_pipeline(const gpu::Device& device, u64 s) {
    const gpu::Limits& limits = device.limits();
    const u64 s2 = s * s;
    // Checked before anything is created, so an oversized scale fails without allocating.
    KM_CHECK(gpu2d_fits(limits, s));
    auto p = std::make_unique<Gpu2dPipeline>();
    p->scale = s;
    p->capacity = gpu2d_capacity_for(limits, s);

    using gpu::BufferBindingType;
    // Binding numbers here must match both the bind group in encode_gpu2d_pass and the shader: the
    // pool (2) and the outputs (4) are writable because captures and displays write them.
    p->layout = KM_TRY(gpu_step(device.create_bind_group_layout(
        {"gpu2d",
         {buffer_entry(0, BufferBindingType::Uniform),
          buffer_entry(1, BufferBindingType::ReadOnlyStorage),
          buffer_entry(2, BufferBindingType::Storage),
          {.binding = 3,
           .visibility = gpu::ShaderStage::Compute,
           .texture = {.sample_type = gpu::TextureSampleType::Uint}},
          buffer_entry(4, BufferBindingType::Storage),
          buffer_entry(5, BufferBindingType::ReadOnlyStorage),
          buffer_entry(6, BufferBindingType::ReadOnlyStorage)}})));
    const gpu::ShaderModule module =
        KM_TRY(gpu_step(device.create_shader_module({"gpu2d", shaders::gpu2d()})));
    const gpu::PipelineLayout layout =
        KM_TRY(gpu_step(device.create_pipeline_layout({"gpu2d", {p->layout}})));
    p->pipeline =
        KM_TRY(gpu_step(device.create_compute_pipeline({"gpu2d", layout, {module, "main"}})));

    const auto buffer = [&](u64 size, u32 usage) {
        return gpu_step(device.create_buffer({.size = size, .usage = usage}));
    };
    using gpu::BufferUsage;
    constexpr u32 storage_in = BufferUsage::Storage | BufferUsage::CopyDst;
    // The pool is also a copy source, for reading a slot back.
    p->pool = KM_TRY(buffer(pool_words(p->capacity) * s2 * 4, storage_in | BufferUsage::CopySrc));
    // One records, output and read-back buffer per screen, so that both engines' passes in one
    // submission do not overwrite each other.
    for (u32 i = 0; i < 2; ++i) {
        p->records[i] = KM_TRY(buffer(records_bytes, storage_in));
        p->outputs[i] =
            KM_TRY(buffer(output_words * s2 * 4, BufferUsage::Storage | BufferUsage::CopySrc));
        // Outputs are copied into these map-readable buffers, because the outputs themselves are
        // not created mappable.
        p->readbacks[i] =
            KM_TRY(buffer(output_words * s2 * 4, BufferUsage::MapRead | BufferUsage::CopyDst));
    }
    p->sprite_pool = KM_TRY(buffer(0x100000 * s2 * 4, storage_in));
    p->sprite_widths = KM_TRY(buffer(sprite_slots * 4, storage_in));
    // A 1 x 1 r32uint texture keeps binding 3 filled when no 3D layer is bound.
    p->placeholder = KM_TRY(gpu_step(device.create_texture(
        {.label = "gpu2d placeholder",
         .size = {1, 1, 1},
         .format = gpu::TextureFormat::R32Uint,
         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst})));
    p->placeholder_view = KM_TRY(gpu_step(p->placeholder.create_view()));
    return p;
}

// compositor_state holds the base type; null for another compositor kind or for objects made at a
// different scale.
Gpu2dPipeline* pipeline_of(GpuRenderer& r, u64 s) {
    auto* p = dynamic_cast<Gpu2dPipeline*>(r.compositor_state.get());
    return p && p->scale == s ? p : nullptr;
}

// After ensure_gpu2d succeeds, pipeline_of finds the objects it just made.
Result<Gpu2dPipeline*> ensured(GpuRenderer& r, u64 s) {
    KM_CHECK(ensure_gpu2d(r, s));
    return pipeline_of(r, s);
}

// Maps, copies and unmaps; a mapped range shorter than asked is reported as an error rather than
// returned.
Result<std::vector<u8>> read_back(gpu::Buffer& buffer, u64 bytes) {
    KM_CHECK(gpu_step(buffer.map(gpu::MapMode::Read, 0, bytes)));
    const std::span<const u8> range = buffer.mapped_range(0, bytes);
    std::vector<u8> out(range.begin(), range.end());
    buffer.unmap();
    if (out.size() != bytes) return fail("2D on the GPU: the read-back is short");
    return out;
}

}  // namespace

Status gpu2d_fits(const gpu::Limits& limits, u64 s) {
    if (s == 0) return fail("2D on the GPU: the scale starts at 1");
    const u64 s2 = s * s;
    // A storage buffer must fit both one binding and one buffer, so the smaller limit counts.
    const u64 binding = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    // Every storage buffer must fit one binding and the read-backs one buffer.
    const std::pair<const char*, u64> sizes[] = {
        {"image pool", pool_words(gpu2d_capacity_for(limits, s)) * s2 * 4},
        {"sprite pool", 0x100000 * s2 * 4},
        {"screen output", output_words * s2 * 4},
    };
    for (const auto& [what, bytes] : sizes) {
        if (bytes > binding) {
            return fail(
                "2D on the GPU: the {} of {} bytes at scale {} is beyond the device's limit "
                "of {} bytes",
                what, bytes, s, binding);
        }
    }
    // 32·s is the wider of the two dispatch dimensions (24·s is the other), so this check covers
    // both.
    if (32 * s > limits.max_compute_workgroups_per_dimension)
        return fail("2D on the GPU: scale {} needs more workgroups than the device runs", s);
    return {};
}

u32 gpu2d_capacity_for(const gpu::Limits& limits, u64 scale) {
    const u64 limit = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    // With a limit of 128 MiB, for example: s = 2 needs 0x250000·4·4 = 0x2500000 bytes and gets
    // the large capacity, while s = 4 needs 0x9400000 bytes and falls back to the small one.
    return full_pool_words * scale * scale * 4 <= limit ? gpu2d_large_capacity
                                                        : gpu2d_small_capacity;
}

u64 gpu2d_slot_offset(u32 slot, u64 scale, u32 capacity) {
    const u64 s2 = scale * scale;
    // Example with s = 2 and capacity 0x40000: slot 3 starts at 3·0x10000·4 = 0xC0000 words; slot
    // 7 starts at (0x50000 + 2·0x40000)·4 = 0x340000 words.
    if (slot < first_plane_slot) return slot * capture_slot_words * s2;
    return (plane_pool_start + (slot - first_plane_slot) * u64{capacity}) * s2;
}

Status ensure_gpu2d(GpuRenderer& renderer, u64 scale) {
    if (scale == 0) return fail("2D on the GPU: the scale starts at 1");
    if (pipeline_of(renderer, scale)) return {};
    // Whatever was made for another scale goes first, pools and all.
    renderer.compositor_state.reset();
    auto made = make_pipeline(renderer.device, scale);
    if (!made) return std::unexpected(made.error());
    renderer.compositor_state = std::move(*made);
    return {};
}

const Gpu2dPipeline* gpu2d_pipeline(const GpuRenderer& renderer, u64 scale) {
    const auto* p = dynamic_cast<const Gpu2dPipeline*>(renderer.compositor_state.get());
    return p && p->scale == scale ? p : nullptr;
}

u32 gpu2d_plane_capacity(GpuRenderer& renderer, u64 scale) {
    const auto p = ensured(renderer, scale);
    // 0 on failure, which tells callers to hold no planes on the GPU.
    return p ? (*p)->capacity : 0;
}

Status upload_plane(GpuRenderer& renderer, u64 scale, u32 slot, std::span<const u32> pixels) {
    Gpu2dPipeline* p = KM_TRY(ensured(renderer, scale));
    if (slot >= gpu_pool_slots) return fail("2D on the GPU: there is no pool slot {}", slot);
    // Capture slots and plane slots have different sizes, so the room depends on which kind of
    // slot is written.
    const u64 room = slot < first_plane_slot ? capture_slot_words * scale * scale
                                             : u64{p->capacity} * scale * scale;
    if (pixels.size() > room)
        return fail("2D on the GPU: {} words do not fit pool slot {}", pixels.size(), slot);
    // Offsets are computed in words, and write_buffer takes bytes, hence the factor of 4.
    return gpu_step(renderer.queue.write_buffer(
        p->pool, 4 * gpu2d_slot_offset(slot, scale, p->capacity), bytes_of(pixels)));
}

Status upload_sprite(GpuRenderer& renderer, u64 scale, u32 engine, u32 oam_index, u32 width,
                     std::span<const u32> pixels) {
    Gpu2dPipeline* p = KM_TRY(ensured(renderer, scale));
    if (engine > 1 || oam_index >= 128)
        return fail("2D on the GPU: there is no sprite {} of engine {}", oam_index, engine);
    // Engine 1, OAM index 3 gives place 131; at s = 1 its image starts at byte 4·131·4096 =
    // 2,146,304.
    const u64 place = u64{engine} * 128 + oam_index;
    const u64 room = sprite_place_words * scale * scale;
    if (pixels.size() > room)
        return fail("2D on the GPU: a sprite image of {} words does not fit", pixels.size());
    KM_CHECK(
        gpu_step(renderer.queue.write_buffer(p->sprite_pool, 4 * place * room, bytes_of(pixels))));
    // The width goes into its own word at the same place index, separate from the fixed-stride
    // image.
    return gpu_step(renderer.queue.write_buffer(p->sprite_widths, 4 * place,
                                                bytes_of(std::span<const u32>(&width, 1))));
}

Status encode_gpu2d_pass(GpuRenderer& renderer, gpu::CommandEncoder& encoder, const Gpu2dPass& pass,
                         const SlotWidths& slot_widths) {
    // Bounds the indices used below: screen and target_3d select arrays of two, and mode has
    // values 0 to 2.
    if (!pass.frame || pass.screen > 1 || pass.mode > 2 || pass.target_3d > 1)
        return fail("2D on the GPU: an invalid pass");
    auto* p = dynamic_cast<Gpu2dPipeline*>(renderer.compositor_state.get());
    if (!p) return fail("2D on the GPU: the compositor was not made");
    const u64 scale = p->scale;
    const Gpu2dFrame& frame = *pass.frame;

    // A 3D capture (mode 2) and an unshown screen upload no records, leaving that screen's records
    // buffer as it was.
    if (frame.show == 1 && pass.mode != 2) {
        if (frame.records.size() != screen_pixels)
            return fail("2D on the GPU: a shown frame without its records");
        KM_CHECK(gpu_step(renderer.queue.write_buffer(
            p->records[pass.screen], 0, bytes_of(std::span<const Gpu2dRecord>(frame.records)))));
    }

    gpu::TextureView layer_view = p->placeholder_view;
    u32 use_l3 = 0;
    // A 3D target of any other size leaves the placeholder bound and use_l3 at 0, so the layer is
    // dropped rather than the pass failing.
    if (pass.use_3d && renderer.targets && renderer.target_width == screen_width * scale &&
        renderer.target_height == screen_height * scale) {
        layer_view = renderer.targets->resolve_views[pass.target_3d];
        use_l3 = 1;
    }

    Gpu2dUniforms u;
    u.s = static_cast<u32>(scale);
    u.mode = pass.mode;
    u.dst = pass.destination;
    u.cw = pass.capture_width;
    u.ch = pass.capture_height;
    u.show = frame.show;
    u.backdrop = frame.backdrop;
    u.bldcnt = frame.bldcnt;
    u.bldalpha = frame.bldalpha;
    u.bldy = frame.evy;
    u.bg0prio = frame.bg0_priority;
    u.bright = frame.master_bright;
    u.use_l3 = use_l3;
    u.engine = pass.screen;
    // Slot offsets are passed in words, already scaled, so the shader uses the same layout as the
    // uploads.
    for (u32 k = 0; k < gpu_pool_slots; ++k) {
        u.slot_cw[k] = slot_widths[k];
        u.slot_off[k] = static_cast<u32>(gpu2d_slot_offset(k, scale, p->capacity));
    }
    // A new uniform buffer for each pass keeps each pass's values, because gpu2d_display encodes
    // both passes before one submission.
    const gpu::Buffer uniforms = KM_TRY(gpu_step(renderer.device.create_buffer(
        {.size = sizeof u, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst})));
    KM_CHECK(gpu_step(
        renderer.queue.write_buffer(uniforms, 0, bytes_of(std::span<const Gpu2dUniforms>(&u, 1)))));

    const gpu::BindGroup group = KM_TRY(gpu_step(
        renderer.device.create_bind_group({"gpu2d",
                                           p->layout,
                                           {{.binding = 0, .buffer = uniforms},
                                            {.binding = 1, .buffer = p->records[pass.screen]},
                                            {.binding = 2, .buffer = p->pool},
                                            {.binding = 3, .texture_view = layer_view},
                                            {.binding = 4, .buffer = p->outputs[pass.screen]},
                                            {.binding = 5, .buffer = p->sprite_pool},
                                            {.binding = 6, .buffer = p->sprite_widths}}})));
    gpu::ComputePassEncoder compute = encoder.begin_compute_pass({"gpu2d"});
    compute.set_pipeline(p->pipeline);
    compute.set_bind_group(0, group);
    // 32·s x 24·s workgroups, the count that gpu2d_fits checked against the device's limit.
    compute.dispatch_workgroups(static_cast<u32>(32 * scale), static_cast<u32>(24 * scale), 1);
    compute.end();
    return {};
}

Result<bool> gpu2d_capture(GpuRenderer& renderer, u64 scale, const Gpu2dFrame& engine_a,
                           u32 control, bool use_3d, u32 target_3d, u32 destination,
                           const SlotWidths& slot_widths) {
    // Bits 29-30 select a source other than A; this returns before any GPU object is made or
    // touched.
    if ((control >> 29) & 3) return false;
    if (destination >= gpu_pool_slots)
        return fail("2D on the GPU: there is no pool slot {}", destination);
    KM_CHECK(ensure_gpu2d(renderer, scale));
    const CaptureSize size = capture_size(control);
    gpu::CommandEncoder encoder = renderer.device.create_command_encoder({"gpu2d capture"});
    // Bit 24 selects the 3D-layer capture (mode 2); otherwise the composed screen is captured
    // (mode 1).
    KM_CHECK(encode_gpu2d_pass(renderer, encoder,
                               {.use_3d = use_3d,
                                .target_3d = target_3d,
                                .frame = &engine_a,
                                .screen = 0,
                                .mode = (control & (1u << 24)) ? 2u : 1u,
                                .destination = destination,
                                .capture_width = size.width,
                                .capture_height = size.height},
                               slot_widths));
    const gpu::CommandBuffer commands = KM_TRY(gpu_step(encoder.finish()));
    // No wait: later passes read the slot in submission order.
    KM_CHECK(gpu_step(renderer.queue.submit(commands)));
    return true;
}

Result<std::pair<std::vector<u8>, std::vector<u8>>> gpu2d_display(GpuRenderer& renderer, u64 scale,
                                                                  const Gpu2dFrame& engine_a,
                                                                  const Gpu2dFrame& engine_b,
                                                                  bool use_3d, u32 target_3d,
                                                                  const SlotWidths& slot_widths) {
    Gpu2dPipeline* p = KM_TRY(ensured(renderer, scale));
    gpu::CommandEncoder encoder = renderer.device.create_command_encoder({"gpu2d display"});
    KM_CHECK(encode_gpu2d_pass(
        renderer, encoder,
        {.use_3d = use_3d, .target_3d = target_3d, .frame = &engine_a, .screen = 0}, slot_widths));
    // Engine B's pass leaves use_3d at its default of false, so it never gets the 3D layer.
    KM_CHECK(encode_gpu2d_pass(renderer, encoder, {.frame = &engine_b, .screen = 1}, slot_widths));
    const u64 bytes = output_words * scale * scale * 4;
    for (u32 i = 0; i < 2; ++i)
        encoder.copy_buffer_to_buffer(p->outputs[i], 0, p->readbacks[i], 0, bytes);
    const gpu::CommandBuffer commands = KM_TRY(gpu_step(encoder.finish()));
    KM_CHECK(gpu_step(renderer.queue.submit(commands)));
    // Waits for the passes and copies to finish before the read-backs are mapped.
    KM_CHECK(gpu_step(renderer.device.poll(true)));
    std::vector<u8> a = KM_TRY(read_back(p->readbacks[0], bytes));
    std::vector<u8> b = KM_TRY(read_back(p->readbacks[1], bytes));
    return std::pair{std::move(a), std::move(b)};
}

Result<std::vector<u32>> read_gpu2d_pool_slot(GpuRenderer& renderer, u64 scale, u32 slot,
                                              u64 count) {
    Gpu2dPipeline* p = KM_TRY(ensured(renderer, scale));
    if (slot >= gpu_pool_slots) return fail("2D on the GPU: there is no pool slot {}", slot);
    const u64 offset = 4 * gpu2d_slot_offset(slot, scale, p->capacity);
    // Clamped to the end of the pool, so a large count reads only what is left after the slot's
    // start; a count of 0 returns empty without any GPU work.
    const u64 bytes = std::min(4 * count, p->pool.size() - offset);
    if (bytes == 0) return std::vector<u32>{};
    const gpu::Buffer out = KM_TRY(gpu_step(renderer.device.create_buffer(
        {.size = bytes, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst})));
    gpu::CommandEncoder encoder = renderer.device.create_command_encoder({"gpu2d pool read"});
    encoder.copy_buffer_to_buffer(p->pool, offset, out, 0, bytes);
    const gpu::CommandBuffer commands = KM_TRY(gpu_step(encoder.finish()));
    KM_CHECK(gpu_step(renderer.queue.submit(commands)));
    // read_back takes a non-const buffer, and `out` is const.
    gpu::Buffer readable = out;
    const std::vector<u8> raw = KM_TRY(read_back(readable, bytes));
    std::vector<u32> words(raw.size() / 4);
    std::memcpy(words.data(), raw.data(), words.size() * 4);
    return words;
}

}  // namespace km
