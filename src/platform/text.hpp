#pragma once
// Text conversions shared by the readers of names that come from the player's files.

#include <string>
#include <string_view>

namespace km {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are UTF-8 throughout.
bool valid_utf8(std::string_view bytes);

// Each byte taken as the character of that code point (Latin-1), written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// One character (a Unicode scalar value) written as UTF-8.
std::string utf8(char32_t c);

}  // namespace km
