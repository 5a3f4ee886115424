/*
 * Finds or produces a notices file for the Help menu and builds the About box. notices_path looks
 * beside the program, then in a Resources folder one level up, and otherwise writes the text
 * embedded at build time into the data folder; show_notices hands the result to the desktop or
 * shows an error box. The embedded text exists only when the build defines KM_NOTICES_PATH.
 */
#include "app/help.hpp"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "platform/dialogs.hpp"
#include "platform/embed.hpp"
#include "platform/files.hpp"
#include "platform/spawn.hpp"

#ifdef KM_NOTICES_PATH
// The notices text, as it is.
#include "embedded/notices.hpp"
KM_EMBED_FILE(km_builtin_notices, KM_NOTICES_PATH, KM_NOTICES_SHA1);
#endif

namespace km::app {

namespace fs = std::filesystem;

namespace {

// Fills the first line of the About text.
constexpr std::string_view program_version = "0.1";

bool is_file(const fs::path& path) {
    // Errors go to ec, so a missing or unreadable path counts as not a file instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string_view builtin_notices() {
#ifdef KM_NOTICES_PATH
    // The embedded bytes run from the begin symbol up to, but not including, the end symbol.
    return {reinterpret_cast<const char*>(km_builtin_notices_begin),
            static_cast<std::size_t>(km_builtin_notices_end - km_builtin_notices_begin)};
#else
    return {};
#endif
}

std::optional<fs::path> notices_path(const std::optional<fs::path>& program_folder,
                                     const std::optional<fs::path>& data_folder) {
    if (program_folder) {
        // The first candidate found wins; the second covers a program kept in a folder that has
        // Resources as a sibling.
        for (const fs::path& candidate : {*program_folder / notices_file_name,
                                          *program_folder / ".." / "Resources" / notices_file_name})
            if (is_file(candidate)) return candidate;
    }
    if (!data_folder) return std::nullopt;
    std::error_code ec;
    // A failed create is not checked here: the write below then fails and the result is none.
    fs::create_directories(*data_folder, ec);
    const fs::path written = *data_folder / notices_file_name;
    if (!write_file_whole(written, builtin_notices())) return std::nullopt;
    return written;
}

std::optional<fs::path> notices_path(const std::optional<fs::path>& data_folder) {
    std::optional<fs::path> program_folder;
    // Without a known executable path or parent folder, only the data-folder fallback is tried.
    if (const auto executable = own_executable(); executable && executable->has_parent_path())
        program_folder = executable->parent_path();
    return notices_path(program_folder, data_folder);
}

void show_notices(const std::optional<fs::path>& data_folder) {
    const auto path = notices_path(data_folder);
    if (!path) {
        error_box("Third-Party Notices",
                  "THIRD_PARTY_NOTICES.txt is not beside the program (a development build: "
                  "tools/package/notices writes it).");
        return;
    }
    (void)open_path(*path);
}

std::string about_text() {
    return fmt::format(
        "Kalimora+ {}\n\n"
        "Made by the Kalimora+ developers and shared free of charge, with no warranty of any "
        "kind.\n\n"
        "Kalimora+ plays the Japanese release of the game, in English, from the game file of "
        "your own cartridge; it contains none of the game itself. The game's name and marks "
        "belong to their owners. This program is not made, approved or supported by the "
        "game's publisher and has no connection with it.\n\n"
        "The voices are decoded following ITU-T Recommendation G.722.1 Annex C, a voice codec "
        "licensed by Polycom, Inc.\n\n"
        "The libraries the program is built with, and their licences, are listed under Help > "
        "\"Third-Party Notices\".",
        program_version);
}

void show_about() {
    message_box(about_title, about_text(), BoxLevel::Information);
}

}  // namespace km::app
