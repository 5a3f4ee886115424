/*
 * Turns camera preset effects into timed moves and samples the camera at any frame:
 * apply_camera_effect records where a move starts and ends, when it begins and how long it lasts,
 * and camera_at blends between the two cameras.
 */
#include "scene/scene_camera.hpp"

#include <algorithm>

#include "model/vector_math.hpp"

namespace km::scene {

model::CameraPreset default_camera() {
    model::CameraPreset camera;
    camera.eye = {0, 144, 150};
    camera.number = -1;
    return camera;
}

model::CameraPreset camera_at(const SceneCamera& camera, double t) {
    if (!camera.from || !camera.to) {
        if (camera.to) return *camera.to;
        return camera.from ? *camera.from : default_camera();
    }
    if (camera.duration <= 0) return *camera.to;
    // The part of the move done is clamped to 0..1. For example, start 100, duration 20 and t 110
    // give 0.5, so a word going from 0 to 10 becomes 5.
    const double f = std::clamp(
        (t - static_cast<double>(camera.start)) / static_cast<double>(camera.duration), 0.0, 1.0);
    if (f >= 1) return *camera.to;
    model::CameraPreset moved = *camera.to;
    // Only words 1 to 7 move; every other word is the target's.
    for (std::size_t i = 1; i <= 7; ++i) {
        const double from = camera.from->words[i];
        const double to = camera.to->words[i];
        moved.words[i] = model::round_saturate<i32>(f * (to - from) + from);
    }
    return moved;
}

void apply_camera_effect(SceneCamera& camera, u64 frame, const Effect& effect,
                         const std::map<i32, model::CameraPreset>& presets) {
    const auto* preset_effect = std::get_if<Effect::CameraPreset>(&effect.kind);
    if (!preset_effect) return;
    const auto preset = presets.find(static_cast<i32>(preset_effect->preset));
    if (preset == presets.end()) return;
    const u32 length = preset_effect->over && !preset_effect->snap ? *preset_effect->over : 0;
    // A move starts from the camera shown at that frame, so a move cut short goes on from where it
    // was.
    camera.from = length > 0 ? camera_at(camera, static_cast<double>(frame)) : preset->second;
    camera.to = preset->second;
    camera.start = frame;
    camera.duration = length;
}

i32 current_preset(const SceneCamera& camera) {
    return camera.to ? camera.to->number : -1;
}

SceneCamera still_scene_camera(const std::optional<model::CameraPreset>& camera) {
    return {.from = camera, .to = camera, .start = 0, .duration = 0};
}

}  // namespace km::scene
