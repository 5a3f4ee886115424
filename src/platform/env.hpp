#pragma once
// The KM_ environment switches of the diagnostic modes, and the other variables the program
// reads.

#include <optional>
#include <string>

namespace km {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// The variable's value when it is set to valid UTF-8 text; a value that is not counts as unset.
std::optional<std::string> env_text(const char* name);

// True when the variable is set to anything but the empty text.
bool env_set(const char* name);

// Sets a variable of this process (the front end sets KM_NO_PATCH before the engine starts).
void env_put(const char* name, const std::string& value);

}  // namespace km
