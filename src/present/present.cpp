/*
 * Turns a frame snapshot into the two screen images. render_frame lays the state's capture result
 * into the snapshot's VRAM through a scoped BankPatch, draws along the chosen path and orders the
 * screens by the display swap. The patch is undone when the call leaves, whichever path ran. The
 * plain path composes both engines at native size in parallel. The enhanced path tries the GPU
 * and, for the same frame, falls back to the CPU when the GPU fails.
 */
#include "present/present.hpp"

#include <algorithm>

#include <tbb/parallel_invoke.h>

#include "present/enhanced_cpu.hpp"
#include "present/gpu_frame.hpp"
#include "render3d/raster3d.hpp"

namespace km {
namespace {

// Puts the bank back as it was before a patch, however the frame's drawing ends. Undone from
// the last write to the first, so that an offset written twice gets its first old value back.
class BankPatch {
  public:
    // With no capture result, the undo list stays empty and the destructor does nothing.
    BankPatch(MemoryBus& bus, const std::optional<CaptureWrites>& capture) : bus_(bus) {
        if (!capture) return;
        bank_ = capture->bank;
        undo_ = patch_bank(bus_, bank_, capture->writes);
        // Example: writes X then Y at one offset that held A record [A, X]. Reversed, X then A are
        // stored, which leaves A.
        std::reverse(undo_.begin(), undo_.end());
    }
    ~BankPatch() {
        if (!undo_.empty()) patch_bank(bus_, bank_, undo_);
    }
    // Not copyable, so each patch is undone exactly once.
    BankPatch(const BankPatch&) = delete;
    BankPatch& operator=(const BankPatch&) = delete;

  private:
    MemoryBus& bus_;
    u64 bank_ = 0;
    std::vector<CaptureWrite> undo_;
};

using EngineScreens = std::pair<std::vector<u8>, std::vector<u8>>;

ScreenImages in_screen_order(const MemoryBus& snapshot, EngineScreens screens) {
    auto& [a, b] = screens;
    // A swap reading true puts engine A on top; otherwise engine B is the top screen.
    if (read_display_swap(snapshot)) return {std::move(a), std::move(b)};
    return {std::move(b), std::move(a)};
}

// The 3D layer is drawn whether or not engine A shows it; engine B is composed meanwhile.
EngineScreens render_plain(const MemoryBus& snapshot) {
    std::vector<u8> a, b;
    // Each task writes only its own vector, so the two tasks share no results while running.
    tbb::parallel_invoke(
        [&] {
            Framebuffer framebuffer = new_framebuffer(screen_width, 0, screen_height, {});
            rasterise_polygons(framebuffer, snapshot, snapshot.gx.list);
            const std::vector<u16> plane = framebuffer_to_bgr555(framebuffer);
            a = compose_screen_native(snapshot, 0, Plane3d(plane));
        },
        [&] { b = compose_screen_native(snapshot, 1); });
    return {std::move(a), std::move(b)};
}

std::vector<const CaptureLayer*> frame_layers(const RendererState& state, const MemoryBus& snapshot,
                                              bool on_gpu, std::vector<u32>* layer_slots) {
    std::vector<const CaptureLayer*> layers = frame_capture_layers(state, snapshot, on_gpu);
    if (layer_slots) {
        // Cleared and refilled on each call, so when the CPU path asks for the layers again, the
        // slots from the GPU attempt are replaced.
        layer_slots->clear();
        for (const CaptureLayer* layer : layers) layer_slots->push_back(layer->slot);
    }
    return layers;
}

EngineScreens render_enhanced(RendererState& state, const MemoryBus& snapshot,
                              std::vector<u32>* layer_slots) {
    if (choose_frame_path(state) == FramePath::Gpu) {
        auto screens =
            render_enhanced_gpu(state, snapshot, frame_layers(state, snapshot, true, layer_slots));
        // On failure, the error goes to stop_gpu_drawing and the same frame is redrawn on the CPU
        // below.
        if (screens) return std::move(*screens);
        // The renderer is gone; this frame and the next are drawn on the CPU.
        stop_gpu_drawing(state, screens.error());
    }
    EngineScreens screens =
        render_enhanced_cpu(state, snapshot, frame_layers(state, snapshot, false, layer_slots));
    stop_gpu_drawing_if_failed(state);
    return screens;
}

}  // namespace

std::string_view frame_path_name(FramePath path) {
    switch (path) {
        case FramePath::Plain:
            return "plain";
        case FramePath::Cpu:
            return "cpu";
        case FramePath::Gpu:
            return "gpu";
    }
    // Reached only for a value outside the three enumerators.
    return "plain";
}

FramePath choose_frame_path(const RendererState& state) {
    if (!frame_is_enhanced(state)) return FramePath::Plain;
    return gpu_path_available(state) ? FramePath::Gpu : FramePath::Cpu;
}

std::vector<CaptureWrite> patch_bank(MemoryBus& bus, u64 bank,
                                     std::span<const CaptureWrite> writes) {
    Bytes& bytes = bus.vram.banks[bank];
    std::vector<CaptureWrite> old;
    old.reserve(writes.size());
    for (const CaptureWrite& w : writes) {
        // The old halfword is read before it is overwritten, so an offset repeated in the list
        // records the value of its earlier write. Values are stored low byte first.
        old.push_back({w.offset, static_cast<u16>(bytes[w.offset] | bytes[w.offset + 1] << 8)});
        bytes[w.offset] = static_cast<u8>(w.value);
        bytes[w.offset + 1] = static_cast<u8>(w.value >> 8);
    }
    return old;
}

ScreenImages render_frame(RendererState& state, MemoryBus& snapshot,
                          std::vector<u32>* layer_slots) {
    // Cleared first, so the plain path, which records no layers, leaves the list empty.
    if (layer_slots) layer_slots->clear();
    // Lives until the function returns, so the screens are drawn from the patched VRAM and the
    // bytes are restored afterwards.
    const BankPatch patch(snapshot, state.capture_result);
    switch (choose_frame_path(state)) {
        case FramePath::Plain:
            return in_screen_order(snapshot, render_plain(snapshot));
        case FramePath::Cpu:
        case FramePath::Gpu:
            return in_screen_order(snapshot, render_enhanced(state, snapshot, layer_slots));
    }
    // Reached only for a value outside the enum.
    return {};
}

void keep_screen_images(RendererState& state, ScreenImages&& images) {
    state.spare_screens = {std::move(images.top), std::move(images.bottom)};
}

}  // namespace km
