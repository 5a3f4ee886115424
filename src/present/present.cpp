#include "present/present.hpp"

#include <algorithm>

#include <tbb/parallel_invoke.h>

#include "render3d/raster3d.hpp"

namespace km {
namespace {

// Puts the bank back as it was before a patch, however the frame's drawing ends. Undone from
// the last write to the first, so that an offset written twice gets its first old value back.
class BankPatch {
  public:
    BankPatch(MemoryBus& bus, const std::optional<CaptureWrites>& capture) : bus_(bus) {
        if (!capture) return;
        bank_ = capture->bank;
        undo_ = patch_bank(bus_, bank_, capture->writes);
        std::reverse(undo_.begin(), undo_.end());
    }
    ~BankPatch() {
        if (!undo_.empty()) patch_bank(bus_, bank_, undo_);
    }
    BankPatch(const BankPatch&) = delete;
    BankPatch& operator=(const BankPatch&) = delete;

  private:
    MemoryBus& bus_;
    u64 bank_ = 0;
    std::vector<CaptureWrite> undo_;
};

ScreenImages in_screen_order(const MemoryBus& snapshot, std::vector<u8> a, std::vector<u8> b) {
    if (read_display_swap(snapshot)) return {std::move(a), std::move(b)};
    return {std::move(b), std::move(a)};
}

// The 3D layer is drawn whether or not engine A shows it; engine B is composed meanwhile.
ScreenImages render_plain(const MemoryBus& snapshot) {
    std::vector<u8> a, b;
    tbb::parallel_invoke(
        [&] {
            Framebuffer framebuffer = new_framebuffer(screen_width, 0, screen_height, {});
            rasterise_polygons(framebuffer, snapshot, snapshot.gx.list);
            const std::vector<u16> plane = framebuffer_to_bgr555(framebuffer);
            a = compose_screen_native(snapshot, 0, Plane3d(plane));
        },
        [&] { b = compose_screen_native(snapshot, 1); });
    return in_screen_order(snapshot, std::move(a), std::move(b));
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
    return "plain";
}

FramePath choose_frame_path(const RendererState& state) {
    if (!frame_is_enhanced(state)) return FramePath::Plain;
    return state.gpu ? FramePath::Gpu : FramePath::Cpu;
}

std::vector<CaptureWrite> patch_bank(MemoryBus& bus, u64 bank,
                                     std::span<const CaptureWrite> writes) {
    Bytes& bytes = bus.vram.banks[bank];
    std::vector<CaptureWrite> old;
    old.reserve(writes.size());
    for (const CaptureWrite& w : writes) {
        old.push_back({w.offset, static_cast<u16>(bytes[w.offset] | bytes[w.offset + 1] << 8)});
        bytes[w.offset] = static_cast<u8>(w.value);
        bytes[w.offset + 1] = static_cast<u8>(w.value >> 8);
    }
    return old;
}

ScreenImages render_frame(RendererState& state, MemoryBus& snapshot) {
    const BankPatch patch(snapshot, state.capture_result);
    // Until the enhanced paths are there, every frame is drawn plainly.
    return render_plain(snapshot);
}

}  // namespace km
