// Model textures on the GPU: as stored, as a mip chain, or resampled and then a mip chain.

#include <algorithm>

#include "model/model_renderer.hpp"
#include "model/upscale.hpp"

namespace km::model {

Result<ModelTexture> upload_model_texture(const gpu::Device& device, const gpu::Queue& queue,
                                          const RgbaImage& image, std::uint32_t mode,
                                          std::uint32_t factor) {
    const std::uint32_t width = std::max(image.width, 1u);
    const std::uint32_t height = std::max(image.height, 1u);
    // A side of 0 has no rows to read: the texture is made from transparent ones.
    RgbaImage raised;
    const RgbaImage* source = &image;
    if (image.width == 0 || image.height == 0) {
        raised = RgbaImage{width, height, Bytes(std::size_t{width} * height * 4, 0)};
        source = &raised;
    }
    if (source->pixels.size() / 4 / width < height) {
        return fail("a texture of {}x{} has only {} bytes", width, height, source->pixels.size());
    }

    std::vector<RgbaImage> chain;
    if (mode == 1) {
        chain = mip_chain(*source);
    } else if (mode == 2) {
        const std::uint64_t scale = std::max(factor, 1u);
        const std::uint64_t largest = device.limits().max_texture_dimension_2d;
        if (width * scale > largest || height * scale > largest) {
            return fail("a texture of {}x{} enlarged {} times exceeds the GPU's largest side, {}",
                        width, height, scale, largest);
        }
        chain = mip_chain(resample_image(*source, static_cast<std::uint32_t>(width * scale),
                                         static_cast<std::uint32_t>(height * scale), false));
    }
    // Mode 0 (and any other) writes the source as it is, without a copy.
    const std::span<const RgbaImage> levels =
        chain.empty() ? std::span<const RgbaImage>(source, 1) : std::span<const RgbaImage>(chain);

    const gpu::Texture texture = KM_TRY(device.create_texture(
        {.label = "model texture",
         .size = {levels[0].width, levels[0].height, 1},
         .mip_level_count = static_cast<std::uint32_t>(levels.size()),
         .format = gpu::TextureFormat::Rgba8Unorm,
         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst}));
    gpu::Queue writer = queue;  // a handle of the same queue (writes need a non-const one)
    for (std::uint32_t level = 0; level < levels.size(); ++level) {
        const RgbaImage& l = levels[level];
        KM_CHECK(writer.write_texture({.texture = texture, .mip_level = level}, l.pixels,
                                      {0, l.width * 4, l.height}, {l.width, l.height, 1}));
    }
    return ModelTexture{KM_TRY(texture.create_view()), device, width, height};
}

}  // namespace km::model
