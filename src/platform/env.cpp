/*
 * Reads and sets process environment variables through getenv; env_text treats a value that fails
 * valid_utf8 as unset, and env_set treats an empty value as unset.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/text.hpp"

namespace km {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later env_put may change what getenv's pointer shows.
    return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
    auto value = env_value(name);
    if (value && !valid_utf8(*value)) return std::nullopt;
    return value;
}

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void env_put(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    // The 1 overwrites a value already set.
    setenv(name, value.c_str(), 1);
#endif
}

}  // namespace km
