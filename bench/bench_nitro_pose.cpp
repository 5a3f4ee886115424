// The heroine posing step's work for one frame, on one core: a joint animation of 60 nodes
// sampled into a pose, and that pose blended with another; also the same animation applied by
// node names.

#include <benchmark/benchmark.h>

#include <cmath>

#include "nitro/nns3d_pose.hpp"
#include "support/nitro_anim_writer.hpp"

namespace {

constexpr std::size_t kNodes = 60;
constexpr std::uint16_t kFrames = 30;

// Every node moves by step-1 translation curves, turns by a step-2 rotation curve over full
// rotation entries and has a constant scale.
km::NitroJointAnimation animation() {
    km::test::JointAnimationPlan plan{"pose", kFrames, {}, {}, {}};
    for (std::uint16_t e = 0; e < 16; ++e) {
        const double angle = 0.1 * e;
        const auto fixed = [](double v) {
            return static_cast<std::uint16_t>(std::lround(std::min(v, 4095 / 4096.0) * 4096) << 3);
        };
        // About y: rows (cos, 0, sin) and (0, 1, 0); m12 is 0, so the low bits stay clear.
        plan.fulls.push_back(
            {fixed(std::cos(angle)), fixed(0), fixed(std::sin(angle)), fixed(0), fixed(1)});
    }
    for (std::uint32_t n = 0; n < kNodes; ++n) {
        km::test::TrackPlan track{n << 24 | 0x3800, {}, {}, {}};  // scale x, y, z constant
        for (int axis = 0; axis < 3; ++axis) {
            km::test::Data keys;
            for (std::uint16_t f = 0; f < kFrames; ++f) {
                const auto v = static_cast<std::int32_t>(4096 * std::sin(0.2 * f + n + axis));
                for (int b = 0; b < 4; ++b) keys.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
            }
            track.translation.push_back(km::test::curve_channel(0, keys));
        }
        km::test::Data rotation_keys;
        for (std::uint16_t k = 0; k <= kFrames / 2; ++k) {
            const std::uint16_t entry = (k + n) % 16;
            rotation_keys.push_back(static_cast<std::uint8_t>(entry));
            rotation_keys.push_back(0);
        }
        // Step 2 with the last interpolated frame 28: 16 keys, for frames 0, 2, ..., 28 and 29.
        track.rotation.push_back(km::test::curve_channel(1u << 30 | 28u << 16, rotation_keys));
        for (int axis = 0; axis < 3; ++axis)
            track.scale.push_back(km::test::constant_channel(4096));
        plan.tracks.push_back(track);
    }
    const auto file = km::test::nitro3d_file("BCA0", {km::test::jnt0_block({plan})});
    return km::parse_jnt0(std::make_shared<const km::Bytes>(file)).value().at(0);
}

std::vector<km::NitroNode> base_pose() {
    std::vector<km::NitroNode> pose(kNodes);
    for (std::size_t i = 0; i < kNodes; ++i) pose[i].name = "node" + std::to_string(i);
    return pose;
}

void sample_and_blend(benchmark::State& state) {
    const km::NitroJointAnimation a = animation();
    const std::vector<km::NitroNode> base = base_pose();
    const std::vector<km::NitroNode> other = km::sample_joint_animation(a, base, 20).value();
    km::u32 frame = 0;
    for (auto _ : state) {
        frame = (frame + 1) % kFrames;
        auto pose = km::sample_joint_animation(a, base, frame);
        if (!pose) state.SkipWithError(pose.error().text.c_str());
        auto blended = km::blend_poses(*pose, other, 0.3);
        benchmark::DoNotOptimize(blended);
    }
}

void apply_by_names(benchmark::State& state) {
    const km::NitroJointAnimation a = animation();
    const std::vector<km::NitroNode> base = base_pose();
    std::vector<std::string> names;
    for (const auto& node : base) names.push_back(node.name);
    km::u32 frame = 0;
    for (auto _ : state) {
        frame = (frame + 1) % kFrames;
        auto pose = km::apply_joint_animation(a, names, base, frame);
        if (!pose) state.SkipWithError(pose.error().text.c_str());
        benchmark::DoNotOptimize(pose);
    }
}

BENCHMARK(sample_and_blend)->Unit(benchmark::kMicrosecond);
BENCHMARK(apply_by_names)->Unit(benchmark::kMicrosecond);

}  // namespace
