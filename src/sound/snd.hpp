#pragma once
// Instrument banks (SBNK) and waves (SWAV records of SWAR archives), parsed into the immutable
// records the sequencer plays, and the IMA-ADPCM decoder of compressed waves.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km {

// What one key of one instrument plays.
struct Region {
    u16 wave_index = 0;    // the wave's index inside its wave archive
    u16 wave_archive = 0;  // which of the bank's four wave archives (0 to 3)
    u8 kind = 0;           // the instrument type that applies to this region
    u8 base_key = 0;
    u8 attack = 0;
    u8 decay = 0;
    u8 sustain = 0;
    u8 release = 0;
    u8 pan = 0;

    friend bool operator==(const Region&, const Region&) = default;
};

struct EmptyInstrument {
    friend bool operator==(const EmptyInstrument&, const EmptyInstrument&) = default;
};

// Types 1 to 5: one region whose kind is the type byte.
struct SingleInstrument {
    Region region;
    friend bool operator==(const SingleInstrument&, const SingleInstrument&) = default;
};

// Type 16: one region per key from the low key up.
struct DrumSet {
    u8 low_key = 0;
    u8 high_key = 0;
    std::vector<Region> regions;
    friend bool operator==(const DrumSet&, const DrumSet&) = default;
};

// Type 17: up to eight upper key bounds, one region per bound.
struct KeySplit {
    std::vector<u8> bounds;
    std::vector<Region> regions;
    friend bool operator==(const KeySplit&, const KeySplit&) = default;
};

// Any other type byte: plays nothing.
struct OtherInstrument {
    u8 type = 0;
    friend bool operator==(const OtherInstrument&, const OtherInstrument&) = default;
};

using Instrument =
    std::variant<EmptyInstrument, SingleInstrument, DrumSet, KeySplit, OtherInstrument>;

// The instruments of one SBNK file; an instrument's position is its program number.
struct Bank {
    std::vector<Instrument> instruments;
};

// One decoded wave.
struct Wave {
    bool looped = false;
    u64 loop_start = 0;  // in samples from the first decoded sample
    u64 loop_end = 0;    // loop start plus the loop length, in samples
    std::vector<i16> samples;
    u32 rate = 0;   // Hz
    u8 format = 0;  // 0 PCM8, 1 PCM16, anything else IMA-ADPCM (stored as read)
};

// The SBNK file image from its first byte; fails with "read past end at {:#x}" at the first read
// that does not fit.
Result<Bank> parse_bank(ByteSpan bytes);

// The wave whose 12-byte header starts at `position`; `size` bytes belong to it, header
// included. Nothing when the wave cannot be read.
std::optional<Wave> parse_wave(ByteSpan bytes, u64 position, u64 size);

inline constexpr std::array<i32, 89> ima_steps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

inline constexpr std::array<i32, 8> ima_index_steps = {-1, -1, -1, -1, 2, 4, 6, 8};

// Applies one IMA-ADPCM nibble to the decoder's value and step index (0 to 88). The value is
// clamped to `lowest` ... 32767: the wave decoder's lowest is -32768, the hardware channels'
// -32767.
inline void ima_adpcm_step(i32& value, i32& index, u32 nibble, i32 lowest) {
    const i32 step = ima_steps[static_cast<std::size_t>(index)];
    i32 diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    value = std::clamp(nibble & 8 ? value - diff : value + diff, lowest, 32767);
    index = std::clamp(index + ima_index_steps[nibble & 7], 0, 88);
}

// Decodes every byte into two samples, low nibble first. `predictor` and `step_index` (0 to 88)
// hold the decoder state after the last nibble.
std::vector<i16> decode_ima_adpcm(ByteSpan bytes, i32& predictor, i32& step_index);

// IMA-ADPCM sample data with its 4-byte header (initial predictor, step index).
std::vector<i16> decode_adpcm_wave(ByteSpan bytes);

// The region that `key` plays on instrument `program`, if any.
std::optional<Region> find_region(const Bank& bank, u32 program, u8 key);

}  // namespace km
