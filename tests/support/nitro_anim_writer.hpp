#pragma once
// Test-side writers of the NITRO 3D animation blocks: JNT0 (joint animations with their tracks,
// key data and rotation tables) and VIS0 (visibility bits), values as stored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/nitro_writer.hpp"

namespace km::test {

// One channel: a constant written in place (an fx32 translation or scale, or a rotation index),
// or a curve: its info word in place, its key bytes placed after the tracks.
struct ChannelPlan {
    std::optional<std::int32_t> constant;
    std::uint32_t info = 0;
    Data keys;
};
ChannelPlan constant_channel(std::int32_t value);
ChannelPlan curve_channel(std::uint32_t info, const Data& keys);

// Key bytes: fx32 values, fx16 values or u16 rotation indices, little-endian.
Data fx32_keys(std::initializer_list<std::int32_t> keys);
Data u16_keys(std::initializer_list<std::uint16_t> keys);

// A track record: the flags word (the node index in bits 24-31) and the channels of the parts it
// carries, written in the order translation, rotation, scale whatever the flags say. A constant
// scale is followed by 4 bytes that stand for its inverse.
struct TrackPlan {
    std::uint32_t flags = 0;
    std::vector<ChannelPlan> translation;  // none or x, y, z
    std::vector<ChannelPlan> rotation;     // none or one
    std::vector<ChannelPlan> scale;        // none or x, y, z
};

struct JointAnimationPlan {
    std::string name;
    std::uint16_t frame_count = 0;
    std::vector<TrackPlan> tracks;
    std::vector<std::array<std::uint16_t, 3>> pivots;  // info, A, B
    std::vector<std::array<std::uint16_t, 5>> fulls;   // s0 to s4
};

// Where the writer put the parts of one animation, as offsets from the JNT0 block's tag.
struct JointAnimationLayout {
    std::size_t animation = 0, pivots = 0, fulls = 0;
    std::vector<std::size_t> tracks;
};

// A JNT0 block (from its tag on). An animation is its 20-byte header, the track offsets, the
// track records, the key data of every curve in track order, the pivot table and the full table.
Data jnt0_block(const std::vector<JointAnimationPlan>& animations,
                std::vector<JointAnimationLayout>* layouts = nullptr);

struct VisAnimationPlan {
    std::string name;
    std::uint16_t frame_count = 0, node_count = 0;
    std::optional<std::uint16_t> data_size;  // 12 + 4 per word when absent
    std::vector<std::uint32_t> words;
};

// A VIS0 block (from its tag on); the last animation's words end the block.
Data vis0_block(const std::vector<VisAnimationPlan>& animations);

// An animation for sample_model's three nodes, 11 frames long: "arm" (node 1) moves along x by a
// step-4 curve with the last interpolated frame 8 and keys 0, 1, 3, 5, 6 (so 2.0 at frame 6),
// turns by a rotation curve over two pivot entries and scales by a constant; "tip" (node 2) is
// set to the identity.
JointAnimationPlan sample_animation();

// A visibility animation of 10 frames and 5 nodes whose only set bit is node 2 at frame 3.
VisAnimationPlan sample_visibility();

}  // namespace km::test
