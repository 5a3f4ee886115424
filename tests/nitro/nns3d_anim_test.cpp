/*
 * Builds joint (JNT0) and visibility (VIS0) animation files in memory with the test writer, parses
 * them, and checks the parsed records against worked values. It also checks curve sampling,
 * rotation decoding and the posed nodes that sampling yields. Most joint tests follow one path: a
 * JointAnimationPlan goes to joint_file, then to parse_jnt0, then to sample_channel,
 * decode_joint_rotation or sample_joint_animation with the three-node base_pose. Malformed inputs
 * are made by cutting or overwriting bytes of a written file and are matched by their error text.
 * The last test writes model, joint and visibility files to a temporary folder and checks the
 * kmdev program's anim and vis output and exit codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "nitro/nns3d_anim.hpp"
#include "support/nitro_anim_writer.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::ChannelPlan;
using test::constant_channel;
using test::curve_channel;
using test::Data;
using test::fx32_keys;
using test::JointAnimationPlan;
using test::TrackPlan;
using test::u16_keys;
using Vec3 = std::array<double, 3>;

// Curve info bits, as the cases below use them: bit 31 gives one key every fourth frame, bit 30
// one every second frame, and bit 29 16-bit keys instead of 32-bit ones. Bits 16 and up hold the
// last interpolated frame F, so kStep4 | 8u << 16 is step 4 with F = 8.
constexpr u32 kStep2 = 1u << 30;
constexpr u32 kStep4 = 1u << 31;
constexpr u32 kNarrow = 1u << 29;

// Wraps the written bytes as the shared buffer the parser keeps; ReadsTheSampleAnimation checks
// that each parsed animation points at this same buffer.
SharedBytes share(Data bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// The file position of block i, from the container's block table.
std::size_t block_at(const Data& file, std::size_t i) {
    // Block 0's position is the u32 at byte 16, block 1's the one at byte 20.
    return load_u32(file.data() + 16 + 4 * i);
}

// Wraps the plans in a one-block BCA0 container. When layouts is given, the writer fills it with
// each animation's part offsets, which are relative to the JNT0 block start, as the block_at +
// layouts sums below show.
Data joint_file(const std::vector<JointAnimationPlan>& plans,
                std::vector<test::JointAnimationLayout>* layouts = nullptr) {
    return test::nitro3d_file("BCA0", {test::jnt0_block(plans, layouts)});
}

NitroJointAnimation parsed(const JointAnimationPlan& plan) {
    // Round-trips one plan and returns its first animation; value() and at(0) end the test with an
    // exception if parsing fails or yields nothing.
    return parse_jnt0(share(joint_file({plan}))).value().at(0);
}

JointAnimationPlan one_track(u16 frame_count, TrackPlan track) {
    // The pivot and full-rotation tables are empty, which is enough for tracks whose rotation is
    // identity, zero or taken from the model.
    return {"a", frame_count, {std::move(track)}, {}, {}};
}

// The same with pivot entry 0, the identity.
JointAnimationPlan one_track_turning(u16 frame_count, TrackPlan track) {
    // Rotation indices of 0x8000 pick this entry, as DecodesRotations shows.
    return {"a", frame_count, {std::move(track)}, {{0x0000, 0x1000, 0x0000}}, {}};
}

// An animation whose one track drives translation x by `channel` (y and z constant, rotation
// and scale by their flags), or scale x when `scale` is set.
NitroJointAnimation channel_animation(u16 frame_count, const ChannelPlan& channel, bool scale) {
    // Flag 0x08 marks translation x as constant and 0x800 marks scale x as constant; a curve
    // channel leaves both clear. Example: a constant scale channel gives 0x800 | 0x02 | 0x40 |
    // 0x3000 = 0x3842.
    const u32 constant_x = channel.constant ? (scale ? 0x800 : 0x08) : 0;
    // Scale variant: translation zero (0x02), rotation identity (0x40), scale y and z constant
    // (0x3000).
    if (scale)
        return parsed(
            one_track(frame_count, {constant_x | 0x02 | 0x40 | 0x3000,
                                    {},
                                    {},
                                    {channel, constant_channel(1), constant_channel(1)}}));
    // Translation variant: translation y and z constant at 0 (0x30), rotation identity (0x40),
    // scale one (0x200).
    return parsed(one_track(frame_count, {constant_x | 0x30 | 0x40 | 0x200,
                                          {channel, constant_channel(0), constant_channel(0)}}));
}

// With the default tolerance of 0 every entry must match exactly; the failing entry's index is
// printed.
void expect_matrix(const Matrix3& m, const Matrix3& expected, double tolerance = 0) {
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], tolerance) << "entry " << i;
}

// Three nodes, none of them the identity.
std::vector<NitroNode> base_pose() {
    std::vector<NitroNode> pose(3);
    for (std::size_t i = 0; i < 3; ++i) {
        // Node i gets v = i + 1, so n1 has translation (2, -2, 4), scale (2, 2, 3) and flags 0x10,
        // the values the pose tests compare against. Every rotation is a quarter turn about z.
        const double v = static_cast<double>(i + 1);
        pose[i].name = fmt::format("n{}", i);
        pose[i].flags = static_cast<u32>(0x10 * i);
        pose[i].translation = {v, -v, 2 * v};
        pose[i].rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
        pose[i].scale = {v, v, 3};
    }
    return pose;
}

// position is absolute in the file, while pivot_table and full_table are relative to position, so
// the layout offsets are subtracted from each other.
TEST(NitroJointAnimation, ReadsTheSampleAnimation) {
    std::vector<test::JointAnimationLayout> layouts;
    const Data bytes = joint_file({test::sample_animation()}, &layouts);
    const SharedBytes file = share(bytes);
    const std::size_t block = block_at(bytes, 0);
    const auto animations = parse_jnt0(file).value();
    ASSERT_EQ(animations.size(), 1u);
    const NitroJointAnimation& a = animations[0];
    EXPECT_EQ(a.name, "heroine_body");
    // The parsed record points into the same buffer, not into a copy.
    EXPECT_EQ(a.file.get(), file.get());
    EXPECT_EQ(a.frame_count, 11);
    EXPECT_EQ(a.position, block + layouts[0].animation);
    EXPECT_EQ(a.pivot_table, layouts[0].pivots - layouts[0].animation);
    EXPECT_EQ(a.full_table, layouts[0].fulls - layouts[0].animation);
    ASSERT_EQ(a.tracks.size(), 2u);

    const JointTrack& arm = a.tracks[0];
    EXPECT_EQ(arm.node, 1u);
    // 0x01003830: node 1 in bits 24 and up; 0x30 makes translation y and z constant and 0x3800
    // makes all three scales constant. That leaves translation x and the rotation as curves.
    EXPECT_EQ(arm.flags, 0x01003830u);
    ASSERT_TRUE(arm.translation && arm.rotation && arm.scale);
    const auto& x = std::get<JointCurve>((*arm.translation)[0]);
    // The key offset is relative to the animation's position, so key 1 sits 4 bytes after key 0
    // and holds 4096, fx32 for 1.0.
    EXPECT_EQ(x.info, kStep4 | 8u << 16);
    EXPECT_EQ(load_u32(bytes.data() + a.position + x.offset + 4), 4096u);  // key 1
    // Translation and scale constants are stored as their fx32 value divided by 4096.
    EXPECT_EQ(std::get<JointConstant>((*arm.translation)[1]).value, 0.5);
    EXPECT_EQ(std::get<JointConstant>((*arm.translation)[2]).value, -1);
    EXPECT_EQ(std::get<JointCurve>(*arm.rotation).info, kStep2 | 10u << 16);
    EXPECT_EQ(std::get<JointConstant>((*arm.scale)[0]).value, 2);
    EXPECT_EQ(std::get<JointConstant>((*arm.scale)[2]).value, 1);

    const JointTrack& tip = a.tracks[1];
    EXPECT_EQ(tip.node, 2u);
    // The tip's track stores no parts, so all three optionals are empty.
    EXPECT_FALSE(tip.translation || tip.rotation || tip.scale);
}

TEST(NitroJointAnimation, TrackFlagsSayWhichPartsAreStored) {
    // Each track ends the file, so a part read that the flags do not allow runs past its end.
    const struct {
        TrackPlan track;
        bool translation, rotation, scale;
    } cases[] = {
        {{0x01 | 0x3F38}, false, false, false},        // identity: nothing, whatever else is set
        {{0x02 | 0x80 | 0x400}, false, false, false},  // zero, from the model, from the model
        {{0x04 | 0x40 | 0x200}, false, false, false},  // from the model, identity, one
        {{0x38 | 0x100 | 0x200,
          {constant_channel(1), constant_channel(2), constant_channel(3)},
          {constant_channel(5)}},
         true,
         true,
         false},
        // Constant scales skip their inverse.
        {{0x02 | 0x40 | 0x2800,
          {},
          {},
          {constant_channel(4096), curve_channel(7, {}), constant_channel(-4096)}},
         false,
         false,
         true},
    };
    // Tracks are kept so the stored values can be checked after the loop; each case is its own
    // one-frame file.
    std::vector<JointTrack> tracks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track.flags);
        tracks.push_back(parsed(one_track(1, c.track)).tracks.at(0));
        EXPECT_EQ(tracks.back().translation.has_value(), c.translation);
        EXPECT_EQ(tracks.back().rotation.has_value(), c.rotation);
        EXPECT_EQ(tracks.back().scale.has_value(), c.scale);
    }
    // Case 3: rotation flag 0x100 stores a single index (5) instead of a curve, and the raw
    // constant 3 reads back as 3 / 4096.
    EXPECT_EQ(std::get<JointIndex>(*tracks[3].rotation).value, 5u);
    EXPECT_EQ(std::get<JointConstant>((*tracks[3].translation)[2]).value, 3 / 4096.0);
    // Case 4: 0x800 and 0x2000 make scale x and z constant, so only scale y is a curve, with info
    // 7; the raw constant -4096 reads back as -1.
    EXPECT_EQ(std::get<JointConstant>((*tracks[4].scale)[0]).value, 1);
    EXPECT_EQ(std::get<JointCurve>((*tracks[4].scale)[1]).info, 7u);
    EXPECT_EQ(std::get<JointConstant>((*tracks[4].scale)[2]).value, -1);
}

TEST(NitroJointAnimation, SamplesCurves) {
    // worked holds 0, 1, 3, 5, 6 and halves holds 0, 2, 4, 10. Frame 6 at step 4 is key 6 / 4 = 1
    // with fraction 0.5, between 1.0 and 3.0, giving 2.0. Frame 7 gives 1 + 0.75 × 2 = 2.5. Past F
    // = 8 there is one key per frame: frame 9 is key 3, 5.0, and frame 12 is clamped to frame 10.
    // Step 2, frame 3 lies halfway between 2.0 and 4.0; frame 5, past F = 4, reads key 3, 10.0.
    const Data worked = fx32_keys({0, 4096, 12288, 20480, 24576});
    const Data halves = fx32_keys({0, 2 * 4096, 4 * 4096, 10 * 4096});
    const struct {
        const char* what;
        u16 frame_count;
        u32 info;
        Data keys;
        bool scale;
        u32 frame;
        double expected;
    } cases[] = {
        // Step 4, last interpolated frame 8, 11 frames: keys for frames 0, 4, 8, 9, 10.
        {"step 4 between keys", 11, kStep4 | 8u << 16, worked, false, 6, 2.0},
        {"step 4 three quarters", 11, kStep4 | 8u << 16, worked, false, 7, 2.5},
        {"step 4 on a key", 11, kStep4 | 8u << 16, worked, false, 8, 3.0},
        {"step 4 after F", 11, kStep4 | 8u << 16, worked, false, 9, 5.0},
        {"step 4 last frame", 11, kStep4 | 8u << 16, worked, false, 10, 6.0},
        {"step 4 clamped", 11, kStep4 | 8u << 16, worked, false, 12, 6.0},
        // Step 2, F = 4, 6 frames: keys for frames 0, 2, 4, 5.
        {"step 2 odd frame", 6, kStep2 | 4u << 16, halves, false, 3, 3.0},
        {"step 2 after F", 6, kStep2 | 4u << 16, halves, false, 5, 10.0},
        {"step 1", 4, 0, fx32_keys({4096, 2 * 4096, 3 * 4096, 4 * 4096}), false, 2, 3.0},
        {"fx16 keys", 2, kNarrow, u16_keys({2048, 0xF000}), false, 1, -1.0},
        // Scale keys are (scale, inverse) pairs; the inverse is never read.
        {"scale pair interpolated", 3, kStep2 | 2u << 16,
         fx32_keys({4096, 0x7FFFFFFF, 3 * 4096, 0x7FFFFFFF}), true, 1, 2.0},
        {"scale second pair", 3, kStep2 | 2u << 16,
         fx32_keys({4096, 0x7FFFFFFF, 3 * 4096, 0x7FFFFFFF}), true, 2, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the fx16 case, 0xF000 read as a signed 16-bit key is -4096, so frame 1 gives -1.0. In
        // the scale cases, keys come in pairs and only the first of each pair counts: frame 1 is
        // halfway between 1 and 3. The 0x7FFFFFFF inverses would spoil the result if they were
        // read.
        const auto a = channel_animation(c.frame_count, curve_channel(c.info, c.keys), c.scale);
        const JointTrack& t = a.tracks.at(0);
        const JointChannel& channel = c.scale ? (*t.scale)[0] : (*t.translation)[0];
        const auto kind = c.scale ? ChannelKind::Scale : ChannelKind::Translation;
        EXPECT_DOUBLE_EQ(sample_channel(a, channel, c.frame, kind).value(), c.expected);
    }
}

TEST(NitroJointAnimation, KeyFailures) {
    // No frames: a curve has no keys, a constant still applies.
    auto a = channel_animation(0, curve_channel(0, fx32_keys({4096})), false);
    EXPECT_EQ(
        sample_channel(a, (*a.tracks[0].translation)[0], 0, ChannelKind::Translation).error().text,
        "animation key index out of range");
    a = channel_animation(0, constant_channel(4096), false);
    // A constant applies even at frame 5 of a zero-frame animation: translation x is 4096 / 4096 =
    // 1, and y and z are constant 0.
    EXPECT_EQ(sample_joint_animation(a, base_pose(), 5).value()[0].translation, (Vec3{1, 0, 0}));
    a = parsed(one_track_turning(0, {0x02 | 0x200, {}, {curve_channel(0, u16_keys({0x8000}))}}));
    EXPECT_EQ(sample_joint_animation(a, base_pose(), 0).error().text,
              "rotation key index out of range");
    // Step 4 with F = 12 in 11 frames: 2 keys, and frame 10 wants key 2.
    a = parsed(one_track_turning(
        11, {0x02 | 0x200, {}, {curve_channel(kStep4 | 12u << 16, u16_keys({0x8000, 0x8000}))}}));
    // Parsing accepts the missing key; only sampling that frame fails.
    EXPECT_EQ(sample_joint_animation(a, base_pose(), 10).error().text,
              "rotation key index out of range");
    // An earlier frame of the same track samples, so the key range is checked per sampled frame.
    EXPECT_TRUE(sample_joint_animation(a, base_pose(), 7).has_value());

    // Keys past the end of the file.
    Data bytes = joint_file({one_track(4, {0x30 | 0x40 | 0x200,
                                           {curve_channel(0, fx32_keys({1, 2, 3, 4})),
                                            constant_channel(0), constant_channel(0)}})});
    // Dropping the last 4 bytes removes the fourth fx32 key, which ends the file. Parsing still
    // succeeds, and sampling frame 3 fails at the new file size.
    bytes.resize(bytes.size() - 4);
    a = parse_jnt0(share(bytes)).value()[0];
    EXPECT_EQ(sample_joint_animation(a, base_pose(), 3).error().text,
              fmt::format("read past end at {:#x}", bytes.size()));

    // A constant rotation is not a rotation.
    a.tracks[0] = {std::nullopt, JointConstant{1}, std::nullopt, 0, 0};
    EXPECT_EQ(sample_joint_animation(a, base_pose(), 0).error().text, "bad rotation spec");
}

TEST(NitroJointAnimation, DecodesRotations) {
    // Full entries: five 13-bit elements in the words' upper bits, the sixth (m12) spread over
    // their low bits; row 2 is the cross product of rows 0 and 1.
    const auto encode = [](const Matrix3& m) {
        const auto fixed = [](double v) {
            // Scales by 4096 and clamps to the 13-bit signed range, -4096 to 4095.
            return std::clamp<long>(std::lround(v * 4096), -4096, 4095);
        };
        std::array<std::uint16_t, 5> s{};
        // Each of the first five elements goes into the upper 13 bits of its 16-bit word, leaving
        // the 3 low bits free.
        for (std::size_t i = 0; i < 5; ++i) s[i] = static_cast<std::uint16_t>(fixed(m[i]) << 3);
        const long m12 = fixed(m[5]);
        // m12's 13 bits are split: bits 0-2 into word 3, bits 3-5 into word 2, bits 6-8 into word
        // 1, bits 9-11 into word 0, and bit 12 into the lowest bit of word 4.
        s[3] |= m12 & 7, s[2] |= (m12 >> 3) & 7, s[1] |= (m12 >> 6) & 7, s[0] |= (m12 >> 9) & 7;
        s[4] |= (m12 >> 12) & 1;
        return s;
    };
    const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
    const Matrix3 about_y = {c, 0, s, 0, 1, 0, -s, 0, c};
    // k = sqrt(1 - 0.7²) keeps each row of about_x at unit length.
    const double k = std::sqrt(1 - 0.49);
    const Matrix3 about_x = {1, 0, 0, 0, k, -0.7, 0, 0.7, k};  // m12 sets every low field

    JointAnimationPlan plan = one_track(1, {0x01});
    plan.fulls = {encode(about_y), encode(about_x)};
    // Pivot entry 1, 0x0074, names pivot 4 in its low four bits, and the set bits above (0x70)
    // carry the negations. Its A and B are 0x0800 = 0.5 and 0x0400 = 0.25. Entry 2 names pivot 9,
    // outside the matrix.
    plan.pivots = {{0x0000, 0x1000, 0x0000}, {0x0074, 0x0800, 0x0400}, {0x0009, 0x1000, 0}};
    const NitroJointAnimation a = parsed(plan);
    // Two steps of 1/4096 allow for rounding when encoding and for row 2 being rebuilt as a cross
    // product.
    expect_matrix(decode_joint_rotation(a, 0).value(), about_y, 2 / 4096.0);
    expect_matrix(decode_joint_rotation(a, 1).value(), about_x, 2 / 4096.0);
    // With bit 15 set, the low bits pick a pivot entry; without it, the index picks a full entry.
    expect_matrix(decode_joint_rotation(a, 0x8000).value(), kIdentity3);
    // Pivot 4 negative, C and D negated; A = 0.5, B = 0.25.
    expect_matrix(decode_joint_rotation(a, 0x8001).value(),
                  {0.5, 0, 0.25, 0, -1, 0, -0.25, 0, -0.5});
    EXPECT_EQ(decode_joint_rotation(a, 0x8002).error().text, "bad pivot index 9");
    // A full entry is five 16-bit words, 10 bytes, so entry 2 starts 20 bytes into a table that
    // ends the file.
    EXPECT_EQ(decode_joint_rotation(a, 2).error().text,
              fmt::format("read past end at {:#x}", a.position + a.full_table + 20));
}

TEST(NitroJointAnimation, InterpolatesRotationKeysEntryByEntry) {
    // Step 2: frame 1 lies halfway between the identity and a quarter turn about z.
    JointAnimationPlan plan = test::sample_animation();
    plan.tracks[0].rotation = {curve_channel(
        kStep2 | 10u << 16, u16_keys({0x8000, 0x8001, 0x8001, 0x8001, 0x8001, 0x8001}))};
    // Key 0 (0x8000) is the identity, and the later keys are 0x8001, a quarter turn about z in
    // this plan's pivot table. Frame 1 averages each matrix entry, (1 + 0) / 2 = 0.5 on the
    // diagonal, and the result is not rescaled back into a rotation.
    const auto pose = sample_joint_animation(parsed(plan), base_pose(), 1).value();
    expect_matrix(pose[1].rotation, {0.5, -0.5, 0, 0.5, 0.5, 0, 0, 0, 1});
}

TEST(NitroJointAnimation, AppliesTracksToTheBasePose) {
    const std::vector<NitroNode> base = base_pose();
    // Every plan has 11 frames and pivot entry 0 as the identity, so a rotation index of 0x8000
    // yields kIdentity3.
    const auto sample = [&](std::vector<TrackPlan> tracks, u32 frame = 0) {
        const JointAnimationPlan plan{"a", 11, std::move(tracks), {{0x0000, 0x1000, 0x0000}}, {}};
        return sample_joint_animation(parsed(plan), base, frame).value();
    };
    // Flags 0x01: the identity transform.
    auto pose = sample({{1u << 24 | 0x01}});
    EXPECT_EQ(pose[1].translation, (Vec3{0, 0, 0}));
    EXPECT_EQ(pose[1].rotation, kIdentity3);
    EXPECT_EQ(pose[1].scale, (Vec3{1, 1, 1}));
    // Name and flags come from the base node; node 0 has no track and keeps its base values.
    EXPECT_EQ(pose[1].name, "n1");
    EXPECT_EQ(pose[1].flags, 0x10u);
    EXPECT_EQ(pose[0].translation, base[0].translation);

    // Bit 2 alone among the translation bits keeps the base translation; bits 6 and 9 reset.
    pose = sample({{0x04 | 0x40 | 0x200}});
    EXPECT_EQ(pose[0].translation, base[0].translation);
    EXPECT_EQ(pose[0].rotation, kIdentity3);
    EXPECT_EQ(pose[0].scale, (Vec3{1, 1, 1}));

    // Two tracks for node 2: the second carries only a rotation; the first's translation and
    // scale stay. A track for node 3 is past the pose and skipped.
    pose = sample({{2u << 24 | 0x02 | 0x80 | 0x3800,
                    {},
                    {},
                    {constant_channel(8192), constant_channel(8192), constant_channel(8192)}},
                   {3u << 24 | 0x01},
                   {2u << 24 | 0x04 | 0x100 | 0x400, {}, {constant_channel(0x8000)}}});
    EXPECT_EQ(pose[2].translation, (Vec3{0, 0, 0}));
    EXPECT_EQ(pose[2].scale, (Vec3{2, 2, 2}));
    EXPECT_EQ(pose[2].rotation, kIdentity3);
    // The node-3 track does not grow the pose.
    EXPECT_EQ(pose.size(), 3u);

    // The sample animation at frame 6: arm at the worked curve value, a quarter turn, scale 2.
    pose = sample_joint_animation(parsed(test::sample_animation()), base, 6).value();
    EXPECT_EQ(pose[1].translation, (Vec3{2, 0.5, -1}));
    expect_matrix(pose[1].rotation, {0, -1, 0, 1, 0, 0, 0, 0, 1});
    EXPECT_EQ(pose[1].scale, (Vec3{2, 1, 1}));
    EXPECT_EQ(base[1].scale, (Vec3{2, 2, 3}));  // the base is not changed
}

TEST(NitroJointAnimation, MalformedFiles) {
    // parse_vis0 takes the bytes directly rather than a shared buffer.
    EXPECT_EQ(parse_jnt0(share(test::nitro3d_file("BCA0", {}))).error().text, "no JNT0 block");
    EXPECT_EQ(parse_vis0(test::nitro3d_file("BVA0", {})).error().text, "no VIS0 block");
    EXPECT_EQ(parse_jnt0(share({1, 2})).error().text, "short file");

    // Dictionary items shorter than their offset.
    const struct {
        Data file;
        bool joint;
    } files[] = {
        {joint_file({test::sample_animation()}), true},
        {test::nitro3d_file("BVA0", {test::vis0_block({test::sample_visibility()})}), false},
    };
    for (auto [file, joint] : files) {
        // p is 8 bytes into the first block. The u16 at p + 6 gives an offset from p, and the byte
        // there is set to 3, which both parsers reject as an entry shorter than its offset.
        const std::size_t p = block_at(file, 0) + 8;
        file[p + load_u16(file.data() + p + 6)] = 3;
        if (joint)
            EXPECT_EQ(parse_jnt0(share(file)).error().text,
                      "animation entry heroine_body shorter than its offset");
        else
            EXPECT_EQ(parse_vis0(file).error().text,
                      "animation entry heroine_face shorter than its offset");
    }

    // A track record cut short.
    std::vector<test::JointAnimationLayout> layouts;
    Data file = joint_file({test::sample_animation()}, &layouts);
    const std::size_t track = block_at(file, 0) + layouts[0].tracks[0];
    // Ten bytes of the first track record are kept, so the read that starts 8 bytes in finds only
    // 2 and the error names track + 8.
    file.resize(track + 10);
    EXPECT_EQ(parse_jnt0(share(file)).error().text,
              fmt::format("read past end at {:#x}", track + 8));
}

TEST(NitroVisAnimation, WordCountsAndBits) {
    const struct {
        std::optional<u16> data_size;
        u16 frames, nodes;
        std::size_t words_written, words_read;
    } cases[] = {
        {16, 10, 5, 3, 1},  // from the data size
        {8, 10, 5, 3, 2},   // 50 / 32 + 1
        {15, 64, 1, 3, 3},  // 64 / 32 + 1 = 3
        {40, 10, 5, 2, 2},  // 7 words said, 2 in the file
        {std::nullopt, 1, 1, 0, 0},
    };
    // The counts fit (size − 12) / 4: size 16 gives 1 word and size 40 gives 7, cut to the 2 the
    // file holds. Sizes 8 and 15 fall back to frames × nodes / 32 + 1. With no data size and
    // nothing written, nothing is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_size.value_or(0));
        // Words of all ones, so every bit read is set whatever the count.
        const std::vector<u32> words(c.words_written, 0xFFFFFFFF);
        const auto parsed = parse_vis0(test::nitro3d_file(
            "BVA0", {test::vis0_block({{"v", c.frames, c.nodes, c.data_size, words}})}));
        EXPECT_EQ(parsed.value().at(0).words.size(), c.words_read);
    }

    const auto all = parse_vis0(test::nitro3d_file(
        "BVA0", {test::vis0_block({test::sample_visibility(), {"b", 3, 2, std::nullopt, {}}})}));
    ASSERT_EQ(all.value().size(), 2u);
    const NitroVisAnimation& v = all.value()[0];
    EXPECT_EQ(v.name, "heroine_face");
    EXPECT_EQ(v.frame_count, 10);
    EXPECT_EQ(v.node_count, 5);
    const struct {
        u32 frame, node;
        bool visible;
    } bits[] = {
        {3, 2, true},  // bit 17 of word 0
        {3, 1, false}, {3, 3, false}, {2, 2, false},
        {4, 2, false}, {0, 7, true},  // past the node count
        {0, 5, true},
    };
    // The bit for (frame, node) is frame × node_count + node. Nodes at or past node_count, 5 and 7
    // here, read as visible.
    for (const auto& b : bits)
        EXPECT_EQ(is_node_visible(v, b.frame, b.node), b.visible) << b.frame << " " << b.node;
    // The last frame's bits are in word 1; frames past it are clamped; no words: hidden.
    NitroVisAnimation late = v;
    // Frame 9, node 4 is bit 9 × 5 + 4 = 49, that is bit 17 of word 1.
    late.words = {0, 1u << (9 * 5 + 4 - 32)};
    EXPECT_TRUE(is_node_visible(late, 9, 4));
    // Frame 200 is clamped to the last frame, 9.
    EXPECT_TRUE(is_node_visible(late, 200, 4));
    late.words.resize(1);
    // With word 1 gone the bit cannot be read, and the node reads as hidden.
    EXPECT_FALSE(is_node_visible(late, 9, 4));
    // Animation b has no words, so even node 0 at frame 0 is hidden.
    EXPECT_FALSE(is_node_visible(all.value()[1], 0, 0));
}

TEST(KmdevAnim, PrintsThePoseAndTheVisibility) {
    test::TempFolder folder;
    // Writes the bytes to a file in the temporary folder and returns its path for the program's
    // arguments.
    const auto write = [&](const std::string& name, const Data& bytes) {
        const std::string path = (folder / name).string();
        test::write_test_file(path, std::string(bytes.begin(), bytes.end()));
        return path;
    };
    const std::string model = write(
        "heroine.nsbmd", test::nitro3d_file("BMD0", {test::mdl0_block({test::sample_model()})}));
    const std::string anim = write("heroine.nsbca", joint_file({test::sample_animation()}));
    const std::string vis =
        write("heroine.nsbva",
              test::nitro3d_file("BVA0", {test::vis0_block({test::sample_visibility()})}));

    // anim takes the animation file, then the model, then options. At frame 6, root keeps its
    // model values since no track names node 0, arm matches AppliesTracksToTheBasePose, and tip
    // gets the identity; rotation rows are separated by /.
    auto run = test::run_program(KMDEV_PATH, {"anim", anim, model, "--frame", "6"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "root: translation 1.000000 -2.000000 0.500000, rotation 0.000000 -1.000000 0.000000 "
              "/ 1.000000 0.000000 0.000000 / 0.000000 0.000000 1.000000, scale 1.000000 2.000000 "
              "1.500000\n"
              "arm: translation 2.000000 0.500000 -1.000000, rotation 0.000000 -1.000000 0.000000 "
              "/ 1.000000 0.000000 0.000000 / 0.000000 0.000000 1.000000, scale 2.000000 1.000000 "
              "1.000000\n"
              "tip: translation 0.000000 0.000000 0.000000, rotation 1.000000 0.000000 0.000000 "
              "/ 0.000000 1.000000 0.000000 / 0.000000 0.000000 1.000000, scale 1.000000 1.000000 "
              "1.000000\n");
    // The file holds only animation 0.
    run = test::run_program(KMDEV_PATH, {"anim", anim, model, "--anim", "1", "--frame", "6"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "no animation 1\n");
    // The text names which of the two files failed.
    run = test::run_program(KMDEV_PATH, {"anim", model, model, "--frame", "0"});
    EXPECT_EQ(run.err, model + ": no JNT0 block\n");
    Data model_bytes = test::nitro3d_file("BMD0", {test::mdl0_block({test::sample_model()})});
    // Half a model file: the model's own error is prefixed with the cut file's path.
    model_bytes.resize(model_bytes.size() / 2);
    const std::string cut = write("cut.nsbmd", model_bytes);
    run = test::run_program(KMDEV_PATH, {"anim", anim, cut, "--frame", "0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with(cut + ": ")) << run.err;
    // Without --frame the program prints its usage and exits with 1.
    run = test::run_program(KMDEV_PATH, {"anim", anim, model});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("usage: kmdev anim")) << run.err;

    const struct {
        const char* frame;
        const char* node;
        const char* out;
    } cases[] = {{"3", "2", "visible\n"}, {"3", "1", "hidden\n"}, {"0", "7", "visible\n"}};
    for (const auto& c : cases) {
        run = test::run_program(KMDEV_PATH, {"vis", vis, "--frame", c.frame, "--node", c.node});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << c.frame << " " << c.node;
    }
}

}  // namespace
}  // namespace km
