#include <gtest/gtest.h>

#include "scene/scene_camera.hpp"

namespace km::scene {
namespace {

using model::CameraPreset;

// A preset numbered `number` whose words 0 to 40 are base + the word's index, word 0 the number.
CameraPreset preset(i32 number, i32 base) {
    CameraPreset p;
    for (std::size_t i = 0; i < p.words.size(); ++i) p.words[i] = base + static_cast<i32>(i);
    p.words[0] = number;
    p.number = number;
    p.angle = number;
    return p;
}

Effect camera_effect(u32 number, std::optional<u32> over, bool snap) {
    return {Effect::CameraPreset{number, over, snap}};
}

std::array<i32, 7> moving_words(const CameraPreset& p) {
    return {p.words[1], p.words[2], p.words[3], p.words[4], p.words[5], p.words[6], p.words[7]};
}

TEST(SceneCamera, NoCameras) {
    const SceneCamera none;
    const CameraPreset camera = camera_at(none, 12.5);
    EXPECT_EQ(camera.number, -1);
    EXPECT_EQ(camera.eye, (Vector3{0, 144, 150}));
    EXPECT_EQ(camera.words, (std::array<i32, 41>{}));
    EXPECT_EQ(current_preset(none), -1);
    EXPECT_FALSE(none.running());
    EXPECT_EQ(camera_at(still_scene_camera(std::nullopt), 3).number, -1);
    // One camera alone is the camera.
    EXPECT_EQ(camera_at(SceneCamera{.from = preset(4, 0)}, 0).number, 4);
    EXPECT_EQ(camera_at(SceneCamera{.to = preset(5, 0)}, 0).number, 5);
    const SceneCamera still = still_scene_camera(preset(6, 0));
    EXPECT_EQ(camera_at(still, 1000).number, 6);
    EXPECT_EQ(current_preset(still), 6);
}

TEST(SceneCamera, MovesOverFramesAndRoundsHalfAwayFromZero) {
    // Words 1 to 7 of the two presets: the means are 1.5, -1.5, 0.5, -0.5 and whole numbers.
    CameraPreset from = preset(1, 0);
    CameraPreset to = preset(2, 100);
    from.words[1] = 1, to.words[1] = 2;
    from.words[2] = -1, to.words[2] = -2;
    from.words[3] = 0, to.words[3] = 1;
    from.words[4] = 0, to.words[4] = -1;
    from.words[5] = 2'000'000'000, to.words[5] = 2'147'483'647;
    const std::map<i32, CameraPreset> presets{{1, from}, {2, to}};

    SceneCamera camera;
    apply_camera_effect(camera, 90, camera_effect(1, std::nullopt, true), presets);
    apply_camera_effect(camera, 100, camera_effect(2, 10, false), presets);
    EXPECT_TRUE(camera.running());
    EXPECT_EQ(current_preset(camera), 2);
    EXPECT_EQ(camera.start, 100u);
    EXPECT_EQ(camera.duration, 10);

    EXPECT_EQ(moving_words(camera_at(camera, 100)), moving_words(from));
    EXPECT_EQ(moving_words(camera_at(camera, 99)), moving_words(from));  // clamped
    const CameraPreset half = camera_at(camera, 105);
    EXPECT_EQ(moving_words(half), (std::array<i32, 7>{2, -2, 1, -1, 2'073'741'824, 56, 57}));
    // Everything else is the `to` camera's.
    EXPECT_EQ(half.words[0], 2);
    EXPECT_EQ(half.words[8], 108);
    EXPECT_EQ(half.words[40], 140);
    EXPECT_EQ(half.number, 2);
    EXPECT_EQ(half.angle, 2);
    EXPECT_EQ(camera_at(camera, 110).words, to.words);
    EXPECT_EQ(camera_at(camera, 1e9).words, to.words);
}

TEST(SceneCamera, Effects) {
    const CameraPreset a = preset(1, 0), b = preset(2, 1000), c = preset(3, 5000);
    const std::map<i32, CameraPreset> presets{{1, a}, {2, b}, {3, c}};
    SceneCamera camera = still_scene_camera(a);

    // A move that snaps is a cut, as is one without frames.
    SceneCamera cut = camera;
    apply_camera_effect(cut, 50, camera_effect(2, 10, true), presets);
    EXPECT_EQ(cut.from->number, 2);
    EXPECT_EQ(cut.to->number, 2);
    EXPECT_EQ(cut.duration, 0);
    SceneCamera no_frames = camera;
    apply_camera_effect(no_frames, 50, camera_effect(2, 0, false), presets);
    EXPECT_EQ(no_frames.from->number, 2);

    // Start a move, then: an unknown preset and another effect leave it as it was.
    apply_camera_effect(camera, 100, camera_effect(2, 10, false), presets);
    const SceneCamera moving = camera;
    apply_camera_effect(camera, 103, camera_effect(9, 10, false), presets);
    apply_camera_effect(camera, 103, {Effect::FaceMood{1, 0}}, presets);
    EXPECT_EQ(camera.start, moving.start);
    EXPECT_EQ(camera.to->number, moving.to->number);

    // A second move halfway through the first starts from the halfway camera.
    const CameraPreset halfway = camera_at(camera, 105);
    apply_camera_effect(camera, 105, camera_effect(3, 20, false), presets);
    EXPECT_EQ(camera.from->words, halfway.words);
    EXPECT_EQ(moving_words(camera_at(camera, 105)), moving_words(halfway));
    EXPECT_EQ(current_preset(camera), 3);
}

}  // namespace
}  // namespace km::scene
