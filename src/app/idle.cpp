#include "app/idle.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

namespace km::app {

void IdleHost::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::string crash_box_text(std::string_view crash,
                           const std::optional<std::filesystem::path>& recording_folder) {
    std::string recording;
    if (recording_folder) {
        recording = fmt::format(
            "\n\nA recording of this session was kept in:\n{}\nSending it with a bug report lets "
            "the problem be replayed exactly.",
            recording_folder->string());
    }
    return fmt::format(
        "Part of the game stopped working, so the game may not respond as it should. Your save "
        "is kept as of its last write.\n\n({}){}",
        crash, recording);
}

namespace {

void run_menu_events(IdleHost& host) {
    // One at a time: a command that restarts starts the new copy before the next event is
    // looked at, with the settings already written.
    while (host.run_next_menu_event()) {
        host.save_settings();
        if (host.take_restart_request()) host.restart();
    }
}

void take_frames(IdleHost& host, const IdleParts& parts) {
    std::optional<FrameMessage> message = parts.frames.try_receive();
    if (!message) {
        host.sleep(std::chrono::milliseconds(1));
        return;
    }
    // Every waiting message is prepared, in order, so that the presenter's history sees them
    // all; only the newest is drawn.
    for (; message; message = parts.frames.try_receive()) {
        const auto started = std::chrono::steady_clock::now();
        host.prepare_frame(*message);
        parts.display_time += std::chrono::steady_clock::now() - started;
        if (parts.newest_frame) parts.frames.give_back(std::move(*parts.newest_frame));
        parts.newest_frame = std::move(message);
    }
    if (host.picture_area()) host.request_redraw();
}

}  // namespace

void handle_idle(IdleHost& host, const IdleParts& parts) {
    PlayerInput& input = parts.input;
    run_menu_events(host);

    if (parts.gamepads) {
        parts.gamepads->drain();
        input.gamepad_keys = host.use_gamepad() ? parts.gamepads->buttons() : 0;
    }

    if (parts.shared.crashed()) {
        if (const auto crash = parts.shared.take_crash()) {
            host.message_box(BoxLevel::warning, "Kalimora+ hit a problem",
                             crash_box_text(*crash, parts.recording_folder));
        }
    }

    bool touch_allowed = true;
    if (const auto notice = parts.shared.take_notice()) {
        host.message_box(BoxLevel::information, "Kalimora+", *notice);
        // The button's release went to the box: the stylus is lifted until the next press.
        input.button_down = false;
        touch_allowed = false;
    }

    std::optional<TouchPoint> touch;
    if (touch_allowed && input.button_down) {
        if (const auto area = host.picture_area()) {
            const CursorPosition cursor{input.cursor_position.x - area->x,
                                        input.cursor_position.y - area->y};
            touch = touch_point(cursor, area->width, area->height);
        }
    }

    const auto keys = static_cast<std::uint16_t>(input.gamepad_keys | input.keyboard_keys);
    parts.shared.update_input([&](InputState& state) {
        state.keys = keys;
        state.touch = touch;
    });

    take_frames(host, parts);
}

}  // namespace km::app
