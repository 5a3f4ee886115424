/*
 * Builds and runs the program's menu as data. build_menu lays out menus, rows and items from the
 * settings through MenuBuilder, giving each item an id equal to its position plus one, so id 0
 * never names an item. Choosing an item, by a click or an accelerator, toggles check items, marks
 * the item as changed by the player and posts its id. handle_menu_event later takes such an event,
 * makes group items exclusive, and passes the command to the MenuHost or writes it into the
 * settings. When settings are written, settings_to_write lays the View choices the player changed
 * over the stored values, together with the key bindings and the window size.
 */
#include "app/menu.hpp"

#include <SDL.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/shared_state.hpp"

namespace km::app {

// Commands whose items form a radio group: choosing one member unchecks the others of the same
// command through check_only.
bool is_group(MenuCommand command) {
    switch (command) {
        case MenuCommand::Resolution:
        case MenuCommand::BackgroundUpscaling:
        case MenuCommand::TextureUpscaling:
        case MenuCommand::Clock:
        case MenuCommand::Volume:
        case MenuCommand::OutputDevice:
            return true;
        default:
            return false;
    }
}

// The label used before the menu exists. Unlike key_item_label, an empty key leaves nothing after
// the colon. button_names.at throws for a button out of range.
std::string initial_key_item_label(std::size_t button, std::string_view key) {
    return fmt::format("{}: {}", button_names.at(button), key.empty() ? "" : key_display_name(key));
}

// Appends items and rows to a menu being built.
class MenuBuilder {
  public:
    // Holds a reference to the menu, which must outlive the builder. menu() must come before any
    // row or item, since rows() appends to the last menu.
    explicit MenuBuilder(MenuItems& menu) : menu_(menu) {}

    void menu(std::string title) { menu_.menus_.push_back({std::move(title), {}}); }

    void separator() { rows().push_back({.kind = MenuRow::Kind::Separator}); }

    // Until end_submenu, items go into this submenu's row instead of getting rows of their own;
    // submenus do not nest.
    void submenu(std::string title) {
        rows().push_back({.kind = MenuRow::Kind::Submenu, .title = std::move(title)});
        in_submenu_ = true;
    }
    void end_submenu() { in_submenu_ = false; }

    MenuId item(MenuCommand command, std::size_t index, std::string label, bool check, bool checked,
                Accelerator accelerator = {}, std::string accelerator_text = {}) {
        // Ids are handed out in call order from 1, which find and set_label rely on when they
        // index items_[id - 1]. changed_ grows alongside, so both vectors keep the same length.
        const auto id = static_cast<MenuId>(menu_.items_.size() + 1);
        // check && checked keeps a plain item from ever starting checked.
        menu_.items_.push_back({id, command, index, std::move(label), check, check && checked,
                                accelerator, std::move(accelerator_text)});
        menu_.changed_.push_back(false);
        if (in_submenu_) {
            rows().back().items.push_back(id);
        } else {
            rows().push_back({.kind = MenuRow::Kind::Item, .item = id});
        }
        return id;
    }

  private:
    std::vector<MenuRow>& rows() { return menu_.menus_.back().rows; }

