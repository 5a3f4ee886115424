# km_add_test_suites(TARGET PREFIX prefix WORKING_DIRECTORY dir [ENVIRONMENT var=value...])
#
# One CTest test per GoogleTest suite of TARGET, named PREFIX.Suite, which runs the suite's tests
# in one process of the test program. A process per test started the program, the X display and
# the Vulkan driver with its validation layers (which the tests keep loaded) 1,575 times a run,
# most of the suite's time on two cores; a process per suite starts them once for the few tests
# of one behaviour. A failure still names its test in the suite's output.
#
# The suites are listed when CTest runs, from the program as it was built; the list is made
# again whenever the program is newer than it.
function(km_add_test_suites target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;WORKING_DIRECTORY" "ENVIRONMENT")
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
    file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(KM_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(KM_SUITES_PREFIX [==[${arg_PREFIX}]==])
set(KM_SUITES_WORKING_DIRECTORY [==[${arg_WORKING_DIRECTORY}]==])
set(KM_SUITES_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(KM_SUITES_LIST [==[${base}_tests.cmake]==])
include([==[${KM_TEST_SUITES_SCRIPT}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

set(KM_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)
