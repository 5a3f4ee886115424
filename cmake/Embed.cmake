# Files carried in the program as they are (platform/embed.hpp assembles them with `.incbin`).
#
# km_embed_file(TARGET NAME FILE [SOURCE source])
#
# Gives the sources of TARGET (or SOURCE alone) the definition KM_<NAME>_PATH, FILE's path, and
# the header "embedded/<name>.hpp" (NAME in lower case), which defines KM_<NAME>_SHA1, FILE's
# digest. The embedding source includes the header and hands both to KM_EMBED_FILE. The
# assembler reads the file, which neither the compiler's dependencies nor a compiler cache see;
# the header is written while building by a command that depends on FILE (which may itself be
# made while building), and only when the digest changes, so a changed file alone builds its
# users anew, with or without a compiler cache, and an unchanged one nothing.
#
# The compiler cache does not take a source with `.incbin`, nor a unity batch holding one: SOURCE
# compiles alone (cmake/Libraries.cmake), and an embedding source of a target-wide file should be
# marked SKIP_UNITY_BUILD_INCLUSION.
set(KM_EMBED_DIGEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedDigest.cmake)

function(km_embed_file target name file)
    cmake_parse_arguments(ARG "" "SOURCE" "" ${ARGN})
    string(TOLOWER ${name} header_name)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(include_dir ${binary_dir}/embedded_digests/${target})
    set(header ${include_dir}/embedded/${header_name}.hpp)
    add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -DFILE=${file} -DNAME=KM_${name}_SHA1 -DOUT=${header}
                -P ${KM_EMBED_DIGEST_SCRIPT}
        DEPENDS ${file} ${KM_EMBED_DIGEST_SCRIPT}
        COMMENT "Taking the digest of ${file}" VERBATIM)
    target_sources(${target} PRIVATE ${header})
    target_include_directories(${target} PRIVATE ${include_dir})
    if(ARG_SOURCE)
        set_property(SOURCE ${ARG_SOURCE} TARGET_DIRECTORY ${target} APPEND PROPERTY
            COMPILE_DEFINITIONS "KM_${name}_PATH=\"${file}\"")
        set_property(SOURCE ${ARG_SOURCE} TARGET_DIRECTORY ${target} PROPERTY
            SKIP_UNITY_BUILD_INCLUSION ON)
    else()
        target_compile_definitions(${target} PRIVATE "KM_${name}_PATH=\"${file}\"")
    endif()
endfunction()
