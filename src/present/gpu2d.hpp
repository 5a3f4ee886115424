#pragma once
// The GPU 2D compositor: both engines' screens and engine A's display captures composed on the
// GPU at 256·s x 192·s.
//
// The split of work: on the CPU, build_gpu2d_records runs the engine's layer logic at the
// console's resolution and keeps, per DS pixel, the two front-most candidates and where a finer
// picture of each can be found; on the GPU, the compute shader "gpu2d" runs once per output
// pixel, fetches the finer pictures (enhanced background planes and captures in the image pool,
// replaced sprites in the sprite pool), adds the GPU 3D layer by its priority, applies the
// colour effects and the master brightness, and writes RGBA8 or a capture into the pool.
//
// Record of DS pixel (x, y): four words, number y·256 + x of the records buffer.
//   word 0: front candidate: bit 31 present; 0-14 BGR555; 15-17 layer (0-3 BG, 4 OBJ,
//           5 backdrop); 18-19 priority; 20-24 alpha code. Whether or not a candidate is
//           present: bit 25 colour effects allowed, bit 26 the 3D layer allowed here.
//   word 1: second candidate, bits 31 and 0-24 as in word 0.
//   words 2, 3: source words of the two candidates' finer pictures (0: none).
// Source word: bit 31 present; bits 27-30 slot: 0 to 12 a pool slot, 15 the sprite pool. Pool
// slot: bits 0-8 column and 9-17 row of the DS pixel in the slot's picture, bit 26 mirror the
// sub-pixel horizontally, 25 vertically. Sprite pool: bits 0-8 texel x, 9-17 texel y, 18-24 OAM
// index, 26 and 25 the sprite's flips.
//
// Everything here runs while the caller holds the GPU renderer's lock.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gpu/gpu.hpp"
#include "guest/ram.hpp"
#include "platform/error.hpp"
#include "present/state.hpp"
#include "render3d/gpu3d.hpp"

