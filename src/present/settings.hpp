#pragma once
// The presenter's settings: the folders for replacement images and dumps, the two asset
// indexes, the upscaling numbers and whether 3D beyond the DS is drawn on the GPU. Each setter
// stores its value, hands it to the GPU renderer when there is one, and empties exactly the
// caches the new value makes stale.
//
// The front end calls them at start in this order, after new_renderer_state and
// apply_view_options: set_texture_folders, set_textures_index, set_planes_index,
// set_upscale_params, set_gpu_3d; and again whenever the matching menu item changes.

#include <filesystem>
#include <optional>
#include <string>

#include "present/state.hpp"
#include "render3d/asset_names.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/upscale.hpp"

namespace km {

// Nothing happens when all four numbers equal the stored ones (a NaN never does). Otherwise
// they are stored, every enhanced plane is forgotten (keys and images), and the GPU renderer
// takes the numbers and forgets its enhanced textures.
void set_upscale_params(RendererState& state, const UpscaleParams& params);

// Stores both folders (creating the dump folder with its parents; a failure is ignored) and
// hands copies to the GPU renderer. Pictures already seen are not dumped again, and cached
// replacement answers stay.
void set_texture_folders(RendererState& state, std::optional<std::filesystem::path> mods,
                         std::optional<std::filesystem::path> dump);

// Replaces the planes index with a newly shared one.
void set_planes_index(RendererState& state, PlanesIndex index);

// Replaces the textures index with a newly shared one, which the GPU renderer shares too.
void set_textures_index(RendererState& state, TexturesIndex index);

// Makes the GPU renderer when `on` and there is none (handing it the folders, the upscaling
// numbers and the textures index), keeps one that exists, or drops it when not `on`; then
// forgets the 3D layers and the capture layers. A renderer made or dropped also forgets what
// the pool slots and the sprite pool held. The result is the adapter's description when there
// is a renderer, else none (also when it could not be made).
std::optional<std::string> set_gpu_3d(RendererState& state, bool on,
                                      const GpuRendererSetup& setup = {});

// "3D beyond the DS on the GPU: {description}" or "3D beyond the DS on the CPU" for the result
// of set_gpu_3d, without a line break.
std::string gpu_3d_line(const std::optional<std::string>& description);

}  // namespace km
