#pragma once
// Files and folders: whole reads, and writes that never leave a half-written file or folder
// under its real name. A file or folder produced as a whole is written beside it under a
// staging name of its own ("<name>.<16 hex digits>.partial", created here and never used
// before) and moved over the old one only when it is complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.hpp"

namespace km {
enum class FileRefusal;
}
template <>
struct std::is_error_code_enum<km::FileRefusal> : std::true_type {};

namespace km {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// The whole file. Errors read "{path}: {reason}".
Result<Bytes> read_file(const fs::path& path);
Result<std::string> read_text_file(const fs::path& path);

// The whole file, or the operating system's reason it could not be read, for callers that word
// the failure themselves.
std::expected<Bytes, std::error_code> read_file_or_reason(const fs::path& path);

// Why read_regular_file refused a file that the system could have read.
enum class FileRefusal {
    not_regular = 1,  // a folder, a FIFO, a device or a socket
    too_large,        // more bytes than the caller's limit
};
const std::error_category& file_refusal_category();
std::error_code make_error_code(FileRefusal refusal);

// The whole of a regular file (a symbolic link to one is followed) of at most `limit` bytes.
// Anything else is refused without being read, so a FIFO or a device never blocks the caller
// and a huge file is never taken into memory; the reason is the system's or a FileRefusal.
std::expected<Bytes, std::error_code> read_regular_file(const fs::path& path, std::uint64_t limit);

// How far a whole write goes before it counts as done. A rename can reach the disk before the
// data of the file it moves, so after a power cut the file may be empty or short: `to_disk`,
// for the player's own data (saves, settings), flushes the staged file to the disk before it
// takes the file's name and the folder's entry after, so the disk holds the old file or the
// new one, whole. `in_memory` leaves both to the system (files that can be made again).
enum class Sync { in_memory, to_disk };

// Replaces the file with `bytes`, whole: they are written under a staging name of its own in
// the file's folder, created exclusively (a file or link already there is never opened), and
// renamed over the file only when complete, with the old file's permissions. When `path` is a
// symbolic link, the file it leads to is replaced and the link stays. Only a regular file is
// replaced. Errors read "{path}: {reason}", with the path as given and the system's reason.
Status write_file_whole(const fs::path& path, std::span<const std::uint8_t> bytes,
                        Sync sync = Sync::in_memory);
Status write_file_whole(const fs::path& path, std::string_view text, Sync sync = Sync::in_memory);

// The same for a file too large to be held in memory whole: `produce` is called once, with a
// writer that puts each piece it is given into the staged file at once. The writer answers
// false once a write has failed; what it is given after that is dropped.
using FilePieceWriter = std::function<bool(std::span<const std::uint8_t> piece)>;
Status write_file_whole(const fs::path& path,
                        const std::function<void(const FilePieceWriter& write)>& produce,
                        Sync sync = Sync::in_memory);

// Whether write_file_whole could write the file now: the same checks, and a staging file created
// in the folder it lands in and removed again; nothing else changes. Errors as
// write_file_whole's.
Status check_file_writable(const fs::path& path);

// Writes a new file whole, staged as above, and puts it in place only when nothing has its name
// yet: a file that is there already (or a link by that name) is never replaced, and the write
// fails with "{path}: File exists".
Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Moves a complete folder `staged` into place at `target`. An existing `target` is first moved
// aside, under a name of its own that nothing used before, and removed only after `staged` has
// taken its name, so a crash at any moment leaves one whole folder (the old or the new), never
// none. No other folder is touched. An existing `target` is replaced only when it is a folder
// that is empty or holds the file `marker` (see StagingFolder); anything else is refused with
// "{target}: not a folder" or "{target}: not a folder this program made".
Status replace_folder(const fs::path& staged, const fs::path& target, std::string_view marker);

// A folder built beside its destination under a name of its own ("<name>.<16 hex
// digits>.partial" in the same parent, created here and never used before), moved into place
// whole by commit(), and removed again if it is dropped before that. Folders it did not create
// are never removed.
//
// Every writer names the file that marks the folders it makes (its manifest, or an empty file
// left for the purpose), and a folder already at the destination is replaced only when it
// holds that file or is empty: a file, or a folder of the player's, is never replaced. When
// the destination is a symbolic link, the folder it leads to is the one replaced.
class StagingFolder {
  public:
    // Creates the staging folder of `target` (and `target`'s parent when missing), after
    // checking that `target` can be replaced (as replace_folder does). A target that names no
    // folder ("/", ".", "..") cannot be replaced.
    static Result<StagingFolder> create(const fs::path& target, std::string_view marker);

    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    ~StagingFolder();

    const fs::path& path() const { return path_; }
    const fs::path& target() const { return target_; }

    // Replaces the target with the staging folder (replace_folder); on failure the staging
    // folder is removed and the target stays as it was. The marker file is left in the folder
    // (empty) when the writer did not write it.
    Status commit();

  private:
    StagingFolder(fs::path path, fs::path target, std::string marker)
        : path_(std::move(path)), target_(std::move(target)), marker_(std::move(marker)) {}
    void discard();

    fs::path path_;  // empty once committed or discarded
    fs::path target_;
    std::string marker_;
};

// Removes a leftover staging folder or file of an earlier, interrupted write.
Status remove_stale(const fs::path& path);

// The text of a filesystem error, as the system shows it.
std::string error_text(const std::error_code& error);

}  // namespace km
