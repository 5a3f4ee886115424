/*
 * Turns byte strings from the game's files into UTF-8 text. latin1_text maps each byte to the code
 * point of the same value. utf8_lossy copies valid UTF-8 sequences and uses utf8_sequence to
 * replace each maximal invalid subpart with U+FFFD. is_safe_file_name decides whether a name from
 * the player's file can be a path component, and shown_name escapes control characters for error
 * texts.
 */
#include "content/text.hpp"

namespace km {
namespace {

// U+FFFD encoded as UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at bytes[i], or 0 with `invalid` set to how many bytes
// form the maximal invalid subpart to replace.
std::size_t utf8_sequence(ByteSpan bytes, std::size_t i, std::size_t& invalid) {
    const u8 lead = bytes[i];
    invalid = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // low and high bound only the second byte. E0 needs at least A0 and F0 at least 90, which
    // excludes overlong forms. ED allows at most 9F, which excludes surrogates, and F4 at most 8F,
    // which stops at U+10FFFF. Lead bytes 80 to C1 and F5 to FF are invalid on their own.
    u8 low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) return 0;
        const u8 next = bytes[i + k];
        const u8 lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) return 0;
        // invalid grows with each accepted continuation byte, so a cut-off sequence is replaced as
        // one unit. For example, E2 82 41 replaces E2 82 with one U+FFFD and then copies 41.
        invalid = k + 1;
    }
    return length;
}

}  // namespace

std::string latin1_text(ByteSpan bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (u8 byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            // Bytes 0x80 to 0xFF take two UTF-8 bytes. For example, 0xE9 becomes C3 A9.
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::string utf8_lossy(ByteSpan bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid = 1;
        const std::size_t length = utf8_sequence(bytes, i, invalid);
        if (length == 0) {
            text += replacement;
            i += invalid;
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        i += length;
    }
    return text;
}

bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\' || byte == ':') return false;
        // U+0080 to U+009F, the second set of control characters (Latin-1 bytes 0x80-0x9F).
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0)
            return false;
    }
    return true;
}

// Only C0 controls and DEL are escaped; every other byte is copied. For example, "a\nb" is shown
// as a\x0ab.
std::string shown_name(std::string_view name) {
    std::string shown;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown.push_back(digits[byte >> 4]);
            shown.push_back(digits[byte & 0x0F]);
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

}  // namespace km
