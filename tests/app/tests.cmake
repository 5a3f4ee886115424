# The menu strip's tests look into Dear ImGui's font atlas.
target_link_libraries(test_app PRIVATE PkgConfig::IMGUI)
# The strip's tests draw with the software Vulkan driver and open SDL's video subsystem; the
# leak report setting covers the libraries they start.
set(KM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan_desktop.supp:print_suppressions=0")
# The restart test runs a small program that restarts itself.
add_executable(restart_probe ${CMAKE_CURRENT_SOURCE_DIR}/app/probe/restart_probe.cpp)
target_link_libraries(restart_probe PRIVATE km_app)
km_link_waits_for(test_app restart_probe)
target_compile_definitions(test_app PRIVATE RESTART_PROBE_PATH="$<TARGET_FILE:restart_probe>")
# The window tests read what windows show from the X server.
find_package(X11 REQUIRED)
target_link_libraries(test_app PRIVATE X11::X11)
