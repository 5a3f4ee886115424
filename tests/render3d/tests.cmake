# The shader that reads the GPU 3D renderer's drawing targets back, and the leak report setting
# for the software Vulkan driver.
km_shader_module(test_render3d NAME probe_shaders ENTRIES probe=render3d/shaders/probe.comp)
set(KM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../gpu/lsan_vulkan_driver.supp")
