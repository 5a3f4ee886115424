# Builds a program that carries a file through km_embed_file (cmake/Embed.cmake), edits only the
# file, builds again and checks that the program prints the new contents; then the old ones again
# (which a compiler cache may rightly serve). LAUNCHER, when set, is the compiler cache.
#
#   cmake -DKM_SOURCE_DIR=... -DWORK=... -DCXX=... -DMAKE_PROGRAM=... [-DLAUNCHER=ccache] -P ...
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(payload ${WORK}/payload.txt)
set(build ${WORK}/build)
set(launcher_args "")
if(LAUNCHER)
    set(launcher_args -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
    # A cache of its own, so that the check does not depend on what other builds left; and the
    # cache's preprocessor mode, which sees only what the preprocessor puts out (its direct mode
    # also hashes the headers, the digest's among them).
    set(ENV{CCACHE_DIR} ${WORK}/ccache)
    set(ENV{CCACHE_NODIRECT} 1)
    unset(ENV{CCACHE_DISABLE})
endif()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_carried text)
    run(${CMAKE_COMMAND} --build ${build})
    execute_process(COMMAND ${build}/embed_check OUTPUT_VARIABLE carried RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT carried STREQUAL text)
        message(FATAL_ERROR "after editing the embedded file the program carries \"${carried}\", "
                            "not \"${text}\"")
    endif()
endfunction()

file(WRITE ${payload} "first text")
run(${CMAKE_COMMAND} -S ${KM_SOURCE_DIR}/tests/build/embed_project -B ${build} -G Ninja
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX} ${launcher_args}
    -DKM_SOURCE_DIR=${KM_SOURCE_DIR} -DPAYLOAD=${payload})
expect_carried("first text")
# The same length, so that nothing but the bytes differs.
file(WRITE ${payload} "other text")
expect_carried("other text")
file(WRITE ${payload} "first text")
expect_carried("first text")

# A file touched without a change builds nothing anew.
file(TOUCH ${payload})
run(${CMAKE_COMMAND} --build ${build} -- -d explain)
if(run_output MATCHES "Building CXX")
    message(FATAL_ERROR "touching the embedded file without a change rebuilt its user:\n${run_output}")
endif()
