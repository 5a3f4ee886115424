// The window, its GPU objects and the drawing of each frame.

#include "app/window.hpp"

#include <vulkan/vulkan.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cmath>
#include <vector>

#include "app/canvas.hpp"
#include "app/icon.hpp"
#include "app/letterbox.hpp"
#include "present/present.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"
#include "shaders/window_present.hpp"

namespace km::app {

namespace {

// The built-in icon on the window; without it when it does not decode to 256 × 256 RGBA or
// the window system refuses it.
void set_icon(SDL_Window* window) {
    // The icon is used only when it decodes to exactly 256 × 256, because the surface below is
    // built with those sizes fixed.
    auto icon = decode_png(icon_png());
    if (!icon || icon->width != 256 || icon->height != 256) return;
    // The surface points at the icon's bytes without copying them, with rows 256 × 4 = 1024 bytes
    // apart, so it is freed while `icon` still holds the pixels.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon->bytes.data(), 256, 256, 32,
                                                              256 * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}

// Physical pixels, which on a high-DPI display exceed the logical size; a negative report becomes
// 0 before the unsigned cast instead of wrapping.
std::pair<std::uint32_t, std::uint32_t> physical_size(SDL_Window* window) {
    int width = 0, height = 0;
    SDL_GetWindowSizeInPixels(window, &width, &height);
    return {static_cast<std::uint32_t>(std::max(width, 0)),
            static_cast<std::uint32_t>(std::max(height, 0))};
}

// The pipeline has no vertex buffers, so the vs entry places the quad from the vertex index alone;
// draw_canvas draws it as a 4-vertex strip, and the target format must be the surface's.
Result<gpu::RenderPipeline> create_present_pipeline(const gpu::Device& device,
                                                    const gpu::BindGroupLayout& layout,
                                                    gpu::TextureFormat format) {
    const auto module =
        KM_TRY(device.create_shader_module({"window present", shaders::window_present()}));
    const auto pipeline_layout =
        KM_TRY(device.create_pipeline_layout({"window present", {layout}}));
    return device.create_render_pipeline(
        {.label = "window present",
         .layout = pipeline_layout,
         .vertex = {module, "vs", {}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleStrip,
                       .cull_mode = gpu::CullMode::None},
         .fragment = gpu::FragmentState{
             module, "fs", {{.format = format, .write_mask = gpu::ColorWrite::All}}}});
}

// The window's GPU objects: instance, surface, adapter and device, the surface's own
// configuration, the sampler, the canvas and the present pipeline.
Status create_window_gpu(WindowState& state, std::uint64_t resolution) {
    SDL_Window* window = state.window.get();
    unsigned count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) {
        return fail("no GPU instance: {}", SDL_GetError());
    }
    std::vector<const char*> names(count);
    SDL_Vulkan_GetInstanceExtensions(window, &count, names.data());
    gpu::InstanceDescriptor descriptor;
    descriptor.extensions.assign(names.begin(), names.end());
    if (state.on_gpu_message) {
        descriptor.validation = true;
        descriptor.on_message = state.on_gpu_message;
    }
    WindowGpu gpu;
    gpu.instance = KM_TRY(gpu::create_instance(descriptor));

    VkSurfaceKHR vulkan_surface = VK_NULL_HANDLE;
    // SDL makes the surface on the raw Vulkan instance, which is then wrapped; an instance without
    // a Vulkan handle ends here like a failed surface.
    if (!gpu.instance.vulkan_handle() ||
        !SDL_Vulkan_CreateSurface(window, static_cast<VkInstance>(gpu.instance.vulkan_handle()),
                                  &vulkan_surface)) {
        return fail("no surface: {}", SDL_GetError());
    }
    gpu::Surface surface =
        KM_TRY(gpu.instance.create_surface(reinterpret_cast<std::uint64_t>(vulkan_surface)));

