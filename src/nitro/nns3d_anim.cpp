/*
 * Decodes joint and visibility animations from NITRO 3D files and samples them at a frame.
 * parse_jnt0 reads each animation's header and tracks; a track records which of a node's
 * translation, rotation and scale it drives and whether each is a constant, a rotation index or a
 * key curve. Sampling still reads keys from the shared file bytes: locate_key maps a frame to a
 * key and a blend fraction, sample_channel and sample_rotation read and blend keys, and
 * apply_joint_track combines them with flag overrides on a copy of the base pose. VIS0 data
 * becomes a flat bit array indexed by frame and node.
 */
#include "nitro/nns3d_anim.hpp"

#include <algorithm>

namespace km {
namespace {

constexpr u32 kNarrowKeys = 1u << 29;  // curve info: fx16 keys instead of fx32
// Keys thinned to every second or fourth frame; if both bits are set, locate_key uses the step of
// 2.
constexpr u32 kStep2 = 1u << 30;
constexpr u32 kStep4 = 1u << 31;

// Track flags.
constexpr u32 kIdentityNode = 1u << 0;
// The zero, identity and unit flags make apply_joint_track write fixed values; the model flags
// keep the base node's part. Either kind means read_track stores no channel for that part.
constexpr u32 kZeroTranslation = 1u << 1;
constexpr u32 kModelTranslation = 1u << 2;
constexpr u32 kConstantTranslationX = 1u << 3;  // y and z follow
constexpr u32 kIdentityRotation = 1u << 6;
constexpr u32 kModelRotation = 1u << 7;
constexpr u32 kConstantRotation = 1u << 8;
constexpr u32 kUnitScale = 1u << 9;
constexpr u32 kModelScale = 1u << 10;
constexpr u32 kConstantScaleX = 1u << 11;  // y and z follow

// Where a frame falls in a key table: the key before it, how far towards the next, and how many
// keys the table holds.
struct KeySpot {
    u64 key = 0;
    double fraction = 0;
    u64 count = 0;
};

u32 clamp_frame(u32 frame, u16 frame_count) {
    // A frame count of 0 clamps every frame to 0.
    return std::min<u32>(frame, frame_count ? frame_count - 1u : 0u);
}

// Keys are stored for every step-th frame up to the last interpolated frame F, and for every
// frame after it.
KeySpot locate_key(u32 info, u16 frame_count, u32 frame) {
    u32 step = 1;
    u32 shift = 0;
    if (info & kStep2) {
        step = 2, shift = 1;
    } else if (info & kStep4) {
        step = 4, shift = 2;
    }
    // Bits 16-28 of the info word hold the last thinned frame.
    const u32 last = (info >> 16) & 0x1FFF;
    const i64 count =
        step == 1 ? i64{frame_count} : i64{frame_count} - i64{last} + i64{last >> shift};
    KeySpot spot;
    spot.count = count > 0 ? static_cast<u64>(count) : 0;
    const u32 f = clamp_frame(frame, frame_count);
    if (step == 1) {
        spot.key = f;
    } else if (f > last) {
        spot.key = (last >> shift) + (f & (step - 1));
    } else {
        spot.key = f >> shift;
        // Frame 7 in that example gives key 3 with fraction 0.5, blending keys 3 and 4.
        spot.fraction = static_cast<double>(f & (step - 1)) / step;
    }
    return spot;
}

Result<Matrix3> sample_rotation(const NitroJointAnimation& animation, const JointChannel& channel,
                                u32 frame) {
    if (const auto* index = std::get_if<JointIndex>(&channel))
        return decode_joint_rotation(animation, static_cast<u16>(index->value));
    // A constant holds a translation or scale value, not a rotation, so it is refused.
    if (std::holds_alternative<JointConstant>(channel)) return fail("bad rotation spec");
    const auto& curve = std::get<JointCurve>(channel);
    const KeySpot spot = locate_key(curve.info, animation.frame_count, frame);
    if (spot.key >= spot.count) return fail("rotation key index out of range");
    const ByteSpan file = *animation.file;
    const u64 keys = animation.position + curve.offset;
    // Rotation keys are 16-bit rotation indices, each turned into a matrix through the rotation
    // tables.
    const u16 first = KM_TRY(read_u16_at(file, keys + 2 * spot.key));
    Matrix3 m = KM_TRY(decode_joint_rotation(animation, first));
    // Exactly on a key, or on the last key, the next key is never read.
    if (spot.fraction == 0 || spot.key + 1 >= spot.count) return m;
    const u16 second = KM_TRY(read_u16_at(file, keys + 2 * spot.key + 2));
    const Matrix3 next = KM_TRY(decode_joint_rotation(animation, second));
    // The blend runs element by element over the nine entries, so the result is not renormalized.
    for (std::size_t i = 0; i < 9; ++i) m[i] += (next[i] - m[i]) * spot.fraction;
    return m;
}

// A curve's 8 bytes: the info word and the key data offset.
Result<JointChannel> read_curve(ByteSpan file, u64 position) {
    const u32 info = KM_TRY(read_u32_at(file, position));
    const u32 offset = KM_TRY(read_u32_at(file, position + 4));
    return JointCurve{info, offset};
}

Result<JointTrack> read_track(ByteSpan file, u64 k) {
    JointTrack track;
    track.flags = KM_TRY(read_u32_at(file, k));
    track.node = track.flags >> 24;
    const u32 flags = track.flags;
    // An identity node has no channel data; apply_joint_track acts on the flag alone.
    if (flags & kIdentityNode) return track;
    u64 cursor = k + 4;
    // Channels follow the flags as translation, rotation, scale, and the cursor advances by each
    // one's size in that order: if only bit 3 of the axis flags is set, x takes 4 bytes and y and
    // z take 8 each, so rotation data starts at k+24.
    if ((flags & (kZeroTranslation | kModelTranslation)) == 0) {
        std::array<JointChannel, 3> axes;
        for (u32 axis = 0; axis < 3; ++axis) {
            if (flags & (kConstantTranslationX << axis)) {
                axes[axis] = JointConstant{KM_TRY(read_fx32(file, cursor))};
                cursor += 4;
            } else {
                axes[axis] = KM_TRY(read_curve(file, cursor));
                cursor += 8;
            }
        }
        track.translation = axes;
    }
    if ((flags & (kIdentityRotation | kModelRotation)) == 0) {
        if (flags & kConstantRotation) {
            track.rotation = JointIndex{KM_TRY(read_u32_at(file, cursor))};
            cursor += 4;
        } else {
            track.rotation = KM_TRY(read_curve(file, cursor));
            cursor += 8;
        }
    }
    if ((flags & (kUnitScale | kModelScale)) == 0) {
        std::array<JointChannel, 3> axes;
        for (u32 axis = 0; axis < 3; ++axis) {
            // A constant scale is followed by its inverse, which is not used.
            if (flags & (kConstantScaleX << axis))
                axes[axis] = JointConstant{KM_TRY(read_fx32(file, cursor))};
            else
                axes[axis] = KM_TRY(read_curve(file, cursor));
            // A constant with its inverse and a curve are both 8 bytes, so the cursor moves by 8
            // either way.
            cursor += 8;
        }
        track.scale = axes;
    }
    return track;
}

Result<NitroJointAnimation> read_joint_animation(const SharedBytes& shared, u64 a,
                                                 std::string name) {
    const ByteSpan file = *shared;
    NitroJointAnimation animation;
    animation.name = std::move(name);
    animation.position = a;
    // Header: frame count at +4, track count at +6, the pivot and full table offsets at +12 and
    // +16, then a 16-bit track offset per track from +20, each relative to a.
    animation.frame_count = KM_TRY(read_u16_at(file, a + 4));
    const u16 track_count = KM_TRY(read_u16_at(file, a + 6));
    animation.pivot_table = KM_TRY(read_u32_at(file, a + 12));
    animation.full_table = KM_TRY(read_u32_at(file, a + 16));
    animation.tracks.reserve(track_count);
    for (u64 i = 0; i < track_count; ++i) {
        const u16 offset = KM_TRY(read_u16_at(file, a + 20 + 2 * i));
        animation.tracks.push_back(KM_TRY(read_track(file, a + offset)));
    }
    // Sampling later reads keys and rotation tables through this handle.
    animation.file = shared;
    return animation;
}

}  // namespace

Result<std::vector<NitroJointAnimation>> parse_jnt0(SharedBytes shared) {
    const ByteSpan file = *shared;
    const Nitro3dBlocks blocks = KM_TRY(read_nitro_3d_blocks(file));
    const auto jnt0 = blocks.find("JNT0");
    if (jnt0 == blocks.end()) return fail("no JNT0 block");
    // The dictionary starts 8 bytes into the block, and its item offsets are relative to the block
    // start.
    const u64 j = jnt0->second.offset;
    std::vector<NitroJointAnimation> animations;
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, j + 8))) {
        const u64 offset = KM_TRY(dictionary_item_offset(entry, "animation"));
        animations.push_back(
            KM_TRY(read_joint_animation(shared, j + offset, std::move(entry.name))));
    }
    return animations;
}

