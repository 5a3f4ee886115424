/*
 * Reads constant words of the game's static image, records the fault that stops the game's code
 * when such a read misses, and parses the hexadecimal values of the diagnostic environment
 * switches.
 */
#include "guest/machine.hpp"

#include <fmt/format.h>

#include "content/static_image.hpp"
#include "platform/env.hpp"

namespace km {

std::optional<u32> read_static_word(const GuestCore& m, u32 address) {
    if (!m.static_words.bytes) return std::nullopt;
    const Bytes& bytes = *m.static_words.bytes;
    // The subtraction is unsigned, so an address below base wraps to a large offset instead of
    // going negative.
    const u32 offset = address - m.static_words.base;
    if (!fits(bytes.size(), offset, 4)) return std::nullopt;
    return load_u32(bytes.data() + offset);
}

void static_image_fault(GuestCore& m, std::string_view text) {
    // Only the first fault is recorded, and later calls return at once.
    if (m.code_stopped) return;
    m.faults.push_back(m.running_native.empty() ? std::string(text)
                                                : fmt::format("{}: {}", m.running_native, text));
    m.code_stopped = true;
}

void static_image_fault(GuestCore& m, u32 address) {
    static_image_fault(m, fmt::format("address {:#x} outside the static image", address));
}

std::optional<u32> parse_hex_switch(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    return parse_hex_u32(text);
}

std::optional<u32> parse_hex_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Accumulates in 64 bits and tests after each digit. "FFFFFFFF" is the largest value accepted
    // and "100000000" gives nothing, while leading zeros are fine.
    u64 value = 0;
    for (char c : text) {
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
        if (value > 0xFFFFFFFF) return std::nullopt;
    }
    return static_cast<u32>(value);
}

void read_diagnostic_switches(GuestCore& m) {
    // A set but malformed KM_CHECK_NATIVE empties check_native rather than keeping an earlier
    // value.
    if (const auto check = env_text("KM_CHECK_NATIVE")) m.check_native = parse_hex_switch(*check);
    if (env_text("KM_SHADOW")) m.shadow_table.emplace();
}

}  // namespace km
