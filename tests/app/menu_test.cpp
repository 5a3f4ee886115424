/*
 * Tests the menu model and the commands behind it. build_menu turns the run's settings, key
 * bindings, GPU flag and output devices into titled menus whose items are addressed by command and
 * index. Choosing an item posts an event, and handle_menu_event turns that event into calls on a
 * host, which a fake records here. take_accelerator maps key presses to items, and the settings
 * writer decides what goes back to the file, keeping start-up overrides out.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/input.hpp"
#include "app/menu.hpp"
#include "app/shared_state.hpp"
#include "support/temp_folder.hpp"

namespace km::app {
namespace {

using C = MenuCommand;

// Output devices offered by the tests; they follow System Default in the Output Device submenu.
const std::vector<std::string> devices = {"Speakers", "Headphones"};

// Builds the menu from one settings value, taking the key bindings from it too.
MenuItems menu_of(const SettingsValues& run, bool gpu_3d = true,
                  std::span<const std::string> outputs = devices) {
    return build_menu(run, run.keys, gpu_3d, outputs);
}

// The bar as text: one line per title, item ("[x]" or "[ ]" for check items, the accelerator
// after "|"), separator ("---") and submenu ("> title", its items indented further).
std::string outline(const MenuItems& menu) {
    std::string text;
    // Dereferences find's result directly, relying on every row id being one of the menu's own.
    const auto item = [&](MenuId id, const char* indent) {
        const MenuItem& it = *menu.find(id);
        text += indent;
        if (it.check) text += it.checked ? "[x] " : "[ ] ";
        text += it.label;
        if (!it.accelerator_text.empty()) text += " | " + it.accelerator_text;
        text += "\n";
    };
    for (const Menu& m : menu.menus()) {
        text += m.title + "\n";
        for (const MenuRow& row : m.rows) {
            if (row.kind == MenuRow::Kind::Separator) text += "  ---\n";
            if (row.kind == MenuRow::Kind::Item) item(row.item, "  ");
            if (row.kind == MenuRow::Kind::Submenu) {
                text += "  > " + row.title + "\n";
                for (MenuId id : row.items) item(id, "    ");
            }
        }
    }
    return text;
}

// Settings are chosen so each group has one non-default check. Clock -3 is the sixth clock item,
// resolution 2 the second item, background upscaling 0 the first of its list and texture upscaling
// 2 the third.
TEST(Menu, BarInOrderWithInitialChecks) {
    SettingsValues run;
    run.clock_hours = -3;
    run.volume = 75;
    run.resolution = 2;
    run.background_upscaling = 0;
    run.texture_upscaling = 2;
    run.anti_aliasing = true;
    run.keep_recordings = true;
    run.output = "Headphones";
    run.keys.keys[1] = "";  // B unbound
    // A space binding is labelled by its key name (Select: Space), while the empty B binding shows
    // nothing after the colon.
    run.keys.keys[2] = " ";
    const std::string expected = R"(Kalimora+
  Quit | Ctrl+Q
Game
  [ ] Close the Lid | Ctrl+L
  > Clock
    [ ] The Computer's Time
    [ ] +3 Hours
    [ ] +6 Hours
    [ ] +9 Hours
    [ ] +12 Hours
    [x] -3 Hours
    [ ] -6 Hours
    [ ] -9 Hours
    [ ] -12 Hours
  ---
  Import Save…
  Export Save…
  ---
  [x] English Translation (restarts)
  [x] Keep Session Recordings (for bug reports)
  ---
  Show Game Folder
View
  [ ] 1x Resolution | Ctrl+1
  [x] 2x Resolution | Ctrl+2
  [ ] 3x Resolution | Ctrl+3
  [ ] 4x Resolution | Ctrl+4
  ---
  [ ] Smooth Motion (30 fps heroine) | Ctrl+M
  ---
  [ ] Texture Filtering
  [ ] Smooth Toon Shading
  [ ] Outlines at DS Thickness
  [x] Anti-aliasing (2x2 3D)
  [ ] Enhanced Textures (FSR 1, mods)
  > Background Upscaling
    [x] Sharp (FSR)
    [ ] Smooth (denoised FSR)
    [ ] Soft
  > Texture Upscaling
    [ ] Sharp (FSR)
    [ ] Smooth (denoised FSR)
    [x] Soft
  ---
  [ ] Smooth Window Scaling
  ---
  [x] Draw 3D on the GPU
  Actual Size | Ctrl+0
  [ ] Full Screen | F11
Sound
  [ ] Volume 100%
  [x] Volume 75%
  [ ] Volume 50%
  [ ] Volume 25%
  [ ] Mute
  ---
  [x] Use the Microphone
  > Output Device (restarts)
    [ ] System Default
    [ ] Speakers
    [x] Headphones
Controls
  A: X
  B: 
  Select: Space
  Start: Enter
  Right: →
  Left: ←
  Up: ↑
  Down: ↓
  R: W
  L: Q
  X: S
  Y: A
  ---
  Reset Keys
  [x] Use Gamepad
Help
  About Kalimora+…
  Third-Party Notices
)";
    EXPECT_EQ(outline(menu_of(run)), expected);
}

// Each case sets one value that matches no item of its group, so first_checked finds nothing. 60
// is not a volume step, 6 is past the four resolutions, 5 hours is not a multiple of three, and
// USB is not a listed device.
TEST(Menu, ValuesOutsideTheListsCheckNothing) {
    struct Case {
        const char* name;
        void (*set)(SettingsValues&);
        C group;
    };
    const Case cases[] = {
        {"volume 60", [](SettingsValues& v) { v.volume = 60; }, C::Volume},
        {"--res 6", [](SettingsValues& v) { v.resolution = 6; }, C::Resolution},
        {"clock 5 hours", [](SettingsValues& v) { v.clock_hours = 5; }, C::Clock},
        {"an output not listed", [](SettingsValues& v) { v.output = "USB"; }, C::OutputDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsValues run;
        c.set(run);
        EXPECT_EQ(menu_of(run).first_checked(c.group), std::nullopt);
    }
    // No device listed (or the listing failed): only "System Default", checked without an output.
    const MenuItems alone = menu_of(SettingsValues{}, true, {});
    EXPECT_EQ(alone.count(C::OutputDevice), 1u);
    EXPECT_TRUE(alone.checked(C::OutputDevice, 0));
    // Building with GPU 3D drawing off leaves Draw 3D on the GPU unchecked.
    EXPECT_FALSE(menu_of(SettingsValues{}, false).checked(C::Gpu3d));
}

// Gives the Controls labels that the input's relabelling makes to the menu.
class LabelHost : public InputHost {
  public:
    // Only set_key_label does anything: it writes the label into the Key item of that button. The
    // other overrides are empty stubs, and the cursor scale is fixed at 1.
    explicit LabelHost(MenuItems& menu) : menu_(menu) {}
    void leave_full_screen() override {}
    void set_key_label(std::size_t button, std::string label) override {
        menu_.set_label(menu_.id(C::Key, button), std::move(label));
    }
    void save_settings() override {}
    CursorPosition cursor_scale() const override { return {1, 1}; }

  private:
    MenuItems& menu_;
};

// build_menu shows an unbound key as an empty label after the colon, while relabel_key_items
// writes (none). Button 5 is Left in the Controls order and gets its arrow.
TEST(Menu, UnboundKeyShowsNothingAtStartAndNoneAfterARelabel) {
    PlayerInput input;
    input.bindings.keys[0] = "";
    MenuItems menu = build_menu(SettingsValues{}, input.bindings, true, devices);
    EXPECT_EQ(menu.find(menu.id(C::Key, 0))->label, "A: ");
    LabelHost host(menu);
    relabel_key_items(input, host);
    EXPECT_EQ(menu.find(menu.id(C::Key, 0))->label, "A: (none)");
    EXPECT_EQ(menu.find(menu.id(C::Key, 5))->label, "Left: \u2190");
}

// Every item's id finds that item and maps back from its command and index, while 0 and one past
// the item count find nothing. The twelve Key items are the twelve buttons; the nine Clock items
// are the computer's time and eight offsets.
TEST(Menu, IdsAreUniqueAndFindTheirItems) {
    const MenuItems menu = menu_of(SettingsValues{});
    for (const MenuItem& item : menu.items()) {
        EXPECT_EQ(menu.find(item.id), &item);
        EXPECT_EQ(menu.id(item.command, item.index), item.id);
    }
    EXPECT_EQ(menu.find(0), nullptr);
    EXPECT_EQ(menu.find(static_cast<MenuId>(menu.items().size() + 1)), nullptr);
    EXPECT_EQ(menu.count(C::Key), 12u);
    EXPECT_EQ(menu.count(C::Clock), 9u);
}

// Records what the commands ask of the program.
class FakeHost : public MenuHost {
  public:
    // The three state accessors return real objects that the commands change. Every other request
    // is logged, in order, as a string in calls. The volume starts at 100.
    SettingsValues& settings() override { return values; }
    SharedState& shared_state() override { return shared; }
    SharedVolume& shared_volume() override { return volume; }
    void shut_down_game(bool discard_save) override {
        calls.push_back(discard_save ? "shut down, discard" : "shut down");
    }
    void request_restart() override { calls.push_back("restart"); }
    void end_event_loop() override { calls.push_back("end"); }
    void set_lid_checked(bool checked) override { calls.push_back(checked ? "lid on" : "lid off"); }
    std::optional<std::filesystem::path> data_folder() override { return folder; }
    void open_folder(const std::filesystem::path& f) override {
        calls.push_back("open " + f.string());
    }
    void show_about() override { calls.push_back("about"); }
    void show_notices() override { calls.push_back("notices"); }
    void start_rebinding(std::size_t button) override {
        calls.push_back("rebind " + std::to_string(button));
    }
    void reset_keys() override { calls.push_back("reset keys"); }
    void run_view_command(const MenuItem& item) override { calls.push_back("view " + item.label); }
    void run_save_command(const MenuItem& item) override { calls.push_back("save " + item.label); }

    SettingsValues values;
    SharedState shared;
    SharedVolume volume{100};
    std::optional<std::filesystem::path> folder;
    std::vector<std::string> calls;
};

// Chooses an item as the strip does and runs the command of the event that posts.
void choose(MenuItems& menu, FakeHost& host, C command, std::size_t index = 0) {
    // Drains every event the choice posts, not just the first.
    menu.choose(menu.id(command, index));
    while (auto event = menu.take_event()) handle_menu_event(menu, host, *event);
}

using Calls = std::vector<std::string>;

TEST(MenuCommands, CallTheProgram) {
    struct Case {
        C command;
        std::size_t index;
        Calls calls;
    };
    // Commands that restart the program shut the game down, ask for a restart and end the event
    // loop, in that order. With no data folder, Show Game Folder makes no call, and Keep
    // Recordings and Gamepad change only settings.
    const Case cases[] = {
        {C::Quit, 0, {"shut down", "end"}},
        {C::CloseLid, 0, {"lid on"}},
        {C::English, 0, {"shut down", "restart", "end"}},
        {C::ImportSave, 0, {"save Import Save…"}},
        {C::ExportSave, 0, {"save Export Save…"}},
        {C::Resolution, 2, {"view 3x Resolution"}},
        {C::FullScreen, 0, {"view Full Screen"}},
        {C::Gpu3d, 0, {"view Draw 3D on the GPU"}},
        {C::BackgroundUpscaling, 1, {"view Smooth (denoised FSR)"}},
        {C::Key, 3, {"rebind 3"}},
        {C::ResetKeys, 0, {"reset keys"}},
        {C::About, 0, {"about"}},
        {C::Notices, 0, {"notices"}},
        {C::ShowGameFolder, 0, {}},  // no data folder
        {C::KeepRecordings, 0, {}},
        {C::Gamepad, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.command) << " " << c.index);
        FakeHost host;
        MenuItems menu = menu_of(host.values);
        choose(menu, host, c.command, c.index);
        EXPECT_EQ(host.calls, c.calls);
    }
}

// Each choice flips a check item from its default: English, Gamepad and the microphone start
// checked, recordings do not. Turning English off also triggers a restart.
TEST(MenuCommands, ChecksReachTheSettings) {
    FakeHost host;
    MenuItems menu = menu_of(host.values);
    choose(menu, host, C::English);
    choose(menu, host, C::KeepRecordings);
    choose(menu, host, C::Gamepad);
    choose(menu, host, C::Microphone);
    EXPECT_FALSE(host.values.english);
    EXPECT_TRUE(host.values.keep_recordings);
    EXPECT_FALSE(host.values.gamepad);
    EXPECT_FALSE(host.values.mic);
    // The microphone choice reaches the shared input state as well as the settings.
    EXPECT_FALSE(host.shared.copy_input().mic_allowed);
    choose(menu, host, C::Microphone);
    EXPECT_TRUE(host.values.mic);
    EXPECT_TRUE(host.shared.copy_input().mic_allowed);

    // Two lid choices toggle the lid on, then off.
    choose(menu, host, C::CloseLid);
    choose(menu, host, C::CloseLid);
    EXPECT_EQ(host.calls, (Calls{"shut down", "restart", "end", "lid on", "lid off"}));
}

TEST(MenuCommands, ShowGameFolderOpensTheDataFolder) {
    FakeHost host;
    host.folder = "/data/Kalimora+";
    MenuItems menu = menu_of(host.values);
    choose(menu, host, C::ShowGameFolder);
    EXPECT_EQ(host.calls, Calls{"open /data/Kalimora+"});
}

// Clock item 5 is -3 hours, stored as -3 × 3,600 = -10,800 seconds in the process-wide
// clock_offset. Item 0 puts it back to 0, so later tests start with no offset.
TEST(MenuCommands, ClockAndVolumeTakeEffectAtOnce) {
    FakeHost host;
    MenuItems menu = menu_of(host.values);
    choose(menu, host, C::Clock, 5);  // -3 hours
    EXPECT_EQ(clock_offset.load(), -10800);
    EXPECT_EQ(host.values.clock_hours, -3);
    EXPECT_EQ(menu.first_checked(C::Clock), 5u);
    choose(menu, host, C::Clock, 0);
    EXPECT_EQ(clock_offset.load(), 0);

    // A volume of 60 checks nothing. Choosing 50% sets both the shared volume and the setting, and
    // Mute sets the shared volume to 0, all without any call to the host.
    host.values.volume = 60;
    menu = menu_of(host.values);
    choose(menu, host, C::Volume, 2);
    EXPECT_EQ(host.volume.get(), 50u);
    EXPECT_EQ(host.values.volume, 50u);
    choose(menu, host, C::Volume, 4);
    EXPECT_EQ(host.volume.get(), 0u);
    EXPECT_TRUE(host.calls.empty());
}

TEST(MenuCommands, GroupsKeepExactlyTheChosenItemChecked) {
    // Resolution 2 starts with the second item checked. Three choices follow, one of them
    // re-choosing the checked item, and each group must end with only its last choice checked.
    FakeHost host;
    host.values.resolution = 2;
    MenuItems menu = menu_of(host.values);
    // Choosing the checked item toggles it off in the strip; the command checks it again.
    choose(menu, host, C::Resolution, 1);
    choose(menu, host, C::Resolution, 3);
    choose(menu, host, C::TextureUpscaling, 0);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(menu.checked(C::Resolution, k), k == 3);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(menu.checked(C::TextureUpscaling, k), k == 0);
    EXPECT_TRUE(menu.checked(C::BackgroundUpscaling, 1));  // another list is left alone
}

// Output device items are System Default, then Speakers, then Headphones. A restart follows only
// when the choice changes the configured output, and the default stores no output at all.
TEST(MenuCommands, OutputDeviceRestartsOnlyForAnotherChoice) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        std::size_t chosen;
        Calls calls;
        std::optional<std::string> output;
    };
    const Case cases[] = {
        {"default over none", std::nullopt, 0, {}, std::nullopt},
        {"default over a device", "Speakers", 0, {"shut down", "restart", "end"}, std::nullopt},
        {"the same device", "Speakers", 1, {}, "Speakers"},
        {"another device", "Speakers", 2, {"shut down", "restart", "end"}, "Headphones"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.values.output = c.configured;
        MenuItems menu = menu_of(host.values);
        choose(menu, host, C::OutputDevice, c.chosen);
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(host.values.output, c.output);
        EXPECT_EQ(menu.first_checked(C::OutputDevice), c.chosen);
    }
}

// Id 0, one past the last item and a far-off id match nothing, so no call is made and the settings
// stay equal.
TEST(MenuCommands, AnEventOfNoItemDoesNothing) {
    FakeHost host;
    MenuItems menu = menu_of(host.values);
    const SettingsValues before = host.values;
    for (MenuId id : {MenuId{0}, static_cast<MenuId>(menu.items().size() + 1), MenuId{99999}})
        handle_menu_event(menu, host, {id});
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.values, before);
}

// The state follows the type: pressed for key down, released otherwise. repeat marks auto-repeated
// key downs.
SDL_Event key_event(Uint32 type, SDL_Keycode key, Uint16 mod, Uint8 repeat = 0) {
    SDL_Event event{};
    event.type = type;
    event.key.type = type;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat;
    event.key.keysym.sym = key;
    event.key.keysym.mod = mod;
    return event;
}

// For each accelerator, the first key down is taken and chooses the item, a repeat is taken but
// chooses nothing, and the key up passes. Either Ctrl works, and Num Lock or Caps Lock do not
// spoil the match.
TEST(MenuAccelerators, ChooseTheirItemAndKeepTheKey) {
    struct Case {
        SDL_Keycode key;
        Uint16 mod;
        C command;
        std::size_t index;
    };
    const Case cases[] = {
        {SDLK_q, KMOD_LCTRL, C::Quit, 0},
        {SDLK_l, KMOD_RCTRL, C::CloseLid, 0},
        {SDLK_1, KMOD_LCTRL, C::Resolution, 0},
        {SDLK_2, KMOD_LCTRL, C::Resolution, 1},
        {SDLK_3, KMOD_LCTRL, C::Resolution, 2},
        {SDLK_4, KMOD_LCTRL | KMOD_NUM, C::Resolution, 3},
        {SDLK_m, KMOD_LCTRL, C::SmoothMotion, 0},
        {SDLK_0, KMOD_LCTRL | KMOD_CAPS, C::ActualSize, 0},
        {SDLK_F11, KMOD_NONE, C::FullScreen, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.key));
        MenuItems menu = menu_of(SettingsValues{});
        const MenuId id = menu.id(c.command, c.index);
        const bool was_checked = menu.find(id)->checked;
        EXPECT_TRUE(take_accelerator(menu, key_event(SDL_KEYDOWN, c.key, c.mod)));
        EXPECT_TRUE(take_accelerator(menu, key_event(SDL_KEYDOWN, c.key, c.mod, 1)));
        EXPECT_FALSE(take_accelerator(menu, key_event(SDL_KEYUP, c.key, c.mod)));
        EXPECT_EQ(menu.take_event(), MenuEvent{id});
        EXPECT_EQ(menu.take_event(), std::nullopt);  // the repeat chose nothing
        // Check items end up toggled, and plain items stay unchecked.
        EXPECT_EQ(menu.find(id)->checked, menu.find(id)->check && !was_checked);
    }
}

// Extra Shift or Alt, a digit with no item, Ctrl with F11 and a Ctrl key with no accelerator all
// pass, as does a non-key event, and none of them posts an event.
TEST(MenuAccelerators, OtherKeysPass) {
    MenuItems menu = menu_of(SettingsValues{});
    const SDL_Event others[] = {
        key_event(SDL_KEYDOWN, SDLK_q, KMOD_NONE),  // L's key alone
        key_event(SDL_KEYDOWN, SDLK_q, KMOD_LCTRL | KMOD_LSHIFT),
        key_event(SDL_KEYDOWN, SDLK_l, KMOD_LCTRL | KMOD_LALT),
        key_event(SDL_KEYDOWN, SDLK_5, KMOD_LCTRL),
        key_event(SDL_KEYDOWN, SDLK_F11, KMOD_LCTRL),
        key_event(SDL_KEYDOWN, SDLK_x, KMOD_LCTRL),
    };
    for (const SDL_Event& event : others) EXPECT_FALSE(take_accelerator(menu, event));
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    EXPECT_FALSE(take_accelerator(menu, motion));
    EXPECT_EQ(menu.take_event(), std::nullopt);
}

// --- The settings writer

std::string file_text(const std::filesystem::path& path) {
    // Reads the whole file as bytes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// With no menu there is nothing to write, and the file is not even created.
TEST(MenuSettingsWriter, WritesNothingWithoutAMenu) {
    test::TempFolder dir;
    const auto path = dir / "settings.json";
    Settings settings = Json::object();
    write_menu_settings(path, settings, nullptr, SettingsValues{}, default_key_bindings(),
                        WindowSize{800, 600});
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MenuSettingsWriter, OneStartsOverridesStayOutOfTheFile) {
    // The file says GPU, no smooth motion, resolution 2; the run started with "--cpu",
    // "--smooth" and "--res 6".
    test::TempFolder dir;
    const auto path = dir / "settings.json";
    test::write_test_file(path, R"({"gpu": true, "smooth_motion": false, "resolution": 2,
                                    "volume": 60, "extra": [1]})");
    // The stored values come from the file. The run's copy adds the start overrides, and the menu
    // is built with GPU 3D off.
    Settings settings = read_settings(path);
    const SettingsValues stored = settings_values(settings);
    SettingsValues run = stored;
    run.resolution = 6;
    run.smooth_motion = true;
    MenuItems menu = build_menu(run, run.keys, /*gpu_3d=*/false, devices);

    // A clean exit writes the settings once.
    write_menu_settings(path, settings, &menu, stored, stored.keys, std::nullopt);
    const SettingsValues written = settings_values(read_settings(path));
    // Overrides the menu never chose write back the stored values, and the unknown extra key
    // survives the rewrite.
    EXPECT_TRUE(written.gpu);
    EXPECT_FALSE(written.smooth_motion);
    EXPECT_EQ(written.resolution, 2u);
    EXPECT_EQ(written.volume, 60u);
    EXPECT_TRUE(file_text(path).find("\"extra\"") != std::string::npos);
}

