#pragma once
// Where the program keeps its files: the data folder "Kalimora+" in the user's application-data
// folder (APPDATA when it is set, as on Windows; elsewhere the XDG data folder).

#include <filesystem>
#include <optional>

namespace km {

std::optional<std::filesystem::path> data_folder();

}  // namespace km
