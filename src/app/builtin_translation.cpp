#include "app/builtin_translation.hpp"

#ifdef KM_TRANSLATION_PATH
// The file is assembled into the program as it is.
asm(".section .rodata\n"
    ".balign 16\n"
    "km_builtin_translation_begin:\n"
    ".incbin \"" KM_TRANSLATION_PATH
    "\"\n"
    "km_builtin_translation_end:\n"
    ".previous\n");
extern "C" const std::uint8_t km_builtin_translation_begin[] asm("km_builtin_translation_begin");
extern "C" const std::uint8_t km_builtin_translation_end[] asm("km_builtin_translation_end");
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
