#pragma once
// Test-side writers of the game's archive, script and text-resource files, written from their
// layouts and independent of the readers. Their output goes into a synthetic cartridge as
// ordinary files (CartridgeBuilder::file).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace km::test {

using Data = std::vector<std::uint8_t>;

struct ArchiveEntry {
    enum class Packing { Stored, Lz10, Lz11 };

    std::string name;  // written into the record when the archive has names
    Data data;         // the entry's plain data (an archive from write_archive nests)
    Packing packing = Packing::Stored;
};

// An archive: magic 0x00015618, u16 entry count, 6 unused bytes, then one record per entry
// (u32 data offset, u32 stored length, u32 decoded size, and with names a `name_field`-byte
// name), then the entries' data. The decoded size is the data's size for compressed entries and
// 0 for stored ones.
Data write_archive(const std::vector<ArchiveEntry>& entries, bool with_names = true,
                   std::size_t name_field = 32);

// An archive of `count` 12-byte records that all point at the one stored copy of `data`.
Data write_aliased_archive(std::uint16_t count, const Data& data);

// The scrambled form of a script or text resource: the 8-byte head (magic, three key bytes, the
// step) and the body mixed with the running key.
Data scramble_script(std::string_view magic, std::uint8_t k0, std::uint8_t k1, std::uint8_t k2,
                     std::uint8_t step, const Data& body);

// A clear TXRC resource with the given tables of rows of cells.
using TxrcTables = std::vector<std::vector<std::vector<std::string>>>;
Data write_txrc(const TxrcTables& tables);

}  // namespace km::test
