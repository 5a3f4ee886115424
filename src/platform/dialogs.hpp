#pragma once
// Modal message boxes and file dialogs, shown on the calling (main) thread, which waits until the
// player closes them. Boxes are SDL's message boxes (they need no window of ours, so they work
// before any exists); file dialogs are GTK 3's native file choosers, GTK being started on the
// first dialog. A box or dialog that cannot be shown (no display) prints its title and text on
// the error console and counts as closed: OK for a box with one button, Cancel otherwise.
//
// The test build answers them from a file instead when KM_TEST_DIALOGS names one: one answer a
// line ("ok", "cancel", "open PATH", "save PATH"), Cancel once the lines run out; each box and
// dialog is logged on the error console as "dialog KIND: TITLE: TEXT".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km {

enum class BoxLevel { Information, Warning, Error };

// A box with one OK button.
void message_box(std::string_view title, std::string_view text, BoxLevel level);

// Prints "{title}: {text}" on the error console, then shows an error box with one OK button.
void error_box(std::string_view title, std::string_view text);

// An information box with OK and Cancel: true for OK; closing the box is Cancel.
bool confirm_box(std::string_view title, std::string_view text);

// One entry of a dialog's file-type list: its name and the extensions it shows (without dots).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// The chosen file, or nothing when the player cancelled.
std::optional<std::filesystem::path> open_file_dialog(std::string_view title,
                                                      const std::vector<FileFilter>& filters);

// The file to write (the player confirmed replacing an existing one), or nothing when the
// player cancelled. `suggested_name` is the name the dialog starts with.
std::optional<std::filesystem::path> save_file_dialog(std::string_view title,
                                                      const std::vector<FileFilter>& filters,
                                                      std::string_view suggested_name);

}  // namespace km