    // Only an adapter that can present to this window's surface will do; the high-performance
    // preference favours a discrete GPU where there is a choice.
    auto adapter =
        gpu.instance.request_adapter({.power_preference = gpu::PowerPreference::HighPerformance,
                                      .force_fallback_adapter = false,
                                      .compatible_surface = surface});
    if (!adapter) return fail_text("no adapter");
    gpu.adapter = *adapter;
    gpu.device = KM_TRY(gpu.adapter.request_device({}));
    gpu.queue = gpu.device.queue();

    const auto [width, height] = physical_size(window);
    // Each side is kept at least 1, as handle_resize does later, so a 0 × 0 drawable area at
    // creation still gives a 1 × 1 configuration.
    auto configuration =
        surface.default_configuration(gpu.adapter, std::max(width, 1u), std::max(height, 1u));
    if (!configuration) return fail_text("no surface configuration");
    KM_CHECK(surface.configure(gpu.device, *configuration));

    gpu.sampler = KM_TRY(create_window_sampler(gpu.device, false));
    // Binding 0 is the canvas texture and binding 1 its sampler, both read in the fragment stage;
    // create_canvas fills its bind group in the same order.
    gpu.bind_group_layout = KM_TRY(gpu.device.create_bind_group_layout(
        {"window canvas",
         {{.binding = 0,
           .visibility = gpu::ShaderStage::Fragment,
           .texture = {gpu::TextureSampleType::Float, gpu::TextureViewDimension::D2}},
          {.binding = 1,
           .visibility = gpu::ShaderStage::Fragment,
           .sampler = {gpu::SamplerBindingType::Filtering}}}}));
    // A resolution of 0 is drawn as 1, so the first canvas is never smaller than 384 × 256.
    const auto r = static_cast<std::uint32_t>(std::max<std::uint64_t>(resolution, 1));
    auto canvas = KM_TRY(create_canvas(gpu.device, gpu.bind_group_layout, gpu.sampler,
                                       canvas_width(r), canvas_height(r)));
    gpu.canvas_texture = canvas.texture;
    gpu.canvas_view = canvas.view;
    gpu.bind_group = canvas.bind_group;
    gpu.present_pipeline =
        KM_TRY(create_present_pipeline(gpu.device, gpu.bind_group_layout, configuration->format));

    // State is filled only after every step succeeded, so a failure leaves surface_configuration
    // empty and create_window treats the window as not made.
    state.surface = std::move(surface);
    state.surface_configuration = *configuration;
    state.gpu = std::move(gpu);
    return {};
}

}  // namespace

void WindowDeleter::operator()(SDL_Window* window) const {
    SDL_DestroyWindow(window);
}

// Resolution 2, the GPU, 8.34 ms, 5 ms and 60 frames read "(2x, 3D on GPU)  game 8.3 ms/pass,
// display 5.0 ms/frame, 60 frames/s" after the name.
std::string window_title(std::uint64_t resolution, bool gpu_3d, double game_ms, double display_ms,
                         std::uint32_t frames) {
    return fmt::format(
        "Kalimora+  ({}x, 3D on {})  game {:.1f} ms/pass, display {:.1f} ms/frame, {} frames/s",
        resolution, gpu_3d ? "GPU" : "CPU", game_ms, display_ms, frames);
}

// Only magnification follows the menu item; shrinking the canvas into a smaller window is always
// linear.
Result<gpu::Sampler> create_window_sampler(const gpu::Device& device, bool linear) {
    return device.create_sampler(
        {.label = "window canvas",
         .mag_filter = linear ? gpu::FilterMode::Linear : gpu::FilterMode::Nearest,
         .min_filter = gpu::FilterMode::Linear,
         .mipmap_filter = gpu::MipmapFilterMode::Nearest,
         .lod_min_clamp = 0,
         .lod_max_clamp = 32,
         .max_anisotropy = 1});
}

