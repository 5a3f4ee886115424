# The scene player's pictures are drawn on the machine's Vulkan driver: the leak report setting
# for the software one.
set(KM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../gpu/lsan_vulkan_driver.supp")
