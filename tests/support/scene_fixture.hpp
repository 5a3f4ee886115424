#pragma once
// The scene player's synthetic content folder, written by `kmdev fixture-scene` and read by the
// scene tests: the event scripts and engine tables of a made-up heroine scene, her model set and
// face tables, the camera presets, the subtitle font, the voice bank and sound data of the engine
// content, the heroine scene's prop, and a static image holding the game's tables that the scene
// layer reads.

#include <filesystem>

namespace km::test {

// Writes the whole folder at `dest`, creating it.
void write_scene_fixture(const std::filesystem::path& dest);

}  // namespace km::test
