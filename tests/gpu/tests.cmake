# Test shaders of the GPU layer, and the leak report setting for the software Vulkan driver
# (which keeps some allocations until the process ends).
km_shader_module(test_gpu NAME test_shaders ENTRIES
    vs=gpu/shaders/triangle.vert
    fs=gpu/shaders/triangle.frag
    fs_blend=gpu/shaders/blend.frag
    fs_sample=gpu/shaders/sample.frag
    vs_depth=gpu/shaders/depth.vert
    fs_depth=gpu/shaders/depth.frag
    fs_depth_eq=gpu/shaders/depth.frag,DEPTH_EQUAL
    copy_texture=gpu/shaders/copy_texture.comp
    store_uniform=gpu/shaders/store_uniform.comp
    read_depth=gpu/shaders/read_depth.comp
    fill_image=gpu/shaders/fill_image.comp)
set(KM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan_vulkan_driver.supp")
# The surface tests open windows.
find_package(X11 REQUIRED)
target_link_libraries(test_gpu PRIVATE SDL2::SDL2 X11::X11)
