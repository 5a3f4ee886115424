#pragma once
// PNG files as the developer tool reads and writes them: RGBA images, 8 bits a channel.

#include <filesystem>

#include "content/font.hpp"
#include "platform/error.hpp"

namespace kmdev {

km::Result<km::RgbaImage> read_image(const std::filesystem::path& path);

km::Status write_image(const std::filesystem::path& path, const km::RgbaImage& image);

}  // namespace kmdev
