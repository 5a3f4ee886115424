#pragma once
// The scene's step, once per game frame: on an update frame it runs the event script through
// the scheduler, carries out the executed commands (fades, voices, face moods, motions, camera
// presets, outfit changes), advances the fade, lip sync, eyes and motion and returns what posing
// needs; on every frame it reveals the shown text and takes the player's presses.

#include <optional>

#include "scene/scene.hpp"

namespace km::scene {

// One frame with `presses` button releases falling on it. Returns the inputs on update frames
// (a copy is kept as the state's previous inputs) and none on others; the events it queued wait
// in the state's event list.
std::optional<SceneInputs> scene_inputs_step(SceneState& scene, u64 presses);

// The fade after `count` sub-steps: fading out moves the level by its step down to black;
// fading in first counts up to its delay limit, then moves the level up to clear. Either ends
// idle at its end level.
void step_fade(FadeState& fade, u32 count);

}  // namespace km::scene
