/*
 * Reads, decodes, encodes and writes the player's settings file. Reading goes through
 * read_settings_bytes, which caps the size, parses the text and records why a file there is not
 * settings. settings_values then decodes each known key, keeping a default when the key is absent
 * or of the wrong type, and put_settings_values writes the values back into the same object.
 * Writing creates the folder, first keeps a damaged file as "<name>.bad", then writes the whole
 * file synced to disk.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"

namespace km::app {
namespace {

// Null both when the settings are not an object and when the key is absent, so callers treat both
// as a missing key.
const Json* member(const Settings& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

// A value of another type, such as the string "true", falls back like a missing key.
bool bool_value(const Settings& settings, const char* key, bool fallback) {
    const Json* value = member(settings, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::optional<double> number_value(const Settings& settings, const char* key) {
    const Json* value = member(settings, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// A settings file this large is not one this program wrote.
constexpr std::uint64_t settings_size_limit = std::uint64_t{16} << 20;

// The file as read: its bytes (or why it could not be read), the settings they give (empty
// when they give none), and, for a file there that is not settings, the reason.
struct SettingsRead {
    std::expected<Bytes, std::error_code> bytes;
    Settings settings = Json::object();
    std::optional<std::string> problem;
};

// The settings object of a text, or why the text is not one.
std::expected<Settings, std::string> settings_object(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().text));
    if (!parsed->is_object()) return std::unexpected("not a JSON object");
    return std::move(*parsed);
}

SettingsRead read_settings_bytes(const std::filesystem::path& path) {
    // Only the bytes are given, so settings start as an empty object and problem as none; a
    // missing file ends here with both unchanged.
    SettingsRead read{read_regular_file(path, settings_size_limit)};
    if (read.bytes) {
        auto settings = settings_object(std::string_view(
            reinterpret_cast<const char*>(read.bytes->data()), read.bytes->size()));
        if (settings) {
            read.settings = std::move(*settings);
        } else {
            read.problem = std::move(settings.error());
        }
    } else if (read.bytes.error() != std::errc::no_such_file_or_directory &&
               read.bytes.error() != FileRefusal::not_regular) {
        // Nothing there, or a folder (which fails the write itself), is no problem of the file.
        read.problem = error_text(read.bytes.error());
    }
    return read;
}

// Before the file is first written over, a file there that is not a settings object (a hand
// edit with a stray comma, say) is kept as "<name>.bad", replacing an older one, with one line
// that names both and says why; a file that could not be read at all is moved there whole. A
// failure to keep it is returned, and the file must then not be written over.
Status keep_damaged_settings(const std::filesystem::path& path) {
    // The file is read again at each write, so the check sees what is on disk just before it is
    // replaced.
    const SettingsRead read = read_settings_bytes(path);
    if (!read.problem) return {};
    std::filesystem::path bad = path;
    bad += ".bad";
    // Readable bytes are copied, leaving the damaged file in place for the write that follows; an
    // unreadable file cannot be copied, so it is renamed away instead.
    if (read.bytes) {
        KM_CHECK(write_file_whole(bad, *read.bytes, Sync::to_disk));
    } else {
        std::error_code ec;
        std::filesystem::rename(path, bad, ec);
        if (ec) return fail("{}: {}", bad.string(), error_text(ec));
    }
    fmt::print(stderr, "{}: kept as {}\n", damaged_settings_line(path, *read.problem),
               bad.string());
    return {};
}

// A missing value gives 1 (Smooth); otherwise the number is converted by saturating_cast and
// capped at 2, so 7.5 gives 2.
std::uint32_t upscale_mode(const Settings& settings, const char* key) {
    const auto x = number_value(settings, key);
    if (!x) return 1;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(saturating_cast<std::uint64_t>(*x), 2));
}

}  // namespace

KeyBindings default_key_bindings() {
    return KeyBindings{{"x", "z", "Backspace", "Enter", "ArrowRight", "ArrowLeft", "ArrowUp",
                        "ArrowDown", "w", "q", "s", "a"}};
}

std::string key_display_name(std::string_view key) {
    // A plain space and the name Space both show as Space; the arrow names show as arrow
    // characters.
    if (key == " " || key == "Space") return "Space";
    if (key == "ArrowUp") return "\u2191";
    if (key == "ArrowDown") return "\u2193";
    if (key == "ArrowLeft") return "\u2190";
    if (key == "ArrowRight") return "\u2192";
    // One character (of any script, in however many bytes) in upper case, by Unicode's rules.
    const auto size = static_cast<gssize>(key.size());
    // Empty text, bytes that are not UTF-8 and names of more than one character, such as Enter,
    // are shown as they are; a single character like "a" becomes "A".
    if (key.empty() || !g_utf8_validate(key.data(), size, nullptr) ||
        g_utf8_strlen(key.data(), size) != 1)
        return std::string(key);
    // g_utf8_strup allocates its result, so the result is copied into a std::string and then
    // freed.
    gchar* upper = g_utf8_strup(key.data(), size);
    std::string shown(upper);
    g_free(upper);
    return shown;
}

std::int64_t SettingsValues::clock_offset_seconds() const {
    constexpr std::int64_t hour = 3600;
    // Both bounds are checked before multiplying, so the product cannot overflow: 5 hours gives
    // 18000, and any count past max/3600 gives the largest offset.
    if (clock_hours > std::numeric_limits<std::int64_t>::max() / hour)
        return std::numeric_limits<std::int64_t>::max();
    if (clock_hours < std::numeric_limits<std::int64_t>::min() / hour)
        return std::numeric_limits<std::int64_t>::min();
    return clock_hours * hour;
}

std::optional<std::filesystem::path> settings_path(Args args) {
    if (auto given = loose_option(args, "--settings")) return std::filesystem::path(*given);
    if (auto folder = data_folder()) return *folder / "settings.json";
    return std::nullopt;
}

Settings parse_settings(std::string_view text) {
    return settings_object(text).value_or(Json::object());
}

Settings read_settings(const std::filesystem::path& path) {
    return read_settings_bytes(path).settings;
}

SettingsFile read_settings_file(const std::filesystem::path& path) {
    SettingsRead read = read_settings_bytes(path);
    return {std::move(read.settings), std::move(read.problem)};
}

std::string damaged_settings_line(const std::filesystem::path& path, std::string_view problem) {
    return fmt::format("{} could not be read as settings ({})", path.string(), problem);
}

SettingsValues settings_values(const Settings& s) {
    SettingsValues v;
    v.anti_aliasing = bool_value(s, "anti_aliasing", false);
    v.background_upscaling = upscale_mode(s, "background_upscaling");
    // Without a number the offset stays 0; a number is converted to whole hours by
    // saturating_cast.
    if (auto x = number_value(s, "clock_hours")) v.clock_hours = saturating_cast<std::int64_t>(*x);
    // Only an explicit false turns the translation off.
    v.english = bool_value(s, "english", true);
    v.enhanced_textures = bool_value(s, "enhanced_textures", false);
    v.gamepad = bool_value(s, "gamepad", true);
    v.gpu = bool_value(s, "gpu", true);
    v.keep_recordings = bool_value(s, "keep_recordings", false);
    // Each button is looked up by its name, and a missing or non-string entry keeps that button's
    // default key, so a partial keys object changes only the buttons it names.
    if (const Json* keys = member(s, "keys"); keys && keys->is_object()) {
        for (std::size_t i = 0; i < button_names.size(); ++i) {
            const auto it = keys->find(std::string(button_names[i]));
            if (it != keys->end() && it->is_string()) v.keys.keys[i] = it->get<std::string>();
        }
    }
    v.mic = bool_value(s, "mic", true);
    v.outlines_at_ds_thickness = bool_value(s, "outlines_at_ds_thickness", false);
    if (const Json* output = member(s, "output"); output && output->is_string())
        v.output = output->get<std::string>();
    // Out-of-range numbers are clamped to 1 to 4, so 0 gives 1 and 9 gives 4.
    if (auto x = number_value(s, "resolution"))
        v.resolution = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(saturating_cast<std::uint64_t>(*x), 1, 4));
    v.smooth_motion = bool_value(s, "smooth_motion", false);
    v.smooth_toon_shading = bool_value(s, "smooth_toon_shading", false);
    v.smooth_window_scaling = bool_value(s, "smooth_window_scaling", false);
    v.texture_filtering = bool_value(s, "texture_filtering", false);
    v.texture_upscaling = upscale_mode(s, "texture_upscaling");
    if (auto x = number_value(s, "volume")) {
        // NaN becomes 0, and the value is clamped into the uint32 range before the cast, then
        // capped at 100: -3 gives 0 and 150.7 gives 100.
        const double clamped = std::isnan(*x) ? 0.0 : std::clamp(*x, 0.0, 4294967295.0);
        v.volume = std::min<std::uint32_t>(static_cast<std::uint32_t>(clamped), 100);
    }
    const auto width = number_value(s, "window_width");
    const auto height = number_value(s, "window_height");
    // Both sides must be present and at least 64; 50 by 600, or a width alone, leaves window_size
    // empty.
    if (width && height && *width >= 64 && *height >= 64)
        v.window_size = WindowSize{*width, *height};
    return v;
}

void put_settings_values(Settings& s, const SettingsValues& v) {
    // Anything but an object is replaced whole, since keys can only be set on an object.
    if (!s.is_object()) s = Json::object();
    s["anti_aliasing"] = v.anti_aliasing;
    s["background_upscaling"] = v.background_upscaling;
    s["clock_hours"] = v.clock_hours;
    s["english"] = v.english;
    s["enhanced_textures"] = v.enhanced_textures;
    s["gamepad"] = v.gamepad;
    s["gpu"] = v.gpu;
    s["keep_recordings"] = v.keep_recordings;
    Json keys = Json::object();
    // The keys object is rebuilt from all twelve buttons, so other entries under "keys" are not
    // kept.
    for (std::size_t i = 0; i < button_names.size(); ++i)
        keys[std::string(button_names[i])] = v.keys.keys[i];
    s["keys"] = std::move(keys);
    s["mic"] = v.mic;
    s["outlines_at_ds_thickness"] = v.outlines_at_ds_thickness;
    // No device is written as null rather than removed, so the key is present after every put.
    s["output"] = v.output ? Json(*v.output) : Json(nullptr);
    s["resolution"] = v.resolution;
    s["smooth_motion"] = v.smooth_motion;
    s["smooth_toon_shading"] = v.smooth_toon_shading;
    s["smooth_window_scaling"] = v.smooth_window_scaling;
    s["texture_filtering"] = v.texture_filtering;
    s["texture_upscaling"] = v.texture_upscaling;
    s["volume"] = v.volume;
    // Without a size, the window keys already in the object stay as they were.
    if (v.window_size) {
        s["window_height"] = v.window_size->height;
        s["window_width"] = v.window_size->width;
    }
}

std::string settings_text(const Settings& settings) {
    return json_text(settings, JsonStyle::Indented);
}

Status write_settings(const std::filesystem::path& path, const Settings& settings) {
    std::error_code ignored;
    // An error creating the folder is ignored; a folder that still does not exist makes the write
    // below fail instead.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    // Must come before the write, which would otherwise destroy the only copy of a damaged file.
    KM_CHECK(keep_damaged_settings(path));
    return write_file_whole(path, settings_text(settings), Sync::to_disk);
}

void save_settings(const std::optional<std::filesystem::path>& path, Settings& settings,
                   const SettingsValues& values) {
    if (!path) return;
    // The values go into the caller's object, so it holds them even when the write fails.
    put_settings_values(settings, values);
    if (auto written = write_settings(*path, settings); !written)
        fmt::print(stderr, "could not keep the settings: {}\n", written.error().text);
}

}  // namespace km::app
