/*
 * Builds the JNT0 and VIS0 animation blocks on top of nitro_writer's dictionary helpers. block_of
 * gives both blocks the same layout. It reserves room for the name dictionary, appends each item
 * 4-byte aligned through a per-kind writer, then rebuilds the dictionary with the real offsets and
 * copies it over the reserved room. write_joint_animation lays out one animation with offset
 * fields that are patched once their targets are placed. It also records those positions in a
 * JointAnimationLayout so tests can find them. The remaining functions build channel plans, key
 * bytes and the sample animations.
 */
#include "support/nitro_anim_writer.hpp"

#include "support/sound_build.hpp"

namespace km::test {
namespace {

void align4(Data& d) {
    while (d.size() % 4) d.push_back(0);
}

// A block: tag, size, the dictionary of its items, then the items, each aligned to 4 bytes.
template <class Plan, class Write>
Data block_of(const char* tag, const std::vector<Plan>& plans, Write write) {
    // The block size at offset 4 is patched once all items are in.
    Data d(tag, tag + 4);
    append_u32(d, 0);
    // The dictionary's size depends only on the number of names, so a copy built without offsets
    // reserves exactly the room the real one fills.
    d.resize(8 + offset_dictionary(names_of(plans), {}).size());
    std::vector<std::size_t> offsets;
    for (const auto& plan : plans) {
        align4(d);
        // Offsets are measured from the block's tag, because d starts there.
        offsets.push_back(d.size());
        write(plan, d);
    }
    const Data dictionary = offset_dictionary(names_of(plans), offsets);
    std::copy(dictionary.begin(), dictionary.end(), d.begin() + 8);
    put_u32(d, 4, static_cast<std::uint32_t>(d.size()));
    return d;
}

// One joint animation appended at `d`'s end; positions in `layout` are from `d`'s start.
void write_joint_animation(const JointAnimationPlan& plan, Data& d, JointAnimationLayout& layout) {
    // a marks the animation's start. Every offset stored inside the animation is relative to a,
    // while the layout positions count from the block tag.
    const std::size_t a = d.size();
    layout.animation = a;
    d.insert(d.end(), {'J', 0, 'A', 'C'});
    append_u16(d, plan.frame_count);
    append_u16(d, static_cast<std::uint16_t>(plan.tracks.size()));
    append_u32(d, 0xEEEEEEEE);  // not read
    // The word at a + 12 will hold the pivot table offset and the next one, at a + 16, the full
    // table offset.
    append_u32(d, 0);           // the two table offsets, set below
    append_u32(d, 0);
    // Reserves one u16 per track at a + 20 + 2 * i for the track offsets, filled as each track is
    // written.
    d.resize(d.size() + 2 * plan.tracks.size());
    align4(d);

    // Track records, remembering where each curve's data offset goes.
    std::vector<std::pair<std::size_t, const Data*>> curves;
    // A constant channel writes its value in place, plus 4 more bytes for a scale. A curve channel
    // writes its info word and then a zero word whose position is kept, so the key data offset can
    // be filled in after the tracks.
    const auto channel = [&](const ChannelPlan& c, bool scale) {
        if (c.constant) {
            append_u32(d, static_cast<std::uint32_t>(*c.constant));
            if (scale) append_u32(d, 0xDDDDDDDD);  // stands for the inverse
            return;
        }
        append_u32(d, c.info);
        curves.emplace_back(d.size(), &c.keys);
        append_u32(d, 0);
    };
    for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
        const TrackPlan& track = plan.tracks[i];
        layout.tracks.push_back(d.size());
        // The track offset is stored as a u16 relative to the animation start.
        put_u16(d, a + 20 + 2 * i, static_cast<std::uint16_t>(d.size() - a));
        append_u32(d, track.flags);
        for (const auto& c : track.translation) channel(c, false);
        for (const auto& c : track.rotation) channel(c, false);
        for (const auto& c : track.scale) channel(c, true);
    }
    // Key data follows all track records, in the order the curves were met. Each curve is aligned
    // to 4, and its field gets the offset from a.
    for (const auto& [field, keys] : curves) {
        align4(d);
        put_u32(d, field, static_cast<std::uint32_t>(d.size() - a));
        d.insert(d.end(), keys->begin(), keys->end());
    }
    align4(d);
    layout.pivots = d.size();
    put_u32(d, a + 12, static_cast<std::uint32_t>(d.size() - a));
    // Each pivot entry is three u16 values and each full entry is five. The full table is not
    // padded here, because block_of aligns before the next item.
    for (const auto& entry : plan.pivots)
        for (auto v : entry) append_u16(d, v);
    align4(d);
    layout.fulls = d.size();
    put_u32(d, a + 16, static_cast<std::uint32_t>(d.size() - a));
    for (const auto& entry : plan.fulls)
        for (auto v : entry) append_u16(d, v);
}

}  // namespace

