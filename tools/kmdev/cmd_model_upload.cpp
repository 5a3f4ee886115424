// kmdev model-upload IN.png --mode M [--factor F]: an image uploaded as a model texture on a
// device of the model renderer's own (texture mode 0 as stored, 1 mip chain, 2 resampled by F
// and then a mip chain).

#include <optional>

#include "kmdev.hpp"
#include "model/model_renderer.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"
#include "support/vulkan_libraries.hpp"

namespace {

int run_model_upload(const kmdev::Args& args);
const kmdev::Command model_upload_command{"model-upload", "IN.png --mode M [--factor F]",
                                          run_model_upload};

int run_model_upload(const kmdev::Args& args) {
    std::optional<std::string> file;
    std::optional<std::uint32_t> mode;
    // Without --factor the factor is 1.
    std::uint32_t factor = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Both options share one number parser. A repeated option overrides the earlier one.
        if ((arg == "--mode" || arg == "--factor") && i + 1 < args.size()) {
            std::uint32_t n = 0;
            if (!kmdev::parse_u32(args[++i], n))
                return kmdev::fail(fmt::format("invalid {}: {}", arg.substr(2), args[i]));
            if (arg == "--mode") {
                mode = n;
            } else {
                factor = n;
            }
        } else if (arg.starts_with("--") || file) {
            return kmdev::usage(model_upload_command);
        } else {
            file = arg;
        }
    }
    // --mode is required; --factor is not.
    if (!file || !mode) return kmdev::usage(model_upload_command);
    auto png = km::read_png(*file);
    if (!png) return kmdev::fail(png.error().text);
    // The decoded PNG bytes are moved into the image, so png must not be used after this line.
    const km::RgbaImage image{png->width, png->height, std::move(png->bytes)};

    const auto device = km::model::create_render_device();
    if (!device) return kmdev::fail("no GPU device");
    // The Vulkan libraries are kept loaded once a device has been created.
    km::test::keep_vulkan_libraries_loaded();
    fmt::print("adapter: {}\n", device->device.adapter_info().name);
    // texture starts as an error so it holds a value before the worker-pool lambda assigns the
    // upload result.
    km::Result<km::model::ModelTexture> texture = std::unexpected(km::Error{});
    km::run_on_worker_pool([&] {
        texture =
            km::model::upload_model_texture(device->device, device->queue, image, *mode, factor);
    });
    if (!texture) return kmdev::fail(texture.error().text);
    // levels, top and the first size come from the GPU texture itself; the second size is the one
    // the ModelTexture reports.
    const km::gpu::Texture uploaded = texture->view.texture();
    fmt::print("levels={} top={}x{} size={}x{}\n", uploaded.mip_level_count(), uploaded.width(),
               uploaded.height(), texture->width, texture->height);
    return 0;
}

const kmdev::Register registered_model_upload{model_upload_command};

}  // namespace
