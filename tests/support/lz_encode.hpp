#pragma once
// Test-side encoders of the console's compression formats, written from the format
// descriptions and independent of the decoders under test.

#include <cstdint>
#include <vector>

namespace km::test {

using Data = std::vector<std::uint8_t>;

// Greedy LZ77 type 0x10: 3 to 18 byte copies, distance 1 to 4096.
Data lz10_encode(const Data& plain);

// Greedy LZ77 type 0x11: all three copy forms (2 to 16, 17 to 272, 273 to 65808 bytes).
Data lz11_encode(const Data& plain);

// Plain data as compressed game files hold it: stretches of literals, runs of one byte and
// repeats of earlier data (up to 4,000 bytes back), runs and repeats 3 to `longest` bytes long.
Data mixed_plain_data(std::size_t size, unsigned seed, std::size_t longest);

// Bottom-up LZ: returns stored head + compressed tail + 8-byte footer. The head is as short as
// in-place decoding allows.
Data blz_encode(const Data& plain);

}  // namespace km::test
