#pragma once
// The game's event scripts ("SBIN") and text resources ("TXRC") are stored scrambled behind an
// 8-byte head that carries the key. descramble_script undoes it; parse_txrc reads a clear text
// resource into tables of rows of cells.

#include <optional>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km {

// Every byte from 8 on mixed with the running key of the head (bytes 4-6 the key, 7 the step).
// Applying it twice gives the input back.
Bytes descramble_script(ByteSpan bytes);

// Tables of rows of cells; a cell is the bytes of its text, not interpreted.
struct TxrcResource {
    std::vector<std::vector<std::vector<Bytes>>> tables;
};

Result<TxrcResource> parse_txrc(ByteSpan bytes);
Result<TxrcResource> parse_txrc_scrambled(ByteSpan bytes);

// The cell as UTF-8 text (invalid sequences replaced), or nothing when an index is out of range.
std::optional<std::string> txrc_cell_text(const TxrcResource& resource, u64 table, u64 row,
                                          u64 cell);

u64 txrc_cell_count(const TxrcResource& resource);

}  // namespace km
