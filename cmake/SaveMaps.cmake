# The save block maps the scene player reads saves with are the game's own data and not part of
# this repository: KM_SAVE_MAPS_FILE names a maps file for the scene library to carry. Without
# one, reading a save's blocks fails with "save: this build has no save block maps".
if(KM_SAVE_MAPS_FILE AND TARGET km_scene)
    if(NOT EXISTS ${KM_SAVE_MAPS_FILE})
        message(FATAL_ERROR "KM_SAVE_MAPS_FILE: ${KM_SAVE_MAPS_FILE} does not exist")
    endif()
    km_embed_file(km_scene SAVE_MAPS ${KM_SAVE_MAPS_FILE}
        SOURCE ${CMAKE_SOURCE_DIR}/src/scene/save_maps_builtin.cpp)
endif()
