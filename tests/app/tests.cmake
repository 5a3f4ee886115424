# The menu strip's tests look into Dear ImGui's font atlas; its GPU tests run on the software
# Vulkan driver and its window test opens SDL's video subsystem: their leak report setting.
target_link_libraries(test_app PRIVATE PkgConfig::IMGUI)
set(KM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
