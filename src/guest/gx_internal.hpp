#pragma once
// Shared between the two halves of the geometry engine.

#include <cstdint>
#include <span>

#include "guest/gx.hpp"

namespace km::gx {

// A signed 20.12 word.
inline double fx12(std::uint32_t word) {
    return static_cast<std::int32_t>(word) / 4096.0;
}

// The signed halves of a word.
inline double low_half(std::uint32_t word) {
    return static_cast<std::int16_t>(word & 0xFFFF);
}
inline double high_half(std::uint32_t word) {
    return static_cast<std::int16_t>(word >> 16);
}

// The signed 10-bit field at bit `shift`.
inline double field10(std::uint32_t word, int shift) {
    return static_cast<std::int32_t>(((word >> shift) & 0x3FF) << 22) >> 22;
}

// The 5-bit colour field at bit `shift`.
inline double colour5(std::uint32_t word, int shift) {
    return (word >> shift) & 0x1F;
}

// The commands that are not matrix commands.
void execute_geometry(GeometryEngine& engine, std::uint8_t command,
                      std::span<const std::uint32_t> params);

}  // namespace km::gx