// CopyDst lets draw_canvas write each frame into the texture, TextureBinding lets the pipeline
// sample it; the bind group holds view and sampler, so changing either needs a new one.
Result<CanvasObjects> create_canvas(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                    const gpu::Sampler& sampler, std::uint32_t width,
                                    std::uint32_t height) {
    CanvasObjects canvas;
    canvas.texture = KM_TRY(device.create_texture(
        {.label = "canvas",
         .size = {width, height, 1},
         .format = gpu::TextureFormat::Rgba8UnormSrgb,
         .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding}));
    canvas.view = KM_TRY(canvas.texture.create_view());
    canvas.bind_group = KM_TRY(device.create_bind_group(
        {"window canvas",
         layout,
         {{.binding = 0, .texture_view = canvas.view}, {.binding = 1, .sampler = sampler}}}));
    return canvas;
}

// Sampler and canvas are both made before either is stored, so on failure the old pair stays and
// keeps drawing.
Status set_window_filter(WindowGpu& gpu, bool linear, std::uint32_t width, std::uint32_t height) {
    auto sampler = KM_TRY(create_window_sampler(gpu.device, linear));
    auto canvas = KM_TRY(create_canvas(gpu.device, gpu.bind_group_layout, sampler, width, height));
    gpu.sampler = std::move(sampler);
    gpu.canvas_texture = std::move(canvas.texture);
    gpu.canvas_view = std::move(canvas.view);
    gpu.bind_group = std::move(canvas.bind_group);
    return {};
}

// The old texture, view and bind group stay when making the new ones fails.
Status resize_canvas(WindowGpu& gpu, std::uint32_t width, std::uint32_t height) {
    auto canvas =
        KM_TRY(create_canvas(gpu.device, gpu.bind_group_layout, gpu.sampler, width, height));
    gpu.canvas_texture = std::move(canvas.texture);
    gpu.canvas_view = std::move(canvas.view);
    gpu.bind_group = std::move(canvas.bind_group);
    return {};
}

// Window scale 3 with no saved size gives a 1152 × 768 picture area; with a strip 24 units high
// the window is 1152 × 792.
std::pair<int, int> first_window_size(const WindowState& state, double strip_logical_height) {
    double width = 384.0 * state.window_scale;
    double height = 256.0 * state.window_scale;
    if (state.saved_window_size) std::tie(width, height) = *state.saved_window_size;
    return {static_cast<int>(std::lround(width)),
            static_cast<int>(std::lround(height + strip_logical_height))};
}

std::pair<double, double> picture_logical_size(int window_width, int window_height,
                                               double strip_logical_height) {
    // The strip's height comes off the window's; a window shorter than the strip gives a picture
    // height of 0, not a negative one.
    return {static_cast<double>(window_width), std::max(window_height - strip_logical_height, 0.0)};
}

Status create_window(WindowState& state, std::uint64_t resolution, double strip_logical_height,
                     WindowHost& host) {
    if (state.surface_configuration) return {};
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return fail("no window: {}", SDL_GetError());
    }
    // The saved size and the window scale give the picture area; the strip comes on top, in the
    // window's own units as the picture's are.
    const auto [width, height] = first_window_size(state, strip_logical_height);
    SDL_Window* window = SDL_CreateWindow(
        "Kalimora+", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
        SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) return fail("no window: {}", SDL_GetError());
    set_icon(window);
    state.window.reset(window);

    // Without its GPU objects the window is destroyed, so the next call starts over from nothing.
    if (auto made = create_window_gpu(state, resolution); !made) {
        state.window.reset();
        return made;
    }
    host.build_menu();
    // create_window_gpu always makes a nearest sampler; smooth scaling from the settings swaps in
    // a linear sampler with a new canvas of the same size.
    if (state.smooth_window_scaling) {
        const auto r = static_cast<std::uint32_t>(std::max<std::uint64_t>(resolution, 1));
        KM_CHECK(set_window_filter(*state.gpu, true, canvas_width(r), canvas_height(r)));
    }
    return {};
}

