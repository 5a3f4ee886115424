#pragma once
// Byte strings from the game's files as text: Latin-1 names and UTF-8 with replacement.

#include <string>
#include <string_view>

#include "content/bytes.hpp"

namespace km {

// Each byte as the character with that code, written as UTF-8.
std::string latin1_text(ByteSpan bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteSpan bytes);

// True when a name (UTF-8) read from the player's file can become one component of a path: not
// empty, not "." or "..", and without '/', '\\', ':' or control characters (C0, DEL, C1).
bool is_safe_file_name(std::string_view name);

// The name for an error text, control characters written as \xNN.
std::string shown_name(std::string_view name);

}  // namespace km
