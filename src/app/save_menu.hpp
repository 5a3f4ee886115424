#pragma once
// Game > Export Save… and Import Save…: a copy of the battery save file to a place the player
// chooses, and a save the player brings (a raw image, or an emulator save with its footer)
// written over it, the old one kept as a backup. Both run on the main thread while the game
// keeps running; their dialogs and boxes are modal.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace km::app {

// The dialogs and boxes the commands show, and the battery-save writes of the running game.
class SaveMenuHost {
  public:
    virtual ~SaveMenuHost() = default;

    // An error box with one OK button (its title and text also go to the error console).
    virtual void error_box(std::string_view title, std::string_view text) = 0;
    // OK and Cancel: true for OK.
    virtual bool confirm_box(std::string_view title, std::string_view text) = 0;
    // The chosen file, or nothing when cancelled.
    virtual std::optional<std::filesystem::path> open_file(
        std::string_view title, std::string_view filter_name,
        std::span<const std::string_view> extensions) = 0;
    virtual std::optional<std::filesystem::path> save_file(std::string_view title,
                                                           std::string_view suggested_name) = 0;

    // From `pause_saves` on the game thread writes no save (a write in progress ends first),
    // until `resume_saves`.
    virtual void pause_saves() = 0;
    virtual void resume_saves() = 0;
};

inline constexpr std::string_view export_title = "Export the Kalimora+ save";
inline constexpr std::string_view import_title = "Import a Kalimora+ save";
inline constexpr std::string_view save_filter_name = "DS save";
inline constexpr std::string_view save_filter_extensions[] = {"sav", "SAV", "dsv", "bin"};

// The confirmation's text, naming the backup the current save is kept as.
std::string import_confirmation(const std::filesystem::path& save_path);

// Copies the battery save file to a file the player chooses.
void export_save(const std::filesystem::path& save_path, SaveMenuHost& host);

// Writes a save the player chooses over the battery save file; true when it was written (the
// game's own save writes then stay paused: the program is about to restart on the new save).
bool import_save(const std::filesystem::path& save_path, SaveMenuHost& host);

}  // namespace km::app
