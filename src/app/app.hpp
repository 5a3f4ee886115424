#pragma once
// The program's entry and its application record. `program_main` reads the command line and the
// settings, makes sure the game's files exist, builds and boots the machine, opens the sound,
// starts the recording, sets the presenter up, moves the machine into the thread "game" and
// hands the main thread to the event loop, which owns the `App` until the program ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/gamepad.hpp"
#include "app/idle.hpp"
#include "app/input.hpp"
#include "app/menu.hpp"
#include "app/menu_strip.hpp"
#include "app/save_gate.hpp"
#include "app/save_menu.hpp"
#include "app/settings.hpp"
#include "app/shared_state.hpp"
#include "app/view_menu.hpp"
#include "app/window.hpp"
#include "guest/ram.hpp"
#include "present/state.hpp"
#include "render3d/upscale.hpp"

namespace km::app {

// The largest resolution the window's canvas (384r x 256r texels) can take on the GPU layer.
inline constexpr std::uint64_t largest_resolution = 21;

// The View menu's check items besides the resolution, upscaling and GPU items, as the settings
// name them.
struct ViewSwitches {
    bool smooth_motion = false;
    bool texture_filtering = false;
    bool smooth_toon_shading = false;
    bool outlines_at_ds_thickness = false;
    bool anti_aliasing = false;
    bool enhanced_textures = false;
    bool smooth_window_scaling = false;

