#pragma once
// Dumps and replacement images. Pictures live in the category folders "textures", "planes" and
// "sprites" of a dump or mods folder, named after the asset index's name when there is one and
// always also after their key. A name is a path below the category folder ("/" leads into
// subfolders).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render3d/float_image.hpp"
#include "render3d/image_png.hpp"
#include "render3d/texture_key.hpp"

namespace km {

// The candidate paths in the order they are tried: the named path when a usable name is given,
// then the key path. A name that would lead out of the category folder (a root, a drive or a
// ".." component) is left out.
std::vector<std::filesystem::path> replacement_paths(const std::filesystem::path& folder,
                                                     std::string_view category, TextureKey key,
                                                     std::optional<std::string_view> name);

// Writes the picture as an RGBA8 PNG to the first candidate path unless something already
// stands there. The file appears whole or not at all; failures are silent.
void dump_texture_png(const std::filesystem::path& folder, std::string_view category,
                      TextureKey key, std::optional<std::string_view> name,
                      const FloatImage& image);

// True when a candidate path is an existing regular file.
bool replacement_exists(const std::filesystem::path& folder, std::string_view category,
                        TextureKey key, std::optional<std::string_view> name);

// The first candidate that reads as a PNG, as RGBA8.
std::optional<Rgba8Image> load_replacement_png(const std::filesystem::path& folder,
                                               std::string_view category, TextureKey key,
                                               std::optional<std::string_view> name);

// Bilinear resampling with the pixel centres aligned to target width x target height BGR555
// words, bit 15 set where the resampled alpha is at least 0.5. A target of no pixels gives an
// empty list; a source with too few bytes gives transparent words.
std::vector<std::uint32_t> resize_rgba_to_bgr555(std::uint32_t source_width,
                                                 std::uint32_t source_height,
                                                 std::span<const std::uint8_t> rgba,
                                                 std::uint32_t target_width,
                                                 std::uint32_t target_height);

}  // namespace km
