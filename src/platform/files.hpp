#pragma once
// Files and folders: whole reads, and writes that never leave a half-written file or folder
// under its real name. A file or folder produced as a whole is written under the staging name
// "<name>.partial" and moved over the old one only when it is complete.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.hpp"

namespace km {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// "<path>.partial": where a file or folder is written before it takes its real name.
fs::path staging_path(const fs::path& path);

// The whole file. Errors read "{path}: {reason}".
Result<Bytes> read_file(const fs::path& path);
Result<std::string> read_text_file(const fs::path& path);

// The whole file, or the operating system's reason it could not be read, for callers that word
// the failure themselves.
std::expected<Bytes, std::error_code> read_file_or_reason(const fs::path& path);

// Writes the file under its staging name, then renames it into place.
Status write_file_whole(const fs::path& path, std::span<const std::uint8_t> bytes);
Status write_file_whole(const fs::path& path, std::string_view text);

// Moves a complete folder `staged` into place at `target`. An existing `target` is first moved
// aside and removed only after `staged` has taken its name, so a crash at any moment leaves
// one whole folder (the old or the new), never none.
Status replace_folder(const fs::path& staged, const fs::path& target);

// Removes a leftover staging folder or file of an earlier, interrupted write.
Status remove_stale(const fs::path& path);

// The text of a filesystem error, as the system shows it.
std::string error_text(const std::error_code& error);

}  // namespace km
