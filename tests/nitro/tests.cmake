# The nitro tests also run the asset_index program.
target_compile_definitions(test_nitro PRIVATE ASSET_INDEX_PATH="$<TARGET_FILE:asset_index>")
add_dependencies(test_nitro asset_index)