Result<std::vector<NitroVisAnimation>> parse_vis0(ByteSpan file) {
    const Nitro3dBlocks blocks = KM_TRY(read_nitro_3d_blocks(file));
    const auto vis0 = blocks.find("VIS0");
    if (vis0 == blocks.end()) return fail("no VIS0 block");
    const u64 v0 = vis0->second.offset;
    std::vector<NitroVisAnimation> animations;
    for (auto& entry : KM_TRY(read_nitro_dictionary(file, v0 + 8))) {
        const u64 v = v0 + KM_TRY(dictionary_item_offset(entry, "animation"));
        NitroVisAnimation animation;
        animation.name = std::move(entry.name);
        animation.frame_count = KM_TRY(read_u16_at(file, v + 4));
        animation.node_count = KM_TRY(read_u16_at(file, v + 6));
        const u16 data_size = KM_TRY(read_u16_at(file, v + 8));
        // A stored size above 15 gives the word count after the 12-byte header (20 gives 2 words);
        // otherwise one bit per frame and node is assumed, so 10 frames of 5 nodes is 50 bits and
        // 50/32+1 = 2 words.
        u64 count = data_size > 15 ? (data_size - 12u) / 4u
                                   : u64{animation.frame_count} * animation.node_count / 32 + 1;
        const u64 words = v + 12;
        // The count is cut to the whole words between v+12 and the file end, so the loads below
        // stay inside the file.
        count = std::min<u64>(count, words < file.size() ? (file.size() - words) / 4 : 0);
        animation.words.resize(count);
        for (u64 i = 0; i < count; ++i) animation.words[i] = load_u32(file.data() + words + 4 * i);
        animations.push_back(std::move(animation));
    }
    return animations;
}

