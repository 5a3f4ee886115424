/*
 * Writes a texture key as 16 zero-padded lower-case hexadecimal digits.
 */
#include "render3d/texture_key.hpp"

#include <fmt/format.h>

namespace km {

std::string key_hex(TextureKey key) {
    return fmt::format("{:016x}", key);
}

}  // namespace km
