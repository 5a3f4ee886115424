# The shaders that read the model renderer's targets and textures back, and the leak report
# setting for the software Vulkan driver.
km_shader_module(test_model NAME model_probe ENTRIES
    probe=model/shaders/probe.comp
    texels=model/shaders/texels.comp)
set(KM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../gpu/lsan_vulkan_driver.supp")
# The part geometry is checked against box corners that Eigen computes from the plans.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(test_model PRIVATE Eigen3::Eigen)
