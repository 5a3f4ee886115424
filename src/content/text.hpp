#pragma once
// Byte strings from the game's files as text: Latin-1 names and UTF-8 with replacement.

#include <string>

#include "content/bytes.hpp"
#include "platform/text.hpp"

namespace km {

// Each byte as the character with that code, written as UTF-8.
inline std::string latin1_text(ByteSpan bytes) {
    return latin1_to_utf8(as_chars(bytes));
}

// The bytes as UTF-8, invalid sequences replaced by U+FFFD.
inline std::string utf8_lossy(ByteSpan bytes) {
    return utf8_lossy(as_chars(bytes));
}

}  // namespace km
