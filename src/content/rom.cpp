/*
 * Checks a dump against the supported game, and writes, reads back and probes what extraction
 * leaves in the content folder. check_rom produces the RomInfo that write_manifest records in the
 * manifest. read_manifest takes back from that record only the extractor version and the ROM's
 * digest. has_extracted_files and cartridge_ids each work on their own.
 */
#include "content/rom.hpp"

#include <fmt/format.h>

#include "content/sha1.hpp"
#include "content/text.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km {

std::expected<RomInfo, ExtractError> check_rom(ByteSpan dump) {
    constexpr u64 header_size = 0x4000;
    if (dump.size() < header_size)
        return std::unexpected(ExtractError::not_our_rom("too small for a DS ROM"));
    // Bytes 12 to 15 hold the game code, read as lossy UTF-8 and compared whole with the supported
    // code.
    const ByteSpan code = dump.subspan(12, 4);
    const std::string game_code = utf8_lossy(code);
    if (game_code != supported_game_code)
        return std::unexpected(ExtractError::not_our_rom(fmt::format("game code {}", game_code)));
    // The title is bytes 0 to 11, cut at the first zero byte and read as Latin-1.
    ByteSpan title = dump.subspan(0, 12);
    for (std::size_t i = 0; i < title.size(); ++i) {
        if (title[i] == 0) {
            title = title.first(i);
            break;
        }
    }
    // The digest covers the whole dump, not only the header.
    return RomInfo{latin1_text(title), game_code, sha1_hex(dump), dump.size()};
}

// An unreadable or unparsable manifest, or any missing or wrongly typed field, gives nothing
// rather than an error.
std::optional<ManifestVersion> read_manifest(const std::filesystem::path& content) {
    auto text = read_text_file(content / manifest_name);
    if (!text) return std::nullopt;
    auto root = parse_json(*text);
    if (!root || !root->is_object()) return std::nullopt;
    const auto version = root->find("extractor_version");
    if (version == root->end()) return std::nullopt;
    const auto number = json_u32(*version);
    if (!number) return std::nullopt;
    const auto rom = root->find("rom");
    if (rom == root->end() || !rom->is_object()) return std::nullopt;
    const auto digest = rom->find("sha1");
    if (digest == rom->end() || !digest->is_string()) return std::nullopt;
    return ManifestVersion{*number, digest->get<std::string>()};
}

std::expected<void, ExtractError> write_manifest(const std::filesystem::path& folder,
                                                 const RomInfo& rom, u64 files,
                                                 u64 archive_entries) {
    Json manifest = Json::object();
    manifest["extractor_version"] = extractor_version;
    manifest["rom"] = {
        {"game_code", rom.game_code}, {"sha1", rom.sha1}, {"size", rom.size}, {"title", rom.title}};
    manifest["stages"] = {{"archive_entries", archive_entries}, {"fs", {{"files", files}}}};
    return write_extracted_file(folder / manifest_name, json_text(manifest, JsonStyle::Indented));
}

// All five paths must be regular files; a folder, a missing path or a status error counts as not
// extracted.
bool has_extracted_files(const std::filesystem::path& content) {
    static constexpr const char* required[] = {"engine/static.bin", "engine/memory_map.json",
                                               "fs/arm9.bin", "fs/fat.bin", "fs/index.json"};
    for (const char* name : required) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(content / name, ec)) return false;
    }
    return true;
}

// Byte 0x14 gives rom_size as 0x20000 << c. So c = 7 gives 0x1000000, mib 16 and chip_id 0x0FC2,
// while any c below 3 makes mib 0 and leaves chip_id at 0xC2. A header shorter than 0x15 bytes
// gives the default ids.
CartridgeIds cartridge_ids(ByteSpan header) {
    if (header.size() < 0x15) return {};
    const u32 c = header[0x14];
    // Shifts by c mod 32 within 32 bits; the size is 0 from 32 on.
    const u32 mib = static_cast<u32>(u32{0x80} << (c % 32)) >> 10;
    CartridgeIds ids;
    ids.chip_id = 0xC2 | ((mib == 0 ? 0 : mib - 1) << 8);
    ids.rom_size = c < 32 ? static_cast<u32>(u32{0x20000} << c) : 0;
    return ids;
}

}  // namespace km
