# Run by CTest (see TestSuites.cmake): adds one test per suite of KM_SUITES_PROGRAM. The suites
# are listed into KM_SUITES_LIST when the program is newer than that list.

cmake_policy(VERSION 3.25)

if(NOT EXISTS "${KM_SUITES_PROGRAM}")
    add_test("${KM_SUITES_PREFIX}.NOT_BUILT" "${KM_SUITES_PROGRAM}")
    return()
endif()

if(NOT EXISTS "${KM_SUITES_LIST}" OR "${KM_SUITES_PROGRAM}" IS_NEWER_THAN "${KM_SUITES_LIST}")
    execute_process(COMMAND "${KM_SUITES_PROGRAM}" --gtest_list_tests
        WORKING_DIRECTORY "${KM_SUITES_WORKING_DIRECTORY}"
        OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${KM_SUITES_PROGRAM} could not list its tests (${result}):\n${listing}")
    endif()
    # The listing gives each suite as "Suite." (a typed suite adds "  # TypeParam = ...") and
    # each of its tests on an indented line below it; other lines (gtest_main's greeting) are
    # neither. The list keeps "Suite:count" for each suite with tests.
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites "")
    set(suite "")
    set(count 0)
    foreach(line IN LISTS lines ITEMS "")
        if(line MATCHES "^  ")
            math(EXPR count "${count} + 1")
            continue()
        endif()
        if(NOT suite STREQUAL "" AND count GREATER 0)
            list(APPEND suites "${suite}:${count}")
        endif()
        set(suite "")
        set(count 0)
        string(REGEX REPLACE "#.*$" "" line "${line}")
        string(STRIP "${line}" line)
        if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
            set(suite "${CMAKE_MATCH_1}")
        endif()
        if(suite MATCHES "^DISABLED_")
            set(suite "")
        endif()
    endforeach()
    file(WRITE "${KM_SUITES_LIST}" "set(suites [==[${suites}]==])\n")
endif()

include("${KM_SUITES_LIST}")
foreach(entry IN LISTS suites)
    string(REGEX MATCH "^(.*):([0-9]+)$" entry "${entry}")
    set(name "${KM_SUITES_PREFIX}.${CMAKE_MATCH_1}")
    add_test("${name}" "${KM_SUITES_PROGRAM}" "--gtest_filter=${CMAKE_MATCH_1}.*")
    # Without the timings of an earlier run CTest starts the suites of more tests first, so that
    # no large one is left for the end.
    set_tests_properties("${name}" PROPERTIES
        WORKING_DIRECTORY "${KM_SUITES_WORKING_DIRECTORY}" COST ${CMAKE_MATCH_2})
    if(KM_SUITES_ENVIRONMENT)
        set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${KM_SUITES_ENVIRONMENT}")
    endif()
endforeach()
