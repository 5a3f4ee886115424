#pragma once
// Text conversions shared by the readers of names and texts that come from the player's files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace km {

// The code point of the UTF-8 sequence at bytes[i], moving i past it. Where no valid sequence
// starts, the result is U+FFFD and i moves past the longest start of a valid sequence found
// there (at least one byte), so each maximal invalid part gives one U+FFFD, as Unicode
// recommends. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::uint32_t next_code_point(std::string_view bytes, std::size_t& i);

// The text with every maximal invalid part of the UTF-8 replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are UTF-8 throughout.
bool valid_utf8(std::string_view bytes);

// Each byte taken as the character of that code point (Latin-1), written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// One character (a Unicode scalar value) written as UTF-8.
std::string utf8(char32_t c);

}  // namespace km
