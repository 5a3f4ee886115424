#pragma once
// Frame rendering: the snapshot of one frame message turned into the two screen images, with
// the state's capture result laid over its VRAM for the length of the call.

#include <span>
#include <string_view>
#include <vector>

#include "guest/ram.hpp"
#include "present/ppu.hpp"
#include "present/state.hpp"

namespace km {

// How a frame is drawn: plainly at the console's resolution, or enhanced on the CPU or GPU.
enum class FramePath : u8 { Plain, Cpu, Gpu };

// "plain", "cpu", "gpu".
std::string_view frame_path_name(FramePath path);

// Plain unless the frame is enhanced; enhanced frames go to the GPU when there is a renderer
// whose compositor fits the device at the resolution.
FramePath choose_frame_path(const RendererState& state);

// Stores each write into the bank, low byte first, in list order, and returns what stood at
// each offset before, in the same order. Every offset and offset + 1 must lie inside the bank.
std::vector<CaptureWrite> patch_bank(MemoryBus& bus, u64 bank,
                                     std::span<const CaptureWrite> writes);

// Both screens of the snapshot, top first by POWCNT1 bit 15. The capture result of the state
// is written into the snapshot's VRAM while the frame is drawn; every byte of the snapshot is
// as it was when the call returns. Given `layer_slots`, it receives the pool slots of the
// capture layers the frame was composed with, in their order (none on the plain path).
ScreenImages render_frame(RendererState& state, MemoryBus& snapshot,
                          std::vector<u32>* layer_slots = nullptr);

// Hands a frame's screen images back once they are shown: the next frame composed on the CPU
// draws into their storage.
void keep_screen_images(RendererState& state, ScreenImages&& images);

}  // namespace km
