#pragma once
// The work done each time the event loop is about to wait: menu commands, the gamepads, the
// crash and notice boxes, the hand-over of the player's input to the game thread, and the frames
// the game thread has sent.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/gamepad.hpp"
#include "app/input.hpp"
#include "app/shared_state.hpp"

namespace km::app {

enum class BoxLevel { information, warning };

// Where the picture is drawn, in physical window pixels: the drawable area below the menu strip.
struct PictureArea {
    double x = 0;  // top-left corner within the window
    double y = 0;
    double width = 0;
    double height = 0;
};

// What the idle handler needs of the rest of the program.
class IdleHost {
  public:
    virtual ~IdleHost() = default;

    // Takes the oldest waiting menu event, if any, and runs its item's command when the menu
    // exists. False when no event was waiting.
    virtual bool run_next_menu_event() = 0;
    virtual void save_settings() = 0;
    // Whether a menu command asked for a restart; the request is cleared.
    virtual bool take_restart_request() = 0;
    // Starts a new copy of the program.
    virtual void restart() = 0;

    // The Use Gamepad setting.
    virtual bool use_gamepad() const = 0;

    // A modal box with one OK button; returns when the player has closed it.
    virtual void message_box(BoxLevel level, std::string_view title, std::string_view text) = 0;

    // The picture area; none while the window has no surface.
    virtual std::optional<PictureArea> picture_area() const = 0;

    // Prepares a frame message for drawing, on the worker pool; returns when it is done.
    virtual void prepare_frame(const FrameMessage& message) = 0;
    // Asks the window to draw the newest frame.
    virtual void request_redraw() = 0;

    virtual void sleep(std::chrono::milliseconds duration);
};

// The App members the idle handler works on.
struct IdleParts {
    PlayerInput& input;
    Gamepads* gamepads;  // none when the gamepad layer could not be started
    SharedState& shared;
    FrameReceiver& frames;
    std::optional<FrameMessage>& newest_frame;
    std::chrono::nanoseconds& display_time;
    const std::optional<std::filesystem::path>& recording_folder;
};

// The crash box's text for the fault text `crash`.
std::string crash_box_text(std::string_view crash,
                           const std::optional<std::filesystem::path>& recording_folder);

void handle_idle(IdleHost& host, const IdleParts& parts);

}  // namespace km::app
