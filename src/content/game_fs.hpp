#pragma once
// The game's cartridge address space served from the content folder: header pieces and files
// from fs/, and, unless KM_NO_PATCH is set, the translated files of patch/fs beside the content
// folder, placed after the cartridge's own data with the file allocation table rewritten to
// point at them. Reads of bytes no region covers give zeros and are noted in `gaps`.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "content/bytes.hpp"

namespace km {

struct RomRegion {
    u64 start = 0;
    u64 end = 0;  // one past the last byte
    // A file opened anew on every read (byte 0 at `start`), or bytes held in memory.
    std::variant<std::filesystem::path, std::shared_ptr<const Bytes>> source;
    // Which entry of the index files the region came from (a file's index position, or a
    // header piece), so that placing a translated file removes its region and no other.
    i64 origin = -1;
};

struct GameFs {
    std::vector<RomRegion> regions;         // sorted by start (stable)
    std::vector<std::pair<u64, u64>> gaps;  // (offset, length) of reads not wholly covered
    std::vector<std::string> patched;       // relative paths of the placed translated files
    u32 patch_start = 0xFFFFFFFF;           // first offset of the translated-file area
    std::vector<u64> max_end;  // running maximum of the regions' ends (rebuilt by open_game_fs)
};

// Never fails: missing or malformed index files give fewer regions.
GameFs open_game_fs(const std::filesystem::path& content);

// Exactly `length` bytes from `offset`; uncovered or unreadable bytes are zero and the read is
// added to `gaps`.
Bytes read_rom_bytes(GameFs& game_fs, u64 offset, u64 length);

}  // namespace km