    friend bool operator==(const ViewSwitches&, const ViewSwitches&) = default;
};

// The front end's application record: everything the main thread keeps while the event loop
// runs. Built once by `program_main`; the window and the menu are added when the loop first
// resumes. It is the host through which the idle handler, the input handling, the menu's
// commands and the save commands reach the rest of the program.
struct App final : IdleHost, InputHost, MenuHost, SaveMenuHost, ViewWindow, WindowHost {
    App(RendererState renderer, FrameReceiver frames) noexcept
        : renderer(std::move(renderer)), frames(std::move(frames)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // IdleHost
    bool run_next_menu_event() override;
    void save_settings() override;
    bool take_restart_request() override;
    void restart() override;
    bool use_gamepad() const override { return stored.gamepad; }
    void message_box(BoxLevel level, std::string_view title, std::string_view text) override;
    std::optional<PictureArea> picture_area() const override;
    void prepare_frame(const FrameMessage& message) override;
    void request_redraw() override { redraw_requested = true; }

    // InputHost
    void leave_full_screen() override;
    void set_key_label(std::size_t button, std::string label) override;
    CursorPosition cursor_scale() const override;

    // MenuHost
    SettingsValues& settings() override { return stored; }
    SharedState& shared_state() override { return *shared; }
    SharedVolume& shared_volume() override { return *volume; }
    // Writes the settings, ends the game thread in order (keeping its last save write unless
    // `discard_save`) and lets the run's recording go unless it is kept.
    void shut_down_game(bool discard_save) override;
    void request_restart() override { restart_requested = true; }
    void end_event_loop() override { loop_ended = true; }
    void set_lid_checked(bool checked) override;
    std::optional<std::filesystem::path> data_folder() override { return data_path; }
    void open_folder(const std::filesystem::path& folder) override;
    void show_about() override;
    void show_notices() override;
    void start_rebinding(std::size_t button) override;
    void reset_keys() override;
    void run_view_command(const MenuItem& item) override;
    void run_save_command(const MenuItem& item) override;

    // SaveMenuHost
    void error_box(std::string_view title, std::string_view text) override;
    bool confirm_box(std::string_view title, std::string_view text) override;
    std::optional<std::filesystem::path> open_file(
        std::string_view title, std::string_view filter_name,
        std::span<const std::string_view> extensions) override;
    std::optional<std::filesystem::path> save_file(std::string_view title,
                                                   std::string_view suggested_name) override;
    void pause_saves() override;
    void resume_saves() override;

    // ViewWindow
    void resize_canvas(std::uint32_t width, std::uint32_t height) override;
    void set_window_filter(bool linear, std::uint32_t width, std::uint32_t height) override;
    void request_picture_size(std::uint32_t width, std::uint32_t height) override;
    void set_full_screen(bool on) override;

    // The View items the presenter's options come from; none without a menu.
    std::optional<ViewChecks> view_checks() const;

    // WindowHost
    // Makes the menu bar from this run's values, once, and puts its strip into the window.
    void build_menu() override;
    void shut_down_game() override { shut_down_game(false); }
    void update_lid(bool minimised) override;

    // The emulated lid is closed while the player closed it or the window is minimised.
    void update_lid();
    // The picture area's size in logical units, while the window exists.
    std::optional<WindowSize> picture_size() const;
    // The menu strip's height in physical pixels, and in the window's logical units; 0 without
    // a strip.
    std::uint32_t strip_height() const;
    double strip_logical_height() const;
    // After a frame: the "Draw 3D on the GPU" item shows whether the presenter draws enhanced
    // frames on the GPU, which it may have stopped (a lost device) or left for the CPU (the
    // compositor does not fit at the resolution); without its renderer there is no description
    // either. The settings keep the player's choice, so a later start tries the GPU again.
    void follow_the_presenter();
    // The values this run started with: the settings with the command line's changes.
    SettingsValues run_values() const;

    // The presenter's state, and the view options it was set up with.
    RendererState renderer;
    std::uint32_t resolution = 1;  // the drawing resolution (the command line may exceed 4)
    UpscaleMode background_upscaling = 1;
    UpscaleMode texture_upscaling = 1;
    ViewSwitches view;
    bool gpu = true;

    // The window with its GPU objects and the frames it shows (the first resume makes it).
    WindowState window;

    // The main thread's input, the key bindings with it.
    PlayerInput input;

    // The settings as read, with the player's menu choices since (sound, clock, recording,
    // translation, gamepad and microphone are read from here); the settings object itself,
    // whose unknown keys survive every rewrite; and where it lives.
    SettingsValues stored;
    Settings settings_object = Settings::object();
    std::optional<std::filesystem::path> settings_path;

    // This run's arguments, its own name first: a restart passes them on.
    std::vector<std::string> arguments;

    std::optional<std::filesystem::path> save_path;
    std::optional<std::filesystem::path> recording_folder;
    std::filesystem::path content;
    std::optional<std::filesystem::path> data_path;

    // What the game thread sends, and what both threads share.
    FrameReceiver frames;
    std::shared_ptr<SharedState> shared;
    std::shared_ptr<SharedVolume> volume;
    std::optional<Gamepads> gamepads;  // none when the gamepad layer could not be started

    std::optional<std::string> gpu_description;  // present while 3D is drawn on the GPU
    GpuRendererSetup gpu_setup;                  // how Draw 3D on the GPU makes its renderer
    std::optional<std::thread> game_thread;      // taken and joined at shutdown
    std::shared_ptr<SaveGate> save_gate = std::make_shared<SaveGate>();  // the game's save writes

    // The menu bar, and the strip that shows it in the window with its renderer.
    std::optional<MenuItems> menu;
    std::unique_ptr<MenuStrip> strip;
    std::optional<ImGuiRenderer> strip_renderer;

    bool redraw_requested = false;
    bool lid_checked = false;

    bool restart_requested = false;
    bool loop_ended = false;  // the event loop stops after the current event or idle call
};

// The event loop's handlers. The first resume makes the menu strip, then the window with its
// GPU objects and the menu bar (a failure stops the program).
void handle_resume(App& app);
// Every event: the strip sees it first, and a press it takes goes no further; then the pads',
// the accelerators', the keyboard's and the mouse's, and last the window's own.
void handle_window_event(App& app, const SDL_Event& event);
// A picture of the window with the newest frame, its title due at `now`; the menu then
// follows what the presenter drew with.
void redraw(App& app, std::chrono::steady_clock::time_point now);

// The program: the exit code to end the process with.
int program_main(std::span<const std::string> args);

// The drawing resolution for a "--res" value: 0 is 1, and above `largest_resolution` the
// largest, with the line that says so.
std::uint32_t drawing_resolution(std::uint64_t requested);

// The view settings the presenter starts from: the settings, then "--res", "--smooth" and
// "--cpu". A command-line error is the line to print and the exit code.
struct StartView {
    std::uint32_t resolution = 1;
    UpscaleMode background_upscaling = 1;
    UpscaleMode texture_upscaling = 1;
    ViewSwitches view;
    bool gpu = true;
    std::optional<WindowSize> saved_window_size;
};
CliResult<StartView> start_view(Args args, const SettingsValues& values);

// The four upscaling numbers: the modes' pairs, each replaced by its command-line option.
CliResult<UpscaleParams> start_upscale_params(Args args, UpscaleMode background,
                                              UpscaleMode texture);

// "patch overlay: {} file(s) replaced: {}" with the names quoted, or nothing when none were.
std::optional<std::string> patch_overlay_line(std::span<const std::string> replaced);

}  // namespace km::app
