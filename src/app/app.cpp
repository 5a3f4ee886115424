/*
 * Starts and runs the program. program_main calls the start-up stages in a fixed order: the
 * settings, the content folder, the machine, the battery save, the sound, clock and recorder, the
 * power-on, the event loop, the presenter, the game thread, and then the App record. Each stage
 * returns either its result or the exit code the program ends with, having printed or shown its
 * message first. The SDL event loop then passes each event to the menu strip, the gamepads, the
 * menu accelerators, the input and the window, stopping at the first that takes it, and redraws
 * when idle. At the end the App is destroyed before the sound stream, and SDL is shut down last.
 */
#include "app/app.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <fmt/format.h>

#include "app/audio.hpp"
#include "app/builtin_translation.hpp"
#include "app/cli.hpp"
#include "app/first_run.hpp"
#include "app/game_thread.hpp"
#include "app/help.hpp"
#include "app/pass.hpp"
#include "app/recorder.hpp"
#include "app/save_file.hpp"
#include "app/shutdown.hpp"
#include "app/view_menu.hpp"
#include "content/game_fs.hpp"
#include "guest/interp.hpp"
#include "natives/flow/flow_code.hpp"
#include "natives/machine.hpp"
#include "natives/rtc.hpp"
#include "nitro/assetindex.hpp"
#include "platform/dialogs.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"
#include "present/gpu_frame.hpp"
#include "present/prepare.hpp"
#include "present/settings.hpp"
#include "render3d/worker_pool.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;

// The title of every error box shown by the start-up stages.
constexpr std::string_view product = "Kalimora+";

// A failure of the platform itself (the event loop, a thread, the pool): one line, and the
// process ends at once, whatever threads still run.
[[noreturn]] void internal_error(std::string_view text) {
    // std::_Exit runs no destructors or atexit handlers, so a game thread that is still joinable
    // cannot reach std::terminate. Whether _Exit flushes stdio is implementation-defined, so the
    // next line flushes stderr first.
    fmt::print(stderr, "internal error: {}\n", text);
    std::fflush(stderr);
    std::_Exit(1);
}

// --- The event loop

// The window library's event loop: SDL's video and event subsystems, which also turn SIGINT
// and SIGTERM into a quit event.
Status create_event_loop() {
    // SDL_InitSubSystem returns 0 on success and a negative value on failure; SDL_GetError
    // supplies the failure text.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail("{}", SDL_GetError());
    return {};
}

// A failure that ends the program at once: its text on the error console.
[[noreturn]] void stop_program(std::string_view text) {
    // Works like internal_error but prints no prefix. It is used for window, strip and
    // strip-renderer failures once the loop is running.
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
    std::_Exit(1);
}

// Polls continuously: the first iteration resumes the application, every event goes to the
// window handler (SDL's quit event, which SIGINT and SIGTERM also send, is a close request),
// and each time the queue is empty the idle handler runs and a requested redraw is made.
Status run_event_loop(App& app) {
    // Runs before the first poll, so the strip and the window exist before any event is handled.
    handle_resume(app);
    while (!app.loop_ended) {
        // The inner drain checks loop_ended before each poll. Once an event ends the loop, no
        // further events are taken, and the outer check breaks before the idle handler runs.
        SDL_Event event;
        while (!app.loop_ended && SDL_PollEvent(&event)) handle_window_event(app, event);
        if (app.loop_ended) break;
        // The gamepads are passed as a pointer that is null when Gamepads::start failed at
        // start-up.
        handle_idle(app, IdleParts{app.input, app.gamepads ? &*app.gamepads : nullptr, *app.shared,
                                   app.frames, app.window.newest_frame, app.window.display_time,
                                   app.recording_folder});
        if (app.loop_ended) break;  // a menu command closed the game
        // The flag is cleared before drawing. A request made while the frame is being drawn
        // therefore survives until the next pass of the loop.
        if (app.redraw_requested || (app.strip && app.strip->wants_redraw())) {
            app.redraw_requested = false;
            redraw(app, std::chrono::steady_clock::now());
        }
    }
    // Returns a Status but has no failing path, so the caller's error branch cannot be reached
    // from this code.
    return {};
}

// --- Start-up pieces

// Makes sure the pool exists, so that its creation fails here and not in the first frame.
Status start_worker_pool() {
    // The empty task forces the pool into existence. Any exception thrown while building it
    // becomes a Status failure instead of escaping.
    try {
        run_on_worker_pool([] {});
    } catch (const std::exception& e) {
        return fail("the worker pool could not be built: {}", e.what());
    }
    return {};
}

}  // namespace

