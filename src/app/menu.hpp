#pragma once
// The menu bar as data: every menu, item and separator in order, the check marks, and the queue
// of events that the player's choices post. The strip (menu_strip.hpp) draws it and reports
// clicks; the accelerators below report keys; the idle handler takes the events and runs their
// commands through a MenuHost.
//
// The bar is built once and never rebuilt; only the key items change their labels.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"

union SDL_Event;

namespace km::app {

class SharedState;
class SharedVolume;

// An item's identifier; 0 is no item.
using MenuId = std::uint32_t;

// What an item stands for. Items of a list (resolution, upscaling, clock, volume, output
// device, key) share one command and differ in their index.
enum class MenuCommand : std::uint8_t {
    Quit,
    CloseLid,
    Clock,
    ImportSave,
    ExportSave,
    English,
    KeepRecordings,
    ShowGameFolder,
    Resolution,
    SmoothMotion,
    TextureFiltering,
    SmoothToonShading,
    OutlinesAtDsThickness,
    AntiAliasing,
    EnhancedTextures,
    BackgroundUpscaling,
    TextureUpscaling,
    SmoothWindowScaling,
    Gpu3d,
    ActualSize,
    FullScreen,
    Volume,
    Microphone,
    OutputDevice,
    Key,
    ResetKeys,
    Gamepad,
    About,
    Notices,
};

// The lists whose items are exclusive: choosing one leaves exactly that one checked.
bool is_group(MenuCommand command);

// A key press that chooses an item: an SDL key code, with Ctrl or without any modifier.
struct Accelerator {
    std::int32_t key = 0;  // SDL_Keycode; 0 for none
    bool ctrl = false;

    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

struct MenuItem {
    MenuId id = 0;
    MenuCommand command = MenuCommand::Quit;
    std::size_t index = 0;  // the position in its list; 0 for single items
    std::string label;
    bool check = false;  // a check item (else a plain one)
    bool checked = false;
    Accelerator accelerator;
    std::string accelerator_text;  // as shown beside the label ("Ctrl+Q"), empty for none
};

// A row of a menu: one item, a separator, or a submenu of items.
struct MenuRow {
    enum class Kind : std::uint8_t { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    MenuId item = 0;            // Item
    std::string title;          // Submenu
    std::vector<MenuId> items;  // Submenu
};

struct Menu {
    std::string title;
    std::vector<MenuRow> rows;
};

struct MenuEvent {
    MenuId id = 0;

    friend bool operator==(const MenuEvent&, const MenuEvent&) = default;
};

class MenuItems {
  public:
    // The menus of the bar, left to right.
    const std::vector<Menu>& menus() const { return menus_; }
    // Every item, in the order of the bar; item i has the id i + 1.
    std::span<const MenuItem> items() const { return items_; }

    const MenuItem* find(MenuId id) const;
    // The id of item `index` of a command's list (of the single item with index 0); 0 when
    // there is none.
    MenuId id(MenuCommand command, std::size_t index = 0) const;
    // The number of items of a command.
    std::size_t count(MenuCommand command) const;

    bool checked(MenuCommand command, std::size_t index = 0) const;
    void set_checked(MenuId id, bool checked);
    void set_checked(MenuCommand command, bool checked) { set_checked(id(command), checked); }
    // Checks the item and unchecks every other item of its list.
    void check_only(MenuId id);
    // The index of the first checked item of a list.
    std::optional<std::size_t> first_checked(MenuCommand command) const;

    void set_label(MenuId id, std::string label);

    // The player chose the item (a click or its accelerator): a check item toggles its mark,
    // the item counts as changed by the player, and its event is queued.
    void choose(MenuId id);
    // Whether the player has chosen any item of the command since the menu was built.
    bool changed_by_player(MenuCommand command) const;

    // The event queue, first in first out. Any id can be posted, even one of no item.
    void post(MenuEvent event) { events_.push_back(event); }
    std::optional<MenuEvent> take_event();

    // The item whose accelerator a key press is (key an SDL_Keycode, modifiers an SDL_Keymod);
    // 0 for none.
    MenuId accelerator_item(std::int32_t key, std::uint16_t modifiers) const;

