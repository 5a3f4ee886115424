// One frame of the GPU 3D renderer: uniforms, texture memory, vertices and draw steps, the
// main pass, the resolve pass and the read-back.

#include <algorithm>
#include <bit>
#include <cstring>

#include "guest/ram.hpp"
#include "render3d/atlas.hpp"
#include "render3d/float_image.hpp"
#include "render3d/gpu3d.hpp"

namespace km {
namespace {

// Views the object's own bytes in place, with no copy, for handing a uniform struct to a buffer
// write.
template <class T>
std::span<const std::uint8_t> bytes_of(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

// Views the span's elements in place as bytes: size_bytes() of them, e.g. 6 vertices give 312
// bytes.
template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

// A GPU-layer failure during a frame.
Status gpu_step(Status status) {
    if (!status) return fail("3D on the GPU: {}", status.error().text);
    return status;
}
template <class T>
Result<T> gpu_step(Result<T> made) {
    if (!made) return fail("3D on the GPU: {}", made.error().text);
    return made;
}

// The render targets for 256·resolution x 192·resolution with k x k samples, made anew when
// the size or k differ from those present.
Status ensure_targets(GpuRenderer& r, std::uint32_t width, std::uint32_t height, std::uint32_t k) {
    // Same size and k: the targets stay, with their contents, so write_gpu3d_layer can keep the k
    // of what is there.
    if (r.targets && r.target_width == width && r.target_height == height && r.target_k == k)
        return {};
    // Dropped and zeroed before anything is made, so a failure partway leaves no targets and the
    // next call builds all of them again rather than keeping a mixed set.
    r.targets.reset();
    r.target_width = r.target_height = r.target_k = 0;

    const gpu::Device& device = r.device;
    const auto texture = [&](const char* label, std::uint32_t w, std::uint32_t h,
                             gpu::TextureFormat format, std::uint32_t usage) {
        return gpu_step(device.create_texture(
            {.label = label, .size = {w, h, 1}, .format = format, .usage = usage}));
    };
    using gpu::TextureUsage;
    const std::uint32_t drawn = TextureUsage::RenderAttachment | TextureUsage::TextureBinding;
    // The layers are also written from the CPU (write_gpu3d_layer).
    const std::uint32_t layer = drawn | TextureUsage::CopySrc | TextureUsage::CopyDst;
    // At resolution 2 and k 4 this makes 2048 x 1536 drawing targets, two 512 x 384 layers and a
    // read-back buffer of 512·4·384 = 786432 bytes.
    Gpu3dTargets t;
    t.colour = KM_TRY(
        texture("gpu3d colour", width * k, height * k, gpu::TextureFormat::Rgba16Float, drawn));
    t.ids =
        KM_TRY(texture("gpu3d ids", width * k, height * k, gpu::TextureFormat::Rgba8Unorm, drawn));
    t.depth = KM_TRY(texture("gpu3d depth", width * k, height * k,
                             gpu::TextureFormat::Depth24PlusStencil8, drawn));
    t.resolve[0] =
        KM_TRY(texture("gpu3d layer", width, height, gpu::TextureFormat::R32Uint, layer));
    t.resolve[1] =
        KM_TRY(texture("gpu3d layer 1", width, height, gpu::TextureFormat::R32Uint, layer));
    t.readback = KM_TRY(gpu_step(
        device.create_buffer({.label = "gpu3d read-back",
                              .size = std::uint64_t{width} * 4 * height,
                              .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst})));
    t.colour_view = KM_TRY(gpu_step(t.colour.create_view()));
    t.ids_view = KM_TRY(gpu_step(t.ids.create_view()));
    t.depth_view = KM_TRY(gpu_step(t.depth.create_view()));
    for (int i = 0; i < 2; ++i) t.resolve_views[i] = KM_TRY(gpu_step(t.resolve[i].create_view()));
    // The resolve binding takes only the depth aspect of the depth-stencil texture, so it gets a
    // view of its own, held only by the bind group.
    const gpu::TextureView depth_only =
        KM_TRY(gpu_step(t.depth.create_view({.aspect = gpu::TextureAspect::DepthOnly})));
    t.resolve_group =
        KM_TRY(gpu_step(device.create_bind_group({"gpu3d resolve",
                                                  r.resolve_layout,
                                                  {{.binding = 0, .buffer = r.r_buffer},
                                                   {.binding = 1, .texture_view = t.colour_view},
                                                   {.binding = 2, .texture_view = t.ids_view},
                                                   {.binding = 3, .texture_view = depth_only}}})));
    // The size and k are recorded only once every part exists; the early check above compares
    // against them.
    r.targets = std::move(t);
    r.target_width = width;
    r.target_height = height;
    r.target_k = k;
    return {};
}

// The frame's vertices into the renderer's vertex buffer, made larger when they do not fit.
Status upload_vertices(GpuRenderer& r, std::span<const Gpu3dVertex> vertices) {
    const std::uint64_t bytes = vertices.size_bytes();
    // The buffer only grows: to the next power of two of the bytes, at least 64 KiB. For example,
    // 2000 vertices are 104000 bytes and get 131072. A smaller frame reuses it.
    if (!r.vertex_buffer || r.vertex_buffer.size() < bytes) {
        const std::uint64_t size = std::max<std::uint64_t>(std::bit_ceil(bytes), 64 * 1024);
        r.vertex_buffer = KM_TRY(gpu_step(r.device.create_buffer(
            {.label = "gpu3d vertices",
             .size = size,
             .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst})));
    }
    return gpu_step(r.queue.write_buffer(r.vertex_buffer, 0, bytes_of(vertices)));
}

// Records the draw steps in batch order, setting a pipeline only when it differs from the last one
// set. The last draw argument is the first instance, which carries the part number to the shader.
void encode_draws(GpuRenderer& r, gpu::RenderPassEncoder& pass, const DrawBatch& batch) {
    pass.set_bind_group(0, r.gpu3d_group);
    pass.set_vertex_buffer(0, r.vertex_buffer, 0, batch.vertices.size() * sizeof(Gpu3dVertex));
    // All pipelines test the stencil against 0. The main pass clears it to 1 where the clear
    // colour has alpha and to 0 where it has none.
    pass.set_stencil_reference(0);
    const gpu::RenderPipeline* current = nullptr;
    const auto draw = [&](const gpu::RenderPipeline& pipeline, const DrawRange& range,
                          std::uint32_t part) {
        if (current != &pipeline) {
            pass.set_pipeline(pipeline);
            current = &pipeline;
        }
        pass.draw(range.end - range.first, 1, range.first, part);
    };
    for (const DrawRange& range : batch.ranges) {
        const int e = range.depth_equal ? 1 : 0;
        if (!range.translucent) {
            // Opaque ranges take one draw each, with [less, equal] chosen by the range's depth
            // test; depth_update is not read for them.
            draw(r.opaque[e], range, 0);
            continue;
        }
        // Below full alpha over what is drawn, blended; at full alpha as opaque; below full
        // alpha where nothing is drawn yet, unblended.
        draw(r.translucent[range.depth_update ? 1 : 0][e], range, 1);
        draw(r.opaque[e], range, 2);
        draw(r.first_layer[e], range, 1);
    }
}

}  // namespace

DrawUniforms make_draw_uniforms(const Registers3d& registers, const PolygonList& list,
                                std::span<const PreparedPolygon> draw_list,
                                std::uint64_t resolution, std::uint64_t k,
                                const RenderOptions& options) {
    // Without w-buffering the scale is fixed: wscale 0.999 and eps 0.000999. With it, the floor of
    // 1e-6 keeps the divisions finite when the list is empty or every depth is 0. For example, a
    // largest depth of 4 gives wscale 0.24975, so the deepest vertex is stored at 0.999, and eps
    // 0.00024975, which is 0.001 of vertex depth.
    float wmax = 1.0f;
    if (list.swap_param & 2) {
        wmax = 1e-6f;
        for (const PreparedPolygon& p : draw_list)
            for (const ScreenVertex& v : p.vertices) wmax = std::max(wmax, v.depth);
    }
    DrawUniforms u;
    // The colour target's size in samples: 256·r·k by 192·r·k.
    u.size = {static_cast<float>(256 * resolution * k), static_cast<float>(192 * resolution * k)};
    u.wscale = 0.999f / wmax;
    u.eps = 0.000999f / wmax;
    const std::uint32_t control = registers.disp3dcnt;
    // Only with DISP3DCNT bit 2: the 5-bit reference is scaled to 0..1, e.g. 15 gives about 0.484.
    // Otherwise -1.
    u.alpha_test =
        (control & 4) ? static_cast<float>(registers.alpha_test_ref & 31) / 31.0f : -1.0f;
    // Bit 3 of the control word moves to flag bit 0, and bit 1 stays in place.
    u.flags = ((control >> 3) & 1) | (control & 2) | (options.texture_filtering ? 4u : 0u) |
              (options.smooth_toon_shading ? 8u : 0u);
    for (std::size_t i = 0; i < 32; ++i) u.toon[i] = bgr555_rgba(registers.toon_table[i], 1.0f);
    return u;
}

ResolveUniforms make_resolve_uniforms(const Registers3d& registers, std::uint64_t k,
                                      const RenderOptions& options) {
    ResolveUniforms r;
    r.k = static_cast<std::uint32_t>(k);
    // The edge distance in samples is k times the outline width (at least 1), capped at 0xFFFF.
    // For example, k 4 with width 2 gives 8.
    r.radius = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(k * std::max<std::uint64_t>(options.outline_width, 1), 0xFFFF));
    r.edges = (registers.disp3dcnt >> 5) & 1;
    for (std::size_t i = 0; i < 8; ++i)
        r.edge_color[i] = bgr555_rgba(registers.edge_color[i], 1.0f);
    return r;
}

void build_draw_batch(std::span<const PreparedPolygon> draw_list, std::uint32_t disp3dcnt,
                      const AtlasFrameMap& atlas_map, DrawBatch& batch) {
    batch.vertices.clear();
    batch.ranges.clear();
    // A fan of n vertices makes n - 2 triangles, so a quad reserves 6 vertices. Polygons with
    // fewer than 3 vertices reserve none.
    std::size_t count = 0;
    for (const PreparedPolygon& p : draw_list)
        count += p.vertices.size() >= 3 ? (p.vertices.size() - 2) * 3 : 0;
    batch.vertices.reserve(count);
    const bool blending = disp3dcnt & 8;
    for (const PreparedPolygon& p : draw_list) {
        const GxPolygon& source = *p.polygon;
        const std::uint32_t attr = source.polygon_attr;
        const std::uint32_t alpha = (attr >> 16) & 31;
        // Alpha 0 and degenerate polygons add no vertices and no range.
        if (alpha == 0 || p.vertices.size() < 3) continue;
        // Entry 0 means no atlas texture. It stays 0 when enhanced textures are off (empty map) or
        // the texture was not placed.
        std::uint32_t entry = 0;
        if (!atlas_map.empty()) {
            const auto found = atlas_map.find({source.teximage_param, source.pltt_base});
            if (found != atlas_map.end()) entry = found->second;
        }
        const std::array<std::uint32_t, 4> poly = {attr, source.teximage_param, source.pltt_base,
                                                   entry};
        const auto first = static_cast<std::uint32_t>(batch.vertices.size());
        const auto put = [&](const ScreenVertex& v) {
            batch.vertices.push_back({{v.x, v.y, v.depth, v.w}, {v.r, v.g, v.b}, {v.s, v.t}, poly});
        };
        // Fan triangulation around vertex 0. A pentagon v0..v4 gives (v0,v1,v2), (v0,v2,v3),
        // (v0,v3,v4).
        for (std::size_t i = 1; i + 1 < p.vertices.size(); ++i) {
            put(p.vertices[0]);
            put(p.vertices[i]);
            put(p.vertices[i + 1]);
        }
        const auto end = static_cast<std::uint32_t>(batch.vertices.size());

        const std::uint32_t format = (source.teximage_param >> 26) & 7;
        // Only with blending enabled (DISP3DCNT bit 3), and then for texture formats 1 and 6 or an
        // alpha from 1 to 30.
        const bool translucent =
            blending && (format == 1 || format == 6 || (alpha != 0 && alpha != 31));
        const bool depth_equal = attr & (1u << 14);
        // Consecutive opaque polygons with the same depth test extend the previous range, so they
        // cost one draw. Translucent ones never merge, because each needs its three passes in
        // turn.
        if (!batch.ranges.empty()) {
            DrawRange& last = batch.ranges.back();
            if (!last.translucent && !translucent && last.depth_equal == depth_equal &&
                last.end == first) {
                last.end = end;
                continue;
            }
        }
        batch.ranges.push_back({first, end, translucent, depth_equal, (attr & (1u << 11)) != 0});
    }
}

Status render_gpu3d(GpuRenderer& r, const MemoryBus& snapshot, const PolygonList& list,
                    std::uint64_t resolution, std::uint64_t k, const RenderOptions& options,
                    std::uint64_t target) {
    // Every argument is checked before any GPU work, so a failure leaves the targets and buffers
    // as they were.
    if (target > 1) return fail("3D on the GPU: there is no resolve target {}", target);
    if (resolution == 0 || k == 0) return fail("3D on the GPU: resolution and k start at 1");
    const std::uint64_t limit = r.device.limits().max_texture_dimension_2d;
    // Checking resolution and k each against the limit first keeps 256·resolution·k from
    // overflowing. At a limit of 8192, resolution 4 with k 8 passes and k 9 (9216) fails.
    if (resolution > limit || k > limit || 256 * resolution * k > limit) {
        return fail(
            "3D on the GPU: {} x {} samples a pixel at resolution {} is beyond the "
            "GPU's limit of {} pixels a side",
            k, k, resolution, limit);
    }
    // A lost device fails here instead of at the first write.
    if (auto lost = r.device.lost()) return fail("3D on the GPU: {}", *lost);

    const Registers3d registers = read_registers_3d(snapshot);
    std::vector<PreparedPolygon>& draw_list = r.frame_draw_list;
    // Polygons are scaled by resolution·k into sample coordinates, reusing last frame's vector.
    prepare_polygons(list, static_cast<float>(resolution * k), draw_list);
    const DrawUniforms u = make_draw_uniforms(registers, list, draw_list, resolution, k, options);
    const ResolveUniforms ru = make_resolve_uniforms(registers, k, options);
    KM_CHECK(gpu_step(r.queue.write_buffer(r.u_buffer, 0, bytes_of(u))));
    KM_CHECK(gpu_step(r.queue.write_buffer(r.r_buffer, 0, bytes_of(ru))));

    // The frame's texture image and palette memory are copied out of the snapshot's VRAM and
    // uploaded whole, for the shader to decode.
    copy_texture_vram(snapshot.vram, r.frame_vram);
    KM_CHECK(gpu_step(r.queue.write_buffer(r.texture_buffer, 0, r.frame_vram.image)));
    KM_CHECK(gpu_step(r.queue.write_buffer(r.palette_buffer, 0, r.frame_vram.palette)));

    AtlasFrameMap atlas_map;
    // The atlas is updated before the batch is built, because the batch looks up each polygon's
    // entry in the map it returns.
    if (options.enhanced_textures)
        atlas_map = KM_TRY(update_texture_atlas(r, snapshot, draw_list, r.frame_vram));
    DrawBatch& batch = r.frame_batch;
    build_draw_batch(draw_list, registers.disp3dcnt, atlas_map, batch);
    // With no vertices nothing is uploaded and no draws are recorded, but the passes still run, so
    // the layer shows only the clear.
    if (!batch.vertices.empty())
        KM_CHECK(upload_vertices(r, std::span<const Gpu3dVertex>(batch.vertices)));

    const auto width = static_cast<std::uint32_t>(256 * resolution);
    const auto height = static_cast<std::uint32_t>(192 * resolution);
    KM_CHECK(ensure_targets(r, width, height, static_cast<std::uint32_t>(k)));
    const Gpu3dTargets& t = *r.targets;

    const std::uint32_t clear = registers.clear_color;
    const std::uint32_t clear_alpha = (clear >> 16) & 31;
    gpu::CommandEncoder encoder = r.device.create_command_encoder({"gpu3d"});
    // Colour is cleared to the five-bit fields of bits 0-14 as red, green, blue, with clear alpha
    // over 31. The id target is cleared to the clear polygon id from bits 24-29 over 255, and
    // depth to 1, above every stored depth.
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "gpu3d",
         .color_attachments = {{t.colour_view,
                                gpu::LoadOp::Clear,
                                gpu::StoreOp::Store,
                                {(clear & 31) / 31.0, ((clear >> 5) & 31) / 31.0,
                                 ((clear >> 10) & 31) / 31.0, clear_alpha / 31.0}},
                               {t.ids_view,
                                gpu::LoadOp::Clear,
                                gpu::StoreOp::Store,
                                {((clear >> 24) & 63) / 255.0, 0, 0, 0}}},
         .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
             .view = t.depth_view,
             .depth_clear_value = 1.0f,
             .stencil_clear_value = clear_alpha > 0 ? 1u : 0u}});
    if (!batch.vertices.empty()) encode_draws(r, pass, batch);
    pass.end();

    // The resolve reads the drawn targets through resolve_group and writes only the chosen layer,
    // cleared to 0. The other layer keeps what it had.
    gpu::RenderPassEncoder resolve = encoder.begin_render_pass(
        {.label = "gpu3d resolve",
         .color_attachments = {
             {t.resolve_views[target], gpu::LoadOp::Clear, gpu::StoreOp::Store, {0, 0, 0, 0}}}});
    resolve.set_pipeline(r.resolve);
    resolve.set_bind_group(0, t.resolve_group);
    // One draw of three vertices, with no vertex buffer bound.
    resolve.draw(3);
    resolve.end();
    const gpu::CommandBuffer commands = KM_TRY(gpu_step(encoder.finish()));
    // Submitted without waiting; a later map or submit on the queue orders after it.
    return gpu_step(r.queue.submit(commands));
}

