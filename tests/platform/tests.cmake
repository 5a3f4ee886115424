# The audio output tests post SDL events of their own.
target_link_libraries(test_platform PRIVATE SDL2::SDL2)
