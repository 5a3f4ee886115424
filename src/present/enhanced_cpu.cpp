#include "present/enhanced_cpu.hpp"

#include <algorithm>
#include <cstring>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "present/capture.hpp"
#include "present/ppu_scaled.hpp"
#include "present/prepare.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/raster3d.hpp"

namespace km {
namespace {

u64 resolution_of(const RendererState& state) {
    return std::max<u64>(state.resolution, 1);
}

ScaledInputs scaled_inputs(const RendererState& state,
                           std::span<const CaptureLayer* const> layers) {
    ScaledInputs inputs;
    inputs.capture_layers.assign(layers.begin(), layers.end());
    inputs.scale = resolution_of(state);
    return inputs;
}

}  // namespace

Layer3d render_3d_layer(const RendererState& state, const MemoryBus& snapshot,
                        const PolygonList& list, Layer3d storage) {
    const u64 shift = state.anti_aliasing != 0 ? 1 : 0;
    if (state.gpu && !state.gpu->failed()) {
        // Drawn on the GPU and read back. A failure is recorded for the operation to drop the
        // renderer at its end, and this layer is drawn in software.
        const GpuLock::Guard gpu = state.gpu->lock();
        auto layer = tbb::this_task_arena::isolate([&] {
            return render_gpu3d_readback(*gpu, snapshot, list, resolution_of(state), 1 << shift,
                                         state.options);
        });
        if (layer) return std::move(*layer);
        gpu.record_failure(std::move(layer.error().text));
    }
    const u64 s = resolution_of(state) << shift;
    RenderOptions options = state.options;
    options.outline_width = state.options.outline_width << shift;
    // Reduced 2 x 2 with anti-aliasing, else converted to BGR555, as it is drawn.
    DownsampledImage reduced{std::move(storage.pixels), storage.coverage
                                                            ? std::move(*storage.coverage)
                                                            : std::vector<std::uint8_t>{}};
    rasterise_polygons_reduced(screen_width * s, screen_height * s, u64{1} << shift, options,
                               snapshot, list, reduced);
    Layer3d layer;
    layer.pixels = std::move(reduced.pixels);
    if (shift != 0) layer.coverage = std::move(reduced.coverage);
    return layer;
}

namespace {

std::vector<u16> compose_capture_with(const RendererState& state, const MemoryBus& snapshot,
                                      u32 capture_control, const Layer3d& layer,
                                      std::span<const CaptureLayer* const> layers) {
    ScaledInputs inputs = scaled_inputs(state, layers);
    inputs.use_layer_3d(layer);
    return compose_capture_scaled(snapshot, capture_control, inputs);
}

// Whether two lists hold the same vertices, bit for bit (a halfway list of a list that did not
// move is the list itself, but for the sign of a zero).
bool same_vertices(const PolygonList& a, const PolygonList& b) {
    if (a.polygons.size() != b.polygons.size()) return false;
    for (std::size_t i = 0; i < a.polygons.size(); ++i) {
        const auto& va = a.polygons[i].vertices;
        const auto& vb = b.polygons[i].vertices;
        if (va.size() != vb.size() ||
            (!va.empty() && std::memcmp(va.data(), vb.data(), va.size() * sizeof(GxVertex)) != 0))
            return false;
    }
    return true;
}

}  // namespace

std::vector<u16> compose_capture_layer(const RendererState& state, const MemoryBus& snapshot,
                                       u32 capture_control, const PolygonList& list,
                                       std::span<const CaptureLayer* const> layers) {
    const Layer3d layer = render_3d_layer(state, snapshot, list);
    return compose_capture_with(state, snapshot, capture_control, layer, layers);
}

bool capture_layer_on_gpu(const CaptureLayer& layer) {
    return layer.pixels.empty();
}

std::vector<const CaptureLayer*> frame_capture_layers(const RendererState& state,
                                                      const MemoryBus& snapshot, bool on_gpu) {
    std::vector<const CaptureLayer*> layers;
    // A layer serves only the kind of path that made it: its pixels are on the CPU, or in a
    // pool slot of the GPU renderer.
    const auto usable = [&](const CaptureLayer& layer) {
        return capture_layer_on_gpu(layer) == on_gpu;
    };
    // The interpolated capture's signature is the capture result, which stands in the snapshot
    // while the frame is drawn: it is taken without a test.
    if (state.interpolated_capture && usable(*state.interpolated_capture))
        layers.push_back(&*state.interpolated_capture);
    for (const auto& [bank, layer] : state.capture_layers)
        if (usable(layer) && capture_layer_valid(layer, snapshot)) layers.push_back(&layer);
    return layers;
}

std::pair<std::vector<u8>, std::vector<u8>> render_enhanced_cpu(
    RendererState& state, const MemoryBus& snapshot, std::span<const CaptureLayer* const> layers) {
    const ScaledInputs without_3d = scaled_inputs(state, layers);
    std::vector<u8> a, b;
    // Engine B needs no 3D layer, so it is composed while engine A's is drawn.
    tbb::parallel_invoke(
        [&] {
            // Keyed by the list's identity alone: 3D registers or texture VRAM that change
            // without a new buffer swap keep the layer.
            Cpu3dCache& cache = state.cpu_3d_cache;
            const u64 identity = snapshot.gx.list_identity;
            if (!cache.layer || cache.list_identity != identity) {
                // The older layer's storage is drawn into again.
                Layer3d storage = cache.layer ? std::move(*cache.layer) : Layer3d{};
                cache.layer.reset();
                cache.layer =
                    render_3d_layer(state, snapshot, snapshot.gx.list, std::move(storage));
                cache.list_identity = identity;
            }
            ScaledInputs with_3d = scaled_inputs(state, layers);
            with_3d.use_layer_3d(*cache.layer);
            a = compose_screen_scaled(snapshot, 0, with_3d, std::move(state.spare_screens[0]));
        },
        [&] {
            b = compose_screen_scaled(snapshot, 1, without_3d, std::move(state.spare_screens[1]));
        });
    return {std::move(a), std::move(b)};
}

void capture_on_cpu(RendererState& state, const MemoryBus& snapshot, u32 capture_control,
                    const PolygonList* interpolated) {
    const CaptureControl control = decode_capture_control(capture_control);
    // Layers of other banks as they are; the bank's own only while the snapshot still holds
    // what it was made from.
    std::vector<const CaptureLayer*> layers;
    for (const auto& [bank, layer] : state.capture_layers) {
        if (capture_layer_on_gpu(layer)) continue;
        if (bank != control.bank || capture_layer_valid(layer, snapshot)) layers.push_back(&layer);
    }

    std::vector<u16> own, halfway;
    CaptureWrites native;
    // The frame's own 3D layer is the one the frame's screens show: drawn once for a list and
    // kept in the same cache. Nothing else of the state is written while the compositions run.
    Cpu3dCache& cache = state.cpu_3d_cache;
    const u64 identity = snapshot.gx.list_identity;
    Layer3d storage;
    if (cache.layer && cache.list_identity != identity) {
        storage = std::move(*cache.layer);
        cache.layer.reset();
    }
    const RendererState& shared = state;
    const auto compose_own = [&] {
        if (!cache.layer) {
            cache.layer = render_3d_layer(shared, snapshot, snapshot.gx.list, std::move(storage));
            cache.list_identity = identity;
        }
        own = compose_capture_with(shared, snapshot, capture_control, *cache.layer, layers);
    };
    // A list that has not moved since the last capture is its own halfway list: its composition
    // is the frame's own.
    if (interpolated && same_vertices(*interpolated, snapshot.gx.list)) {
        tbb::parallel_invoke(compose_own, [&] {
            native = interpolated_native_capture(snapshot, capture_control, *interpolated);
        });
        halfway = own;
    } else if (interpolated) {
        // The native capture of the interpolated list is independent of both compositions and
        // runs beside them.
        tbb::parallel_invoke(
            compose_own,
            [&] {
                halfway =
                    compose_capture_layer(shared, snapshot, capture_control, *interpolated, layers);
            },
            [&] {
                native = interpolated_native_capture(snapshot, capture_control, *interpolated);
            });
    } else {
        compose_own();
    }

    const u64 pixels = u64{control.width} * control.height;
    state.capture_layers[control.bank] =
        CaptureLayer{capture_signature(snapshot, control.bank, control.write_offset, pixels),
                     std::move(own), control.bank, control.width, static_cast<u32>(control.bank)};
    if (interpolated) {
        state.interpolated_capture = CaptureLayer{native.writes, std::move(halfway), native.bank,
                                                  control.width, interpolated_capture_slot};
        state.capture_result = std::move(native);
    }
}

}  // namespace km
