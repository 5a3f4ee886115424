/*
 * Builds byte images of the game's archive, scrambled script and TXRC text formats for tests, each
 * in one growing byte vector. Fixed-size headers and directories are first allocated zero-filled
 * and then filled by index through the little-endian put helpers. Variable data is appended at the
 * end, so every recorded offset is the vector's size when that data is appended. The put helpers
 * here never grow the vector, so each writer sizes its header area before writing into it.
 */
#include "support/archive_writer.hpp"

#include <stdexcept>

#include "support/lz_encode.hpp"

namespace km::test {
namespace {

// Writes value little-endian into four bytes that must already exist at `at`.
void put_u32(Data& out, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Only the low 16 bits of value are kept, low byte first.
void put_u16(Data& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

Data write_archive(const std::vector<ArchiveEntry>& entries, bool with_names,
                   std::size_t name_field) {
    // Each record is three u32 words plus the optional name field, so with the defaults a record
    // takes 12 + 32 = 44 bytes.
    const std::size_t stride = 12 + (with_names ? name_field : 0);
    // Header and records start zero-filled, so unused header bytes and the unused tail of each
    // name field stay zero.
    Data out(12 + stride * entries.size(), 0);
    put_u32(out, 0, 0x00015618);
    put_u16(out, 4, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ArchiveEntry& entry = entries[i];
        Data stored;
        switch (entry.packing) {
            case ArchiveEntry::Packing::Stored:
                stored = entry.data;
                break;
            case ArchiveEntry::Packing::Lz10:
                stored = lz10_encode(entry.data);
                break;
            case ArchiveEntry::Packing::Lz11:
                stored = lz11_encode(entry.data);
                break;
        }
        const std::size_t record = 12 + stride * i;
        // The entry's offset is the current end of the output, after earlier entries and their
        // padding. Example with two entries and no names: data starts at 12 + 2 × 12 = 36, and a
        // 5-byte first entry ends at 41. It is padded to 44, so the second entry's offset is 44.
        put_u32(out, record, static_cast<std::uint32_t>(out.size()));
        put_u32(out, record + 4, static_cast<std::uint32_t>(stored.size()));
        put_u32(out, record + 8,
                entry.packing == ArchiveEntry::Packing::Stored
                    ? 0
                    : static_cast<std::uint32_t>(entry.data.size()));
        if (with_names) {
            if (entry.name.size() > name_field)
                throw std::invalid_argument("archive name longer than its field");
            // A name exactly name_field bytes long fills its field with no zero after it.
            std::copy(entry.name.begin(), entry.name.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(record + 12));
        }
        // The data is appended only after its record is written, which keeps the offset above
        // correct. Padding then aligns the next entry to 4 bytes.
        out.insert(out.end(), stored.begin(), stored.end());
        while (out.size() % 4 != 0) out.push_back(0);
    }
    return out;
}

Data write_aliased_archive(std::uint16_t count, const Data& data) {
    Data out(12 + 12 * std::size_t{count}, 0);
    put_u32(out, 0, 0x00015618);
    put_u16(out, 4, count);
    for (std::size_t i = 0; i < count; ++i) {
        // Every record gets the same offset, 12 + 12 × count (the end of the records), where the
        // single copy of data is appended. The third word stays 0, so each entry reads as stored,
        // and no padding follows the data.
        put_u32(out, 12 + 12 * i, static_cast<std::uint32_t>(out.size()));
        put_u32(out, 16 + 12 * i, static_cast<std::uint32_t>(data.size()));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Data scramble_script(std::string_view magic, std::uint8_t k0, std::uint8_t k1, std::uint8_t k2,
                     std::uint8_t step, const Data& body) {
    if (magic.size() != 4) throw std::invalid_argument("magic of 4 bytes");
    Data out(magic.begin(), magic.end());
    for (std::uint8_t byte : {k0, k1, k2, step}) out.push_back(byte);
    const std::uint8_t key[3] = {k0, k1, k2};
    // The key index i counts from the start of the output, not the body, so the first body byte
    // uses i = 8.
    for (std::size_t k = 0; k < body.size(); ++k) {
        const std::size_t i = 8 + k;
        // Key byte = key[i mod 3] + step × (i / 3), wrapped to 8 bits. Example with keys 1, 2, 3
        // and step 5: the first body byte (i = 8) is XORed with 3 + 5 × 2 = 13. Since XOR undoes
        // itself, the same formula applied to the output returns the body.
        out.push_back(static_cast<std::uint8_t>(
            body[k] ^ static_cast<std::uint8_t>(key[i % 3] + step * (i / 3))));
    }
    return out;
}

Data write_txrc(const TxrcTables& tables) {
    // Header of 28 bytes, then the table, row and cell directories and the string data.
    std::size_t rows = 0, cells = 0;
    for (const auto& table : tables) {
        rows += table.size();
        for (const auto& row : table) cells += row.size();
    }
    // Each table, row and cell takes 4 bytes in its directory, and the directories sit back to
    // back. The string area begins at strings, which is also the initial output size; header bytes
    // 4 to 7 stay zero.
    const std::size_t table_dir = 28, row_dir = table_dir + 4 * tables.size(),
                      cell_dir = row_dir + 4 * rows, strings = cell_dir + 4 * cells;
    Data out(strings, 0);
    out[0] = 'T';
    out[1] = 'X';
    out[2] = 'R';
    out[3] = 'C';
    put_u32(out, 8, static_cast<std::uint32_t>(tables.size()));
    put_u32(out, 12, static_cast<std::uint32_t>(table_dir));
    put_u32(out, 16, static_cast<std::uint32_t>(row_dir));
    put_u32(out, 20, static_cast<std::uint32_t>(cell_dir));
    put_u32(out, 24, static_cast<std::uint32_t>(strings));
    std::size_t row_index = 0, cell_index = 0;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        // Table entry: u16 row count and u16 index of its first row. Rows of all tables are
        // numbered consecutively.
        put_u16(out, table_dir + 4 * t, static_cast<std::uint32_t>(tables[t].size()));
        put_u16(out, table_dir + 4 * t + 2, static_cast<std::uint32_t>(row_index));
        for (const auto& row : tables[t]) {
            // Row entry: u16 cell count and u16 index of its first cell in the cell directory.
            put_u16(out, row_dir + 4 * row_index, static_cast<std::uint32_t>(row.size()));
            put_u16(out, row_dir + 4 * row_index + 2, static_cast<std::uint32_t>(cell_index));
            ++row_index;
            for (const std::string& cell : row) {
                // The length goes into the top 10 bits of the cell word, so 1023 is the largest
                // that fits.
                if (cell.size() > 1023) throw std::invalid_argument("TXRC cell over 1023 bytes");
                const std::size_t offset = out.size() - strings;
                // Cell word: the offset from the string area in the low 22 bits and the length
                // above it. Example: cells "ab" then "c" give 2 << 22 | 0 = 0x00800000 and 1 << 22
                // | 3 = 0x00400003, because "ab" and its zero take bytes 0 to 2.
                put_u32(out, cell_dir + 4 * cell_index,
                        static_cast<std::uint32_t>(offset | (cell.size() << 22)));
                ++cell_index;
                out.insert(out.end(), cell.begin(), cell.end());
                // Each string ends with a zero byte that its stored length does not count.
                out.push_back(0);
            }
        }
    }
    return out;
}

}  // namespace km::test
