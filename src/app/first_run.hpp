#pragma once
// The first run: the player's cartridge dump becomes the content folder in the data folder,
// with its asset index, and the translated files are rebuilt whenever the translation built
// into the program changed or their folder went missing. Runs on the main thread before any
// window exists; it talks to the player through message boxes and the open dialog, and its
// progress goes to the error console.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/error.hpp"

namespace km::app {

inline constexpr std::string_view welcome_reason =
    "Welcome! Kalimora+ needs the game's files before it can start.";
inline constexpr std::string_view outdated_reason =
    "This version of Kalimora+ reads the game's files differently, so they need to be read "
    "again.";
// The error when the player cancels: the program ends without a message.
inline constexpr std::string_view no_game_file_chosen = "no game file chosen";

// Makes sure "content" (and, with a translation, "patch") in the data folder are present and
// current, asking for the dump when the content folder is missing, outdated or incomplete.
// `translation` is the translation file's bytes (the program passes the built-in one); with
// none the translated files are neither made nor checked. Returns the content folder.
Result<std::filesystem::path> prepare_content(const std::filesystem::path& data_folder,
                                              std::span<const std::uint8_t> translation);

// Asks for the dump (telling the player why), checks it, asking again until the player
// chooses the game or cancels, and builds the content folder and its asset index from it.
Status choose_game_file(const std::filesystem::path& content, std::string_view reason);

}  // namespace km::app
