/*
 * Unscrambles event-script and text resources and reads a clear TXRC text resource into nested
 * tables of cell byte strings. descramble_script copies the input and XORs every byte from offset
 * 8 with a mask built from head bytes 4 to 7. parse_txrc_scrambled runs that copy through
 * parse_txrc. parse_txrc reads five header words from offset 8, then follows a table directory
 * into a row directory into a cell directory, and slices each cell's bytes from a string area.
 * txrc_cell_text and txrc_cell_count only query the parsed result.
 */
#include "content/script.hpp"

#include "content/text.hpp"

namespace km {

Bytes descramble_script(ByteSpan bytes) {
    Bytes out(bytes.begin(), bytes.end());
    // A dump of 8 bytes or fewer has nothing past the head, and reading bytes 4 to 7 would need at
    // least 8 bytes, so the copy is returned unchanged.
    if (out.size() <= 8) return out;
    const u8 key[3] = {bytes[4], bytes[5], bytes[6]};
    const u8 step = bytes[7];
    for (u64 i = 8; i < out.size(); ++i)
        out[i] ^= static_cast<u8>(key[i % 3] + static_cast<u64>(step) * (i / 3));
    return out;
}

// Requires "TXRC" at bytes 0 to 3. The words at 8, 12, 16, 20 and 24 are the table count and the
// file offsets of the table, row and cell directories and of the string area. Every read is
// bounds-checked and fails with its position.
Result<TxrcResource> parse_txrc(ByteSpan bytes) {
    if (bytes.size() < 4 || bytes[0] != 'T' || bytes[1] != 'X' || bytes[2] != 'R' ||
        bytes[3] != 'C')
        return fail_text("not a TXRC resource");
    const auto u16_field = [&](u64 position) -> Result<u16> {
        auto value = read_u16_at(bytes, position);
        if (!value) return fail("TXRC: read past end at {:#x}", position);
        return *value;
    };
    const auto u32_field = [&](u64 position) -> Result<u32> {
        auto value = read_u32_at(bytes, position);
        if (!value) return fail("TXRC: read past end at {:#x}", position);
        return *value;
    };

    u32 header[5];
    for (int k = 0; k < 5; ++k) {
        auto value = u32_field(8 + 4 * k);
        if (!value) return std::unexpected(value.error());
        header[k] = *value;
    }
    // The header words are widened to u64 so the directory arithmetic below cannot wrap in 32
    // bits.
    const u64 count = header[0], table_dir = header[1], row_dir = header[2], cell_dir = header[3],
              strings = header[4];

    // A directory entry takes 4 bytes, so a resource holds at most size / 4 rows and as many
    // cells; entries read more often than that are a crafted file, not sharing.
    const u64 limit = bytes.size() / 4;
    // The totals run across all tables, because directory entries may be shared and re-read. For
    // example, in a 400-byte file (limit 100), two tables of 60 and 50 rows fail at the second
    // table.
    u64 total_rows = 0, total_cells = 0;
    TxrcResource resource;
    for (u64 t = 0; t < count; ++t) {
        // Each table entry holds a u16 row count at +0 and, at +2, the u16 index of its first
        // entry in the row directory.
        const u64 table_entry = table_dir + 4 * t;
        auto rows = u16_field(table_entry);
        if (!rows) return std::unexpected(rows.error());
        auto first_row = u16_field(table_entry + 2);
        if (!first_row) return std::unexpected(first_row.error());
        total_rows += *rows;
        if (total_rows > limit) return fail_text("TXRC: too many rows");
        std::vector<std::vector<Bytes>> table;
        for (u64 j = 0; j < *rows; ++j) {
            // A table's rows are consecutive row-directory entries, starting at first_row. Each
            // row entry has the same shape: a cell count, then the index of the first cell in the
            // cell directory.
            const u64 row_entry = row_dir + 4 * (u64{*first_row} + j);
            auto cells = u16_field(row_entry);
            if (!cells) return std::unexpected(cells.error());
            auto first_cell = u16_field(row_entry + 2);
            if (!first_cell) return std::unexpected(first_cell.error());
            total_cells += *cells;
            if (total_cells > limit) return fail_text("TXRC: too many cells");
            std::vector<Bytes> row;
            for (u64 k = 0; k < *cells; ++k) {
                auto word = u32_field(cell_dir + 4 * (u64{*first_cell} + k));
                if (!word) return std::unexpected(word.error());
                // A cell word holds the offset into the string area in its low 22 bits and the
                // length in its top 10 bits. For example, 0x00C00010 gives offset 0x10 and length
                // 3.
                const u64 start = strings + (*word & 0x3FFFFF);
                const u64 length = *word >> 22;
                // A cell that starts past the end of the file becomes an empty cell, not an error.
                if (start >= bytes.size()) {
                    row.emplace_back();
                    continue;
                }
                // A length that runs past the end of the file is cut at the end.
                const u64 end = std::min<u64>(start + length, bytes.size());
                row.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
            }
            table.push_back(std::move(row));
        }
        resource.tables.push_back(std::move(table));
    }
    return resource;
}

// Descrambling leaves bytes 0 to 7 alone, so the "TXRC" check still sees the magic.
Result<TxrcResource> parse_txrc_scrambled(ByteSpan bytes) {
    return parse_txrc(descramble_script(bytes));
}

// Any index out of range, at the table, row or cell level, gives nothing.
std::optional<std::string> txrc_cell_text(const TxrcResource& resource, u64 table, u64 row,
                                          u64 cell) {
    if (table >= resource.tables.size()) return std::nullopt;
    const auto& rows = resource.tables[table];
    if (row >= rows.size()) return std::nullopt;
    const auto& cells = rows[row];
    if (cell >= cells.size()) return std::nullopt;
    return utf8_lossy(cells[cell]);
}

// Sums the cells of every row of every table.
u64 txrc_cell_count(const TxrcResource& resource) {
    u64 count = 0;
    for (const auto& table : resource.tables)
        for (const auto& row : table) count += row.size();
    return count;
}

}  // namespace km
