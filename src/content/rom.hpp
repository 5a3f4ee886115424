#pragma once
// The player's cartridge dump: the check that accepts or refuses it, the facts the content
// folder records about it, and the questions asked of an existing content folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "content/bytes.hpp"
#include "content/extract_error.hpp"

namespace km {

// The one game the system plays.
inline constexpr std::string_view supported_game_code = "QMRJ";

// The version of the extractor; a content folder built by an older one is extracted again.
inline constexpr u32 extractor_version = 6;

// An accepted dump's identity.
struct RomInfo {
    std::string title;      // header bytes 0-11 up to the first zero, Latin-1
    std::string game_code;  // header bytes 12-15 as UTF-8 (invalid sequences replaced)
    std::string sha1;       // of the whole dump, 40 lower-case hex digits
    u64 size = 0;

    friend bool operator==(const RomInfo&, const RomInfo&) = default;
};

// Refuses a dump smaller than a cartridge header or of another game.
std::expected<RomInfo, ExtractError> check_rom(ByteSpan dump);

struct ManifestVersion {
    u32 extractor_version = 0;
    std::string rom_sha1;
};

// The manifest's file name in the content folder; it also marks a content folder as one the
// extraction made, which a later extraction may replace.
inline constexpr std::string_view manifest_name = "manifest.json";

// The extractor version and dump digest of a content folder, or nothing when its manifest
// cannot be read or lacks either.
std::optional<ManifestVersion> read_manifest(const std::filesystem::path& content);

// Writes manifest.json into `folder` (two-space indentation, sorted keys).
std::expected<void, ExtractError> write_manifest(const std::filesystem::path& folder,
                                                 const RomInfo& rom, u64 files,
                                                 u64 archive_entries);

// True when every file the engine needs at start-up is there as a regular file.
bool has_extracted_files(const std::filesystem::path& content);

// The cartridge chip identifier and size the boot writes, from the header's capacity byte.
struct CartridgeIds {
    u32 chip_id = 0xC2;
    u32 rom_size = 0;

    friend bool operator==(const CartridgeIds&, const CartridgeIds&) = default;
};
CartridgeIds cartridge_ids(ByteSpan header);

}  // namespace km
