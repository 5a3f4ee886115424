#pragma once
// The console's compression formats: LZ77 of BIOS types 0x10 and 0x11, and the bottom-up LZ
// of the cartridge's ARM9 code image and overlays.

#include <expected>
#include <optional>

#include "content/bytes.hpp"
#include "content/extract_error.hpp"

namespace km {

// A type 0x10 stream. The last back-reference is copied whole, so the result can be up to 17
// bytes longer than the header's size. Nothing on any malformed stream.
std::optional<Bytes> lz10_decompress(ByteSpan stream);

// Type 0x10 or 0x11, cut to exactly the header's size. Nothing on another type or a bad stream.
std::optional<Bytes> lz_decompress(ByteSpan stream);

// The largest output blz_decompress accepts; a footer asking for more is a damaged stream.
inline constexpr u64 blz_output_limit = 16u << 20;

// Decodes the span of the first `end` bytes (stored head, compressed tail with its footer).
// The result is end + growth bytes long. Every failure is Damaged "BLZ stream".
std::expected<Bytes, ExtractError> blz_decompress(ByteSpan bytes, u64 end);

}  // namespace km
