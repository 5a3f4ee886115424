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
// aside, under a name of its own that nothing used before, and removed only after `staged` has
// taken its name, so a crash at any moment leaves one whole folder (the old or the new), never
// none. No other folder is touched.
Status replace_folder(const fs::path& staged, const fs::path& target);

// A folder built beside its destination under a name of its own ("<name>.<16 hex
// digits>.partial" in the same parent, created here and never used before), moved into place
// whole by commit(), and removed again if it is dropped before that. Folders it did not create
// are never removed.
class StagingFolder {
  public:
    // Creates the staging folder of `target` (and `target`'s parent when missing). A target
    // that names no folder ("/", ".", "..") cannot be replaced.
    static Result<StagingFolder> create(const fs::path& target);

    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    ~StagingFolder();

    const fs::path& path() const { return path_; }
    const fs::path& target() const { return target_; }

    // Replaces the target with the staging folder (replace_folder); on failure the staging
    // folder is removed and the target stays as it was.
    Status commit();

  private:
    StagingFolder(fs::path path, fs::path target)
        : path_(std::move(path)), target_(std::move(target)) {}
    void discard();

    fs::path path_;  // empty once committed or discarded
    fs::path target_;
};

// Removes a leftover staging folder or file of an earlier, interrupted write.
Status remove_stale(const fs::path& path);

// The text of a filesystem error, as the system shows it.
std::string error_text(const std::error_code& error);

}  // namespace km