  private:
    friend class MenuBuilder;

    std::vector<Menu> menus_;
    std::vector<MenuItem> items_;
    std::vector<bool> changed_;  // by item
    std::deque<MenuEvent> events_;
};

// The clock offsets of the Clock items in hours, in menu order.
inline constexpr std::int64_t clock_item_hours[] = {0, 3, 6, 9, 12, -3, -6, -9, -12};
// The values of the Volume items in percent, in menu order.
inline constexpr std::uint32_t volume_item_percent[] = {100, 75, 50, 25, 0};
// The labels of the three upscaling items, for the upscaling modes 0, 1 and 2.
inline constexpr std::string_view upscaling_labels[] = {"Sharp (FSR)", "Smooth (denoised FSR)",
                                                        "Soft"};

// A Controls item's label as the bar is built: the button's name and the display text of its
// key; an empty key name gives an empty text (a relabel later shows "(none)").
std::string initial_key_item_label(std::size_t button, std::string_view key);

// The whole bar with its initial checks. `run` holds the values this run starts with (the
// settings with the command line's changes: a resolution above 4 checks no item); `gpu_3d`
// whether the presenter draws 3D on the GPU; `output_devices` the output devices the audio
// library lists now (empty when the listing failed).
MenuItems build_menu(const SettingsValues& run, const KeyBindings& keys, bool gpu_3d,
                     std::span<const std::string> output_devices);

// An SDL key press that is an accelerator's: the first press (not a repeat) chooses its item,
// and the press goes no further. False for every other event, releases included.
bool take_accelerator(MenuItems& menu, const SDL_Event& event);

// What the commands need of the rest of the program.
class MenuHost {
  public:
    virtual ~MenuHost() = default;

    // The settings the program keeps for the settings file: as read at start, with the
    // player's menu choices since. The commands change them.
    virtual SettingsValues& settings() = 0;
    virtual SharedState& shared_state() = 0;
    virtual SharedVolume& shared_volume() = 0;

    // Ends the game thread in order (it writes the settings first).
    virtual void shut_down_game(bool discard_save) = 0;
    // Sets restart_requested: the idle handler restarts the program after the settings write.
    virtual void request_restart() = 0;
    virtual void end_event_loop() = 0;
    // lid_checked = checked, then the lid state goes to the game thread.
    virtual void set_lid_checked(bool checked) = 0;
    virtual std::optional<std::filesystem::path> data_folder() = 0;
    // Opens a folder in the desktop's file manager, without waiting; failures are ignored.
    virtual void open_folder(const std::filesystem::path& folder) = 0;
    virtual void show_about() = 0;
    virtual void show_notices() = 0;
    // Waits for the next key press to bind it to a button.
    virtual void start_rebinding(std::size_t button) = 0;
    // The bindings become the defaults and the key items are relabelled.
    virtual void reset_keys() = 0;
    // The View items, after a list's item has been checked alone.
    virtual void run_view_command(const MenuItem& item) = 0;
    // Import Save… and Export Save….
    virtual void run_save_command(const MenuItem& item) = 0;
};

// Runs the command of the event's item; an id of no item does nothing.
void handle_menu_event(MenuItems& menu, MenuHost& host, MenuEvent event);

// The values the settings file gets. `stored` are the host's settings (as read at start, with
// the player's choices since). The view items are read from the menu once the player has
// chosen one of their items: until then the stored value stays, so a start with "--cpu",
// "--smooth" or "--res" changes nothing in the file. "gpu" is the exception: the host keeps
// the player's choice in `stored`, since the "Draw 3D on the GPU" item shows what draws, which
// a lost device can change. `window` is the picture area's logical size; without it the saved
// size stays.
SettingsValues settings_to_write(const MenuItems& menu, const SettingsValues& stored,
                                 const KeyBindings& keys, std::optional<WindowSize> window);

// The settings writer: writes nothing while the menu does not exist, else `save_settings` with
// `settings_to_write`.
void write_menu_settings(const std::optional<std::filesystem::path>& path, Settings& settings,
                         const MenuItems* menu, const SettingsValues& stored,
                         const KeyBindings& keys, std::optional<WindowSize> window);

}  // namespace km::app