std::optional<std::string> take_title(WindowState& state, SharedState& shared,
                                      std::uint64_t resolution, bool gpu_3d,
                                      std::chrono::steady_clock::time_point now) {
    // Within a second of the last title nothing is taken or reset, so display time and frame count
    // keep adding up.
    if (now - state.last_title_at < std::chrono::seconds(1)) return std::nullopt;
    const PassStats stats = shared.take_pass_stats();
    std::optional<std::string> title;
    // Without passes, or without a window, no title is made, but the display figures below start
    // again all the same.
    if (stats.passes != 0 && state.window) {
        using Ms = std::chrono::duration<double, std::milli>;
        // 50 ms of game time over 6 passes gives 8.3 ms/pass; 300 ms of display over 60 frames
        // gives 5.0 ms/frame; the floor of 1 only guards a count of 0.
        const double game = Ms(stats.total).count() / stats.passes;
        const double display =
            Ms(state.display_time).count() / std::max<std::uint32_t>(state.frames_since_title, 1);
        // The frame count over an interval of at least one second stands as frames per second.
        title = window_title(resolution, gpu_3d, game, display, state.frames_since_title);
    }
    state.display_time = std::chrono::nanoseconds(0);
    state.frames_since_title = 0;
    state.last_title_at = now;
    return title;
}

void draw_canvas(WindowState& state, std::span<const std::uint8_t> canvas, std::uint32_t r,
                 std::uint32_t strip_height, const StripPainter& strip) {
    if (!state.surface_configuration || !state.gpu) return;
    WindowGpu& gpu = *state.gpu;
    const std::uint32_t width = canvas_width(r), height = canvas_height(r);
    const bool picture = !canvas.empty();
    // A canvas of the wrong byte count is dropped whole; at r = 2 it must be 768 × 512 × 4 =
    // 1,572,864 bytes.
    if (picture && canvas.size() != std::size_t{width} * height * 4) return;
    // The texture follows the resolution: when it changed since the canvas was made, a new one is
    // made here, and the frame is skipped if that fails.
    if (picture && (gpu.canvas_texture.width() != width || gpu.canvas_texture.height() != height)) {
        if (!resize_canvas(gpu, width, height)) return;
    }
    // Rows are width × 4 bytes apart with no padding, and the whole texture is written at once.
    if (picture && !gpu.queue.write_texture({.texture = gpu.canvas_texture}, canvas,
                                            {0, width * 4, height}, {width, height, 1})) {
        return;
    }
    const gpu::SurfaceTexture target = state.surface.current_texture();
    if (target.status != gpu::SurfaceTextureStatus::Success &&
        target.status != gpu::SurfaceTextureStatus::Suboptimal) {
        return;
    }
    auto view = target.texture.create_view();
    if (!view) return;
    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    // Clearing to black gives the letterbox bars, and the whole picture area when there is no
    // canvas.
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "window",
         .color_attachments = {
             {*view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {0.0, 0.0, 0.0, 1.0}}}});
    // The letterbox over the picture area below the strip.
    const double surface_width = state.surface_configuration->width;
    const double surface_height = state.surface_configuration->height;
    // The letterbox is fitted to the area below the strip and then moved down by the strip's
    // height; a strip taller than the surface leaves an area height of 0.
    const double area_height = std::max(surface_height - strip_height, 0.0);
    const Band band = letterbox(surface_width, area_height);
    if (picture) {
        pass.set_viewport(static_cast<float>(band.x), static_cast<float>(band.y + strip_height),
                          static_cast<float>(band.width), static_cast<float>(band.height), 0, 1);
        pass.set_pipeline(gpu.present_pipeline);
        pass.set_bind_group(0, gpu.bind_group);
        pass.draw(4, 1);
    }
    // The strip comes after the picture in the same pass, so it lies over it, and it gets the
    // whole surface's size rather than the picture area's.
    if (strip) {
        strip(pass, state.surface_configuration->width, state.surface_configuration->height);
    }
    pass.end();
    auto commands = encoder.finish();
    if (!commands || !gpu.queue.submit(*commands)) return;
    (void)state.surface.present();
}

