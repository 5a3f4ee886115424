# The window tests open windows on an X display and draw with the software Vulkan driver.
find_package(X11 REQUIRED)
target_link_libraries(test_app PRIVATE X11::X11)
set(KM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../gpu/lsan_vulkan_driver.supp")
