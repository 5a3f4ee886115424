#include "platform/text.hpp"

namespace km {

namespace {

constexpr std::uint32_t replacement = 0xFFFD;

// What a sequence's lead byte asks of the bytes after it: how many follow, and the range the
// first of them must lie in (the others lie in 0x80..0xBF). The narrower first ranges exclude
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
struct Lead {
    std::size_t following = 0;
    unsigned char low = 0x80, high = 0xBF;
    std::uint32_t bits = 0;
};

bool lead_of(unsigned char b0, Lead& lead) {
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        lead = {1, 0x80, 0xBF, b0 & 0x1Fu};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        lead = {2, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF), b0 & 0x0Fu};
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        lead = {3, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF), b0 & 0x07u};
    } else {
        return false;
    }
    return true;
}

// Decodes the sequence at bytes[i] and moves i past it; an invalid one is left as soon as a
// byte does not fit, so i moves past its maximal part (at least the lead byte).
std::uint32_t decode(std::string_view bytes, std::size_t& i, bool& valid) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    valid = false;
    const unsigned char b0 = at(i++);
    Lead lead;
    if (b0 < 0x80) {
        valid = true;
        return b0;
    }
    if (!lead_of(b0, lead)) return 0;
    std::uint32_t code = lead.bits;
    for (std::size_t k = 0; k < lead.following; ++k) {
        const unsigned char low = k == 0 ? lead.low : 0x80, high = k == 0 ? lead.high : 0xBF;
        if (i >= bytes.size() || at(i) < low || at(i) > high) return 0;
        code = (code << 6) | (at(i++) & 0x3Fu);
    }
    valid = true;
    return code;
}

}  // namespace

std::uint32_t next_code_point(std::string_view bytes, std::size_t& i) {
    bool valid = false;
    const std::uint32_t code = decode(bytes, i, valid);
    return valid ? code : replacement;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        bool valid = false;
        decode(bytes, i, valid);
        if (valid)
            out.append(bytes.substr(start, i - start));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = false;
        decode(bytes, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string utf8(char32_t c) {
    std::string out;
    const auto put = [&out](unsigned value) { out.push_back(static_cast<char>(value)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace km
