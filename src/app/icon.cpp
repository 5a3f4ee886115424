#include "app/icon.hpp"

namespace km::app {

namespace {
// The bytes of src/app/icon.png, written out by the build.
const std::uint8_t k_icon[] = {
#include "app_icon_png.inc"
};
}  // namespace

std::span<const std::uint8_t> icon_png() {
    return k_icon;
}

}  // namespace km::app
