/*
 * Runs the Export and Import save commands through the host's dialogs. Export checks that a save
 * exists, asks for a target and copies the save to it. Import reads the chosen file, turns it into
 * a save image and asks for confirmation. It then pauses the game's save writes before installing
 * the image, and resumes them only when installing fails.
 */
#include "app/save_menu.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/save_file.hpp"
#include "platform/files.hpp"

namespace km::app {

namespace fs = std::filesystem;

std::string import_confirmation(const fs::path& save_path) {
    return fmt::format(
        "Replace the current save with this one? The current save is kept as {}, and the game "
        "restarts.",
        save_backup_path(save_path).filename().string());
}

void export_save(const fs::path& save_path, SaveMenuHost& host) {
    std::error_code ec;
    // A status error counts as no save, the same as a missing file.
    if (!fs::exists(fs::status(save_path, ec))) {
        host.error_box("Export", no_save_text);
        return;
    }
    const auto target = host.save_file(export_title, "kalimora.sav");
    if (!target) return;
    if (auto copied = export_save_copy(save_path, *target); !copied)
        host.error_box("Export", copied.error().text);
}

bool import_save(const fs::path& save_path, SaveMenuHost& host) {
    const auto chosen = host.open_file(import_title, save_filter_name, save_filter_extensions);
    if (!chosen) return false;
    const auto file = read_brought_save(*chosen);
    if (!file) {
        host.error_box("Import", file.error().text);
        return false;
    }
    const auto image = imported_save_image(*file, *chosen);
    if (!image) {
        host.error_box("Import", image.error().text);
        return false;
    }
    if (!host.confirm_box("Import save", import_confirmation(save_path))) return false;

    // A write of the running game's save could otherwise land between the backup and the
    // restart, over the imported file.
    host.pause_saves();
    // On success the pause stays in place for the restart; every earlier return comes before
    // pause_saves, so none of them has anything to resume.
    if (auto installed = install_imported_save(save_path, *image); !installed) {
        host.error_box("Import", installed.error().text);
        host.resume_saves();
        return false;
    }
    return true;
}

}  // namespace km::app
