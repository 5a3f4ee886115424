#pragma once
// What the presenter keeps between frames: the view options, the folders for replacement images
// and dumps, the asset indexes, the optional GPU renderer and the caches of the enhanced paths,
// all in one RendererState that the front end owns and hands to every frame operation. The
// presenter runs on one thread at a time, so the state has no lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "guest/gx.hpp"
#include "guest/ram.hpp"
#include "present/gpu_lock.hpp"
#include "render3d/asset_names.hpp"
#include "render3d/image_png.hpp"
#include "render3d/layer3d.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/upscale.hpp"

namespace km {

// One halfword written into a VRAM bank: its byte offset in the bank and the value, stored low
// byte first.
struct CaptureWrite {
    u64 offset = 0;
    u16 value = 0;

    friend bool operator==(const CaptureWrite&, const CaptureWrite&) = default;
};

// A display capture at the console's resolution as the VRAM writes it made into one of banks A
// to D (0 to 3).
struct CaptureWrites {
    u64 bank = 0;
    std::vector<CaptureWrite> writes;

    friend bool operator==(const CaptureWrites&, const CaptureWrites&) = default;
};

// An enhanced display capture that later frames may show instead of the bank's content, as
// long as what the native capture left in the bank still stands there.
struct CaptureLayer {
    std::vector<CaptureWrite> signature;  // one entry per captured pixel, in capture order
    std::vector<u16> pixels;  // BGR555 at the resolution, width·resolution a row; empty when the
                              // image is held in a GPU pool slot
    u64 bank = 0;             // 0 to 3
    u64 width = 0;            // in DS pixels: 128 or 256
    u32 slot = 0;             // GPU pool slot: the bank index, 4 for the interpolated capture

    friend bool operator==(const CaptureLayer&, const CaptureLayer&) = default;
};

// The GPU compositor's image slots: 0-3 captures of banks A-D, 4 the interpolated capture,
// 5 + engine·4 + BG the enhanced background planes.
inline constexpr std::size_t gpu_pool_slots = 13;
inline constexpr u32 interpolated_capture_slot = 4;
inline constexpr u32 first_plane_slot = 5;
// Background planes of both engines (engine·4 + BG) and sprites of both (engine·128 + OAM index).
inline constexpr std::size_t plane_slots = 8;
inline constexpr std::size_t sprite_slots = 256;

// The last 3D layer made for the CPU compositor and the polygon list it shows.
struct Cpu3dCache {
    u64 list_identity = 0;
    std::optional<Layer3d> layer;
};

// A background plane image upscaled or replaced at some resolution: one 32-bit word per output
// pixel, shared between the cache and the frame that shows it.
using PlaneImage = std::vector<u32>;

struct RendererState {
    std::optional<u64> gpu_3d_list_id;  // the list the GPU 3D renderer drew last
    std::array<std::optional<u64>, plane_slots> enhanced_plane_keys;  // uploaded to the pool
    std::array<std::optional<u64>, plane_slots> previous_plane_keys;  // of the previous frame
    std::array<std::string, plane_slots> plane_log_lines;
    std::array<std::optional<u64>, sprite_slots> uploaded_sprite_keys;
    std::optional<CaptureLayer> interpolated_capture;
    std::optional<std::filesystem::path> mods_dir;
    std::optional<std::filesystem::path> dump_dir;
    std::optional<CaptureWrites> capture_result;  // laid over VRAM whenever a frame is rendered
    Cpu3dCache cpu_3d_cache;
    // Screen images handed back after use (keep_screen_images), composed into again by the CPU
    // path: at resolution 4 each is 3 MiB that would otherwise be allocated and faulted in
    // afresh every frame.
    std::array<std::vector<u8>, 2> spare_screens;
    RenderOptions options;
    std::map<u32, PolygonList> motion_history;   // by capture control word, bit 31 cleared
    std::map<u64, CaptureLayer> capture_layers;  // by VRAM bank index
    std::map<std::pair<u64, u64>, std::shared_ptr<const PlaneImage>> plane_images;  // (key, res)
    std::set<u64> seen_planes;
    std::map<u64, bool> plane_mod_exists;
    std::shared_ptr<const TexturesIndex> textures_index = std::make_shared<const TexturesIndex>();
    std::shared_ptr<const PlanesIndex> planes_index = std::make_shared<const PlanesIndex>();
    std::set<u64> seen_sprites;
    // Per sprite key its replacement image; a null image: the sprite has none.
    std::map<u64, std::shared_ptr<const Rgba8Image>> sprite_mods;
    u64 resolution = 1;  // whole-number output scale, at least 1
    // The GPU renderer, shared with whoever else draws with it and used under its lock; null:
    // everything is drawn on the CPU.
    SharedGpu gpu;
    UpscaleParams upscale;
    std::array<u32, gpu_pool_slots> slot_widths{};  // DS pixels of the image in each pool slot
    u8 smooth_motion = 0;
    u8 anti_aliasing = 0;
};

// The initial state; a resolution of 0 counts as 1.
RendererState new_renderer_state(u64 resolution, bool smooth_motion);

// Rebuilds the state for new view options: everything starts afresh but the folders, the
// upscaling numbers, both indexes, the GPU renderer and the smooth-motion flag. A resolution of
// 0 counts as 1.
void apply_view_options(RendererState& state, u64 resolution, const RenderOptions& options,
                        bool anti_aliasing);

// Whether frames are drawn enhanced (at the resolution, or with any option that changes the
// picture) rather than plainly at the console's resolution.
bool frame_is_enhanced(const RendererState& state);

// Whether every signature entry of the layer still stands in its bank of the snapshot. An
// empty signature always does.
bool capture_layer_valid(const CaptureLayer& layer, const MemoryBus& snapshot);

}  // namespace km
