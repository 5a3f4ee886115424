#pragma once
// Keys of pictures by content: 64-bit FNV-1a, written as 16 lower-case hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>

namespace km {

using TextureKey = std::uint64_t;

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a 64 continued from `state` over the bytes.
constexpr std::uint64_t fnv1a64_update(std::uint64_t state, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) state = (state ^ byte) * kFnvPrime;
    return state;
}

// FNV-1a 64 continued from `state` over halfwords, each as two bytes, low byte first.
constexpr std::uint64_t fnv1a64_update(std::uint64_t state,
                                       std::span<const std::uint16_t> halfwords) {
    for (const std::uint16_t v : halfwords) {
        state = (state ^ (v & 0xFF)) * kFnvPrime;
        state = (state ^ (v >> 8)) * kFnvPrime;
    }
    return state;
}

// The standard FNV-1a 64 of the bytes.
constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    return fnv1a64_update(kFnvOffsetBasis, bytes);
}

// Exactly 16 lower-case hexadecimal digits.
std::string key_hex(TextureKey key);

}  // namespace km
