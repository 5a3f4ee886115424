#pragma once
// The plane engine: on the GPU path with enhanced textures above the console's resolution, each
// background that shows the same picture in two rendered frames in a row is shown from the GPU
// compositor's pool instead of from VRAM: the mods folder's replacement when there is one, else
// an FSR 1 enlargement when the picture looks like a photograph. Every new picture is dumped
// once; pictures are named through the planes index.
//
// With KM_PLANE_LOG set (to any valid UTF-8 text, even nothing) the engine writes to the error
// console what each background is whenever that changes, and every picture it uploads:
//   engine A BG 1: text 256x256, 256 colours, 64 colours (photo-like: enhanced)
//   plane engine 0 BG 1: 256x256 key 0123456789abcdef (was None)

#include <array>
#include <optional>
#include <span>
#include <string>

#include "guest/ram.hpp"
#include "platform/error.hpp"
#include "present/gpu2d.hpp"
#include "present/layers.hpp"
#include "present/state.hpp"
#include "render3d/float_image.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/texture_key.hpp"

namespace km {

// A plane has to show at least this many distinct opaque colours to be enlarged without a
// replacement.
inline constexpr u32 photo_colour_count = 48;
// The size past which the log calls a plane too large, in DS pixels.
inline constexpr u64 plane_log_size_limit = 0x40000;

// FNV-1a 64 over the width as four bytes, then every pixel as two, low bytes first.
TextureKey plane_key(const PlaneBitmap& plane);

// The distinct 15-bit colours of the pixels with bit 15 set, counting stopped at `limit`
// (0: no limit).
u32 count_opaque_colours(std::span<const u16> pixels, u32 limit = 0);

bool plane_is_photo_like(const PlaneBitmap& plane);

// Whether KM_PLANE_LOG is set to valid text (an empty value counts), read each time.
bool plane_log_on();

// The log's description of a background: what it is, and for a plane its colours and verdict.
std::string plane_log_description(const MemoryBus& snapshot, u32 engine, u32 bg,
                                  const std::optional<PlaneBitmap>& plane);

// Which backgrounds of both engines (engine·4 + BG) the compositor takes from the pool this
// frame, uploading what is new. `record`: a rendered frame, which judges stillness for the
// next one and writes the description log; a capture's preparation only reads it. The
// renderer is the caller's, locked. Fails on a failure of the GPU layer.
Result<std::array<PlaneUse, plane_slots>> run_plane_engine(RendererState& state,
                                                           const MemoryBus& snapshot,
                                                           GpuRenderer& gpu, bool record);

}  // namespace km
