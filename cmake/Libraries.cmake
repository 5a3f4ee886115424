# One static library per subsystem. Each library may link only the libraries below it;
# km_library refuses any other dependency at configure time, and because every library
# sees only its own headers and those of the libraries it links, an include that crosses
# the layering upwards fails to compile.
#
# Headers are included as "<library>/<file>.hpp": each library gets an include folder in
# the build tree holding one link to its own source folder.

set(KM_ALLOWED_platform "")
set(KM_ALLOWED_gpu      platform)
set(KM_ALLOWED_content  platform)
set(KM_ALLOWED_guest    platform content)
set(KM_ALLOWED_sound    platform content guest)
set(KM_ALLOWED_natives  platform content guest sound)
set(KM_ALLOWED_render3d platform gpu guest)
set(KM_ALLOWED_present  platform gpu guest render3d)
set(KM_ALLOWED_nitro    platform content render3d)
set(KM_ALLOWED_app      platform gpu content guest sound natives render3d present nitro)
set(KM_ALLOWED_model    platform gpu content render3d nitro)
set(KM_ALLOWED_scene    platform gpu content guest sound natives render3d nitro model)

function(km_include_root name)
    set(root ${CMAKE_BINARY_DIR}/include/${name})
    if(NOT EXISTS ${root}/${name})
        file(MAKE_DIRECTORY ${root})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${root}/${name} COPY_ON_ERROR SYMBOLIC)
    endif()
    set(KM_INCLUDE_ROOT ${root} PARENT_SCOPE)
endfunction()

# A library's sources compile in unity batches: KM_UNITY_BATCH_SIZE files, in the order of their
# names, to one compiler run, so the headers they share are read, and the inline and template code
# they share is generated, once a batch. Every build does this, the tests' and the release's alike.
# A file with options or definitions of its own (set_source_files_properties) compiles alone, as
# does one marked SKIP_UNITY_BUILD_INCLUSION; what a file keeps in its anonymous namespace must not
# collide with another file of its library.
set(KM_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of a library or of kmdev compiled as one unity batch")

# km_library(NAME [DEPS lib...] [PUBLIC_LIBS target...] [PRIVATE_LIBS target...])
# Sources are every .cpp below src/NAME.
function(km_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT DEFINED KM_ALLOWED_${name})
        message(FATAL_ERROR "${name} is not one of the project's libraries")
    endif()
    foreach(dep IN LISTS ARG_DEPS)
        if(NOT dep IN_LIST KM_ALLOWED_${name})
            message(FATAL_ERROR "${name} may not depend on ${dep}: a library links only the libraries below it")
        endif()
    endforeach()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    km_include_root(${name})
    add_library(km_${name} STATIC ${sources})
    target_include_directories(km_${name} PUBLIC ${KM_INCLUDE_ROOT})
    target_link_libraries(km_${name} PUBLIC km_flags)
    set_target_properties(km_${name} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${KM_UNITY_BATCH_SIZE})
    foreach(dep IN LISTS ARG_DEPS)
        target_link_libraries(km_${name} PUBLIC km_${dep})
    endforeach()
    if(ARG_PUBLIC_LIBS)
        target_link_libraries(km_${name} PUBLIC ${ARG_PUBLIC_LIBS})
    endif()
    if(ARG_PRIVATE_LIBS)
        target_link_libraries(km_${name} PRIVATE ${ARG_PRIVATE_LIBS})
    endif()
    km_library_data(${name})
endfunction()

# The files of src/NAME/data/ are built into the library with km_embed_file (cmake/Embed.cmake):
# each is DATA_<FILE> there (the file name as an identifier in capitals: data/commands.json is
# DATA_COMMANDS_JSON, its path KM_DATA_COMMANDS_JSON_PATH, its digest in
# "embedded/data_commands_json.hpp").
function(km_library_data name)
    file(GLOB data_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/*)
    foreach(data IN LISTS data_files)
        get_filename_component(data_name ${data} NAME)
        string(MAKE_C_IDENTIFIER ${data_name} data_id)
        string(TOUPPER ${data_id} data_id)
        km_embed_file(km_${name} DATA_${data_id} ${data})
    endforeach()
endfunction()