    MenuItems& menu_;
    bool in_submenu_ = false;
};

namespace {

// An accelerator with Ctrl; Accelerator{key, false}, as for F11, is one without.
Accelerator ctrl(std::int32_t key) {
    return {key, true};
}

}  // namespace

// The order of calls fixes every item's id and the order of menus and rows. Check items start
// checked when their value matches the stored settings.
MenuItems build_menu(const SettingsValues& run, const KeyBindings& keys, bool gpu_3d,
                     std::span<const std::string> output_devices) {
    using C = MenuCommand;
    MenuItems items;
    MenuBuilder b(items);

    b.menu("Kalimora+");
    b.item(C::Quit, 0, "Quit", false, false, ctrl(SDLK_q), "Ctrl+Q");

    b.menu("Game");
    b.item(C::CloseLid, 0, "Close the Lid", true, false, ctrl(SDLK_l), "Ctrl+L");
    b.submenu("Clock");
    for (std::size_t k = 0; k < std::size(clock_item_hours); ++k) {
        const std::int64_t hours = clock_item_hours[k];
        // fmt's {:+} signs the hours, so 3 reads "+3 Hours" and −5 reads "-5 Hours"; 0 means the
        // computer's own time.
        b.item(C::Clock, k, hours == 0 ? "The Computer's Time" : fmt::format("{:+} Hours", hours),
               true, hours == run.clock_hours);
    }
    b.end_submenu();
    b.separator();
    b.item(C::ImportSave, 0, "Import Save\u2026", false, false);
    b.item(C::ExportSave, 0, "Export Save\u2026", false, false);
    b.separator();
    b.item(C::English, 0, "English Translation (restarts)", true, run.english);
    b.item(C::KeepRecordings, 0, "Keep Session Recordings (for bug reports)", true,
           run.keep_recordings);
    b.separator();
    b.item(C::ShowGameFolder, 0, "Show Game Folder", false, false);

    b.menu("View");
    for (std::size_t k = 0; k < 4; ++k) {
        const auto n = static_cast<std::uint32_t>(k + 1);
        // k runs 0–3 for 1x–4x. SDLK_1 + k relies on the digit key codes being consecutive, so k 2
        // is Ctrl+3.
        b.item(C::Resolution, k, fmt::format("{}x Resolution", n), true, n == run.resolution,
               ctrl(SDLK_1 + static_cast<std::int32_t>(k)), fmt::format("Ctrl+{}", n));
    }
    b.separator();
    b.item(C::SmoothMotion, 0, "Smooth Motion (30 fps heroine)", true, run.smooth_motion,
           ctrl(SDLK_m), "Ctrl+M");
    b.separator();
    b.item(C::TextureFiltering, 0, "Texture Filtering", true, run.texture_filtering);
    b.item(C::SmoothToonShading, 0, "Smooth Toon Shading", true, run.smooth_toon_shading);
    b.item(C::OutlinesAtDsThickness, 0, "Outlines at DS Thickness", true,
           run.outlines_at_ds_thickness);
    b.item(C::AntiAliasing, 0, "Anti-aliasing (2x2 3D)", true, run.anti_aliasing);
    b.item(C::EnhancedTextures, 0, "Enhanced Textures (FSR 1, mods)", true, run.enhanced_textures);
    b.submenu("Background Upscaling");
    for (std::size_t k = 0; k < std::size(upscaling_labels); ++k)
        b.item(C::BackgroundUpscaling, k, std::string(upscaling_labels[k]), true,
               k == run.background_upscaling);
    b.end_submenu();
    b.submenu("Texture Upscaling");
    for (std::size_t k = 0; k < std::size(upscaling_labels); ++k)
        b.item(C::TextureUpscaling, k, std::string(upscaling_labels[k]), true,
               k == run.texture_upscaling);
    b.end_submenu();
    b.separator();
    b.item(C::SmoothWindowScaling, 0, "Smooth Window Scaling", true, run.smooth_window_scaling);
    b.separator();
    // The item is for enhanced frames: a plain one (1x without an effect) is drawn on the CPU
    // either way.
    b.item(C::Gpu3d, 0, "Draw 3D on the GPU", true, gpu_3d);
    b.item(C::ActualSize, 0, "Actual Size", false, false, ctrl(SDLK_0), "Ctrl+0");
    b.item(C::FullScreen, 0, "Full Screen", true, false, Accelerator{SDLK_F11, false}, "F11");

    b.menu("Sound");
    for (std::size_t k = 0; k < std::size(volume_item_percent); ++k) {
        const std::uint32_t percent = volume_item_percent[k];
        b.item(C::Volume, k, percent == 0 ? "Mute" : fmt::format("Volume {}%", percent), true,
               percent == run.volume);
    }
    b.separator();
    b.item(C::Microphone, 0, "Use the Microphone", true, run.mic);
    b.submenu("Output Device (restarts)");
    // Index 0 is the system default, checked when no device is stored. Device k gets index k + 1
    // and is checked when its name equals the stored one.
    b.item(C::OutputDevice, 0, "System Default", true, !run.output);
    for (std::size_t k = 0; k < output_devices.size(); ++k)
        b.item(C::OutputDevice, k + 1, output_devices[k], true,
               run.output && *run.output == output_devices[k]);
    b.end_submenu();

    b.menu("Controls");
    for (std::size_t i = 0; i < button_names.size(); ++i)
        b.item(C::Key, i, initial_key_item_label(i, keys.keys[i]), false, false);
    b.separator();
    b.item(C::ResetKeys, 0, "Reset Keys", false, false);
    b.item(C::Gamepad, 0, "Use Gamepad", true, run.gamepad);

    b.menu("Help");
    b.item(C::About, 0, "About Kalimora+\u2026", false, false);
    b.item(C::Notices, 0, "Third-Party Notices", false, false);
    return items;
}

const MenuItem* MenuItems::find(MenuId id) const {
    // Ids are positions plus one, so 0 and ids past the end give null.
    if (id == 0 || id > items_.size()) return nullptr;
    return &items_[id - 1];
}

// Linear search for the item of a command and index. It gives 0 when there is none, which find
// turns into null.
MenuId MenuItems::id(MenuCommand command, std::size_t index) const {
    for (const MenuItem& item : items_)
        if (item.command == command && item.index == index) return item.id;
    return 0;
}

std::size_t MenuItems::count(MenuCommand command) const {
    return static_cast<std::size_t>(std::ranges::count(items_, command, &MenuItem::command));
}

// Unknown command and index pairs read as unchecked.
bool MenuItems::checked(MenuCommand command, std::size_t index) const {
    const MenuItem* item = find(id(command, index));
    return item && item->checked;
}

void MenuItems::set_checked(MenuId id, bool checked) {
    if (id == 0 || id > items_.size()) return;
    MenuItem& item = items_[id - 1];
    // A plain item can never become checked.
    item.checked = item.check && checked;
}

// Checks the chosen item and unchecks every other item of its command, whatever their index.
void MenuItems::check_only(MenuId id) {
    const MenuItem* chosen = find(id);
    if (!chosen) return;
    for (MenuItem& item : items_)
        if (item.command == chosen->command) item.checked = item.id == id;
}

// The index of the first checked item of the command, in build order; none when no item of the
// group is checked.
std::optional<std::size_t> MenuItems::first_checked(MenuCommand command) const {
    for (const MenuItem& item : items_)
        if (item.command == command && item.checked) return item.index;
    return std::nullopt;
}

void MenuItems::set_label(MenuId id, std::string label) {
    if (id == 0 || id > items_.size()) return;
    items_[id - 1].label = std::move(label);
}

// Toggling here also unchecks a group item that was already checked; handle_menu_event's
// check_only puts the check back when the event is handled. changed_ marks the item for
// settings_to_write, and nothing here clears it again.
void MenuItems::choose(MenuId id) {
    if (id == 0 || id > items_.size()) return;
    MenuItem& item = items_[id - 1];
    if (item.check) item.checked = !item.checked;
    changed_[id - 1] = true;
    post({id});
}

bool MenuItems::changed_by_player(MenuCommand command) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].command == command && changed_[i]) return true;
    return false;
}

