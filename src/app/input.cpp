/*
 * Turns SDL keyboard and mouse events into the player's input state. A key event is named by
 * key_name: named keys come from a fixed table, F-keys by number, keypad keys by NumLock, and
 * anything else is the lower-cased character. That name is looked up in the bindings to set or
 * clear the button's bit in keyboard_keys. While PlayerInput::rebinding holds a button, key
 * presses go to assign_key instead, which moves the name to that button, relabels every Controls
 * item through the InputHost and saves. Mouse motion and the left button are stored as they come,
 * and touch_point maps a stored cursor through the letterbox rule onto the touch screen.
 */
#include "app/input.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/letterbox.hpp"
#include "platform/text.hpp"

namespace km::app {

namespace {

// Keys whose name depends neither on the layout nor on NumLock; an empty view means the key is not
// in this table. Left and right variants share one name, so either Shift key triggers a binding of
// "Shift".
std::string_view named_key(SDL_Keycode code) {
    switch (code) {
        case SDLK_RETURN:
        case SDLK_RETURN2:
        case SDLK_KP_ENTER:
            return "Enter";
        case SDLK_ESCAPE:
            return "Escape";
        case SDLK_BACKSPACE:
        case SDLK_KP_BACKSPACE:
            return "Backspace";
        case SDLK_TAB:
        case SDLK_KP_TAB:
            return "Tab";
        case SDLK_SPACE:
        case SDLK_KP_SPACE:
            return "Space";
        case SDLK_DELETE:
            return "Delete";
        case SDLK_INSERT:
            return "Insert";
        case SDLK_HOME:
            return "Home";
        case SDLK_END:
            return "End";
        case SDLK_PAGEUP:
            return "PageUp";
        case SDLK_PAGEDOWN:
            return "PageDown";
        case SDLK_RIGHT:
            return "ArrowRight";
        case SDLK_LEFT:
            return "ArrowLeft";
        case SDLK_DOWN:
            return "ArrowDown";
        case SDLK_UP:
            return "ArrowUp";
        case SDLK_CAPSLOCK:
            return "CapsLock";
        case SDLK_NUMLOCKCLEAR:
            return "NumLock";
        case SDLK_SCROLLLOCK:
            return "ScrollLock";
        case SDLK_PRINTSCREEN:
            return "PrintScreen";
        case SDLK_PAUSE:
            return "Pause";
        case SDLK_APPLICATION:
        case SDLK_MENU:
            return "ContextMenu";
        case SDLK_LSHIFT:
        case SDLK_RSHIFT:
            return "Shift";
        case SDLK_LCTRL:
        case SDLK_RCTRL:
            return "Control";
        case SDLK_LALT:
        case SDLK_RALT:
            return "Alt";
        case SDLK_LGUI:
        case SDLK_RGUI:
            return "Meta";
        case SDLK_MODE:
            return "AltGraph";
        case SDLK_POWER:
            return "Power";
        case SDLK_EXECUTE:
            return "Execute";
        case SDLK_HELP:
            return "Help";
        case SDLK_SELECT:
            return "Select";
        case SDLK_STOP:
        case SDLK_AC_STOP:
            return "BrowserStop";
        case SDLK_AGAIN:
            return "Again";
        case SDLK_UNDO:
            return "Undo";
        case SDLK_CUT:
            return "Cut";
        case SDLK_COPY:
            return "Copy";
        case SDLK_PASTE:
            return "Paste";
        case SDLK_FIND:
            return "Find";
        case SDLK_CANCEL:
            return "Cancel";
        case SDLK_CLEAR:
            return "Clear";
        case SDLK_CRSEL:
            return "CrSel";
        case SDLK_EXSEL:
            return "ExSel";
        case SDLK_MUTE:
        case SDLK_AUDIOMUTE:
            return "AudioVolumeMute";
        case SDLK_VOLUMEUP:
            return "AudioVolumeUp";
        case SDLK_VOLUMEDOWN:
            return "AudioVolumeDown";
        case SDLK_AUDIONEXT:
            return "MediaTrackNext";
        case SDLK_AUDIOPREV:
            return "MediaTrackPrevious";
        case SDLK_AUDIOSTOP:
            return "MediaStop";
        case SDLK_AUDIOPLAY:
            return "MediaPlayPause";
        case SDLK_AUDIOREWIND:
            return "MediaRewind";
        case SDLK_AUDIOFASTFORWARD:
            return "MediaFastForward";
        case SDLK_MEDIASELECT:
            return "LaunchMediaPlayer";
        case SDLK_WWW:
            return "LaunchWebBrowser";
        case SDLK_MAIL:
            return "LaunchMail";
        case SDLK_CALCULATOR:
            return "LaunchCalculator";
        case SDLK_COMPUTER:
            return "LaunchMyComputer";
        case SDLK_APP1:
            return "LaunchApplication1";
        case SDLK_APP2:
            return "LaunchApplication2";
        case SDLK_AC_SEARCH:
            return "BrowserSearch";
        case SDLK_AC_HOME:
            return "BrowserHome";
        case SDLK_AC_BACK:
            return "BrowserBack";
        case SDLK_AC_FORWARD:
            return "BrowserForward";
        case SDLK_AC_REFRESH:
            return "BrowserRefresh";
        case SDLK_AC_BOOKMARKS:
            return "BrowserFavorites";
        case SDLK_BRIGHTNESSDOWN:
            return "BrightnessDown";
        case SDLK_BRIGHTNESSUP:
            return "BrightnessUp";
        case SDLK_EJECT:
            return "Eject";
        case SDLK_SLEEP:
            return "Standby";
        default:
            return {};
    }
}

// The keypad's keys: with NumLock on the characters on them, else the keys they stand for.
std::string_view keypad_key(SDL_Keycode code, bool num_lock) {
    // Only asked after named_key, so keypad keys that already have a fixed name there (Enter, Tab,
    // Space, Backspace) never get here. The operator keys give their character whatever NumLock
    // is.
    switch (code) {
        case SDLK_KP_0:
            return num_lock ? "0" : "Insert";
        case SDLK_KP_1:
            return num_lock ? "1" : "End";
        case SDLK_KP_2:
            return num_lock ? "2" : "ArrowDown";
        case SDLK_KP_3:
            return num_lock ? "3" : "PageDown";
        case SDLK_KP_4:
            return num_lock ? "4" : "ArrowLeft";
        case SDLK_KP_5:
            return num_lock ? "5" : "Clear";
        case SDLK_KP_6:
            return num_lock ? "6" : "ArrowRight";
        case SDLK_KP_7:
            return num_lock ? "7" : "Home";
        case SDLK_KP_8:
            return num_lock ? "8" : "ArrowUp";
        case SDLK_KP_9:
            return num_lock ? "9" : "PageUp";
        case SDLK_KP_PERIOD:
            return num_lock ? "." : "Delete";
        case SDLK_KP_DIVIDE:
            return "/";
        case SDLK_KP_MULTIPLY:
            return "*";
        case SDLK_KP_MINUS:
            return "-";
        case SDLK_KP_PLUS:
            return "+";
        case SDLK_KP_EQUALS:
        case SDLK_KP_EQUALSAS400:
            return "=";
        case SDLK_KP_COMMA:
            return ",";
        default:
            return {};
    }
}

// Lower-cases one code point. ASCII is done by arithmetic without touching locales (0x41 'A' +
// 0x20 = 0x61 'a'); anything else goes through towlower_l in a locale made once on first use.
char32_t lower_case(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 0x20 : c;
    // The C.UTF-8 locale carries Unicode's case tables; it is part of every glibc system.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    // When the locale cannot be made, newlocale gives a null handle, and the character is kept as
    // it is instead of being passed to towlower_l.
    if (utf8 == locale_t{}) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// Sets or clears bit i of a 16-bit mask; i must be below 16. Example: bits 0b0101 with i 1 and on
// gives 0b0111; with i 0 and off it gives 0b0100.
void set_bit(std::uint16_t& bits, std::size_t i, bool on) {
    const auto bit = static_cast<std::uint16_t>(1u << i);
    bits = static_cast<std::uint16_t>(on ? bits | bit : bits & ~bit);
}

}  // namespace

std::optional<std::string> key_name(const SDL_KeyboardEvent& event) {
    const SDL_Keycode code = event.keysym.sym;
    // Named keys are tried first, so keypad keys with a fixed name keep it whatever NumLock is.
    if (const std::string_view name = named_key(code); !name.empty()) return std::string(name);
    // F1–F12 and F13–F24 are two separate runs of key codes, each counted from its own first key:
    // SDLK_F5 gives 5 − 1 + 1, "F5", and SDLK_F13 gives "F13".
    if (code >= SDLK_F1 && code <= SDLK_F12) return fmt::format("F{}", code - SDLK_F1 + 1);
    if (code >= SDLK_F13 && code <= SDLK_F24) return fmt::format("F{}", code - SDLK_F13 + 13);
    // NumLock's state comes from the modifier snapshot carried by this event, so a keypad key is
    // named as NumLock stood when that event was made.
    const bool num_lock = (event.keysym.mod & KMOD_NUM) != 0;
    if (const std::string_view name = keypad_key(code, num_lock); !name.empty())
        return std::string(name);
    // Any other key code below the scancode range is the character the key types.
    if (code < 0x20 || code == 0x7F || (code & SDLK_SCANCODE_MASK) != 0) return std::nullopt;
    const auto c = static_cast<char32_t>(code);
    // Codes above U+10FFFF and UTF-16 surrogate halves are not characters, so they are refused
    // before being encoded.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    // Example: a layout whose key gives U+00C9 (É) makes the name "é" in UTF-8, so it is bound and
    // matched in lower case.
    return utf8(lower_case(c));
}

// The caller must pass a button inside bindings.keys; the index is not checked here. An empty key
// shows as "(none)".
std::string key_item_label(std::size_t button, const KeyBindings& bindings) {
    const std::string& key = bindings.keys[button];
    return fmt::format("{}: {}", button_names[button],
                       key.empty() ? std::string("(none)") : key_display_name(key));
}

std::array<std::string, 12> key_item_labels(const KeyBindings& bindings) {
    std::array<std::string, 12> labels;
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = key_item_label(i, bindings);
    return labels;
}

// Every item is relabelled, not just one, because assign_key may have emptied another button's
// key.
void relabel_key_items(const PlayerInput& input, InputHost& host) {
    std::array<std::string, 12> labels = key_item_labels(input.bindings);
    for (std::size_t i = 0; i < labels.size(); ++i) host.set_key_label(i, std::move(labels[i]));
}

// Out-of-range buttons are ignored. A new wait started while another is pending replaces the
// button; the earlier item keeps its "press a key" label until the next relabel.
void start_rebinding(PlayerInput& input, std::size_t button, InputHost& host) {
    if (button >= button_names.size()) return;
    input.rebinding = button;
    host.set_key_label(button, fmt::format("{}: press a key\u2026", button_names[button]));
}

void assign_key(PlayerInput& input, std::size_t button, const std::string& name, InputHost& host) {
    if (button >= button_names.size()) return;
    // Each key name is held by at most one button. Any button already bound to the name, the
    // target included, is emptied before the target takes it, so that key afterwards sets only the
    // target's bit.
    for (std::string& key : input.bindings.keys) {
        if (key == name) key.clear();
    }
    input.bindings.keys[button] = name;
    // The wait ends and the settings file is written at once for every successful binding.
    relabel_key_items(input, host);
    input.rebinding.reset();
    host.save_settings();
}

void reset_keys(PlayerInput& input, InputHost& host) {
    input.bindings = default_key_bindings();
    relabel_key_items(input, host);
}

void handle_key_event(PlayerInput& input, const SDL_KeyboardEvent& event, InputHost& host) {
    // Key repeats also arrive as SDL_KEYDOWN and set the same bit again.
    const bool press = event.type == SDL_KEYDOWN;
    const bool escape = event.keysym.sym == SDLK_ESCAPE;
    if (input.rebinding) {
        // Only presses count while an item waits, and nothing reaches the button bits.
        if (!press) return;
        // Escape cancels the wait. Relabelling all items replaces the "press a key" label with the
        // unchanged binding, so Escape itself can never be bound.
        if (escape) {
            input.rebinding.reset();
            relabel_key_items(input, host);
            return;
        }
        // A key without a name leaves the wait in place, so the next key can still be tried.
        if (const auto name = key_name(event)) assign_key(input, *input.rebinding, *name, host);
        return;
    }
    // Outside a rebinding, Escape only leaves full screen and is never looked up in the bindings.
    if (escape) {
        host.leave_full_screen();
        return;
    }
    const auto name = key_name(event);
    if (!name) return;
    const auto& keys = input.bindings.keys;
    // The bit index is the position of the name in the bindings. A name at keys[3] sets bit 3 on a
    // press and clears it on a release; unbound names change nothing.
    const auto bound = std::ranges::find(keys, *name);
    if (bound == keys.end()) return;
    set_bit(input.keyboard_keys, static_cast<std::size_t>(bound - keys.begin()), press);
}

void handle_mouse_motion(PlayerInput& input, const SDL_MouseMotionEvent& event,
                         CursorPosition scale) {
    // Stores physical pixels: SDL's window coordinates times the host's ratio, so x 100 at scale 2
    // becomes 200.
    input.cursor_position = {event.x * scale.x, event.y * scale.y};
}

void handle_mouse_button(PlayerInput& input, const SDL_MouseButtonEvent& event) {
    // Other buttons are ignored. A left-button release clears button_down whatever came before.
    if (event.button != SDL_BUTTON_LEFT) return;
    input.button_down = event.type == SDL_MOUSEBUTTONDOWN;
}

// Returns whether the event was a keyboard, cursor or mouse-button event and has been handled
// here. Motion is scaled by host.cursor_scale() at the time of the event.
bool handle_input_event(PlayerInput& input, const SDL_Event& event, InputHost& host) {
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            handle_key_event(input, event.key, host);
            return true;
        case SDL_MOUSEMOTION:
            handle_mouse_motion(input, event.motion, host.cursor_scale());
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            handle_mouse_button(input, event.button);
            return true;
        default:
            return false;
    }
}

std::optional<TouchPoint> touch_point(CursorPosition cursor, double area_width,
                                      double area_height) {
    // A zero or NaN area gives a band without size. The negated test also rejects NaN, so no point
    // is derived from such a band.
    const Band band = letterbox(area_width, area_height);
    if (!(band.width > 0 && band.height > 0)) return std::nullopt;
    // Canvas coordinates at resolution 1.
    const double u = (cursor.x - band.x) / band.width * 384.0;
    const double v = (cursor.y - band.y) / band.height * 256.0;
    // Example: a 768 × 512 area has scale 2 and no bars. A cursor at (400, 100) gives u 200 and v
    // 50, inside the right half, and becomes x 255 − 50 = 205 and y 200 − 192 = 8.
    if (!(u >= 192.0 && u < 384.0 && v >= 0.0 && v < 256.0)) return std::nullopt;
    // The touch screen lies turned a quarter turn counter-clockwise in the canvas's right half.
    const double x = std::clamp(255.0 - v, 0.0, 255.0);
    const double y = std::clamp(u - 192.0, 0.0, 191.0);
    return TouchPoint{static_cast<u16>(x), static_cast<u16>(y)};
}

}  // namespace km::app
