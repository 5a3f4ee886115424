#pragma once
// Names from the player's files that become paths in the content folder.

#include <string>
#include <string_view>

namespace km {

// True when a name (UTF-8) read from the player's file can become one component of a path: not
// empty, not "." or "..", and without '/', '\\', ':' or control characters (C0, DEL, C1).
bool is_safe_file_name(std::string_view name);

// The name for an error text: control characters written as \xNN (C1 ones by their code
// point), and cut after 100 characters with "...".
std::string shown_name(std::string_view name);

}  // namespace km
