/*
 * Reads every connected game controller through SDL and folds their buttons into the console's key
 * bits. start turns on the subsystem; drain refreshes SDL's pad state and pulls joystick and
 * controller events out of SDL's queue, and a plug event seen there or in handle_event makes the
 * next drain call sync, which closes detached pads and opens new ones. buttons then reads each
 * open pad by position and ORs the results. The object owns the opened controllers and, when it
 * started the subsystem, shuts it down when destroyed.
 */
#include "app/gamepad.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace km::app {

// Bit i is set when held[i] is true, so the array's order is the bit order: with only the bottom
// button and start held, bits 1 and 3 give 0x000A. The stick and the d-pad feed the same direction
// bits.
std::uint16_t pad_buttons(const PadReading& pad) {
    const std::array<bool, 12> held = {
        pad.east,
        pad.south,
        pad.back,
        pad.start,
        pad.dpad_right || pad.stick_x > 0.5,
        pad.dpad_left || pad.stick_x < -0.5,
        pad.dpad_up || pad.stick_y > 0.5,
        pad.dpad_down || pad.stick_y < -0.5,
        pad.right_shoulder,
        pad.left_shoulder,
        pad.north,
        pad.west,
    };
    std::uint16_t bits = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i]) bits = static_cast<std::uint16_t>(bits | (1u << i));
    }
    return bits;
}

double stick_value(Sint16 raw) {
    // -32768 / 32767 falls just below -1 and is clamped; 16384 gives about 0.50002, just past the
    // half-way mark that pad_buttons needs.
    return std::max(-1.0, raw / 32767.0);
}

PadReading read_pad(SDL_GameController* pad) {
    // SDL names the face buttons after their place on an Xbox pad: A bottom, B right, X left,
    // Y top (with button labels off, also on pads that print other letters there).
    const auto button = [pad](SDL_GameControllerButton b) {
        return SDL_GameControllerGetButton(pad, b) != 0;
    };
    PadReading r;
    r.east = button(SDL_CONTROLLER_BUTTON_B);
    r.south = button(SDL_CONTROLLER_BUTTON_A);
    r.north = button(SDL_CONTROLLER_BUTTON_Y);
    r.west = button(SDL_CONTROLLER_BUTTON_X);
    r.back = button(SDL_CONTROLLER_BUTTON_BACK);
    r.start = button(SDL_CONTROLLER_BUTTON_START);
    r.right_shoulder = button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    r.left_shoulder = button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    r.dpad_right = button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    r.dpad_left = button(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    r.dpad_up = button(SDL_CONTROLLER_BUTTON_DPAD_UP);
    r.dpad_down = button(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    r.stick_x = stick_value(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX));
    // SDL's Y grows downward.
    r.stick_y = -stick_value(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
    return r;
}

Result<Gamepads> Gamepads::start() {
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return fail_text(SDL_GetError());
    Gamepads pads;
    // Set before sync so that the destructor shuts the subsystem down even when no pad gets
    // opened.
    pads.started_ = true;
    pads.sync();
    return pads;
}

// The moved-from object ends with no pads and started_ false, so its destructor neither closes the
// controllers now owned here nor quits the subsystem.
Gamepads::Gamepads(Gamepads&& other) noexcept
    : pads_(std::move(other.pads_)),
      devices_changed_(other.devices_changed_),
      started_(std::exchange(other.started_, false)) {
    other.pads_.clear();
}

Gamepads::~Gamepads() {
    for (const Pad& pad : pads_) SDL_GameControllerClose(pad.controller);
    if (started_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

namespace {
bool is_device_event(Uint32 type) {
    return type == SDL_CONTROLLERDEVICEADDED || type == SDL_CONTROLLERDEVICEREMOVED ||
           type == SDL_JOYDEVICEADDED || type == SDL_JOYDEVICEREMOVED;
}
}  // namespace

bool Gamepads::handle_event(const SDL_Event& event) {
    // Joystick and controller events share one block of event numbers, ending where touch
    // events begin.
    if (event.type < SDL_JOYAXISMOTION || event.type >= SDL_FINGERDOWN) return false;
    if (is_device_event(event.type)) devices_changed_ = true;
    return true;
}

void Gamepads::drain() {
    SDL_GameControllerUpdate();
    std::array<SDL_Event, 16> events;
    for (;;) {
        // Takes up to 16 events at a time, only those in the joystick and controller block; a
        // batch smaller than the array means none of them are left in the queue.
        const int n = SDL_PeepEvents(events.data(), static_cast<int>(events.size()), SDL_GETEVENT,
                                     SDL_JOYAXISMOTION, SDL_FINGERDOWN - 1);
        for (int i = 0; i < n; ++i) handle_event(events[static_cast<std::size_t>(i)]);
        if (n < static_cast<int>(events.size())) break;
    }
    // Only plug events lead to a rescan, so a drain without them leaves the pad list alone.
    if (devices_changed_) sync();
}

void Gamepads::sync() {
    devices_changed_ = false;
    std::erase_if(pads_, [](const Pad& pad) {
        if (SDL_GameControllerGetAttached(pad.controller)) return false;
        SDL_GameControllerClose(pad.controller);
        return true;
    });
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        if (!SDL_IsGameController(index)) continue;
        // Pads are matched by instance id, so an open pad is not opened twice; a negative id,
        // which SDL gives for an index it cannot resolve, is skipped.
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
        if (id < 0 || std::ranges::any_of(pads_, [id](const Pad& p) { return p.id == id; }))
            continue;
        // A pad that cannot be opened is left out; it is tried again at the next plug event.
        if (SDL_GameController* controller = SDL_GameControllerOpen(index))
            pads_.push_back(Pad{id, controller});
    }
}

std::uint16_t Gamepads::buttons() const {
    std::uint16_t bits = 0;
    for (const Pad& pad : pads_) bits |= pad_buttons(read_pad(pad.controller));
    return bits;
}

}  // namespace km::app
