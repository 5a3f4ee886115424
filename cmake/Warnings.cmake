# Compiler flags shared by every target of the project.
add_library(km_flags INTERFACE)
target_compile_options(km_flags INTERFACE
    -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(KM_WERROR)
    target_compile_options(km_flags INTERFACE -Werror)
endif()
if(KM_SANITIZE)
    target_compile_options(km_flags INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(km_flags INTERFACE -fsanitize=address,undefined)
endif()
