# The part geometry is checked against box corners that Eigen computes from the plans.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(test_model PRIVATE Eigen3::Eigen)
