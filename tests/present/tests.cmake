# The GPU compositor's tests run on the software Vulkan driver: its leak report setting.
set(KM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../gpu/lsan_vulkan_driver.supp")
