#pragma once
// The content folder, built once from an accepted dump: every cartridge file under fs/ with the
// file index and header pieces, the same files under assets/ with the game's archives unpacked
// and its scripts descrambled, the decoded code under engine/, and manifest.json. All of it is
// written into a staging folder of its own beside the destination, which takes the
// destination's place only when complete and is removed when the extraction fails.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "content/bytes.hpp"
#include "content/extract_error.hpp"

namespace km {

// (text, done, total), called on the caller's thread during long file operations.
using ProgressCallback = std::function<void(std::string_view text, u64 done, u64 total)>;

// The callback the front end passes: prints "  {text}" on the error console whenever the text
// differs from the last one printed; the counts are not shown.
ProgressCallback progress_printer();

// One file of the cartridge file system.
struct RomFile {
    std::string rom_path;  // folders and name joined with '/'
    u32 start = 0;
    u32 end = 0;
    u16 file_id = 0;

    friend bool operator==(const RomFile&, const RomFile&) = default;
};

// The named files of the dump's file tables, in table order.
std::expected<std::vector<RomFile>, ExtractError> walk_file_tables(ByteSpan dump);

// Builds the content folder at `destination` from the dump.
std::expected<void, ExtractError> extract_game(ByteSpan dump,
                                               const std::filesystem::path& destination,
                                               const ProgressCallback& progress);

}  // namespace km
