#pragma once
// The keyboard and the mouse: key names, the twelve rebindable keys and their Controls menu
// labels, the button bits they make, and the mouse as the stylus on the touch screen.
//
// Everything here runs on the main thread. The button bits and the touch point reach the game
// thread only through the idle handler.

#include <SDL2/SDL.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "natives/machine.hpp"

namespace km::app {

// A position in physical window pixels.
struct CursorPosition {
    double x = 0;
    double y = 0;

    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// The main thread's own input state.
struct PlayerInput {
    KeyBindings bindings = default_key_bindings();
    std::uint16_t keyboard_keys = 0;  // bit i while the key bound to button i is held
    std::uint16_t gamepad_keys = 0;   // the pads' bits, renewed at every idle call
    CursorPosition cursor_position;   // where the cursor was last reported
    bool button_down = false;         // the left mouse button is held
    // The button whose Controls item waits for a key.
    std::optional<std::size_t> rebinding;
};

// What the keyboard handling needs of the rest of the program.
class InputHost {
  public:
    virtual ~InputHost() = default;
    // Escape: when the window and the menu exist, back to a window and Full Screen unchecked.
    virtual void leave_full_screen() = 0;
    // The label of Controls item `button`; nothing happens while there is no menu.
    virtual void set_key_label(std::size_t button, std::string label) = 0;
    // Writes the settings file with the current bindings.
    virtual void save_settings() = 0;
    // Physical pixels per window coordinate of SDL's mouse events, across and down.
    virtual CursorPosition cursor_scale() const = 0;
};

// The name a key is bound by: the W3C UI Events name of a named key ("Enter", "ArrowUp", "F1"
// ...; "Space" for the space bar), or the character a typing key makes, lower-cased. SDL's key
// code is the layout's character without Shift, so neither Shift nor CapsLock changes a name.
// Keys of other kinds have none.
std::optional<std::string> key_name(const SDL_KeyboardEvent& event);

// "A: X", with "(none)" for an unbound button.
std::string key_item_label(std::size_t button, const KeyBindings& bindings);
// Every Controls key item's label, in button order.
std::array<std::string, 12> key_item_labels(const KeyBindings& bindings);

// Gives the twelve Controls items their labels from the bindings.
void relabel_key_items(const PlayerInput& input, InputHost& host);

// The Controls item of `button` was chosen: it waits for the next key.
void start_rebinding(PlayerInput& input, std::size_t button, InputHost& host);

// Binds `name` to `button`, taking it from any other button, and saves the settings.
void assign_key(PlayerInput& input, std::size_t button, const std::string& name, InputHost& host);

// Reset Keys: the default bindings.
void reset_keys(PlayerInput& input, InputHost& host);

// A key pressed (repeats included) or released.
void handle_key_event(PlayerInput& input, const SDL_KeyboardEvent& event, InputHost& host);

// The cursor moved, at SDL's window coordinates times `scale`.
void handle_mouse_motion(PlayerInput& input, const SDL_MouseMotionEvent& event,
                         CursorPosition scale);

// Only the left button counts.
void handle_mouse_button(PlayerInput& input, const SDL_MouseButtonEvent& event);

// Keyboard, cursor and mouse-button events; false for any other kind.
bool handle_input_event(PlayerInput& input, const SDL_Event& event, InputHost& host);

// The touch-screen point under a cursor given relative to the picture area's top-left corner,
// the canvas lying in the area by the letterbox rule; none outside the touch screen (the
// canvas's right half).
std::optional<TouchPoint> touch_point(CursorPosition cursor, double area_width, double area_height);

}  // namespace km::app
