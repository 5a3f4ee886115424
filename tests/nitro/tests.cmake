# The nitro tests also run the asset_index program.
target_compile_definitions(test_nitro PRIVATE ASSET_INDEX_PATH="$<TARGET_FILE:asset_index>")
km_link_waits_for(test_nitro asset_index)
# The pose tests check quaternions and spherical interpolation against Eigen.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(test_nitro PRIVATE Eigen3::Eigen)