// The host's values stand for the file; the run differs from them only in resolution 6.
TEST(MenuSettingsWriter, ViewItemsTheyChoseComeFromTheMenu) {
    FakeHost host;
    host.values.resolution = 3;
    host.values.gpu = true;
    SettingsValues run = host.values;
    run.resolution = 6;
    MenuItems menu = build_menu(run, run.keys, /*gpu_3d=*/false, devices);
    choose(menu, host, C::Gpu3d);  // shows what draws; the setting is the host's to keep
    choose(menu, host, C::TextureFiltering);
    choose(menu, host, C::BackgroundUpscaling, 2);
    choose(menu, host, C::Clock, 8);
    KeyBindings keys = default_key_bindings();
    keys.keys[0] = "";

    // Chosen items override the host's values: texture filtering on, background upscaling item 2,
    // and clock item 8 at -12 hours. GPU stays the host's true, texture upscaling keeps the host's
    // 1, and keys and window size pass through as given.
    const SettingsValues out =
        settings_to_write(menu, host.values, keys, WindowSize{1152.0, 768.0});
    EXPECT_TRUE(out.gpu);
    EXPECT_TRUE(out.texture_filtering);
    EXPECT_EQ(out.background_upscaling, 2u);
    EXPECT_EQ(out.texture_upscaling, 1u);
    EXPECT_EQ(out.resolution, 3u);  // no resolution item chosen yet
    EXPECT_EQ(out.clock_hours, -12);
    EXPECT_EQ(out.keys, keys);
    EXPECT_EQ(out.window_size, (WindowSize{1152.0, 768.0}));

    // Once a resolution item is chosen, item 0 writes resolution 1.
    choose(menu, host, C::Resolution, 0);
    EXPECT_EQ(settings_to_write(menu, host.values, keys, std::nullopt).resolution, 1u);
}

// With no current window size, the stored size is written; when none is stored either, none is
// written.
TEST(MenuSettingsWriter, WindowSizeFallsBackToTheSavedOne) {
    SettingsValues stored;
    stored.window_size = WindowSize{900, 620};
    const MenuItems menu = menu_of(stored);
    EXPECT_EQ(settings_to_write(menu, stored, stored.keys, std::nullopt).window_size,
              (WindowSize{900, 620}));
    EXPECT_EQ(settings_to_write(menu, SettingsValues{}, stored.keys, std::nullopt).window_size,
              std::nullopt);
}

}  // namespace
}  // namespace km::app
