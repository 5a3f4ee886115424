#pragma once
// Byte strings from the game's files as text: Latin-1 names and UTF-8 with replacement.

#include <string>

#include "content/bytes.hpp"

namespace km {

// Each byte as the character with that code, written as UTF-8.
std::string latin1_text(ByteSpan bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteSpan bytes);

}  // namespace km
