#pragma once
// Enhanced textures for the GPU renderer: every texture a frame draws is keyed by content,
// prepared once per atlas lifetime (decoded, dumped, replaced by a mods image or upscaled
// 4 x 4) and packed by shelves into the 4096 x 4096 atlas, from which the shader then samples
// it. The atlas is reset when its used height passes 3072 rows or it holds more than 3072
// entries, and when the upscaling parameters change.
//
// With KM_TEX_LOG set (to anything, even nothing) each prepared texture writes one line to
// the error console:
//   texture 0123456789abcdef (name or "unnamed"): -> 32x32 in 1.25 ms; at 0x1000 (slot 0),
//   banks [TexImage(0), TexImage(1), Off, Off], captured 0b0

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render3d/asset_names.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/texture.hpp"
#include "render3d/texture_key.hpp"

namespace km {

struct BankOwner;  // guest/vram.hpp

inline constexpr std::uint32_t kAtlasSize = 4096;
inline constexpr std::uint32_t kAtlasEntryRoom = 4096;

// A texture of the frame that the atlas lacks.
struct MissingTexture {
    TextureKey key = 0;
    std::uint32_t param = 0;  // TEXIMAGE_PARAM
    std::uint32_t pltt = 0;   // PLTT_BASE
};

// What a preparation job reads: the frame's texture memory, copies of the renderer's folders
// and upscaling numbers, and the shared textures index. Nothing in it changes while the jobs
// run.
struct TextureJobContext {
    TextureMemory memory;
    std::optional<std::filesystem::path> dump_folder;
    std::optional<std::filesystem::path> mods_folder;
    std::shared_ptr<const TexturesIndex> textures_index;
    float sharpness = 1.0f;
    float denoise = 0.5f;
    // Called at the start of every preparation, from the job's thread (tests count them).
    const std::function<void(TextureKey)>* hook = nullptr;
};

// An enhanced texture: RGBA8 rows top to bottom, and the time its preparation took.
struct PreparedTexture {
    std::vector<std::uint8_t> rgba;
    TextureKey key = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double milliseconds = 0;
};

// Decodes the texture, dumps it under "textures" when there is a dump folder, and returns the
// mods folder's replacement at its own size when there is one, else the decoded texture
// upscaled 4 x 4 with the texture sharpness and denoise.
PreparedTexture prepare_texture(const TextureJobContext& context, const MissingTexture& missing);

// Forgets every placed texture: the texture map and entries are emptied and the shelves start
// again at the top. The atlas texels and the entries buffer stay until overwritten.
void reset_atlas(GpuRenderer& renderer);

// The log line of a prepared texture (without its line break). `banks` are the owners of
// banks A to D.
std::string texture_log_line(const PreparedTexture& texture, std::optional<std::string_view> name,
                             std::uint32_t param, std::span<const BankOwner, 4> banks,
                             std::uint8_t captured);

// The frame's atlas work: reset check, the textures the frame draws (those whose texel slot is
// served by at least one of banks A to D mapped as that texture image slot, none of them
// written by a display capture), their keys over the frame's copies of texture memory,
// preparation of the missing ones on the calling thread's worker pool, shelf placement and
// upload. Returns each taking part (TEXIMAGE_PARAM, PLTT_BASE) pair's entry, 0 for none.
Result<AtlasFrameMap> update_texture_atlas(GpuRenderer& renderer, const MemoryBus& snapshot,
                                           std::span<const PreparedPolygon> draw_list,
                                           const TextureVram& vram);

}  // namespace km