// --- The event loop's handlers

void handle_resume(App& app) {
    // A surface configuration means the window already exists, so a second resume does nothing.
    if (app.window.surface_configuration) return;
    // The strip is made once and kept. A failure to make it ends the program.
    if (!app.strip) {
        auto strip = MenuStrip::create();
        if (!strip) stop_program(strip.error().text);
        app.strip = std::move(*strip);
    }
    // The window is created with room for the strip's logical height, and the App serves as its
    // host.
    if (auto made = create_window(app.window, app.resolution, app.strip_logical_height(), app);
        !made)
        stop_program(made.error().text);
}

void handle_window_event(App& app, const SDL_Event& event) {
    // The strip sees each event first. Its redraw request is kept even when the event goes on to
    // the handlers below.
    if (app.strip) {
        const StripEventResult taken = app.strip->handle_event(event);
        if (taken.redraw) app.redraw_requested = true;
        if (taken.consumed) return;
    }
    if (app.gamepads && app.gamepads->handle_event(event)) return;
    if (app.menu && take_accelerator(*app.menu, event)) return;
    if (handle_input_event(app.input, event, app)) return;
    // Reached only when no earlier handler took the event.
    switch (handle_window_change(app.window, event, app)) {
        case WindowEventResult::Redraw:
            app.redraw_requested = true;
            break;
        case WindowEventResult::EndLoop:
            app.loop_ended = true;
            break;
        case WindowEventResult::None:
            break;
    }
}

void redraw(App& app, std::chrono::steady_clock::time_point now) {
    StripPainter painter;
    if (app.strip && app.strip_renderer && app.menu) {
        // The painter stays empty unless the strip, its renderer and the menu all exist. The
        // result of draw_strip is discarded.
        painter = [&app](gpu::RenderPassEncoder& pass, std::uint32_t width, std::uint32_t height) {
            (void)draw_strip(pass, *app.strip, *app.strip_renderer, *app.menu, width, height);
        };
    }
    draw_frame(app.window, app.renderer, *app.shared, app.strip_height(), painter, now);
    // Runs after each draw so that the Gpu3d check and the GPU description follow what the
    // renderer actually used.
    app.follow_the_presenter();
}

// --- The App as the host of the idle handler, the input, the menu, the window and the save
// commands

bool App::run_next_menu_event() {
    // Handles at most one queued event per call. It returns false when there is no menu or no
    // event, so a caller can loop until false.
    if (!menu) return false;
    const auto event = menu->take_event();
    if (!event) return false;
    handle_menu_event(*menu, *this, *event);
    return true;
}

// The view values are read from the menu's items: without a menu nothing is written.
void App::save_settings() {
    write_menu_settings(settings_path, settings_object, menu ? &*menu : nullptr, stored,
                        input.bindings, picture_size());
}

bool App::take_restart_request() {
    // Returns the flag and clears it, so each restart request is reported once.
    return std::exchange(restart_requested, false);
}

void App::restart() {
    app::restart(arguments);
}

void App::message_box(BoxLevel level, std::string_view title, std::string_view text) {
    // Any level other than warning is shown as information.
    km::message_box(title, text,
                    level == BoxLevel::warning ? km::BoxLevel::Warning : km::BoxLevel::Information);
}

void App::error_box(std::string_view title, std::string_view text) {
    km::error_box(title, text);
}

bool App::confirm_box(std::string_view title, std::string_view text) {
    return km::confirm_box(title, text);
}

std::optional<fs::path> App::open_file(std::string_view title, std::string_view filter_name,
                                       std::span<const std::string_view> extensions) {
    // A single filter holding every given extension.
    FileFilter filter{std::string(filter_name), {}};
    for (const std::string_view extension : extensions) filter.extensions.emplace_back(extension);
    return open_file_dialog(title, {filter});
}

std::optional<fs::path> App::save_file(std::string_view title, std::string_view suggested_name) {
    return save_file_dialog(title, {}, suggested_name);
}

void App::pause_saves() {
    // The gate is shared with the game thread through GameThreadParts; build_app sets it before
    // the loop starts.
    save_gate->pause();
}

void App::resume_saves() {
    save_gate->resume();
}

void App::shut_down_game(bool discard_save) {
    // Settings are written through the App's save_settings, so the view values are read from the
    // menu when one exists.
    app::shut_down_game(ShutdownParts{.write_settings = [this] { save_settings(); },
                                      .shared = *shared,
                                      .frames = frames,
                                      .game_thread = game_thread,
                                      .recording_folder = recording_folder,
                                      .keep_recordings = stored.keep_recordings},
                        discard_save);
}

