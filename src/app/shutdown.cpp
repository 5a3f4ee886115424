#include "app/shutdown.hpp"

#include "app/recorder.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"

namespace km::app {

namespace fs = std::filesystem;

namespace {

// Whether KM_NO_PATCH came from the user: taken before main runs, before the program sets it.
const bool no_patch_from_user = env_value("KM_NO_PATCH").has_value();

}  // namespace

void update_lid(SharedState& shared, bool lid_checked, bool minimised) {
    const bool closed = lid_checked || minimised;
    shared.update_input([closed](InputState& input) { input.lid_closed = closed; });
}

void shut_down_game(const ShutdownParts& parts, bool discard_save) {
    if (parts.write_settings) parts.write_settings();
    parts.shared.update_input([discard_save](InputState& input) {
        input.quit = true;
        input.discard_save = discard_save;
    });
    // The game thread may be waiting to send into a full channel; closing it makes that send
    // fail, and the thread then sees `quit`.
    parts.frames.close();
    if (parts.game_thread) {
        std::thread thread = std::move(*parts.game_thread);
        parts.game_thread.reset();
        if (thread.joinable()) thread.join();
    }
    finish_recording(parts.recording_folder, parts.shared.crashed(), parts.keep_recordings);
}

void restart(std::span<const std::string> arguments) {
    const auto executable = own_executable();
    if (!executable) return;
    const std::string no_patch = "KM_NO_PATCH";
    const auto environment =
        environment_without(no_patch_from_user ? std::span<const std::string>{}
                                               : std::span<const std::string>(&no_patch, 1));
    (void)start_program(executable->string(), arguments.empty() ? arguments : arguments.subspan(1),
                        environment);
}

}  // namespace km::app
