/*
 * Gives the save block maps' JSON text the build embeds: with KM_SAVE_MAPS_PATH defined, the
 * embedded file's bytes viewed from its begin to end symbols; without it, no text.
 */
#include "scene/save_maps_builtin.hpp"

#include "platform/embed.hpp"

#ifdef KM_SAVE_MAPS_PATH
// The maps' file, as it is.
#include "embedded/save_maps.hpp"
KM_EMBED_FILE(km_builtin_save_maps, KM_SAVE_MAPS_PATH, KM_SAVE_MAPS_SHA1);
#endif

namespace km::scene {

std::optional<std::string_view> builtin_save_maps_text() {
#ifdef KM_SAVE_MAPS_PATH
    return std::string_view(
        reinterpret_cast<const char*>(km_builtin_save_maps_begin),
        static_cast<std::size_t>(km_builtin_save_maps_end - km_builtin_save_maps_begin));
#else
    return std::nullopt;
#endif
}

}  // namespace km::scene
