# Guest programs: small bare ARM programs built from tests/guest/programs with the cross
# compiler. The interpreter's differential tests run each one under the interpreter and under
# qemu-arm and compare what they print; its benchmark times the compiled compute loops. The
# natives' tests call the C library's and the compiler runtime's routines of library_calls.elf.
# Without arm-none-eabi-gcc nothing is built and those tests skip, saying so.

find_program(KM_ARM_GCC arm-none-eabi-gcc)
set(KM_GUEST_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/guest_programs)
set(guest_programs_source ${CMAKE_SOURCE_DIR}/tests/guest/programs)

if(NOT KM_ARM_GCC)
    message(STATUS "arm-none-eabi-gcc not found: the interpreter's guest programs are not built")
    set(KM_GUEST_PROGRAMS_DIR "")
else()
    set(guest_program_outputs)
    set(guest_flags -march=armv5te -nostdlib -static -Wl,-Ttext=0x2000000 -Wl,--no-warn-rwx-segments)

    # Assembly programs with the shared frame.
    foreach(name alu mul mem branch thumb)
        set(out ${KM_GUEST_PROGRAMS_DIR}/${name}.elf)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${KM_GUEST_PROGRAMS_DIR}
            COMMAND ${KM_ARM_GCC} ${guest_flags} -I${guest_programs_source}
                    -o ${out} ${guest_programs_source}/${name}.S
            DEPENDS ${guest_programs_source}/${name}.S ${guest_programs_source}/harness.inc
            COMMENT "Building guest program ${name}.elf" VERBATIM)
        list(APPEND guest_program_outputs ${out})
    endforeach()

    # Compiled compute loops, for ARM and Thumb: a short run for the tests, a long one for the
    # benchmark.
    foreach(name crc32 sort)
        foreach(state arm thumb)
            foreach(variant test bench)
                if(variant STREQUAL "bench")
                    if(name STREQUAL "crc32")
                        set(iterations 2000)
                    else()
                        set(iterations 300)
                    endif()
                    set(out ${KM_GUEST_PROGRAMS_DIR}/${name}_${state}_bench.elf)
                else()
                    set(iterations 3)
                    set(out ${KM_GUEST_PROGRAMS_DIR}/${name}_${state}.elf)
                endif()
                add_custom_command(OUTPUT ${out}
                    COMMAND ${CMAKE_COMMAND} -E make_directory ${KM_GUEST_PROGRAMS_DIR}
                    COMMAND ${KM_ARM_GCC} ${guest_flags} -m${state} -O2 -ffreestanding
                            -fno-tree-loop-distribute-patterns -DITERATIONS=${iterations}
                            -o ${out} ${guest_programs_source}/start.S
                            ${guest_programs_source}/${name}.c -lgcc
                    DEPENDS ${guest_programs_source}/start.S ${guest_programs_source}/${name}.c
                    COMMENT "Building guest program ${out}" VERBATIM)
                list(APPEND guest_program_outputs ${out})
            endforeach()
        endforeach()
    endforeach()
    # The C library's and the compiler runtime's routines, a table of their addresses first.
    set(out ${KM_GUEST_PROGRAMS_DIR}/library_calls.elf)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KM_GUEST_PROGRAMS_DIR}
        COMMAND ${KM_ARM_GCC} ${guest_flags} -o ${out}
                ${guest_programs_source}/library_calls.S -lc -lgcc
        DEPENDS ${guest_programs_source}/library_calls.S
        COMMENT "Building guest program library_calls.elf" VERBATIM)
    list(APPEND guest_program_outputs ${out})

    add_custom_target(guest_programs ALL DEPENDS ${guest_program_outputs})
endif()

foreach(target test_guest test_natives test_scene bench_interp)
    if(TARGET ${target})
        target_compile_definitions(${target} PRIVATE GUEST_PROGRAMS_DIR="${KM_GUEST_PROGRAMS_DIR}")
        if(TARGET guest_programs)
            add_dependencies(${target} guest_programs)
        endif()
    endif()
endforeach()
