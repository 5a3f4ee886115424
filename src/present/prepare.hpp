#pragma once
// Frame preparation: every frame message, in arrival order, before the newest is rendered. A
// message that carries a display capture keeps its polygon list in the motion history, gets an
// enhanced copy of the capture at the resolution, and, with smoothed motion on, a capture of the
// 3D scene halfway between this capture and the previous one with the same control word, which
// the render then shows instead of the machine's own capture.

#include <optional>
#include <vector>

#include "guest/gx.hpp"
#include "guest/ram.hpp"
#include "present/state.hpp"

namespace km {

// The fields of a DISPCAPCNT word the presenter keys and places captures by.
struct CaptureControl {
    u32 key = 0;           // the whole word with bit 31 cleared: the motion history's key
    u64 bank = 0;          // bits 16-17: banks A to D
    u64 write_offset = 0;  // bits 18-19, in units of 0x8000 bytes
    u32 width = 0;         // bits 20-21: 128 x 128, 256 x 64, 256 x 128 or 256 x 192
    u32 height = 0;
};
CaptureControl decode_capture_control(u32 control);

// What the machine's native capture of n pixels left in the bank: (offset, halfword) for
// offsets (write offset + 2i) & 0x1FFFF, i = 0 to n - 1, in capture order.
std::vector<CaptureWrite> capture_signature(const MemoryBus& snapshot, u64 bank, u64 write_offset,
                                            u64 pixels);

// The list halfway between the previous capture's list and the current one: a copy of the
// current list with every number of every vertex at previous + (current - previous) * 0.5.
// None unless the previous list has polygons and both lists have the same structure (polygon
// count, and per polygon its vertex count and its three attribute words).
std::optional<PolygonList> interpolate_motion(const PolygonList& previous,
                                              const PolygonList& current);

// The capture of the snapshot for the control word at the console's resolution, with the list
// drawn at 256 x 192 with the default options as its 3D layer.
CaptureWrites interpolated_native_capture(const MemoryBus& snapshot, u32 control,
                                          const PolygonList& list);

// Prepares one frame message: forgets the previous message's capture result and interpolated
// capture, and for a message with a capture (flag 1) makes the interpolated list, the capture
// of the frame's path and the motion history's entry. Runs on the worker pool of the caller.
void prepare_frame(RendererState& state, const MemoryBus& snapshot, u32 capture_flag,
                   u32 capture_control);

}  // namespace km
