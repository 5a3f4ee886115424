/*
 * Builds the capture data for frame messages that carry a display capture. prepare_frame clears
 * the previous results and looks up the last polygon list stored under the same capture key. When
 * smooth motion is on and the two lists match in structure, it interpolates the vertices halfway.
 * It then produces the capture along the frame's path, falling back from the GPU to the CPU when
 * the renderer fails. Afterwards it stores the current list in the motion history, so the next
 * capture with that key interpolates from it.
 */
#include "present/prepare.hpp"

#include "present/capture.hpp"
#include "present/enhanced_cpu.hpp"
#include "present/gpu_frame.hpp"
#include "present/present.hpp"
#include "render3d/raster3d.hpp"

namespace km {
namespace {

// Offsets within a 128 KiB bank; capture writes past the bank's end wrap to its start.
constexpr u64 bank_offset_mask = 0x1FFFF;

bool same_structure(const PolygonList& previous, const PolygonList& current) {
    // An empty previous list counts as different, so the first capture under a key is never
    // interpolated.
    if (previous.polygons.empty() || previous.polygons.size() != current.polygons.size())
        return false;
    for (std::size_t i = 0; i < current.polygons.size(); ++i) {
        const GxPolygon& p = previous.polygons[i];
        const GxPolygon& c = current.polygons[i];
        // Only the vertex counts and attribute words are compared; vertex positions, texture
        // coordinates and colours may differ freely.
        if (p.vertices.size() != c.vertices.size() || p.polygon_attr != c.polygon_attr ||
            p.teximage_param != c.teximage_param || p.pltt_base != c.pltt_base)
            return false;
    }
    return true;
}

double halfway(double previous, double current) {
    // Example: previous 10 and current 20 give 15.
    return previous + (current - previous) * 0.5;
}

}  // namespace

CaptureControl decode_capture_control(u32 control) {
    const CaptureSize size = capture_size(control);
    // Bits 18-19 holding 2 give a write offset of 0x10000.
    return {control & ~capture_enable, (control >> 16) & 3, u64{(control >> 18) & 3} * 0x8000,
            size.width, size.height};
}

std::vector<CaptureWrite> capture_signature(const MemoryBus& snapshot, u64 bank, u64 write_offset,
                                            u64 pixels) {
    static const Bytes no_bank;
    // A bank index past the bank list reads as an empty bank, and any byte past a bank's end reads
    // as 0.
    const Bytes& bytes = bank < snapshot.vram.banks.size() ? snapshot.vram.banks[bank] : no_bank;
    const auto byte_at = [&](u64 offset) -> u16 {
        return offset < bytes.size() ? bytes[offset] : 0;
    };
    std::vector<CaptureWrite> signature(pixels);
    for (u64 i = 0; i < pixels; ++i) {
        // Offsets wrap at the bank's end. A 256 x 192 capture (0x18000 bytes) at write offset
        // 0x18000 reaches 0x20000 at pixel 0x4000, which becomes offset 0.
        const u64 offset = (write_offset + 2 * i) & bank_offset_mask;
        // Each halfword is read low byte first.
        signature[i] = {offset, static_cast<u16>(byte_at(offset) | byte_at(offset + 1) << 8)};
    }
    return signature;
}

std::optional<PolygonList> interpolate_motion(const PolygonList& previous,
                                              const PolygonList& current) {
    // The structure is compared before anything is copied.
    if (!same_structure(previous, current)) return std::nullopt;
    // The copy keeps every attribute of the current list, and only vertex numbers are replaced.
    // Indexing the previous list by i and k stays in range because same_structure matched the
    // counts.
    PolygonList list = current;
    for (std::size_t i = 0; i < list.polygons.size(); ++i) {
        const GxPolygon& before = previous.polygons[i];
        GxPolygon& polygon = list.polygons[i];
        for (std::size_t k = 0; k < polygon.vertices.size(); ++k) {
            const GxVertex& p = before.vertices[k];
            GxVertex& v = polygon.vertices[k];
            v = {halfway(p.x, v.x), halfway(p.y, v.y), halfway(p.z, v.z),
                 halfway(p.w, v.w), halfway(p.s, v.s), halfway(p.t, v.t),
                 halfway(p.r, v.r), halfway(p.g, v.g), halfway(p.b, v.b)};
        }
    }
    return list;
}

CaptureWrites interpolated_native_capture(const MemoryBus& snapshot, u32 control,
                                          const PolygonList& list) {
    // Scale 1, so the capture is composed at the console's resolution.
    Framebuffer framebuffer = new_native_framebuffer(1);
    rasterise_polygons(framebuffer, snapshot, list);
    const std::vector<u16> plane = framebuffer_to_bgr555(framebuffer);
    return compose_capture(snapshot, control, Plane3d(plane));
}

void prepare_frame(RendererState& state, const MemoryBus& snapshot, u32 capture_flag,
                   u32 capture_control) {
    // Cleared first, so a message without a capture carries no result left from an earlier one.
    state.capture_result.reset();
    state.interpolated_capture.reset();
    // Messages without a capture touch neither the results nor the motion history.
    if (capture_flag != 1) return;

    const u32 key = decode_capture_control(capture_control).key;
    const PolygonList& list = snapshot.gx.list;
    std::optional<PolygonList> interpolated;
    // Interpolation needs smoothed motion and a list already stored under the same key. Otherwise
    // interpolated stays empty, and the paths capture only the current list.
    if (state.smooth_motion != 0) {
        if (const auto previous = state.motion_history.find(key);
            previous != state.motion_history.end())
            interpolated = interpolate_motion(previous->second, list);
    }

    switch (choose_frame_path(state)) {
        case FramePath::Plain:
            // The machine's own capture is already in the snapshot; only the interpolated one
            // is laid over it.
            if (interpolated)
                state.capture_result =
                    interpolated_native_capture(snapshot, capture_control, *interpolated);
            break;
        case FramePath::Gpu:
            if (const Status made = capture_on_gpu(state, snapshot, capture_control,
                                                   interpolated ? &*interpolated : nullptr)) {
                break;
            } else {
                // The renderer is gone; the capture is made on the CPU.
                stop_gpu_drawing(state, made.error());
                // Both results are cleared again, so the CPU path below starts from none.
                state.capture_result.reset();
                state.interpolated_capture.reset();
            }
            [[fallthrough]];
        case FramePath::Cpu:
            capture_on_cpu(state, snapshot, capture_control,
                           interpolated ? &*interpolated : nullptr);
            stop_gpu_drawing_if_failed(state);
            break;
    }

    // Assigned over the older entry, whose storage it reuses.
    state.motion_history[key] = list;
}

}  // namespace km
