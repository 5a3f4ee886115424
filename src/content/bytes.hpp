#pragma once
// Bounded little-endian reads of a byte slice. A read that would run past the end fails with
// "read past end at {:#x}" (the requested position); positions are 64-bit and never wrap.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace km {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

using ByteSpan = std::span<const u8>;
using Bytes = std::vector<u8>;

inline std::unexpected<Error> read_past_end(u64 position) {
    return fail("read past end at {:#x}", position);
}

// True when `count` bytes starting at `position` lie inside a slice of `length` bytes.
constexpr bool fits(u64 length, u64 position, u64 count) {
    return position <= length && count <= length - position;
}

inline u16 load_u16(const u8* p) {
    return static_cast<u16>(p[0] | (p[1] << 8));
}
inline u32 load_u32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

inline Result<u8> read_u8_at(ByteSpan bytes, u64 position) {
    if (!fits(bytes.size(), position, 1)) return read_past_end(position);
    return bytes[position];
}
inline Result<u16> read_u16_at(ByteSpan bytes, u64 position) {
    if (!fits(bytes.size(), position, 2)) return read_past_end(position);
    return load_u16(bytes.data() + position);
}
inline Result<i16> read_i16_at(ByteSpan bytes, u64 position) {
    if (!fits(bytes.size(), position, 2)) return read_past_end(position);
    return static_cast<i16>(load_u16(bytes.data() + position));
}
inline Result<u32> read_u32_at(ByteSpan bytes, u64 position) {
    if (!fits(bytes.size(), position, 4)) return read_past_end(position);
    return load_u32(bytes.data() + position);
}
inline Result<i32> read_i32_at(ByteSpan bytes, u64 position) {
    if (!fits(bytes.size(), position, 4)) return read_past_end(position);
    return static_cast<i32>(load_u32(bytes.data() + position));
}

// The bytes as characters, for the text helpers.
inline std::string_view as_chars(ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends two lower-case hexadecimal digits per byte, high nibble first.
void append_hex(ByteSpan bytes, std::string& text);

inline std::string hex_text(ByteSpan bytes) {
    std::string text;
    append_hex(bytes, text);
    return text;
}

}  // namespace km