Result<double> sample_channel(const NitroJointAnimation& animation, const JointChannel& channel,
                              u32 frame, ChannelKind kind) {
    if (const auto* constant = std::get_if<JointConstant>(&channel)) return constant->value;
    if (const auto* index = std::get_if<JointIndex>(&channel)) return index->value;
    const auto& curve = std::get<JointCurve>(channel);
    const KeySpot spot = locate_key(curve.info, animation.frame_count, frame);
    // A scale key is a pair: the scale, then its inverse, which is not used.
    const u64 stride = kind == ChannelKind::Scale ? 2 : 1;
    const u64 count = spot.count * stride;
    // Key 3 of a scale curve is entry 6; with narrow keys it lies 12 bytes past the key data
    // start.
    const u64 key = spot.key * stride;
    if (key >= count) return fail("animation key index out of range");
    const ByteSpan file = *animation.file;
    const u64 keys = animation.position + curve.offset;
    const bool narrow = (curve.info & kNarrowKeys) != 0;
    const auto read_key = [&](u64 k) {
        return narrow ? read_fx16(file, keys + 2 * k) : read_fx32(file, keys + 4 * k);
    };
    const double first = KM_TRY(read_key(key));
    // A second key is read only between two keys when a next key exists.
    if (spot.fraction == 0 || key + stride >= count) return first;
    const double second = KM_TRY(read_key(key + stride));
    return first + spot.fraction * (second - first);
}

