/*
 * Bridges the PNG codec and the tool's RgbaImage: read_image moves the decoded bytes into an
 * RgbaImage, and write_image encodes one and writes the whole file, each passing errors on through
 * KM_TRY.
 */
#include "png.hpp"

#include "platform/files.hpp"
#include "render3d/image_png.hpp"

namespace kmdev {

km::Result<km::RgbaImage> read_image(const std::filesystem::path& path) {
    km::Rgba8Image png = KM_TRY(km::read_png(path));
    return km::RgbaImage{png.width, png.height, std::move(png.bytes)};
}

km::Status write_image(const std::filesystem::path& path, const km::RgbaImage& image) {
    const auto png = KM_TRY(km::encode_png_rgba8(image.width, image.height, image.pixels));
    return km::write_file_whole(path, png);
}

}  // namespace kmdev