// Events come out in the order they were posted.
std::optional<MenuEvent> MenuItems::take_event() {
    if (events_.empty()) return std::nullopt;
    const MenuEvent event = events_.front();
    events_.pop_front();
    return event;
}

MenuId MenuItems::accelerator_item(std::int32_t key, std::uint16_t modifiers) const {
    const bool ctrl = (modifiers & KMOD_CTRL) != 0;
    // Exactly the accelerator's modifiers: Ctrl+Shift+Q is not Ctrl+Q.
    if ((modifiers & (KMOD_SHIFT | KMOD_ALT | KMOD_GUI)) != 0) return 0;
    // Key 0 marks an item without an accelerator, so a key code of 0 never matches one.
    for (const MenuItem& item : items_)
        if (item.accelerator.key != 0 && item.accelerator.key == key &&
            item.accelerator.ctrl == ctrl)
            return item.id;
    return 0;
}

bool take_accelerator(MenuItems& menu, const SDL_Event& event) {
    // Releases pass: one can only let go of a key, and a key held for the game before Ctrl
    // went down must be let go of there.
    if (event.type != SDL_KEYDOWN) return false;
    const SDL_KeyboardEvent& key = event.key;
    const MenuId id = menu.accelerator_item(key.keysym.sym, key.keysym.mod);
    if (id == 0) return false;
    // A held key repeats its press; the item is chosen once.
    if (key.repeat == 0) menu.choose(id);
    // Repeats are still taken, so an accelerator's key never reaches the game while it is held.
    return true;
}

