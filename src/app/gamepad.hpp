#pragma once
// Gamepads through SDL's game controller layer. Every connected pad counts; its buttons are read
// by position (the right face button is the console's A whatever the pad prints on it), and the
// pads keep reporting while the window is in the background.

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/error.hpp"

namespace km::app {

// What one pad reports, its stick normalised to -1 .. 1 with Y growing upward.
struct PadReading {
    bool east = false;   // right face button
    bool south = false;  // bottom face button
    bool north = false;  // top face button
    bool west = false;   // left face button
    bool back = false;
    bool start = false;
    bool right_shoulder = false;
    bool left_shoulder = false;
    bool dpad_right = false;
    bool dpad_left = false;
    bool dpad_up = false;
    bool dpad_down = false;
    double stick_x = 0;
    double stick_y = 0;
};

// The console's button bits for one pad (bit i is button i of button_names). A stick counts
// only beyond half way: exactly ±0.5 is centred.
std::uint16_t pad_buttons(const PadReading& pad);

// A stick axis as SDL reports it (-32768 .. 32767) on the scale -1 .. 1.
double stick_value(Sint16 raw);

// The reading of an open controller.
PadReading read_pad(SDL_GameController* pad);

// The gamepad layer: SDL's game controller subsystem and the pads it has open.
class Gamepads {
  public:
    // Starts the subsystem with positional buttons and background events and opens the pads
    // already connected; the error is SDL's text.
    static Result<Gamepads> start();

    Gamepads(Gamepads&& other) noexcept;
    Gamepads& operator=(Gamepads&&) = delete;
    Gamepads(const Gamepads&) = delete;
    ~Gamepads();

    // A window event that the event loop took: true when it concerns the pads (a pad plugged in
    // or out is then picked up by the next drain).
    bool handle_event(const SDL_Event& event);

    // Brings SDL's state of the pads up to date and takes their pending events.
    void drain();

    // The OR of every connected pad's button bits.
    std::uint16_t buttons() const;

    std::size_t connected() const { return pads_.size(); }

  private:
    Gamepads() = default;
    void sync();

    struct Pad {
        SDL_JoystickID id = -1;
        SDL_GameController* controller = nullptr;
    };
    std::vector<Pad> pads_;
    bool devices_changed_ = false;
    bool started_ = false;
};

}  // namespace km::app