Result<Matrix3> decode_joint_rotation(const NitroJointAnimation& animation, u16 index) {
    const ByteSpan file = *animation.file;
    // The low 15 bits number the entry in whichever table bit 15 selects.
    const u64 entry = index & 0x7FFFu;
    if (index & 0x8000u) {
        // Pivot entries are 6 bytes: an info word, whose low nibble and bits 4 to 6 go to
        // pivot_rotation, then two fx16 values.
        const u64 p = animation.position + animation.pivot_table + 6 * entry;
        const u16 info = KM_TRY(read_u16_at(file, p));
        const double a = KM_TRY(read_fx16(file, p + 2));
        const double b = KM_TRY(read_fx16(file, p + 4));
        return pivot_rotation(info & 15u, (info & 0x10u) != 0, (info & 0x20u) != 0,
                              (info & 0x40u) != 0, a, b);
    }
    const u64 p = animation.position + animation.full_table + 10 * entry;
    std::array<u16, 5> s{};
    for (u64 i = 0; i < 5; ++i) s[i] = KM_TRY(read_u16_at(file, p + 2 * i));
    // Five 13-bit elements in the words' upper bits; the sixth is spread over their low bits.
    const auto element = [](u16 word) { return (static_cast<i16>(word) >> 3) / kFixedOne; };
    // The sixth element's 13 bits take the low 3 bits of words 3, 2, 1 and 0, lowest first, with
    // bit 0 of word 4 as the sign bit.
    const i32 packed =
        (s[3] & 7) | (s[2] & 7) << 3 | (s[1] & 7) << 6 | (s[0] & 7) << 9 | (s[4] & 1) << 12;
    Matrix3 m{};
    m[0] = element(s[0]);
    m[1] = element(s[1]);
    m[2] = element(s[2]);
    m[3] = element(s[3]);
    m[4] = element(s[4]);
    // Xor then subtract of 0x1000 sign-extends 13 bits: 0x1FFF becomes 0x0FFF - 0x1000 = -1.
    m[5] = ((packed ^ 0x1000) - 0x1000) / kFixedOne;
    // The third row is the cross product of the first two rows, m[0..2] and m[3..5], so it needs
    // no stored data.
    m[6] = m[1] * m[5] - m[2] * m[4];
    m[7] = m[2] * m[3] - m[0] * m[5];
    m[8] = m[0] * m[4] - m[1] * m[3];
    return m;
}

Status apply_joint_track(const NitroJointAnimation& animation, const JointTrack& track,
                         const NitroNode& from, NitroNode& to, u32 frame) {
    const u32 flags = track.flags;
    if (flags & kIdentityNode) {
        to.translation = {0, 0, 0};
        to.rotation = kIdentity3;
        to.scale = {1, 1, 1};
        return {};
    }
    // Results are built in locals and written to `to` only at the end, so a failed sample leaves
    // `to` untouched and `from` may be the same node.
    std::array<double, 3> translation = from.translation;
    // The zero, identity and unit flags win over any channel; with neither a flag nor a channel, a
    // part keeps its value from `from`.
    if (flags & kZeroTranslation) {
        translation = {0, 0, 0};
    } else if (track.translation) {
        for (std::size_t i = 0; i < 3; ++i)
            translation[i] = KM_TRY(sample_channel(animation, (*track.translation)[i], frame,
                                                   ChannelKind::Translation));
    }
    Matrix3 rotation = from.rotation;
    if (flags & kIdentityRotation)
        rotation = kIdentity3;
    else if (track.rotation)
        rotation = KM_TRY(sample_rotation(animation, *track.rotation, frame));
    std::array<double, 3> scale = from.scale;
    if (flags & kUnitScale) {
        scale = {1, 1, 1};
    } else if (track.scale) {
        for (std::size_t i = 0; i < 3; ++i)
            scale[i] =
                KM_TRY(sample_channel(animation, (*track.scale)[i], frame, ChannelKind::Scale));
    }
    to.translation = translation;
    to.rotation = rotation;
    to.scale = scale;
    return {};
}

Result<std::vector<NitroNode>> sample_joint_animation(const NitroJointAnimation& animation,
                                                      std::span<const NitroNode> base, u32 frame) {
    std::vector<NitroNode> pose(base.begin(), base.end());
    for (const JointTrack& track : animation.tracks) {
        // Tracks naming nodes outside the base pose are skipped rather than failing.
        if (track.node >= pose.size()) continue;
        NitroNode& node = pose[track.node];
        // Applied in place, so a later track for the same node builds on this one's result.
        KM_CHECK(apply_joint_track(animation, track, node, node, frame));
    }
    return pose;
}

bool is_node_visible(const NitroVisAnimation& animation, u32 frame, u32 node) {
    // Nodes beyond the animation's node count are visible by default.
    if (node >= animation.node_count) return true;
    // Frame 3, node 2 with 5 nodes is bit 17: word 0, bit 17 counted from the lowest.
    const u64 bit = u64{clamp_frame(frame, animation.frame_count)} * animation.node_count + node;
    const u64 word = bit / 32;
    if (word >= animation.words.size()) return false;
    return ((animation.words[word] >> (bit % 32)) & 1) != 0;
}

}  // namespace km
