#pragma once
// A file the build names, assembled into the program as it is:
//     #include "embedded/strip_font.hpp"
//     KM_EMBED_FILE(km_strip_font, KM_STRIP_FONT_PATH, KM_STRIP_FONT_SHA1)
// defines the bytes km_strip_font_begin .. km_strip_font_end (at namespace scope, once per
// program). The path and the digest come from the build (km_embed_file in cmake/Embed.cmake);
// the digest is spelled into the assembly, so a changed file changes the source as the compiler
// sees it (ccache does not cache a source with `.incbin` at all).

#include <cstdint>

#define KM_EMBED_FILE(name, path, sha1)                                            \
    asm(".section .rodata\n"                                                       \
        "# " path ", SHA-1 " sha1 "\n"                                             \
        ".balign 16\n" #name "_begin:\n"                                           \
        ".incbin \"" path "\"\n" #name "_end:\n"                                   \
        ".previous\n");                                                            \
    extern "C" const std::uint8_t name##_begin[] asm(#name "_begin");              \
    extern "C" const std::uint8_t name##_end[] asm(#name "_end")