namespace km {

using Gpu2dRecord = std::array<u32, 4>;

// One engine's per-pixel records and the registers the shader applies.
struct Gpu2dFrame {
    std::vector<Gpu2dRecord> records;  // 256 x 192, or empty when the screen is not drawn
    u8 show = 0;                       // 1 when the screen is drawn (else it is white)
    u32 backdrop = 0;
    u32 bldcnt = 0;
    u32 bldalpha = 0;
    u32 evy = 0;  // at most 16
    u32 bg0_priority = 0;
    u32 master_bright = 0;
};

// Whether the compositor takes a background from its pool slot rather than from VRAM.
struct PlaneUse {
    u32 used = 0;
    u32 slot = 0;  // first_plane_slot + engine·4 + background
};

// The records of one engine. With `capture`, the graphics screen whatever the display mode
// and forced blank (for engine A's display capture). Capture layers stand behind bitmap pixels
// by their slot; a plane use marks a text background as held in the pool; an OAM index whose
// flag is 1 has its replacement image in the sprite pool. The rows are built on the caller's
// worker pool.
Gpu2dFrame build_gpu2d_records(const MemoryBus& bus, u32 engine,
                               std::span<const CaptureLayer* const> capture_layers, bool capture,
                               const std::array<PlaneUse, 4>& plane_uses,
                               std::span<const u8> replaced_sprites);

// ---- GPU objects and passes ----------------------------------------------------------------

// Plane capacity in DS pixels per plane slot: a 512 x 512 map when the device can bind the
// whole pool for it, else a 256 x 256 one.
inline constexpr u32 gpu2d_large_capacity = 0x40000;
inline constexpr u32 gpu2d_small_capacity = 0x10000;

// Capacity by the device's limits: large when 0x250000·s²·4 bytes fit one storage binding and
// one buffer.
u32 gpu2d_capacity_for(const gpu::Limits& limits, u64 scale);

// Whether the compositor's buffers fit the device at scale s (within its binding, buffer and
// workgroup limits); the reason when they do not. Nothing is made.
Status gpu2d_fits(const gpu::Limits& limits, u64 scale);

// Where pool slot k starts, in words: k·0x10000·s² for captures (k < 5), (0x50000 + (k − 5)·cap)·s²
// for planes.
u64 gpu2d_slot_offset(u32 slot, u64 scale, u32 capacity);

// The compositor's objects, made for one scale and kept in the GPU renderer.
struct Gpu2dPipeline final : CompositorState {
    u64 scale = 0;
    u32 capacity = 0;
    gpu::Texture placeholder;  // 1 x 1 r32uint, bound when no 3D layer is used
    gpu::TextureView placeholder_view;
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline pipeline;
    gpu::Buffer pool;                    // (8·cap + 0x50000)·s² words
    std::array<gpu::Buffer, 2> records;  // 0xC0000 bytes each
    std::array<gpu::Buffer, 2> outputs;  // 0xC000·s² words each
    gpu::Buffer sprite_pool;             // 0x100000·s² words
    gpu::Buffer sprite_widths;           // 256 words
    std::array<gpu::Buffer, 2> readbacks;
};

// Makes the compositor's objects for scale s unless they exist for s; objects of another scale
// are dropped with their pools. Fails, keeping no objects, when the device cannot hold them at
// this scale (a pool, the sprite pool or an output beyond its binding or buffer limits) or a
// GPU error stops their creation: the caller then composes on the CPU.
Status ensure_gpu2d(GpuRenderer& renderer, u64 scale);

// The compositor's objects when they exist for scale s.
const Gpu2dPipeline* gpu2d_pipeline(const GpuRenderer& renderer, u64 scale);

// The plane capacity at scale s, after ensure_gpu2d; 0 when the compositor is unavailable
// there, so that no plane is held on the GPU.
u32 gpu2d_plane_capacity(GpuRenderer& renderer, u64 scale);

// Writes the words at the start of pool slot 0 to 12.
Status upload_plane(GpuRenderer& renderer, u64 scale, u32 slot, std::span<const u32> pixels);

// Writes a sprite's image (width·s words a row) to place engine·128 + OAM index of the sprite
// pool, and its width in DS pixels to the sprite widths.
Status upload_sprite(GpuRenderer& renderer, u64 scale, u32 engine, u32 oam_index, u32 width,
                     std::span<const u32> pixels);

// One compute pass of the compositor.
struct Gpu2dPass {
    bool use_3d = false;
    u32 target_3d = 0;  // resolve target 0 or 1
    const Gpu2dFrame* frame = nullptr;
    u32 screen = 0;  // 0 engine A, 1 engine B
    u32 mode = 0;    // 0 display, 1 capture of the composed screen, 2 capture of the 3D layer
    u32 destination = 0;
    u32 capture_width = 0;  // in DS pixels
    u32 capture_height = 0;
};

using SlotWidths = std::array<u32, gpu_pool_slots>;

// Adds the pass to the encoder (ensure_gpu2d first), uploading the frame's records when it is
// shown and is not a 3D capture. The 3D layer is bound only when asked for and drawn at
// 256·s wide.
Status encode_gpu2d_pass(GpuRenderer& renderer, gpu::CommandEncoder& encoder, const Gpu2dPass& pass,
                         const SlotWidths& slot_widths);

// Engine A's display capture of control word DISPCAPCNT into a pool slot, from records made
// with the capture flag. False, with nothing done, when the capture involves source B (bits
// 29-30 not 0). Only submits: the capture stays in the slot for later passes.
Result<bool> gpu2d_capture(GpuRenderer& renderer, u64 scale, const Gpu2dFrame& engine_a,
                           u32 control, bool use_3d, u32 target_3d, u32 destination,
                           const SlotWidths& slot_widths);

// Both screens as RGBA8 of 256·s x 192·s, engine A first (engine B never with the 3D layer),
// in one submission and one wait.
Result<std::pair<std::vector<u8>, std::vector<u8>>> gpu2d_display(GpuRenderer& renderer, u64 scale,
                                                                  const Gpu2dFrame& engine_a,
                                                                  const Gpu2dFrame& engine_b,
                                                                  bool use_3d, u32 target_3d,
                                                                  const SlotWidths& slot_widths);

// For tests: the first `count` words of a pool slot, read back (waits for the GPU).
Result<std::vector<u32>> read_gpu2d_pool_slot(GpuRenderer& renderer, u64 scale, u32 slot,
                                              u64 count);

}  // namespace km
