/*
 * Returns the translation embedded at build time as a span over its read-only bytes, or an empty
 * span when the build named none.
 */
#include "app/builtin_translation.hpp"

#include "platform/embed.hpp"

#ifdef KM_TRANSLATION_PATH
// The translation file, as it is.
#include "embedded/translation.hpp"
KM_EMBED_FILE(km_builtin_translation, KM_TRANSLATION_PATH, KM_TRANSLATION_SHA1);
#endif

namespace km::app {

std::span<const std::uint8_t> builtin_translation() {
#ifdef KM_TRANSLATION_PATH
    return {km_builtin_translation_begin, km_builtin_translation_end};
#else
    return {};
#endif
}

}  // namespace km::app
