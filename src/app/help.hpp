#pragma once
// The Help menu's two commands: the About box and the licence notices of the libraries the
// program is built with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace km::app {

inline constexpr std::string_view notices_file_name = "THIRD_PARTY_NOTICES.txt";

// The notices text the program carries (tools/package/notices writes the same text beside the
// packaged program).
std::string_view builtin_notices();

// A readable notices file: the one beside the program, else the one in "../Resources" from the
// program's folder, else the built-in text written into the data folder; none when neither is
// there and the data folder is unknown or cannot be written.
std::optional<std::filesystem::path> notices_path(
    const std::optional<std::filesystem::path>& data_folder);

// The same with the program's folder given (none when it is not known).
std::optional<std::filesystem::path> notices_path(
    const std::optional<std::filesystem::path>& program_folder,
    const std::optional<std::filesystem::path>& data_folder);

// Help > "Third-Party Notices": opens the notices file in the desktop's text viewer, or says
// that there is none.
void show_notices(const std::optional<std::filesystem::path>& data_folder);

inline constexpr std::string_view about_title = "About Kalimora+";
std::string about_text();

// Help > "About Kalimora+...".
void show_about();

}  // namespace km::app
