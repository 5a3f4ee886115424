// kmdev heroine-render CONTENT PREFIX OUT.png --look NAME --size WxH [--preset N]
//     [--backdrop PNG] [--overlay PNG] [--fade F] [pose options]: the heroine posed as
// kmdev heroine-pose poses her (the pose options of pose_options.hpp), framed by fit_view at yaw
// pi (seen through camera preset N, lift 0, when given), made into the draw list at the look's
// tessellation and drawn by the model renderer on a device of its own into a W x H PNG, over the
// backdrop and under the overlay and the fade. Prints the adapter's name, then the size.

#include <array>
#include <charconv>
#include <numbers>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "model/camera.hpp"
#include "model/model_frame.hpp"
#include "platform/files.hpp"
#include "png.hpp"
#include "pose_options.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"
#include "support/vulkan_libraries.hpp"

namespace {

constexpr std::array<std::string_view, 6> kRenderOwnOptions = {
    "--look", "--size", "--preset", "--backdrop", "--overlay", "--fade"};

constexpr std::string_view kPositionalUsage = "CONTENT PREFIX ";
static_assert(kmdev::kPoseUsage.starts_with(kPositionalUsage));

const std::string heroine_render_usage = fmt::format(
    "CONTENT PREFIX OUT.png --look NAME --size WxH [--preset N] [--backdrop PNG] "
    "[--overlay PNG] [--fade F] {}",
    kmdev::kPoseUsage.substr(kPositionalUsage.size()));

int run_heroine_render(const kmdev::Args& args);
const kmdev::Command heroine_render_command{"heroine-render", heroine_render_usage,
                                            run_heroine_render};

// The view through the content folder's camera preset `number`, lift 0.
km::Result<km::model::CameraView> preset_view(const std::string& content, std::int32_t number) {
    const auto presets =
        km::model::load_camera_presets(std::filesystem::path(content) / "assets/arc");
    const auto preset = presets.find(number);
    if (preset == presets.end()) return km::fail("no preset {}", number);
    const km::StaticImage image = KM_TRY(km::load_static_image(content));
    return km::model::camera_view(preset->second.words, image, 0);
}

// The look, size and extras of the command's own options; none when one does not read.
struct RenderOptions {
    std::string look;
    std::uint32_t width = 0, height = 0;
    std::optional<std::int32_t> preset;
    std::optional<std::string> backdrop, overlay;
    float fade = 0;
};

std::optional<RenderOptions> render_options(const kmdev::PoseOptions& options) {
    const auto& values = options.values;
    const auto look = values.find("--look");
    const auto size = values.find("--size");
    RenderOptions r;
    if (look == values.end() || size == values.end() ||
        !kmdev::parse_size(size->second, r.width, r.height) || r.width == 0 || r.height == 0)
        return std::nullopt;
    r.look = look->second;
    if (const auto preset = values.find("--preset"); preset != values.end())
        if (!kmdev::parse_whole(preset->second, r.preset.emplace())) return std::nullopt;
    if (const auto fade = values.find("--fade"); fade != values.end())
        if (!kmdev::parse_float(fade->second, r.fade)) return std::nullopt;
    if (const auto backdrop = values.find("--backdrop"); backdrop != values.end())
        r.backdrop = backdrop->second;
    if (const auto overlay = values.find("--overlay"); overlay != values.end())
        r.overlay = overlay->second;
    return r;
}

int run_heroine_render(const kmdev::Args& args) {
    auto options = kmdev::parse_pose_options(args, kRenderOwnOptions, {}, 1);
    const auto own = options ? render_options(*options) : std::nullopt;
    if (!own) return kmdev::usage(heroine_render_command);
    const auto look = km::model::parse_look(own->look);
    if (!look) return kmdev::fail(fmt::format("unknown look {}", own->look));

    const auto inputs = kmdev::load_pose_inputs(*options);
    if (!inputs) return kmdev::fail(inputs.error().text);
    options->request.tessellation_level = look->tessellation_level;
    const auto posed = km::model::pose_heroine(inputs->heroine, options->request, inputs->tables);
    if (!posed) return kmdev::fail(posed.error().text);
    km::model::ModelView view = km::model::fit_view(posed->triangles, std::numbers::pi, 0, {});
    if (own->preset) {
        auto camera = preset_view(options->content, *own->preset);
        if (!camera) return kmdev::fail(camera.error().text);
        view.camera = *camera;
    }
    std::optional<km::RgbaImage> backdrop, overlay;
    for (const auto& [path, image] :
         {std::pair{&own->backdrop, &backdrop}, {&own->overlay, &overlay}}) {
        if (!*path) continue;
        auto read = kmdev::read_image(**path);
        if (!read) return kmdev::fail(read.error().text);
        *image = std::move(*read);
    }

    const auto device = km::model::create_render_device();
    if (!device) return kmdev::fail("no GPU device");
    km::test::keep_vulkan_libraries_loaded();
    fmt::print("adapter: {}\n", device->device.adapter_info().name);

    // The frame as a host draws it, its parallel parts on the worker pool.
    km::Result<km::RgbaImage> frame = std::unexpected(km::Error{});
    km::run_on_worker_pool([&] {
        frame = [&]() -> km::Result<km::RgbaImage> {
            std::optional<km::model::TessellationOptions> tessellation;
            if (look->tessellation_level > 1)
                tessellation = km::model::TessellationOptions{look->tessellation_level, 1.0, 50.0};
            km::model::TextureCache cache;
            const km::model::DrawList list = km::model::build_draw_list(
                posed->triangles, posed->materials, posed->toon, posed->outline,
                inputs->heroine.textures, cache, tessellation);
            km::model::ModelRenderer renderer = KM_TRY(
                km::model::new_model_renderer(device->device, device->queue, own->width,
                                              own->height, km::gpu::TextureFormat::Rgba8Unorm));
            km::model::set_render_look(renderer, *look);
            if (backdrop) KM_CHECK(km::model::set_backdrop_image(renderer, *backdrop));
            if (overlay) KM_CHECK(km::model::set_overlay_image(renderer, *overlay));
            km::model::set_fade(renderer, own->fade);
            return km::model::render_to_image(renderer, list, view, own->width, own->height);
        }();
    });
    if (!frame) return kmdev::fail(frame.error().text);
    const auto png = km::encode_png_rgba8(frame->width, frame->height, frame->pixels);
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(options->operands[0], *png); !written)
        return kmdev::fail(written.error().text);
    fmt::print("{}x{}\n", frame->width, frame->height);
    return 0;
}

const kmdev::Register registered_heroine_render{heroine_render_command};

}  // namespace
