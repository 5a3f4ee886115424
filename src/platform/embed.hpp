#pragma once
// A file the build names, assembled into the program as it is:
//     KM_EMBED_FILE(km_strip_font, KM_STRIP_FONT_PATH)
// defines the bytes km_strip_font_begin .. km_strip_font_end (at namespace scope, once per
// program).

#include <cstdint>

#define KM_EMBED_FILE(name, path)                                                  \
    asm(".section .rodata\n"                                                       \
        ".balign 16\n" #name "_begin:\n"                                           \
        ".incbin \"" path "\"\n" #name "_end:\n"                                   \
        ".previous\n");                                                            \
    extern "C" const std::uint8_t name##_begin[] asm(#name "_begin");              \
    extern "C" const std::uint8_t name##_end[] asm(#name "_end")