ChannelPlan constant_channel(std::int32_t value) {
    return {value, 0, {}};
}

ChannelPlan curve_channel(std::uint32_t info, const Data& keys) {
    return {std::nullopt, info, keys};
}

// Example: {4096} gives the bytes 00 10 00 00.
Data fx32_keys(std::initializer_list<std::int32_t> keys) {
    Data d;
    for (auto k : keys) append_u32(d, static_cast<std::uint32_t>(k));
    return d;
}

Data u16_keys(std::initializer_list<std::uint16_t> keys) {
    Data d;
    for (auto k : keys) append_u16(d, k);
    return d;
}

Data jnt0_block(const std::vector<JointAnimationPlan>& animations,
                std::vector<JointAnimationLayout>* layouts) {
    // layouts receives one entry per animation, in order. Its positions count from the block tag
    // because d is the whole block.
    return block_of("JNT0", animations, [&](const JointAnimationPlan& plan, Data& d) {
        JointAnimationLayout layout;
        write_joint_animation(plan, d, layout);
        if (layouts) layouts->push_back(layout);
    });
}

Data vis0_block(const std::vector<VisAnimationPlan>& animations) {
    return block_of("VIS0", animations, [](const VisAnimationPlan& plan, Data& d) {
        d.insert(d.end(), {'V', 0, 'A', 'V'});
        append_u16(d, plan.frame_count);
        append_u16(d, plan.node_count);
        // Without data_size the field is 12 + 4 per word, so two words give 20.
        append_u16(d,
                   plan.data_size.value_or(static_cast<std::uint16_t>(12 + 4 * plan.words.size())));
        append_u16(d, 0xEEEE);  // not read
        for (auto word : plan.words) append_u32(d, word);
    });
}

JointAnimationPlan sample_animation() {
    JointAnimationPlan plan;
    plan.name = "heroine_body";
    plan.frame_count = 11;
    // Translation y and z constant; rotation by a curve; scale x, y, z constant.
    const std::uint32_t arm = 1u << 24 | 0x30 | 0x3800;
    plan.tracks.push_back(
        {arm,
         {curve_channel(1u << 31 | 8u << 16, fx32_keys({0, 4096, 12288, 20480, 24576})),
          constant_channel(2048), constant_channel(-4096)},
         // Step 2 with the last interpolated frame 10: six keys, for frames 0, 2, ..., 10.
         {curve_channel(1u << 30 | 10u << 16,
                        u16_keys({0x8000, 0x8000, 0x8000, 0x8001, 0x8001, 0x8001}))},
         {constant_channel(8192), constant_channel(4096), constant_channel(4096)}});
    // Node 2 with no channels, so its track record is only the flags word.
    plan.tracks.push_back({2u << 24 | 1u, {}, {}, {}});
    // The identity, and a quarter turn about z (pivot m22; B = -1, C negated).
    plan.pivots = {{0x0000, 0x1000, 0x0000}, {0x0028, 0x0000, 0xF000}};
    return plan;
}

VisAnimationPlan sample_visibility() {
    // With 5 nodes per frame, bit 17 is frame 3, node 2 (3 * 5 + 2). The 10 frames need 50 bits,
    // hence two words.
    return {"heroine_face", 10, 5, std::nullopt, {1u << 17, 0}};
}

}  // namespace km::test