Result<Layer3d> render_gpu3d_readback(GpuRenderer& r, const MemoryBus& snapshot,
                                      const PolygonList& list, std::uint64_t resolution,
                                      std::uint64_t k, const RenderOptions& options) {
    // Drawn into layer 1, so the displayed layer 0 is untouched by the read-back.
    KM_CHECK(render_gpu3d(r, snapshot, list, resolution, k, options, 1));
    const Gpu3dTargets& t = *r.targets;
    const std::uint32_t width = r.target_width, height = r.target_height;
    gpu::CommandEncoder encoder = r.device.create_command_encoder({"gpu3d read-back"});
    // Rows are packed at width·4 bytes (1024·r), matching the read-back buffer's size.
    encoder.copy_texture_to_buffer({.texture = t.resolve[1]}, {t.readback, {0, width * 4, height}},
                                   {width, height, 1});
    const gpu::CommandBuffer commands = KM_TRY(gpu_step(encoder.finish()));
    KM_CHECK(gpu_step(r.queue.submit(commands)));

    gpu::Buffer readback = t.readback;
    // Mapping waits for the submitted work, including the frame just drawn.
    KM_CHECK(gpu_step(readback.map(gpu::MapMode::Read)));
    const std::span<const std::uint8_t> bytes = readback.mapped_range();
    const std::size_t n = std::size_t{width} * height;
    Layer3d layer;
    // Each exit unmaps the buffer, so the next read-back can map it again.
    if (bytes.size() < n * 4) {
        readback.unmap();
        return fail("3D on the GPU: the read-back is short");
    }
    layer.pixels.resize(n);
    if (k > 1) layer.coverage.emplace(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes.data() + i * 4, 4);
        // The low halfword holds the colour and the drawn bit. Coverage takes bits 16-23, and only
        // when k > 1, matching what the resolve writes.
        layer.pixels[i] = static_cast<std::uint16_t>(word);
        if (layer.coverage) (*layer.coverage)[i] = static_cast<std::uint8_t>(word >> 16);
    }
    readback.unmap();
    return layer;
}

