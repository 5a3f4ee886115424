#pragma once
// The end of a run: the lid state sent to the game thread, the orderly shutdown of the game
// thread, and the restart of the program with the same arguments.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/shared_state.hpp"

namespace km::app {

// What shut_down_game needs of the application.
struct ShutdownParts {
    std::function<void()> write_settings;
    SharedState& shared;
    FrameReceiver& frames;
    std::optional<std::thread>& game_thread;  // taken and joined by the first shutdown
    std::optional<std::filesystem::path> recording_folder;
    bool keep_recordings = false;
};

// The emulated lid is closed while the player closed it from the menu or the window is
// minimised.
void update_lid(SharedState& shared, bool lid_checked, bool minimised);

// Writes the settings, tells the game thread to quit (keeping or discarding its last save
// write), stops the frame channel so that a send waiting on a full channel gives up, waits for
// the thread once, and finishes the run's recording. Called again, it repeats everything but
// the wait.
void shut_down_game(const ShutdownParts& parts, bool discard_save);

// Starts a new copy of the program with `arguments` (this run's, its own name first, which is
// left out). Nothing happens when the executable cannot be found or started. The new copy gets
// this process's environment, except KM_NO_PATCH when it was not there at start: the program
// sets it for English off, and the new copy decides that again from the settings.
void restart(std::span<const std::string> arguments);

}  // namespace km::app
