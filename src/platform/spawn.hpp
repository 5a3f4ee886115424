#pragma once
// Starting other programs: the file opener, and the program itself for a restart. Programs are
// started with an argument vector, never through a shell, so no path or argument can change
// what runs. They are not waited for; a thread of ours collects each one's exit so that none is
// left behind as a zombie.
//
// On Linux the opener is "xdg-open", which hands the path to the desktop's program for it (the
// file manager for a folder, a text viewer for a text file).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace km {

// The program's own executable, or nothing when the system cannot say.
std::optional<std::filesystem::path> own_executable();

// Starts `program` (looked up on PATH when it holds no slash) with `arguments` after its name,
// with `environment` ("NAME=value" entries) or, when none is given, this process's environment.
// Returns once it has started.
Status start_program(const std::string& program, std::span<const std::string> arguments,
                     const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Opens a file or folder with the desktop's program for it.
Status open_path(const std::filesystem::path& path);

// This process's environment as "NAME=value" entries, without the variables named in `drop`.
std::vector<std::string> environment_without(std::span<const std::string> drop);

}  // namespace km
