#pragma once
// The battery save file: the raw bytes of the game's backup memory, mirrored on disk. Also the
// pieces of save import and export that need no window: reading a brought save (a raw image
// or an emulator save with a footer), the backup of the current save, and the copy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace km::app {

// Backup memory of a new machine: 512 KiB of erased (0xFF) bytes.
Bytes erased_save();

// "--save" as given (its folder is not created); else "saves/kalimora.sav" beside the
// resolved content folder, creating "saves"; else none.
std::optional<std::filesystem::path> battery_save_path(const std::optional<std::string>& save_arg,
                                                       const std::optional<std::string>& content);

// The largest save file taken: the game's backup memory is 512 KiB, and a file past this size
// is no save of it (and would take the memory the game needs, in every recording too).
inline constexpr std::uint64_t largest_save_file = std::uint64_t{16} << 20;

// Where a session writes the battery save: the file, and what followed the save image in it
// when it was read (the emulator's footer of a "dsv" save), written back after the image so
// the file keeps its format.
struct SaveFile {
    std::filesystem::path path;
    Bytes footer;
};

// The save a session starts with.
struct LoadedSave {
    Bytes image;  // the machine's save_data
    // Where the session writes it back; none without a path, and when the file is there but
    // could not be read, which `unread` then says for the player: a session that wrote it
    // would replace a save it never saw.
    std::optional<SaveFile> file;
    std::optional<std::string> unread;
};

// The save to start with: the save image of the file as an import reads it (a size from
// smallest_save_image to largest_save_file; a "dsv" file without the emulator's footer), or an
// erased save when there is no path or no save yet: no file by that name, an empty one (which
// keeps nothing the game saves), or anything but a regular file (a FIFO is not waited on; a
// link to a file is followed). A file that is there but cannot be read (no access, a failing
// disk, a loop of links) starts an erased save that is never written. Reports what it does on
// the error console. A file of a size no save has is refused, untouched, with the import's text
// and the file's name.
Result<LoadedSave> load_battery_save(const std::optional<std::filesystem::path>& path);

// The same from what the read of the file at `path` gave: its bytes, or the system's reason
// (or a FileRefusal) it could not be read.
Result<LoadedSave> loaded_battery_save(const std::filesystem::path& path,
                                       std::expected<Bytes, std::error_code> read);

// Whether the save can be written where it is kept (check_file_writable). The failure says so
// for the player: the file, the system's reason, and that the session's progress is not kept.
Status check_save_writable(const std::filesystem::path& path);

// Replaces the file with `data` and the file's footer, whole and on the disk.
Status write_battery_save(const SaveFile& file, std::span<const std::uint8_t> data);

// Writes a changed save: clears `dirty` on success; a failure is reported and leaves it set.
// Does nothing without a file or when nothing changed.
void flush_battery_save(const std::optional<SaveFile>& file, std::span<const std::uint8_t> data,
                        bool& dirty);

// Spaces the writes of a changed save: a write is due when the save changed and more than two
// seconds have passed since the last check that found it due.
class SaveDebounce {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SaveDebounce(Clock::time_point start) : last_check_(start) {}

    bool due(bool dirty, Clock::time_point now);

  private:
    Clock::time_point last_check_;
};

// --- Import and export

inline constexpr std::size_t smallest_save_image = 4096;
inline constexpr std::size_t desmume_footer_size = 122;
inline constexpr std::string_view desmume_footer_mark = "|-DESMUME SAVE-|";
inline constexpr std::string_view too_small_text = "That file is too small to be a Kalimora+ save.";
inline constexpr std::string_view too_large_text = "That file is too large to be a Kalimora+ save.";
inline constexpr std::string_view unreadable_text = "That file could not be read.";
// The largest file read as a save: the largest image with the emulator's footer.
inline constexpr std::uint64_t largest_brought_save = largest_save_file + desmume_footer_size;

// A brought save file, read whole. Failure: unreadable_text, or too_large_text for a file
// that cannot hold a save of at most largest_save_file bytes.
Result<Bytes> read_brought_save(const std::filesystem::path& path);
inline constexpr std::string_view no_save_text = "There is no save yet.";

// The save image in a brought file: for a "dsv" file (any letter case) ending in the emulator's
// footer, the file without the footer; else the whole file. Too short: too_small_text; past
// largest_save_file: too_large_text.
Result<Bytes> imported_save_image(std::span<const std::uint8_t> file,
                                  const std::filesystem::path& name);

// "kalimora.sav" -> "kalimora.sav.bak".
std::filesystem::path save_backup_path(const std::filesystem::path& save_path);

// Keeps the current save as the backup (when there is one), then writes `image` as the save;
// when the backup cannot be made, the save is not written. Failure: "The save could not be
// written: {}" with the file and the system's reason.
Status install_imported_save(const std::filesystem::path& save_path,
                             std::span<const std::uint8_t> image);

// Copies the save to `target`. Failure: no_save_text when there is no save, else "The save
// could not be written: {}".
Status export_save_copy(const std::filesystem::path& save_path,
                        const std::filesystem::path& target);

}  // namespace km::app
