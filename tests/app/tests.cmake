# The restart test runs a small program that restarts itself.
add_executable(restart_probe ${CMAKE_CURRENT_SOURCE_DIR}/app/probe/restart_probe.cpp)
target_link_libraries(restart_probe PRIVATE km_app)
add_dependencies(test_app restart_probe)
target_compile_definitions(test_app PRIVATE RESTART_PROBE_PATH="$<TARGET_FILE:restart_probe>")
