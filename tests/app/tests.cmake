# The menu strip's tests look into Dear ImGui's font atlas.
target_link_libraries(test_app PRIVATE PkgConfig::IMGUI)
# The strip's tests draw with the software Vulkan driver and open SDL's video subsystem; the
# leak report setting covers the libraries they start.
set(KM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan_desktop.supp:print_suppressions=0")