void draw_frame(WindowState& state, RendererState& renderer, SharedState& shared,
                std::uint32_t strip_height, const StripPainter& strip,
                std::chrono::steady_clock::time_point now) {
    // display_time counts rendering and composing only; the draw_canvas call after it is outside
    // the measure, and the early return adds nothing.
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = static_cast<std::uint32_t>(std::max<std::uint64_t>(renderer.resolution, 1));
    if (!state.newest_frame) {
        draw_canvas(state, {}, r, strip_height, strip);
        return;
    }
    ScreenImages images;
    run_on_worker_pool([&] { images = render_frame(renderer, state.newest_frame->snapshot); });
    // The canvas buffer stays for the next redraw: 6 MiB at resolution 4 are cheaper to keep
    // than to allocate and clear every time.
    state.canvas.resize(std::size_t{canvas_width(r)} * canvas_height(r) * 4);
    compose_canvas_into(state.canvas, images.top, images.bottom, r);
    // The screen images go back to the renderer only after composing, which still reads them.
    keep_screen_images(renderer, std::move(images));
    state.display_time += std::chrono::steady_clock::now() - t0;
    state.frames_since_title += 1;
    // What drew this frame's 3D layer: the CPU for a plain frame (at 1x without an option that
    // changes the picture, where the GPU only shows the canvas), and for an enhanced one when
    // the presenter has stopped drawing on the GPU (a lost device) or sends frames to the CPU
    // (the compositor does not fit at the resolution).
    const bool gpu_3d = choose_frame_path(renderer) == FramePath::Gpu;
    if (auto title = take_title(state, shared, renderer.resolution, gpu_3d, now)) {
        SDL_SetWindowTitle(state.window.get(), title->c_str());
    }
    draw_canvas(state, state.canvas, r, strip_height, strip);
}

// Each side is at least 1, so a 0 × 0 drawable area still gets a 1 × 1 surface.
void handle_resize(WindowState& state, std::uint32_t width, std::uint32_t height) {
    if (!state.surface_configuration || !state.gpu) return;
    state.surface_configuration->width = std::max(width, 1u);
    state.surface_configuration->height = std::max(height, 1u);
    (void)state.surface.configure(state.gpu->device, *state.surface_configuration);
}

void handle_occlusion(WindowState& state, WindowHost& host) {
    // The flag is read from the window rather than from the event, so shown, hidden and restored
    // events all end with the current state.
    state.minimised =
        state.window && (SDL_GetWindowFlags(state.window.get()) & SDL_WINDOW_MINIMIZED) != 0;
    host.update_lid(state.minimised);
}

WindowEventResult handle_window_change(WindowState& state, const SDL_Event& event,
                                       WindowHost& host) {
    if (event.type == SDL_QUIT) {
        host.shut_down_game();
        return WindowEventResult::EndLoop;
    }
    if (event.type != SDL_WINDOWEVENT || !state.window ||
        event.window.windowID != SDL_GetWindowID(state.window.get())) {
        return WindowEventResult::None;
    }
    switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            // The size is read again in physical pixels rather than taken from the event, so the
            // surface matches the drawable area on a high-DPI display.
            const auto [width, height] = physical_size(state.window.get());
            handle_resize(state, width, height);
            return WindowEventResult::Redraw;
        }
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_HIDDEN:
            handle_occlusion(state, host);
            return WindowEventResult::None;
        case SDL_WINDOWEVENT_EXPOSED:
            return WindowEventResult::Redraw;
        case SDL_WINDOWEVENT_CLOSE:
            host.shut_down_game();
            return WindowEventResult::EndLoop;
        default:
            return WindowEventResult::None;
    }
}

}  // namespace km::app
