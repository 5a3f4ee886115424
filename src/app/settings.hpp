#pragma once
// The player's choices, kept in one JSON file (settings.json in the data folder, or the file
// named by "--settings"). The parsed object is kept whole, so keys this program does not know
// survive every rewrite; the known keys are decoded into SettingsValues with their defaults.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace km::app {

// A JSON object, its keys sorted.
using Settings = Json;

inline constexpr std::array<std::string_view, 12> button_names = {
    "A", "B", "Select", "Start", "Right", "Left", "Up", "Down", "R", "L", "X", "Y"};

// The key name bound to each button, in the order of button_names; "" is unbound.
struct KeyBindings {
    std::array<std::string, 12> keys;

    friend bool operator==(const KeyBindings&, const KeyBindings&) = default;
};

KeyBindings default_key_bindings();

// How a key name is shown in the Controls menu.
std::string key_display_name(std::string_view key);

struct WindowSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The known keys with their fallbacks applied.
struct SettingsValues {
    bool anti_aliasing = false;
    std::uint32_t background_upscaling = 1;  // 0 Sharp, 1 Smooth, 2 Soft
    std::int64_t clock_hours = 0;
    bool english = true;
    bool enhanced_textures = false;
    bool gamepad = true;
    bool gpu = true;
    bool keep_recordings = false;
    KeyBindings keys = default_key_bindings();
    bool mic = true;
    bool outlines_at_ds_thickness = false;
    std::optional<std::string> output;  // none: the system's default device
    std::uint32_t resolution = 1;       // 1 to 4
    bool smooth_motion = false;
    bool smooth_toon_shading = false;
    bool smooth_window_scaling = false;
    bool texture_filtering = false;
    std::uint32_t texture_upscaling = 1;
    std::uint32_t volume = 100;  // 0 to 100
    std::optional<WindowSize> window_size;

    // The clock offset in seconds.
    std::int64_t clock_offset_seconds() const;

    friend bool operator==(const SettingsValues&, const SettingsValues&) = default;
};

// Where the settings live: "--settings", else settings.json in the data folder; none without
// either.
std::optional<std::filesystem::path> settings_path(Args args);

// Never fails: text that is not JSON, or JSON that is not an object, gives an empty object.
Settings parse_settings(std::string_view text);
// A missing or unreadable file gives an empty object, as does anything but a regular file (a
// FIFO is not waited on) and a file past 16 MiB.
Settings read_settings(const std::filesystem::path& path);
// The same, with the reason a file there is not settings: the parser's "line {}, column {}:
// {}", "not a JSON object", or the system's reason it could not be read (none for a missing
// file or a folder).
struct SettingsFile {
    Settings settings;
    std::optional<std::string> problem;
};
SettingsFile read_settings_file(const std::filesystem::path& path);

// The line that reports a file that is not settings: "{path} could not be read as settings
// ({problem})".
std::string damaged_settings_line(const std::filesystem::path& path, std::string_view problem);

SettingsValues settings_values(const Settings& settings);

// Overwrites the known keys with `values`; other keys are left as they are. The window size
// keys are written only when `values` holds a size.
void put_settings_values(Settings& settings, const SettingsValues& values);

// Sorted keys, two-space indentation, no line feed after the final "}".
std::string settings_text(const Settings& settings);

// Creates the file's folder when missing and writes the whole file. A file there that is not
// a settings object is first kept as "<name>.bad", with the damaged-settings line and ": kept
// as {bad}" on the error console; when it cannot be kept, nothing is written.
Status write_settings(const std::filesystem::path& path, const Settings& settings);

// Puts `values` into `settings` and writes them; without a path nothing is written. A failure
// is reported on the error console and otherwise ignored.
void save_settings(const std::optional<std::filesystem::path>& path, Settings& settings,
                   const SettingsValues& values);

}  // namespace km::app