void handle_menu_event(MenuItems& menu, MenuHost& host, MenuEvent event) {
    // Stale or unknown ids are ignored.
    const MenuItem* found = menu.find(event.id);
    if (!found) return;
    // Group items are made exclusive before anything reads item.checked, so choosing the checked
    // item again keeps it checked.
    if (is_group(found->command)) menu.check_only(found->id);
    const MenuItem& item = *found;
    SettingsValues& settings = host.settings();
    using C = MenuCommand;
    switch (item.command) {
        case C::Quit:
            // Quit shuts the game down before ending the loop. English and Output Device do the
            // same with a restart request between the two calls.
            host.shut_down_game(false);
            host.end_event_loop();
            break;
        case C::CloseLid:
            host.set_lid_checked(item.checked);
            break;
        case C::Clock:
            settings.clock_hours = clock_item_hours[item.index];
            // The new offset in seconds is published to the rest of the program through the shared
            // atomic clock_offset.
            clock_offset.store(settings.clock_offset_seconds(), std::memory_order_relaxed);
            break;
        case C::ImportSave:
        case C::ExportSave:
            host.run_save_command(item);
            break;
        case C::English:
            settings.english = item.checked;
            host.shut_down_game(false);
            host.request_restart();
            host.end_event_loop();
            break;
        case C::KeepRecordings:
            settings.keep_recordings = item.checked;
            break;
        case C::ShowGameFolder:
            if (auto folder = host.data_folder()) host.open_folder(*folder);
            break;
        case C::Resolution:
        case C::SmoothMotion:
        case C::TextureFiltering:
        case C::SmoothToonShading:
        case C::OutlinesAtDsThickness:
        case C::AntiAliasing:
        case C::EnhancedTextures:
        case C::BackgroundUpscaling:
        case C::TextureUpscaling:
        case C::SmoothWindowScaling:
        case C::Gpu3d:
        case C::ActualSize:
        case C::FullScreen:
            host.run_view_command(item);
            break;
        case C::Volume:
            settings.volume = volume_item_percent[item.index];
            host.shared_volume().set(settings.volume);
            break;
        case C::Microphone: {
            // Microphone permission goes both into the settings and into the shared input state,
            // through update_input's callback.
            settings.mic = item.checked;
            const bool allowed = item.checked;
            host.shared_state().update_input(
                [&](InputState& input) { input.mic_allowed = allowed; });
            break;
        }
        case C::OutputDevice: {
            std::optional<std::string> choice;
            // Index 0 is System Default and stores no name; any other item's label is the device
            // name. Choosing the current device again neither changes the settings nor restarts.
            if (item.index > 0) choice = item.label;
            if (choice == settings.output) break;
            settings.output = std::move(choice);
            host.shut_down_game(false);
            host.request_restart();
            host.end_event_loop();
            break;
        }
        case C::Key:
            host.start_rebinding(item.index);
            break;
        case C::ResetKeys:
            host.reset_keys();
            break;
        case C::Gamepad:
            settings.gamepad = item.checked;
            break;
        case C::About:
            host.show_about();
            break;
        case C::Notices:
            host.show_notices();
            break;
    }
}

SettingsValues settings_to_write(const MenuItems& menu, const SettingsValues& stored,
                                 const KeyBindings& keys, std::optional<WindowSize> window) {
    using C = MenuCommand;
    // Starting from the stored values means anything the player did not change in the menu is
    // written back as it was stored.
    SettingsValues out = stored;
    const auto from_menu = [&](C command, bool& value) {
        if (menu.changed_by_player(command)) value = menu.checked(command);
    };
    // Example: picking "3x Resolution" checks index 2, giving resolution 3. With no checked item,
    // the fallback index 0 gives 1.
    if (menu.changed_by_player(C::Resolution))
        out.resolution =
            static_cast<std::uint32_t>(menu.first_checked(C::Resolution).value_or(0) + 1);
    // The upscaling groups fall back to index 1 when none of their items is checked.
    if (menu.changed_by_player(C::BackgroundUpscaling))
        out.background_upscaling =
            static_cast<std::uint32_t>(menu.first_checked(C::BackgroundUpscaling).value_or(1));
    if (menu.changed_by_player(C::TextureUpscaling))
        out.texture_upscaling =
            static_cast<std::uint32_t>(menu.first_checked(C::TextureUpscaling).value_or(1));
    from_menu(C::SmoothMotion, out.smooth_motion);
    from_menu(C::TextureFiltering, out.texture_filtering);
    from_menu(C::SmoothToonShading, out.smooth_toon_shading);
    from_menu(C::OutlinesAtDsThickness, out.outlines_at_ds_thickness);
    from_menu(C::AntiAliasing, out.anti_aliasing);
    from_menu(C::EnhancedTextures, out.enhanced_textures);
    from_menu(C::SmoothWindowScaling, out.smooth_window_scaling);
    // Key bindings are always written. The window size is written only when one is given;
    // otherwise the stored one stays.
    out.keys = keys;
    if (window) out.window_size = window;
    return out;
}

void write_menu_settings(const std::optional<std::filesystem::path>& path, Settings& settings,
                         const MenuItems* menu, const SettingsValues& stored,
                         const KeyBindings& keys, std::optional<WindowSize> window) {
    // Without a menu, nothing is written.
    if (!menu) return;
    save_settings(path, settings, settings_to_write(*menu, stored, keys, window));
}

}  // namespace km::app
