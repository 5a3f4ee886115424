#include "app/icon.hpp"

#include "platform/embed.hpp"

// The bytes of src/app/icon.png, as they are.
#include "embedded/icon.hpp"
KM_EMBED_FILE(km_icon_png, KM_ICON_PATH, KM_ICON_SHA1);

namespace km::app {

std::span<const std::uint8_t> icon_png() {
    return {km_icon_png_begin, km_icon_png_end};
}

}  // namespace km::app
