# The menu strip's tests look into Dear ImGui's font atlas, and its GPU tests run on the
# software Vulkan driver: its leak report setting.
target_link_libraries(test_app PRIVATE PkgConfig::IMGUI)
set(KM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../gpu/lsan_vulkan_driver.supp")
