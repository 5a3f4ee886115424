#pragma once
// NITRO 3D animations: the joint animations of a JNT0 block, sampled at a frame into a pose (a
// list of NitroNode in the model's node order), and the per-node visibility bits of a VIS0 block.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nitro/nns3d_model.hpp"

namespace km {

// A translation or scale that does not change.
struct JointConstant {
    double value = 0;
};
// A rotation that does not change: its rotation index.
struct JointIndex {
    u32 value = 0;
};
// A key table: the curve info word and the key data's offset from the animation's position.
struct JointCurve {
    u32 info = 0;
    u32 offset = 0;
};
using JointChannel = std::variant<JointConstant, JointIndex, JointCurve>;

// The parts of one node a track drives; an absent part is left as it is (or set by the flags).
struct JointTrack {
    std::optional<std::array<JointChannel, 3>> translation;  // x, y, z
    std::optional<JointChannel> rotation;
    std::optional<std::array<JointChannel, 3>> scale;  // x, y, z
    u32 node = 0;                                      // bits 24 to 31 of the flags
    u32 flags = 0;                                     // as stored
};

struct NitroJointAnimation {
    std::string name;
    std::vector<JointTrack> tracks;
    SharedBytes file;  // keys and rotation tables are read from it while sampling
    u16 frame_count = 0;
    u64 position = 0;     // absolute; the offsets below and the curves' are relative to it
    u32 pivot_table = 0;  // offset of the pivot rotation table, as stored
    u32 full_table = 0;   // offset of the full rotation table, as stored
};

struct NitroVisAnimation {
    std::string name;
    std::vector<u32> words;  // one bit per frame and node, node-major within a frame
    u16 frame_count = 0;
    u16 node_count = 0;
};

enum class ChannelKind { Translation, Scale };

// The joint animations of the file's JNT0 block, in dictionary order (the magic is not examined).
Result<std::vector<NitroJointAnimation>> parse_jnt0(SharedBytes file);

// The visibility animations of the file's VIS0 block, in dictionary order; the bit words are cut
// to those the file holds.
Result<std::vector<NitroVisAnimation>> parse_vis0(ByteSpan file);

// The base pose with every track whose node is inside it applied at the frame (clamped to the
// last frame). Tracks for one node apply in order, each on the result of the one before.
Result<std::vector<NitroNode>> sample_joint_animation(const NitroJointAnimation& animation,
                                                      std::span<const NitroNode> base, u32 frame);

// The value of one translation or scale channel at the frame.
Result<double> sample_channel(const NitroJointAnimation& animation, const JointChannel& channel,
                              u32 frame, ChannelKind kind);

// The rotation a rotation index names: bit 15 set selects a pivot entry, clear a full entry.
Result<Matrix3> decode_joint_rotation(const NitroJointAnimation& animation, u16 index);

// Whether the node shows at the frame (clamped to the last frame); nodes past the animation's
// node count always show, bits past the words never do.
bool is_node_visible(const NitroVisAnimation& animation, u32 frame, u32 node);

// Applies one track to a node: the parts the track leaves alone are taken from `from`. `from` and
// `to` may be the same node; on failure `to` is unchanged.
Status apply_joint_track(const NitroJointAnimation& animation, const JointTrack& track,
                         const NitroNode& from, NitroNode& to, u32 frame);

}  // namespace km
