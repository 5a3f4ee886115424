/*
 * Hex text of bytes: each byte becomes two lower-case digits, looked up in a sixteen-character
 * table.
 */
#include "content/bytes.hpp"

namespace km {

void append_hex(ByteSpan bytes, std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    text.reserve(text.size() + bytes.size() * 2);
    for (u8 byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
}

}  // namespace km