void App::set_lid_checked(bool checked) {
    // The stored check is combined with the window's current minimised state.
    lid_checked = checked;
    update_lid();
}

void App::open_folder(const fs::path& folder) {
    (void)open_path(folder);
}

void App::show_about() {
    app::show_about();
}

void App::show_notices() {
    app::show_notices(data_path);
}

void App::start_rebinding(std::size_t button) {
    app::start_rebinding(input, button, *this);
}

void App::reset_keys() {
    app::reset_keys(input, *this);
}

std::optional<ViewChecks> App::view_checks() const {
    if (!menu) return std::nullopt;
    // There is no value without a menu. choose_resolution and apply_view_menu receive that empty
    // value.
    return ViewChecks{.texture_filtering = menu->checked(MenuCommand::TextureFiltering),
                      .smooth_toon_shading = menu->checked(MenuCommand::SmoothToonShading),
                      .outlines_at_ds_thickness = menu->checked(MenuCommand::OutlinesAtDsThickness),
                      .anti_aliasing = menu->checked(MenuCommand::AntiAliasing),
                      .enhanced_textures = menu->checked(MenuCommand::EnhancedTextures)};
}

void App::run_view_command(const MenuItem& item) {
    const ViewParts parts{renderer, resolution, gpu_description};
    using C = MenuCommand;
    switch (item.command) {
        case C::Resolution:
            // Menu indexes count from 0 and resolutions from 1. For example, item index 3 chooses
            // resolution 4.
            choose_resolution(parts, *this, static_cast<std::uint32_t>(item.index + 1),
                              view_checks());
            break;
        case C::SmoothMotion:
            choose_smooth_motion(renderer, item.checked);
            break;
        case C::TextureFiltering:
        case C::SmoothToonShading:
        case C::OutlinesAtDsThickness:
        case C::AntiAliasing:
        case C::EnhancedTextures:
            apply_view_menu(parts, view_checks());
            break;
        case C::BackgroundUpscaling:
            // The item's index is taken as the UpscaleMode value.
            choose_background_upscaling(renderer, static_cast<UpscaleMode>(item.index));
            break;
        case C::TextureUpscaling:
            choose_texture_upscaling(renderer, static_cast<UpscaleMode>(item.index));
            break;
        case C::Gpu3d: {
            // When the player checks the item but no GPU renderer can be made, the item is
            // unchecked again so that it shows what draws.
            const bool drawing = choose_gpu_3d(parts, item.checked, gpu_setup);
            if (!drawing && item.checked && menu) menu->set_checked(item.id, false);
            // The player's choice is the setting (a renderer that cannot be made, none);
            // what the item shows from here on is what draws.
            stored.gpu = drawing;
            break;
        }
        case C::SmoothWindowScaling:
            // The filter is set up for the canvas size that the current resolution gives.
            set_window_filter(item.checked, canvas_width(resolution), canvas_height(resolution));
            break;
        case C::ActualSize:
            request_picture_size(canvas_width(resolution), canvas_height(resolution));
            break;
        case C::FullScreen:
            set_full_screen(item.checked);
            break;
        default:
            break;
    }
}

void App::resize_canvas(std::uint32_t width, std::uint32_t height) {
    // Does nothing before the GPU exists. A failure is printed and the program carries on.
    if (!window.gpu) return;
    if (auto made = app::resize_canvas(*window.gpu, width, height); !made)
        fmt::print(stderr, "{}\n", made.error().text);
}

void App::set_window_filter(bool linear, std::uint32_t width, std::uint32_t height) {
    if (!window.gpu) return;
    if (auto made = app::set_window_filter(*window.gpu, linear, width, height); !made)
        fmt::print(stderr, "{}\n", made.error().text);
}

void App::request_picture_size(std::uint32_t width, std::uint32_t height) {
    if (!window.window) return;
    // Converts physical pixels to window coordinates and adds the strip height. For example, a
    // 1024x768 canvas at scale 2 with a 40-pixel strip asks for a 512x404 window.
    const CursorPosition scale = cursor_scale();
    SDL_SetWindowSize(window.window.get(), static_cast<int>(std::lround(width / scale.x)),
                      static_cast<int>(std::lround((height + strip_height()) / scale.y)));
}

