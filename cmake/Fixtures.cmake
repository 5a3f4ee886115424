# The fixture library: the synthetic cartridge builder, the machine fixtures, the fixture
# cartridge whose ARM code stands in for the game where the front end calls it, and the
# synthetic heroine and the scene fixture with the NITRO, archive and text-resource writers they
# are made with. The tests and the developer tool (`kmdev fixture-rom`, `kmdev heroine-fixture`,
# `kmdev fixture-scene`) share it, so it links no test framework.
#
# The fixture cartridge's code (tests/support/fixture_rom.S) and the recogniser's stand-in
# overlay (tests/support/recogniser_overlay.S) are assembled while building with the cross
# toolchain; without arm-none-eabi-gcc the library says so when asked for them.

find_program(KM_ARM_GCC arm-none-eabi-gcc)
find_program(KM_ARM_OBJCOPY arm-none-eabi-objcopy)
set(fixture_support ${CMAKE_SOURCE_DIR}/tests/support)
add_library(km_fixtures STATIC
    ${fixture_support}/archive_writer.cpp
    ${fixture_support}/camera_fixture.cpp
    ${fixture_support}/cartridge.cpp
    ${fixture_support}/engine_content.cpp
    ${fixture_support}/event_scripts.cpp
    ${fixture_support}/face_fixture.cpp
    ${fixture_support}/face_tables_fixture.cpp
    ${fixture_support}/fixture_cartridge.cpp
    ${fixture_support}/heroine_fixture.cpp
    ${fixture_support}/lz_encode.cpp
    ${fixture_support}/machine_fixture.cpp
    ${fixture_support}/motion_fixture.cpp
    ${fixture_support}/nftr_writer.cpp
    ${fixture_support}/nitro_anim_writer.cpp
    ${fixture_support}/nitro_writer.cpp
    ${fixture_support}/recogniser_fixture.cpp
    ${fixture_support}/save_fixture.cpp
    ${fixture_support}/sbin_writer.cpp
    ${fixture_support}/scene_fixture.cpp
    ${fixture_support}/scene_play_fixture.cpp
    ${fixture_support}/scene_resource_fixture.cpp
    ${fixture_support}/scene_rule_tables.cpp
    ${fixture_support}/siren_tables.cpp
    ${fixture_support}/sound_build.cpp
    ${fixture_support}/subtitle_font_fixture.cpp
    ${fixture_support}/temp_folder.cpp)
target_include_directories(km_fixtures PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(km_fixtures PUBLIC km_flags km_natives)

if(KM_ARM_GCC AND KM_ARM_OBJCOPY)
    set(fixture_dir ${CMAKE_BINARY_DIR}/fixtures)
    set(fixture_elf ${fixture_dir}/fixture_rom.elf)
    set(fixture_code ${fixture_dir}/fixture_rom.bin)
    add_custom_command(OUTPUT ${fixture_code}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${fixture_dir}
        COMMAND ${KM_ARM_GCC} -march=armv5te -nostdlib -static -Wl,-Ttext=0x2000000
                -Wl,--entry=0x2000800 -Wl,--no-warn-rwx-segments -I${fixture_support}
                -o ${fixture_elf} ${fixture_support}/fixture_rom.S
        COMMAND ${KM_ARM_OBJCOPY} -O binary ${fixture_elf} ${fixture_code}
        DEPENDS ${fixture_support}/fixture_rom.S ${fixture_support}/fixture_layout.h
        COMMENT "Assembling the fixture cartridge's code" VERBATIM)
    set(recogniser_elf ${fixture_dir}/recogniser_overlay.elf)
    set(recogniser_code ${fixture_dir}/recogniser_overlay.bin)
    add_custom_command(OUTPUT ${recogniser_code}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${fixture_dir}
        COMMAND ${KM_ARM_GCC} -march=armv5te -nostdlib -static -Wl,-Ttext=0x216AA00
                -Wl,--entry=0x216AA38 -Wl,--no-warn-rwx-segments
                -o ${recogniser_elf} ${fixture_support}/recogniser_overlay.S
        COMMAND ${KM_ARM_OBJCOPY} -O binary ${recogniser_elf} ${recogniser_code}
        DEPENDS ${fixture_support}/recogniser_overlay.S
        COMMENT "Assembling the recogniser's stand-in overlay" VERBATIM)
    add_custom_target(fixture_rom_code ALL DEPENDS ${fixture_code} ${recogniser_code})
    add_dependencies(km_fixtures fixture_rom_code)
else()
    message(STATUS "arm-none-eabi-gcc not found: the fixture cartridge is not built")
    set(fixture_code "")
    set(recogniser_code "")
endif()
set_source_files_properties(${fixture_support}/fixture_cartridge.cpp PROPERTIES
    COMPILE_DEFINITIONS "FIXTURE_ROM_CODE=\"${fixture_code}\"")
set_source_files_properties(${fixture_support}/recogniser_fixture.cpp PROPERTIES
    COMPILE_DEFINITIONS "RECOGNISER_OVERLAY_CODE=\"${recogniser_code}\"")
