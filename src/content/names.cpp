#include "content/names.hpp"

namespace km {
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

std::string shown_name(std::string_view name) {
    static constexpr char digits[] = "0123456789abcdef";
    static constexpr std::size_t shown_characters = 100;
    std::string shown;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); ++characters) {
        if (characters == shown_characters) {
            shown += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(name[i]);
        // C0 controls and DEL as their byte; C1 controls (U+0080 to U+009F) as their code point,
        // which is the byte of the Latin-1 name they came from.
        unsigned control = 0x100;
        if (byte < 0x20 || byte == 0x7F) {
            control = byte;
        } else if (byte == 0xC2 && i + 1 < name.size() &&
                   static_cast<unsigned char>(name[i + 1]) < 0xA0) {
            control = static_cast<unsigned char>(name[i + 1]);
        }
        if (control != 0x100) {
            shown += "\\x";
            shown.push_back(digits[control >> 4]);
            shown.push_back(digits[control & 0x0F]);
            i += byte == 0xC2 ? 2 : 1;
            continue;
        }
        // One character: its lead byte and the continuation bytes after it.
        std::size_t end = i + 1;
        while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
        shown.append(name.substr(i, end - i));
        i = end;
    }
    return shown;
}

}  // namespace km
