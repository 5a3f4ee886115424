/*
 * Tests player input from keyboard, mouse and touch. key_name turns an SDL key event into a name.
 * handle_key_event looks that name up in PlayerInput's bindings to set or clear a bit in
 * keyboard_keys, or uses it to finish a pending rebinding. start_rebinding, assign_key and
 * reset_keys change the bindings and report to an InputHost fake that records labels, saves and
 * full-screen exits. handle_input_event scales mouse motion by the host's cursor scale and tracks
 * the left button, and touch_point maps a cursor in the letterbox to a DS touch point.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app/input.hpp"
#include "app/letterbox.hpp"

namespace km::app {
namespace {

// Builds a bare key event: only type, state, repeat and the key symbol and modifiers are set, and
// every other field is zero.
SDL_KeyboardEvent key(SDL_Keycode sym, bool press = true, Uint16 mod = KMOD_NONE,
                      Uint8 repeat = 0) {
    SDL_KeyboardEvent e{};
    e.type = press ? SDL_KEYDOWN : SDL_KEYUP;
    e.state = press ? SDL_PRESSED : SDL_RELEASED;
    e.repeat = repeat;
    e.keysym.sym = sym;
    e.keysym.mod = mod;
    return e;
}

struct FakeHost : InputHost {
    // Twelve labels, one per button; at() throws on a bad index, which fails the test.
    std::array<std::string, 12> labels;
    int saves = 0;
    int full_screen_left = 0;
    // The default scale of 1 leaves positions unchanged.
    CursorPosition scale{1, 1};

    void leave_full_screen() override { ++full_screen_left; }
    void set_key_label(std::size_t button, std::string label) override {
        labels.at(button) = std::move(label);
    }
    void save_settings() override { ++saves; }
    CursorPosition cursor_scale() const override { return scale; }
};

TEST(KeyName, NamesKeysByTheirW3CNameOrUnshiftedCharacter) {
    struct Case {
        SDL_Keycode sym;
        Uint16 mod;
        const char* name;  // nullptr: no name
    };
    // Names do not depend on Shift or CapsLock, and letters are lower-cased, non-Latin ones
    // included. Keypad keys are named by NumLock: with it a digit, without it a navigation key.
    // Unknown, control and surrogate codes give no name.
    const Case cases[] = {
        {SDLK_x, KMOD_NONE, "x"},
        {SDLK_x, KMOD_LSHIFT, "x"},
        {SDLK_x, KMOD_CAPS, "x"},
        {SDLK_1, KMOD_LSHIFT, "1"},  // the unshifted character, not "!"
        {SDLK_MINUS, KMOD_RSHIFT, "-"},
        {'A', KMOD_NONE, "a"},
        {0xE4, KMOD_NONE, "\u00e4"},   // ä
        {0x416, KMOD_NONE, "\u0436"},  // Cyrillic Ж lower-cased
        {SDLK_RETURN, KMOD_NONE, "Enter"},
        {SDLK_KP_ENTER, KMOD_NONE, "Enter"},
        {SDLK_BACKSPACE, KMOD_NONE, "Backspace"},
        {SDLK_ESCAPE, KMOD_NONE, "Escape"},
        {SDLK_SPACE, KMOD_NONE, "Space"},
        {SDLK_TAB, KMOD_NONE, "Tab"},
        {SDLK_DELETE, KMOD_NONE, "Delete"},
        {SDLK_UP, KMOD_NONE, "ArrowUp"},
        {SDLK_RIGHT, KMOD_NONE, "ArrowRight"},
        {SDLK_F1, KMOD_NONE, "F1"},
        {SDLK_F12, KMOD_NONE, "F12"},
        {SDLK_F13, KMOD_NONE, "F13"},
        {SDLK_F24, KMOD_NONE, "F24"},
        {SDLK_LSHIFT, KMOD_LSHIFT, "Shift"},
        {SDLK_RCTRL, KMOD_NONE, "Control"},
        {SDLK_KP_1, KMOD_NUM, "1"},
        {SDLK_KP_1, KMOD_NONE, "End"},
        {SDLK_KP_PLUS, KMOD_NONE, "+"},
        {SDLK_UNKNOWN, KMOD_NONE, nullptr},
        {SDLK_KP_HEXADECIMAL, KMOD_NONE, nullptr},
        {0x01, KMOD_NONE, nullptr},
        {0xD800, KMOD_NONE, nullptr},
    };
    for (const Case& c : cases) {
        const auto name = key_name(key(c.sym, true, c.mod));
        if (c.name) {
            EXPECT_EQ(name, std::string(c.name)) << "key code " << c.sym;
        } else {
            EXPECT_EQ(name, std::nullopt) << "key code " << c.sym;
        }
    }
}

TEST(KeyItems, LabelsShowEachButtonsKey) {
    // Bound names are lower case, but labels show letters upper-cased ("x" shows as "X") and
    // arrows as arrow characters.
    const std::array<std::string, 12> defaults = {
        "A: X",         "B: Z",       "Select: Backspace", "Start: Enter", "Right: \u2192",
        "Left: \u2190", "Up: \u2191", "Down: \u2193",      "R: W",         "L: Q",
        "X: S",         "Y: A"};
    EXPECT_EQ(key_item_labels(default_key_bindings()), defaults);

    KeyBindings some = default_key_bindings();
    some.keys[0] = "";
    some.keys[1] = "Space";
    some.keys[2] = "F5";
    // An empty binding reads "(none)".
    EXPECT_EQ(key_item_label(0, some), "A: (none)");
    EXPECT_EQ(key_item_label(1, some), "B: Space");
    EXPECT_EQ(key_item_label(2, some), "Select: F5");
}

TEST(Keyboard, BoundKeysHoldTheirButtons) {
    PlayerInput input;
    FakeHost host;
    // Shift and CapsLock change nothing; a repeat is one more press.
    handle_key_event(input, key(SDLK_x, true, KMOD_LSHIFT), host);
    EXPECT_EQ(input.keyboard_keys, 1 << 0);
    // A repeat of a held key leaves the bit as it is.
    handle_key_event(input, key(SDLK_x, true, KMOD_LSHIFT, 1), host);
    handle_key_event(input, key(SDLK_UP), host);
    EXPECT_EQ(input.keyboard_keys, (1 << 0) | (1 << 6));
    handle_key_event(input, key(SDLK_x, false, KMOD_CAPS), host);
    EXPECT_EQ(input.keyboard_keys, 1 << 6);

    // Unbound and unnamed keys do nothing.
    handle_key_event(input, key(SDLK_p), host);
    handle_key_event(input, key(SDLK_UNKNOWN), host);
    EXPECT_EQ(input.keyboard_keys, 1 << 6);

    // The first button in order that has the key takes it.
    input.bindings.keys[3] = "x";
    input.bindings.keys[0] = "";
    handle_key_event(input, key(SDLK_x), host);
    EXPECT_EQ(input.keyboard_keys, (1 << 6) | (1 << 3));
    // Plain presses never save settings.
    EXPECT_EQ(host.saves, 0);
}

TEST(Keyboard, EscapeLeavesFullScreenAndNeverHoldsAButton) {
    PlayerInput input;
    FakeHost host;
    input.bindings.keys[0] = "Escape";  // even when a settings file binds it
    handle_key_event(input, key(SDLK_ESCAPE), host);
    handle_key_event(input, key(SDLK_ESCAPE, false), host);
    // Both the press and the release leave full screen, hence 2.
    EXPECT_EQ(host.full_screen_left, 2);
    EXPECT_EQ(input.keyboard_keys, 0);
}

TEST(Rebinding, TheNextNamedKeyIsBoundAndTakenFromItsOldButton) {
    PlayerInput input;
    FakeHost host;
    relabel_key_items(input, host);
    handle_key_event(input, key(SDLK_z), host);  // B held before the wait
    start_rebinding(input, 1, host);
    EXPECT_EQ(host.labels[1], "B: press a key\u2026");

    // Releases and unnamed keys keep the wait; nothing reaches the button bits meanwhile.
    handle_key_event(input, key(SDLK_z, false), host);
    handle_key_event(input, key(SDLK_x, false), host);
    handle_key_event(input, key(SDLK_UNKNOWN), host);
    EXPECT_EQ(input.rebinding, 1u);
    // B stays held because its release was taken by the wait.
    EXPECT_EQ(input.keyboard_keys, 1 << 1);
    EXPECT_EQ(host.saves, 0);

    // A's key, with Shift, goes to B; A is left unbound.
    handle_key_event(input, key(SDLK_x, true, KMOD_LSHIFT), host);
    EXPECT_EQ(input.rebinding, std::nullopt);
    EXPECT_EQ(input.bindings.keys[0], "");
    EXPECT_EQ(input.bindings.keys[1], "x");
    EXPECT_EQ(host.labels[0], "A: (none)");
    EXPECT_EQ(host.labels[1], "B: X");
    EXPECT_EQ(host.saves, 1);
    EXPECT_EQ(input.keyboard_keys, 1 << 1);  // not pressed again since the wait

    // Binding a button's own key again keeps it.
    assign_key(input, 1, "x", host);
    EXPECT_EQ(input.bindings.keys[1], "x");
    // Assigning saves even when nothing changed.
    EXPECT_EQ(host.saves, 2);
}

TEST(Rebinding, EscapeCancelsTheWait) {
    PlayerInput input;
    FakeHost host;
    start_rebinding(input, 4, host);
    start_rebinding(input, 5, host);  // the wait moves to the later item
    // The earlier item keeps its waiting label when the wait moves on.
    EXPECT_EQ(host.labels[4], "Right: press a key\u2026");
    handle_key_event(input, key(SDLK_ESCAPE), host);
    EXPECT_EQ(input.rebinding, std::nullopt);
    EXPECT_EQ(input.bindings, default_key_bindings());
    // Escape puts back all twelve labels, the earlier item's included.
    EXPECT_EQ(host.labels, key_item_labels(default_key_bindings()));
    // Escape during a wait only cancels it; it does not leave full screen.
    EXPECT_EQ(host.full_screen_left, 0);
    EXPECT_EQ(host.saves, 0);
}

TEST(Rebinding, ResetKeysRestoresTheDefaults) {
    PlayerInput input;
    FakeHost host;
    assign_key(input, 0, "z", host);
    assign_key(input, 11, "Enter", host);
    reset_keys(input, host);
    EXPECT_EQ(input.bindings, default_key_bindings());
    // Every label is rewritten to match the defaults.
    EXPECT_EQ(host.labels, key_item_labels(default_key_bindings()));
}

TEST(Mouse, CursorInPhysicalPixelsAndTheLeftButtonOnly) {
    PlayerInput input;
    FakeHost host;
    // Each axis has its own scale: 100 × 2 = 200 and 40 × 1.5 = 60.
    host.scale = {2, 1.5};
    SDL_Event e{};
    e.motion.type = SDL_MOUSEMOTION;
    e.motion.x = 100;
    e.motion.y = 40;
    // Motion and button events are handled and return true, and the wheel returns false.
    EXPECT_TRUE(handle_input_event(input, e, host));
    EXPECT_EQ(input.cursor_position, (CursorPosition{200, 60}));

    const auto button = [&](Uint8 which, bool down) {
        SDL_Event b{};
        b.button.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        b.button.button = which;
        EXPECT_TRUE(handle_input_event(input, b, host));
    };
    // Only the left button changes button_down; right presses and middle releases are ignored.
    button(SDL_BUTTON_RIGHT, true);
    EXPECT_FALSE(input.button_down);
    button(SDL_BUTTON_LEFT, true);
    EXPECT_TRUE(input.button_down);
    button(SDL_BUTTON_MIDDLE, false);
    EXPECT_TRUE(input.button_down);
    button(SDL_BUTTON_LEFT, false);
    EXPECT_FALSE(input.button_down);

    SDL_Event other{};
    other.type = SDL_MOUSEWHEEL;
    EXPECT_FALSE(handle_input_event(input, other, host));
}

TEST(TouchPoint, MapsTheCanvasRightHalfThroughTheLetterbox) {
    struct Case {
        double u, v;  // canvas coordinates at resolution 1
        std::optional<TouchPoint> touch;
    };
    // The right half of the canvas (u from 192 to 384) is the touch screen, turned on its side. DS
    // x is 255 minus the whole part of v, and DS y is u minus 192, rounded down. (288, 128) gives
    // x 255 − 128 = 127 and y 96. The left half and points outside the canvas give nothing.
    const Case cases[] = {
        {191.9, 100, std::nullopt},         {192, 0, TouchPoint{255, 0}},
        {383.9, 255.9, TouchPoint{0, 191}}, {288, 128, TouchPoint{127, 96}},
        {384, 100, std::nullopt},           {300, -0.1, std::nullopt},
    };
    // An exact fit, a taller area and a wider one, so the band sits at different offsets.
    const double sizes[][2] = {{384, 256}, {1000, 800}, {1200, 400}};
    for (const auto& size : sizes) {
        const Band band = letterbox(size[0], size[1]);
        for (const Case& c : cases) {
            // Each case's canvas point is scaled into the band, so the same case must give the
            // same touch at every size.
            const CursorPosition cursor{band.x + c.u / 384 * band.width,
                                        band.y + c.v / 256 * band.height};
            EXPECT_EQ(touch_point(cursor, size[0], size[1]), c.touch)
                << size[0] << "x" << size[1] << " at " << c.u << ", " << c.v;
        }
    }
    // The far edges belong to no screen.
    EXPECT_EQ(touch_point({300, 256}, 384, 256), std::nullopt);
    EXPECT_EQ(touch_point({384, 0}, 384, 256), std::nullopt);
    // The bars beside the band and an area of no size touch nothing.
    EXPECT_EQ(touch_point({1199, 200}, 1200, 400), std::nullopt);
    // An area of no size gives no touch.
    EXPECT_EQ(touch_point({0, 0}, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace km::app
