#pragma once
// The scene camera: the event script's camera effects name the game's camera presets and either
// cut to one or move to it over a number of frames; the scene camera gives the camera at any
// (fractional) frame.

#include <map>
#include <optional>

#include "content/bytes.hpp"
#include "model/camera.hpp"
#include "scene/command_model.hpp"

namespace km::scene {

// A move from one camera to another, begun at `start` and lasting `duration` frames (0 for a
// cut). A new scene has neither camera.
struct SceneCamera {
    std::optional<model::CameraPreset> from;
    std::optional<model::CameraPreset> to;
    u64 start = 0;
    i64 duration = 0;

    // A camera to move to whose number is not -1.
    bool running() const { return to && to->number != -1; }
};

// The camera with every word 0 but the eye (0, 144, 150), numbered -1.
model::CameraPreset default_camera();

// The camera at frame `t`: the default camera without cameras, the one camera when only one is
// given, the `to` camera once the move is over; in between, the `to` camera with its words 1 to
// 7 moved from the `from` camera's by the part of the move done, rounded half away from zero.
model::CameraPreset camera_at(const SceneCamera& camera, double t);

// A camera preset effect at frame `frame`: a move over its frames when it has them and does not
// snap, else a cut. Other effects, and presets that are not among `presets`, change nothing.
void apply_camera_effect(SceneCamera& camera, u64 frame, const Effect& effect,
                         const std::map<i32, model::CameraPreset>& presets);

// The number of the camera moved to, -1 without one.
i32 current_preset(const SceneCamera& camera);

// A camera that stays on `camera` (no camera when none is given).
SceneCamera still_scene_camera(const std::optional<model::CameraPreset>& camera);

}  // namespace km::scene