Status write_gpu3d_layer(GpuRenderer& r, const Layer3d& layer, std::uint64_t resolution,
                         std::uint64_t target) {
    if (target > 1) return fail("3D on the GPU: there is no resolve target {}", target);
    // The same guard as render_gpu3d, without k: only the layer's own width must fit.
    if (resolution == 0 || 256 * resolution > r.device.limits().max_texture_dimension_2d)
        return fail("3D on the GPU: no layer at resolution {}", resolution);
    const auto width = static_cast<std::uint32_t>(256 * resolution);
    const auto height = static_cast<std::uint32_t>(192 * resolution);
    const std::size_t n = std::size_t{width} * height;
    if (layer.pixels.size() < n || (layer.coverage && layer.coverage->size() < n))
        return fail("3D on the GPU: the layer is smaller than {} x {}", width, height);
    const bool same_size = r.targets && r.target_width == width && r.target_height == height;
    // At the present size the present k is kept, so the drawing targets are not remade. At a new
    // size, targets are made with k 1.
    KM_CHECK(ensure_targets(r, width, height, same_size ? r.target_k : 1));
    std::vector<std::uint32_t> words(n);
    for (std::size_t i = 0; i < n; ++i)
        words[i] =
            layer.pixels[i] | (layer.coverage ? std::uint32_t{(*layer.coverage)[i]} << 16 : 0u);
    return gpu_step(r.queue.write_texture({.texture = r.targets->resolve[target]},
                                          bytes_of(std::span<const std::uint32_t>(words)),
                                          {0, width * 4, height}, {width, height, 1}));
}

}  // namespace km