void App::set_full_screen(bool on) {
    if (!window.window) return;
    // Uses desktop full screen, which keeps the desktop mode; 0 returns to windowed mode.
    SDL_SetWindowFullscreen(window.window.get(), on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void App::run_save_command(const MenuItem& item) {
    // Without a save path, both save commands are ignored.
    if (!save_path) return;
    // Every other save command is treated as an import.
    if (item.command == MenuCommand::ExportSave) {
        export_save(*save_path, *this);
    } else if (import_save(*save_path, *this)) {
        // After a successful import, the game is shut down with its save discarded, a restart is
        // requested and the loop is ended.
        shut_down_game(true);
        request_restart();
        end_event_loop();
    }
}

SettingsValues App::run_values() const {
    // Starts from the stored values and overlays what the current run uses, so the menu is built
    // from the running state.
    SettingsValues values = stored;
    values.resolution = resolution;
    values.background_upscaling = background_upscaling;
    values.texture_upscaling = texture_upscaling;
    values.smooth_motion = view.smooth_motion;
    values.texture_filtering = view.texture_filtering;
    values.smooth_toon_shading = view.smooth_toon_shading;
    values.outlines_at_ds_thickness = view.outlines_at_ds_thickness;
    values.anti_aliasing = view.anti_aliasing;
    values.enhanced_textures = view.enhanced_textures;
    values.smooth_window_scaling = view.smooth_window_scaling;
    values.gpu = gpu;
    return values;
}

void App::build_menu() {
    // The menu is built only once; later calls only attach the strip.
    if (!menu) {
        menu = app::build_menu(run_values(), input.bindings, gpu_description.has_value(),
                               output_devices());
    }
    // The strip renderer needs the window, the GPU device and the surface format. Until all of
    // them exist this returns, and once the renderer is made it is not rebuilt.
    if (!strip || !window.window || !window.gpu || !window.surface_configuration ||
        strip_renderer) {
        return;
    }
    if (auto attached = strip->attach_window(window.window.get()); !attached)
        stop_program(attached.error().text);
    // The renderer draws with the strip's atlas in the surface's format.
    auto renderer_made = ImGuiRenderer::create(
        window.gpu->device, window.surface_configuration->format, strip->atlas());
    if (!renderer_made) stop_program(renderer_made.error().text);
    strip_renderer = std::move(*renderer_made);
}

void App::update_lid(bool minimised) {
    // The minimised state comes from the caller, not from the window record as in the overload
    // with no arguments.
    app::update_lid(*shared, lid_checked, minimised);
}

std::uint32_t App::strip_height() const {
    // Is 0 without a strip, so callers need no separate check.
    return strip ? strip->height() : 0;
}

double App::strip_logical_height() const {
    return strip ? strip->logical_height() : 0.0;
}

std::optional<WindowSize> App::picture_size() const {
    // Without a window there is no size. Otherwise the window size, less the strip's logical
    // height, is converted into a picture size.
    if (!window.surface_configuration || !window.window) return std::nullopt;
    int width = 0, height = 0;
    SDL_GetWindowSize(window.window.get(), &width, &height);
    const auto [w, h] = picture_logical_size(width, height, strip_logical_height());
    return WindowSize{w, h};
}

void App::follow_the_presenter() {
    // When the renderer has lost its GPU, the description is cleared as well.
    if (!renderer.gpu) gpu_description.reset();
    if (menu) menu->set_checked(MenuCommand::Gpu3d, gpu_path_available(renderer));
}

void App::update_lid() {
    app::update_lid(*shared, lid_checked, window.minimised);
}

std::optional<PictureArea> App::picture_area() const {
    if (!window.surface_configuration) return std::nullopt;
    // The picture lies below the strip, and its height is clamped at 0. For example, a 600-high
    // surface with a 30-high strip gives y 30 and height 570.
    const double strip_h = strip_height();
    return PictureArea{0, strip_h, static_cast<double>(window.surface_configuration->width),
                       std::max(window.surface_configuration->height - strip_h, 0.0)};
}

void App::prepare_frame(const FrameMessage& message) {
    // The frame is prepared on the worker pool with the message's capture flag and capture
    // control.
    run_on_worker_pool([&] {
        km::prepare_frame(renderer, message.snapshot, message.capture_flag,
                          message.capture_control);
    });
}

void App::leave_full_screen() {
    // Does nothing without a window or a menu, so the check and the window state stay matched.
    if (!window.window || !menu) return;
    set_full_screen(false);
    menu->set_checked(MenuCommand::FullScreen, false);
}

void App::set_key_label(std::size_t button, std::string label) {
    // Finds the Key item for this button by its index.
    if (menu) menu->set_label(menu->id(MenuCommand::Key, button), std::move(label));
}

// Physical pixels per window coordinate: the drawable's size over the window's.
CursorPosition App::cursor_scale() const {
    // Returns 1:1 when there is no window or any size is not positive, which avoids a division by
    // zero. For example, an 800x600 window with a 1600x1200 drawable gives 2 and 2.
    if (!window.window) return {1, 1};
    int logical_width = 0, logical_height = 0, width = 0, height = 0;
    SDL_GetWindowSize(window.window.get(), &logical_width, &logical_height);
    SDL_Vulkan_GetDrawableSize(window.window.get(), &width, &height);
    if (logical_width <= 0 || logical_height <= 0 || width <= 0 || height <= 0) return {1, 1};
    return {static_cast<double>(width) / logical_width,
            static_cast<double>(height) / logical_height};
}

std::uint32_t drawing_resolution(std::uint64_t requested) {
    // A request above the largest resolution is reduced to it, with a line on stderr. A request of
    // 0 becomes 1.
    if (requested > largest_resolution) {
        fmt::print(stderr, "--res {}: drawing at {}, the largest resolution the window can show\n",
                   requested, largest_resolution);
        return static_cast<std::uint32_t>(largest_resolution);
    }
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(requested, 1));
}

CliResult<StartView> start_view(Args args, const SettingsValues& values) {
    // The settings give the defaults, and the command line overrides them below.
    StartView start;
    start.resolution = values.resolution;
    start.background_upscaling = values.background_upscaling;
    start.texture_upscaling = values.texture_upscaling;
    start.view = ViewSwitches{values.smooth_motion,        values.texture_filtering,
                              values.smooth_toon_shading,  values.outlines_at_ds_thickness,
                              values.anti_aliasing,        values.enhanced_textures,
                              values.smooth_window_scaling};
    start.gpu = values.gpu;
    start.saved_window_size = values.window_size;

    // An invalid --res ends start-up. When --res is absent, the settings' resolution is kept.
    const auto res = u64_option(args, "--res");
    if (!res) return std::unexpected(res.error());
    if (*res) start.resolution = drawing_resolution(**res);
    if (has_flag(args, "--smooth")) start.view.smooth_motion = true;
    if (has_flag(args, "--cpu")) start.gpu = false;
    return start;
}

CliResult<UpscaleParams> start_upscale_params(Args args, UpscaleMode background,
                                              UpscaleMode texture) {
    // Each sharpness and denoise value starts from the chosen modes' defaults. Each option given
    // replaces its field, and the current value is passed to float_option as the fallback.
    UpscaleParams params =
        with_texture_upscaling(with_background_upscaling(UpscaleParams{}, background), texture);
    for (auto [name, value] : {std::pair{"--tex-sharpness", &params.texture_sharpness},
                               std::pair{"--tex-denoise", &params.texture_denoise},
                               std::pair{"--bg-sharpness", &params.background_sharpness},
                               std::pair{"--bg-denoise", &params.background_denoise}}) {
        const auto given = float_option(args, name, *value);
        if (!given) return std::unexpected(given.error());
        *value = *given;
    }
    return params;
}

std::optional<std::string> patch_overlay_line(std::span<const std::string> replaced) {
    // An empty list gives no line. The names {"a", "b"} give: patch overlay: 2 file(s) replaced:
    // ["a", "b"].
    if (replaced.empty()) return std::nullopt;
    std::string names;
    for (const std::string& name : replaced) {
        if (!names.empty()) names += ", ";
        names += fmt::format("\"{}\"", name);
    }
    return fmt::format("patch overlay: {} file(s) replaced: [{}]", replaced.size(), names);
}

namespace {

// A start-up stage's result, or the exit code the program ends with (its message printed).
template <class T>
using Stage = std::expected<T, int>;

// A command-line failure: its line, then its exit code.
std::unexpected<int> command_line_failure(const CliExit& exit) {
    // Prints the message and returns the code, so stages can return this result directly.
    fmt::print(stderr, "{}\n", exit.message);
    return std::unexpected(exit.code);
}

// What the command line and the settings file say before anything is opened (steps 1 to 5).
struct StartSettings {
    // The content folder from the command line. find_content fills it when the data folder
    // supplies the content.
    std::optional<std::string> content_given;
    std::optional<fs::path> data;
    std::optional<fs::path> settings_file;
    Settings settings;
    SettingsValues values;
};

StartSettings read_start_settings(Args args) {
    StartSettings start;
    start.content_given = content_arg(args);
    start.data = data_folder();
    start.settings_file = settings_path(args);
    // Without a settings path, an empty settings object is used, and the values are derived from
    // it.
    start.settings = start.settings_file ? read_settings(*start.settings_file) : Settings::object();
    start.values = settings_values(start.settings);
    return start;
}

// Step 6: the content folder given, or the data folder's, made ready on the first run.
Stage<fs::path> find_content(StartSettings& start) {
    // A content folder given on the command line is used without being checked here.
    if (start.content_given) return fs::path(*start.content_given);
    if (!start.data) {
        error_box(product,
                  "There is no user folder to keep the game in (HOME / APPDATA is not set).");
        return std::unexpected(1);
    }
    // Prepares the content inside the data folder using the built-in translation.
    auto prepared = prepare_content(*start.data, builtin_translation());
    if (!prepared) {
        // A failure with the no_game_file_chosen text ends with code 1 and shows no box.
        if (prepared.error().text != no_game_file_chosen) error_box(product, prepared.error().text);
        return std::unexpected(1);
    }
    // Stored so that load_save derives the battery save's place from the prepared folder.
    start.content_given = prepared->string();
    return std::move(*prepared);
}

// Steps 7 to 11: the translation switch, the code image and the machine, its profile
// counters, and the files the translation replaced.
Stage<std::unique_ptr<GameMachine>> build_machine(Args args, const fs::path& content,
                                                  const SettingsValues& values,
                                                  std::optional<fs::path>& profile_path) {
    // The game file system and the natives read this while the machine is built.
    if (!values.english) env_put("KM_NO_PATCH", "1");
    // A machine that cannot be opened ends start-up with code 1 after a box.
    auto opened = open_game_machine(content);
    if (!opened) {
        error_box(product, fmt::format("The game's files could not be opened ({}). Delete the "
                                       "content folder to read them again from your game file.",
                                       opened.error().text));
        return std::unexpected(1);
    }
    GuestMachine& machine = (*opened)->machine;
    // The profile counters are allocated, kCounterCount zeros, only when --profile is given.
    if (auto profile = loose_option(args, "--profile")) {
        profile_path = *profile;
        machine.profile_counters.assign(kCounterCount, 0);
    }
    if (machine.bus.game_files) {
        if (auto line = patch_overlay_line(machine.bus.game_files->patched))
            fmt::print(stderr, "{}\n", *line);
    }
    return std::move(*opened);
}

// Where the battery save lives (for the Game menu's import and export) and where the game
// thread writes it: nowhere when it could not be read or cannot be written there.
struct SavePlace {
    std::optional<fs::path> path;
    // Empty when the save cannot be written there, so the game thread gets no file to write.
    std::optional<SaveFile> written;
};

// Step 12: the battery save into the machine, and its place. A save that cannot be read or
// written is said once, in a box, and the session leaves the file as it is.
Stage<SavePlace> load_save(Args args, const StartSettings& start, GuestMachine& machine) {
    const auto save_arg = value_option(args, "--save");
    if (!save_arg) return command_line_failure(save_arg.error());
    SavePlace place;
    // A save that cannot be loaded at all ends start-up. A save that loaded but left part unread
    // is only reported in a box.
    place.path = battery_save_path(*save_arg, start.content_given);
    auto loaded = load_battery_save(place.path);
    if (!loaded) {
        error_box(product, loaded.error().text);
        return std::unexpected(1);
    }
    machine.save_data = std::move(loaded->image);
    if (loaded->unread) error_box(product, *loaded->unread);
    place.written = std::move(loaded->file);
    if (place.written) {
        // An unwritable file is reported once and then dropped, so the session runs without
        // writing the save.
        if (auto writable = check_save_writable(place.written->path); !writable) {
            error_box(product, writable.error().text);
            place.written.reset();
        }
    }
    return place;
}

// What runs beside the machine from steps 13 to 19: the window scale, the volume, the sound
// output, and the recording started from the save and the clock.
struct Companions {
    std::uint32_t window_scale = 3;
    std::shared_ptr<SharedVolume> volume;
    SoundOutput sound;
    std::optional<Recorder> recorder;
};

Stage<Companions> start_companions(Args args, const StartSettings& start, GuestMachine& machine) {
    Companions companions;
    // An invalid --scale ends start-up; without --scale the scale is 3.
    const auto scale = u32_option(args, "--scale");
    if (!scale) return command_line_failure(scale.error());
    companions.window_scale = scale->value_or(3);

    companions.volume = std::make_shared<SharedVolume>(start.values.volume);
    auto sound = start_sound_output(args, start.values.output, companions.volume);
    if (!sound) return command_line_failure(sound.error());
    // The machine's queue and rate are set only when the output has a queue.
    if (sound->queue) {
        machine.snd.audio_queue = sound->queue;
        machine.snd.output_rate = sound->rate;
    }
    companions.sound = std::move(*sound);

    // The offset is stored before the emulated clock is read. The machine's clock and the recorder
    // then share the same offset time, clock_secs.
    clock_offset.store(start.values.clock_offset_seconds());
    const i64 clock_secs = emulated_clock_secs();
    machine.rtc_now = split_rtc_time(clock_secs);
    companions.recorder = start_recording(args, start.settings_file, machine.save_data,
                                          machine.snd.output_rate, clock_secs);
    return companions;
}

// Steps 22 to 28: the presenter with the view settings, the command line's changes, the
// texture folders, the asset indexes, the upscaling and the GPU renderer.
struct Presenter {
    RendererState renderer;
    StartView view;
    std::optional<std::string> gpu_description;
};

Stage<Presenter> set_up_presenter(Args args, const SettingsValues& values,
                                  const fs::path& content) {
    const auto view = start_view(args, values);
    if (!view) return command_line_failure(view.error());

    RendererState renderer = new_renderer_state(view->resolution, view->view.smooth_motion);
    // The view options are applied before the texture folders, the indexes and the upscaling are
    // set.
    apply_view_options(renderer, view->resolution, render_options(view->resolution, view->view),
                       view->view.anti_aliasing);

    const auto mods_arg = value_option(args, "--mods");
    if (!mods_arg) return command_line_failure(mods_arg.error());
    std::optional<fs::path> mods;
    // --mods takes precedence. Otherwise a patch/hires folder beside the content folder is used if
    // it exists.
    if (*mods_arg) {
        mods = **mods_arg;
    } else {
        std::error_code ec;
        // The error_code overload keeps a missing or unreadable folder from throwing.
        if (const fs::path hires = content / "../patch/hires"; fs::is_directory(hires, ec))
            mods = hires;
    }
    const auto dumps = value_option(args, "--dump-textures");
    if (!dumps) return command_line_failure(dumps.error());
    // Textures are dumped only when --dump-textures gives a folder.
    set_texture_folders(renderer, mods, *dumps ? std::optional<fs::path>(**dumps) : std::nullopt);

    TexturesIndex textures = load_textures_index(content);
    // An empty index is not fatal; a hint is printed and start-up carries on.
    if (textures.empty())
        fmt::print(stderr,
                   "no asset index (content/index/textures.json): dumps and mods use keys; "
                   "`asset_index CONTENT` builds it\n");
    set_textures_index(renderer, std::move(textures));
    set_planes_index(renderer, load_planes_index(content));

    const auto upscale =
        start_upscale_params(args, view->background_upscaling, view->texture_upscaling);
    if (!upscale) return command_line_failure(upscale.error());
    set_upscale_params(renderer, *upscale);

    std::optional<std::string> gpu_description;
    // The GPU renderer is requested only when the view asks for it. --cpu turns the request off,
    // and the printed line covers both cases.
    if (view->gpu) gpu_description = set_gpu_3d(renderer, true);
    fmt::print(stderr, "{}\n", gpu_3d_line(gpu_description));
    return Presenter{std::move(renderer), *view, std::move(gpu_description)};
}

// Steps 29 to 33: the shared state, the frame channel and the thread "game" with the machine,
// then the worker pool and the gamepads. Failures of the platform stop the program.
struct GameRun {
    std::shared_ptr<SharedState> shared;
    FrameReceiver frames;
    std::thread thread;
    std::shared_ptr<SaveGate> save_gate;
    std::optional<Gamepads> gamepads;
};

GameRun start_game(std::unique_ptr<GameMachine> game, const SettingsValues& values,
                   const std::optional<SaveFile>& save_file,
                   const std::optional<fs::path>& profile_path, std::optional<Recorder> recorder) {
    auto shared = std::make_shared<SharedState>();
    // The microphone permission is set before the game thread starts.
    shared->update_input([&](InputState& input) { input.mic_allowed = values.mic; });
    auto [sender, receiver] = frame_channel();
    auto save_gate = std::make_shared<SaveGate>();
    std::thread thread;
    // A thread that cannot be started throws std::system_error, which ends the program here.
    try {
        thread = start_game_thread(GameThreadParts{.game = std::move(game),
                                                   .frames = std::move(sender),
                                                   .shared = shared,
                                                   .save_file = save_file,
                                                   .profile_path = profile_path,
                                                   .recorder = std::move(recorder),
                                                   .open_microphone = microphone_opener(),
                                                   .save_gate = save_gate});
    } catch (const std::system_error& e) {
        internal_error(fmt::format("the game thread could not be started: {}", e.what()));
    }
    // The pool is built after the game thread has started, and a failure to build it ends the
    // program.
    if (auto pool = start_worker_pool(); !pool) internal_error(pool.error().text);
    std::optional<Gamepads> gamepads;
    // Gamepads are optional: a failure is printed and the program goes on without them.
    if (auto started = Gamepads::start()) {
        gamepads.emplace(std::move(*started));
    } else {
        fmt::print(stderr, "no gamepad support: {}\n", started.error().text);
    }
    return GameRun{std::move(shared), std::move(receiver), std::move(thread), std::move(save_gate),
                   std::move(gamepads)};
}

// Step 34: the application record from everything made before.
std::unique_ptr<App> build_app(Args args, StartSettings start, const fs::path& content,
                               Presenter presenter, const Companions& companions,
                               const std::optional<fs::path>& save_path,
                               std::optional<fs::path> recording_folder, GameRun run) {
    const StartView& view = presenter.view;
    // The renderer and the frame receiver move into the App; the remaining fields are filled in
    // afterwards.
    auto app = std::make_unique<App>(std::move(presenter.renderer), std::move(run.frames));
    app->arguments.assign(args.begin(), args.end());
    app->resolution = view.resolution;
    app->background_upscaling = view.background_upscaling;
    app->texture_upscaling = view.texture_upscaling;
    app->view = view.view;
    app->gpu = view.gpu;
    app->window.window_scale = companions.window_scale;
    app->window.smooth_window_scaling = view.view.smooth_window_scaling;
    if (view.saved_window_size)
        app->window.saved_window_size =
            std::pair{view.saved_window_size->width, view.saved_window_size->height};
    app->input.bindings = start.values.keys;
    app->stored = start.values;
    app->settings_object = std::move(start.settings);
    app->settings_path = start.settings_file;
    app->save_path = save_path;
    app->recording_folder = std::move(recording_folder);
    app->content = content;
    app->data_path = start.data;
    app->shared = std::move(run.shared);
    app->volume = companions.volume;
    if (run.gamepads) app->gamepads.emplace(std::move(*run.gamepads));
    app->gpu_description = std::move(presenter.gpu_description);
    app->game_thread = std::move(run.thread);
    app->save_gate = std::move(run.save_gate);
    // Taken as the starting point for timing window-title updates.
    app->window.last_title_at = std::chrono::steady_clock::now();
    return app;
}

}  // namespace

int program_main(std::span<const std::string> args) {
    if (wants_help(args)) {
        fmt::print(stderr, "{}\n", usage_text);
        return 0;
    }
    // The settings come first, because every later stage reads their values.
    StartSettings start = read_start_settings(args);
    const auto content = find_content(start);
    if (!content) return content.error();

    std::optional<fs::path> profile_path;
    auto game = build_machine(args, *content, start.values, profile_path);
    if (!game) return game.error();
    GuestMachine& machine = (*game)->machine;
    const auto save = load_save(args, start, machine);
    if (!save) return save.error();
    auto companions = start_companions(args, start, machine);
    if (!companions) return companions.error();
    std::optional<fs::path> recording_folder;
    if (companions->recorder) recording_folder = companions->recorder->folder();

    // Power-on faults are printed and do not stop start-up.
    for (const std::string& fault : boot_machine(machine))
        fmt::print(stderr, "power on stopped: {}\n", fault);
    // The event loop is created after power-on and before the presenter and the game thread.
    if (auto loop = create_event_loop(); !loop)
        internal_error(fmt::format("the event loop could not be created: {}", loop.error().text));

    auto presenter = set_up_presenter(args, start.values, *content);
    if (!presenter) return presenter.error();
    // The machine moves to the game thread here, so the machine reference above is not used after
    // this call.
    GameRun run = start_game(std::move(*game), start.values, save->written, profile_path,
                             std::move(companions->recorder));
    auto app = build_app(args, std::move(start), *content, std::move(*presenter), *companions,
                         save->path, std::move(recording_folder), std::move(run));

    if (auto ran = run_event_loop(*app); !ran)
        internal_error(fmt::format("the event loop failed: {}", ran.error().text));
    // The App goes first, then the output stream.
    app.reset();
    // The stream is reset only after the App is gone, and SDL_Quit comes last.
    companions->sound.stream.reset();
    SDL_Quit();
    return 0;
}

}  // namespace km::app
