#pragma once
// The save block maps' JSON text the build carries (KM_SAVE_MAPS_FILE), or none.

#include <optional>
#include <string_view>

namespace km::scene {

std::optional<std::string_view> builtin_save_maps_text();

}  // namespace km::scene
