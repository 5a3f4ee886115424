/*
 * Maps the cartridge address space onto regions backed by files under fs or by bytes in memory,
 * built from rom.json's pieces and index.json's named files. When a patch/fs folder sits beside
 * the content folder, files found there are placed after everything else, their originals dropped,
 * and an edited in-memory copy of fat.bin points at them. Regions are sorted by start with a
 * running maximum of ends, which read_rom_bytes searches to fill a zeroed buffer, recording
 * requests not fully covered in gaps.
 */
#include "content/game_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "content/names.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace km {
namespace {

// Index entries take their position in index.json as origin, fat.bin -2 and other pieces -3, so
// patching can find the region a replacement supersedes.
constexpr i64 fat_origin = -2;
constexpr i64 piece_origin = -3;

const Json* element(const Json& array, std::size_t i) {
    return array.is_array() && i < array.size() ? &array[i] : nullptr;
}

// A relative path of the index files as a path under a folder, or nothing when a component is
// not a safe name.
std::optional<std::filesystem::path> checked_path(const std::string& relative) {
    // Splits on '/' and checks each component, so "data/a.bin" becomes data/a.bin; one failing
    // component drops the entry.
    std::filesystem::path path;
    std::size_t from = 0;
    while (true) {
        const std::size_t slash = relative.find('/', from);
        const std::string part =
            relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (!is_safe_file_name(part)) return std::nullopt;
        path /= part;
        if (slash == std::string::npos) return path;
        from = slash + 1;
    }
}

std::optional<Json> read_json(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Rounds up to a multiple of 0x200: 0x1234 becomes 0x1400, and 0x1400 stays.
u64 round_up(u64 value) {
    return (value + 0x1FF) & ~u64{0x1FF};
}

// Little-endian, no bounds check; the caller checks fat.bin's size first.
void put_u32(Bytes& bytes, u64 at, u32 value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<u8>(value >> (8 * k));
}

// Reads `count` bytes at `position` of a file; returns how many were read.
u64 read_file_part(const std::filesystem::path& path, u64 position, u8* out, u64 count) {
    // An unopenable file reads 0 bytes; pread repeats for short reads and after EINTR, stopping at
    // end of file or an error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    u64 done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, out + done, count - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<u64>(got);
    }
    ::close(fd);
    return done;
}

}  // namespace

