#pragma once
// The heroine motion tables of the scene fixture: the motion table, the model block table, the
// animation bundles the records name, and the family lengths and eye map of the static image.
// The values are made up; the tests work their expectations out from the values here.
//
// Records: 0 "walk" (bundle 0, the heroine fixture's 24-frame walk), 1 "stand" (bundle 1, 6
// frames, mood 3), 2-3 "wave_in" and "wave_loop" (a kind-2 family of bundle 2: 3 frames, then a
// 4-frame loop that times out), 4-7 "sit_*" (a kind-4 family of bundle 3, mood 1 on the first;
// no animation file: one frame each), 8-9 "nod_down" and "nod_up" (a kind-8 family of bundle 4,
// no file). The visibility bundle of "walk" holds the heroine fixture's tracks and "walk_eye00".

#include <array>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "support/machine_fixture.hpp"

namespace km::test {

// Family lengths by kind 0..8 (i32 at 0x2102E08).
inline constexpr std::array<std::int32_t, 9> fixture_family_lengths{1, 1, 2, 3, 4, 2, 3, 4, 2};
// Eye map entry v (u32 at 0x2102E64) is 10 + v.
inline constexpr std::uint32_t fixture_eye(std::uint32_t node) {
    return 10 + node;
}

inline constexpr std::uint32_t fixture_motion_records = 10;
// The model block table covers motions 0..654, every label 0..2 and heroine 0..2 alike: the
// record of motion m, -1 for the motions not listed; the face mood byte is 6 for motion 1 and -1
// for the others.
inline constexpr std::array<std::pair<std::int32_t, std::int16_t>, 10> fixture_motion_map{
    {{0, 0}, {654, 0}, {1, 1}, {11, 1}, {535, 1}, {2, 2}, {12, 2}, {3, 3}, {4, 4}, {8, 8}}};
inline constexpr std::int16_t fixture_motion_record(std::int32_t motion) {
    for (const auto& [m, record] : fixture_motion_map)
        if (m == motion) return record;
    return -1;
}
inline constexpr std::int32_t fixture_motion_count = 655;

// "walk_eye00": 24 frames of 8 nodes; in frames 0-11 nodes 0, 2, 3, 4 and 6 show, in frames
// 12-23 nodes 0 to 4.
inline constexpr std::uint16_t fixture_eye_track_nodes = 8;

// Puts the family lengths and the eye map into the image.
void put_motion_tables(SyntheticContent& image);

// Writes engine/motion_table.json and, below assets/arc, the model block table
// "tm_model_block_base.arc/0101.bin" and the bundles "async3d.arc/0001.bin", "0002.bin" and
// "0549.bin" (the visibility tracks of bundle 0), over the heroine fixture of prefix "a".
void write_motion_fixture(const std::filesystem::path& content);

}  // namespace km::test
