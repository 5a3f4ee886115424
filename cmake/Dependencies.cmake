# Every outside library comes from Debian's packages.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(TBB REQUIRED)
find_package(Threads REQUIRED)
find_package(Vulkan REQUIRED)
find_package(SDL2 REQUIRED)
# Dear ImGui 1.86 as Debian packs it: a static library (with the SDL2 platform back end) built
# over the stb libraries.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
# The menu strip's font, assembled into the program.
set(KM_STRIP_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH
    "DejaVu Sans (fonts-dejavu-core), the menu strip's font")
if(NOT EXISTS ${KM_STRIP_FONT})
    message(FATAL_ERROR "KM_STRIP_FONT: ${KM_STRIP_FONT} does not exist (fonts-dejavu-core)")
endif()
if(KM_TESTS)
    find_package(GTest REQUIRED)
endif()
if(KM_BENCH)
    find_package(benchmark REQUIRED)
endif()