GameFs open_game_fs(const std::filesystem::path& content) {
    GameFs game_fs;
    const std::filesystem::path fs_folder = content / "fs";
    std::optional<u64> fat_offset;

    // rom.json maps piece names to [start, length]; fat.bin's start is kept even if its name fails
    // the check.
    if (const auto pieces = read_json(fs_folder / "rom.json"); pieces && pieces->is_object()) {
        for (const auto& [key, value] : pieces->items()) {
            const Json* start_value = element(value, 0);
            const Json* length_value = element(value, 1);
            const u64 start = start_value ? json_u32(*start_value).value_or(0) : 0;
            const u64 length = length_value ? json_u32(*length_value).value_or(0) : 0;
            if (key == "fat.bin") fat_offset = start;
            if (!is_safe_file_name(key)) continue;
            game_fs.regions.push_back({start, start + length, fs_folder / key,
                                       key == "fat.bin" ? fat_origin : piece_origin});
        }
    }

    struct Named {
        u64 id;
        std::string path;
        std::filesystem::path relative;
        i64 origin;
    };
    std::vector<Named> named;
    // Each entry is [id, path, start, end]; a negative or non-numeric id becomes 0.
    if (const auto index = read_json(fs_folder / "index.json"); index && index->is_array()) {
        for (std::size_t i = 0; i < index->size(); ++i) {
            const Json& entry = (*index)[i];
            const Json* id_value = element(entry, 0);
            const Json* path_value = element(entry, 1);
            const Json* start_value = element(entry, 2);
            const Json* end_value = element(entry, 3);
            u64 id = 0;
            if (id_value && id_value->is_number_unsigned()) id = id_value->get<u64>();
            if (id_value && id_value->is_number_integer() && id_value->get<i64>() >= 0)
                id = static_cast<u64>(id_value->get<i64>());
            const std::string path =
                path_value && path_value->is_string() ? path_value->get<std::string>() : "";
            const u64 start = start_value ? json_u32(*start_value).value_or(0) : 0;
            const u64 end = end_value ? json_u32(*end_value).value_or(0) : 0;
            const auto relative = checked_path(path);
            if (!relative) continue;
            const i64 origin = static_cast<i64>(i);
            game_fs.regions.push_back({start, end, fs_folder / *relative, origin});
            named.push_back({id, path, *relative, origin});
        }
    }

    // A trailing slash is dropped first; patches come from patch/fs beside the content folder,
    // ./patch/fs for a bare name, never for an empty or root path.
    std::filesystem::path folder = content;
    if (!folder.has_filename()) folder = folder.parent_path();
    const bool has_parent = !folder.empty() && folder != folder.root_path();
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty()) parent = ".";
    const std::filesystem::path patch_folder = parent / "patch" / "fs";
    std::error_code ec;
    if (has_parent && !env_value("KM_NO_PATCH") && fat_offset &&
        std::filesystem::is_directory(patch_folder, ec)) {
        if (auto fat = read_file(fs_folder / "fat.bin")) {
            u64 highest = 0;
            for (const RomRegion& region : game_fs.regions) highest = std::max(highest, region.end);
            u64 place = game_fs.regions.empty() ? 0 : round_up(highest);
            if (place <= 0xFFFFFFFF) {
                game_fs.patch_start = static_cast<u32>(place);
                for (const Named& file : named) {
                    auto bytes = read_file(patch_folder / file.relative);
                    if (!bytes) continue;
                    // The id's 8-byte entry must lie inside fat.bin; ids above 0x1FFFFFFF are
                    // skipped so id * 8 stays below 2^32.
                    if (fat->size() < file.id * 8 + 8 || file.id > 0x1FFFFFFF) continue;
                    const u64 end = place + bytes->size();
                    if (end > 0xFFFFFFFF) continue;  // the table holds 32-bit offsets
                    // The original region goes only once the replacement is read and fits.
                    std::erase_if(game_fs.regions,
                                  [&](const RomRegion& r) { return r.origin == file.origin; });
                    // Entry id holds start then end: id 3 is written at bytes 24 and 28.
                    put_u32(*fat, file.id * 8, static_cast<u32>(place));
                    put_u32(*fat, file.id * 8 + 4, static_cast<u32>(end));
                    game_fs.regions.push_back({place, end,
                                               std::make_shared<const Bytes>(std::move(*bytes)),
                                               file.origin});
                    game_fs.patched.push_back(file.path);
                    // 0x345 bytes placed at 0x1000 end at 0x1345 and move the next file to 0x1400.
                    place = round_up(end);
                }
                // The fat region is swapped only when a file was patched, at fat.bin's start with
                // the copy's length.
                if (!game_fs.patched.empty()) {
                    std::erase_if(game_fs.regions,
                                  [](const RomRegion& r) { return r.origin == fat_origin; });
                    const u64 length = fat->size();
                    game_fs.regions.push_back({*fat_offset, *fat_offset + length,
                                               std::make_shared<const Bytes>(std::move(*fat)),
                                               fat_origin});
                }
            }
        }
    }

    // Stable, so equal starts keep push order; reads copy regions in order, so on overlap the
    // later region's bytes remain.
    std::stable_sort(game_fs.regions.begin(), game_fs.regions.end(),
                     [](const RomRegion& a, const RomRegion& b) { return a.start < b.start; });
    // A running maximum never decreases, even for nested regions: [0,100), [50,60), [70,200) give
    // 100, 100, 200.
    u64 running = 0;
    game_fs.max_end.reserve(game_fs.regions.size());
    for (const RomRegion& region : game_fs.regions) {
        running = std::max(running, region.end);
        game_fs.max_end.push_back(running);
    }
    return game_fs;
}

Bytes read_rom_bytes(GameFs& game_fs, u64 offset, u64 length) {
    Bytes buffer(length, 0);
    const u64 last = offset + length;  // both below 2^33 for any 32-bit request
    u64 covered = 0;
    // The first region that can reach past `offset`: the running maximum of the ends is ordered
    // even where regions overlap.
    std::size_t i = 0;
    // upper_bound finds the first running end past offset; every earlier region ends at or before
    // offset. Offset 150 above starts at the third region.
    if (game_fs.max_end.size() == game_fs.regions.size())
        i = static_cast<std::size_t>(
            std::upper_bound(game_fs.max_end.begin(), game_fs.max_end.end(), offset) -
            game_fs.max_end.begin());
    // Sorted by start, so a region starting at or past the request's end stops the scan.
    for (; i < game_fs.regions.size() && game_fs.regions[i].start < last; ++i) {
        const RomRegion& region = game_fs.regions[i];
        const u64 from = std::max(region.start, offset), to = std::min(region.end, last);
        if (from >= to) continue;
        u8* out = buffer.data() + (from - offset);
        if (const auto* bytes = std::get_if<std::shared_ptr<const Bytes>>(&region.source)) {
            // An in-memory region shorter than its range is skipped, its part left zero and
            // uncounted.
            if (to - region.start <= (*bytes)->size()) {
                std::memcpy(out, (*bytes)->data() + (from - region.start), to - from);
                covered += to - from;
            }
        } else {
            covered += read_file_part(std::get<std::filesystem::path>(region.source),
                                      from - region.start, out, to - from);
        }
    }
    // The whole request's (offset, length) is recorded, not just the missing part.
    if (covered < length) game_fs.gaps.emplace_back(offset, length);
    return buffer;
}

}  // namespace km
