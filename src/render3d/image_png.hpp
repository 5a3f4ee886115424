#pragma once
// PNG reading and writing for dumps and replacement images.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace km {

// RGBA8 pixels, four bytes a pixel, row-major.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

// The decoder's memory limit: an image that needs more counts as unreadable.
inline constexpr std::uint64_t kPngMemoryLimit = 64ull << 20;

// Decodes any PNG to RGBA8: palettes and low bit depths expanded, 16-bit samples stripped to 8,
// a transparency chunk turned into alpha, grey spread to R, G and B, alpha 255 where the image
// has none.
Result<Rgba8Image> decode_png(std::span<const std::uint8_t> file);
Result<Rgba8Image> read_png(const std::filesystem::path& path);

// An 8-bit RGBA, non-interlaced PNG of the pixels (width * height * 4 bytes).
Result<std::vector<std::uint8_t>> encode_png_rgba8(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba);

}  // namespace km
