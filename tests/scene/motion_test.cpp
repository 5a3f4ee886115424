#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scene/sim/motion.hpp"

namespace km::scene {
namespace {

using Weights = std::array<i32, 3>;

// Every label and heroine of motions 0..count-1 maps motion m to record m (records 0..10), motion
// 11 to none (-1) and motion 12 to record 11, past the records; moods -1 but for motion 1 (6).
constexpr i32 table_motions = 13;

void put_entry(Bytes& table, i64 motion, u32 label, u32 heroine, i16 record, i8 mood) {
    const auto at = static_cast<std::size_t>(4 + 36 * motion + 12 * label + 4 * heroine);
    table[at] = static_cast<u8>(mood);
    table[at + 2] = static_cast<u8>(record);
    table[at + 3] = static_cast<u8>(static_cast<u16>(record) >> 8);
}

// Records: 0 "idle" and 1 "stand" (mood 3) alone; 2-3 a kind-2 family; 4-7 a kind-4 family
// (mood 1 on 4); 8-9 a kind-8 family; 10 "spin" of kind 1. Every record `length` frames long,
// without visibility tracks.
MotionTables sample_tables(u32 length = 2) {
    MotionTables tables;
    tables.records = {{"idle", 0, 0, -1},      {"stand", 1, 0, 3},     {"wave_in", 2, 2, -1},
                      {"wave_loop", 2, 2, -1}, {"sit_down", 3, 4, 1},  {"sit_loop", 3, 4, -1},
                      {"sit_shift", 3, 4, -1}, {"sit_rest", 3, 4, -1}, {"nod_down", 4, 8, -1},
                      {"nod_up", 4, 8, -1},    {"spin", 5, 1, -1}};
    tables.family_lengths = {1, 1, 2, 3, 4, 2, 3, 4, 2};
    tables.block_table.assign(4 + 36 * table_motions, 0);
    for (i32 m = 0; m < table_motions; ++m)
        for (u32 label = 0; label < 3; ++label)
            for (u32 heroine = 0; heroine < 3; ++heroine)
                put_entry(tables.block_table, m, label, heroine,
                          static_cast<i16>(m <= 10   ? m
                                           : m == 11 ? -1
                                                     : 11),
                          m == 1 ? 6 : -1);
    for (i32 r = 0; r < static_cast<i32>(tables.records.size()); ++r)
        seed_motion_caches(tables, r, length, {});
    return tables;
}

// One update of the scene: the motion update and the end-of-update step.
void update(MotionState& state, const MotionTables& tables) {
    motion_update(state, tables);
    advance_layers(state, tables);
}

// A state playing the motion from its start, switched to at once (the scene's first request).
MotionState playing(const MotionTables& tables, i32 motion) {
    MotionState state;
    start_motion(state, tables, motion, 15);
    motion_update(state, tables);
    return state;
}

TEST(Motion, RequestsThatChangeNothing) {
    const MotionTables tables = sample_tables();
    // Record 3 plays: the second member of the family based at record 2.
    MotionState state = playing(tables, 3);
    ASSERT_EQ(state.current, 3);
    ASSERT_EQ(family_base(tables, 3), 2);
    state.requested_blend = 7;
    state.hold = 3;
    state.queued = true;

    struct Case {
        const char* what;
        i32 motion;
        u32 label = 0, heroine = 0;
    };
    const Case cases[] = {
        {"the family base of the current record", 2},
        {"an entry past the table", table_motions},
        {"an entry of the table's last motion for heroine 3", table_motions - 1, 2, 3},
        {"record index -1", 11},
        {"a record past the records", 12},
        {"an entry before the table (motion -1, label 2, heroine 1)", -1, 2, 1},
    };
    for (const Case& c : cases) {
        MotionState request = state;
        request.label = c.label;
        request.heroine = c.heroine;
        const MotionState before = request;
        start_motion(request, tables, c.motion, 0);
        EXPECT_EQ(request, before) << c.what;
    }

    // Another member of the same family is not its base: it is asked for.
    start_motion(state, tables, 3, 0);
    EXPECT_TRUE(state.transition_pending);
    EXPECT_EQ(state.target, 3);
    EXPECT_EQ(state.hold, 0);
    EXPECT_FALSE(state.queued);
}

TEST(Motion, FirstRequestOrBlendZeroSwitchesAtOnce) {
    const MotionTables tables = sample_tables(100);
    MotionState state;
    start_motion(state, tables, 1, 15);  // the first request: the blend does not count
    EXPECT_EQ(state.current, -1);
    motion_update(state, tables);
    EXPECT_EQ(state.current, 1);
    EXPECT_EQ(state.slots[0], (MotionSlot{true, 1, 0}));
    EXPECT_FALSE(state.slots[1].active);
    EXPECT_EQ(state.weights, (Weights{4096, 0, 0}));
    EXPECT_EQ(state.blend_remaining, 0);
    EXPECT_FALSE(state.transition_pending);

    for (int i = 0; i < 3; ++i) update(state, tables);
    start_motion(state, tables, 4, 0);
    motion_update(state, tables);
    EXPECT_EQ(state.current, 4);
    EXPECT_EQ(state.kind, 4);
    EXPECT_EQ(state.slots[0], (MotionSlot{true, 4, 0}));
    EXPECT_FALSE(state.slots[1].active);
    EXPECT_EQ(motion_channels(state, tables),
              (std::vector<MotionChannel>{{"sit_down", 3, 0, 4096}}));
}

TEST(Motion, BlendWeights) {
    struct Case {
        i32 step, total;
        std::optional<Weights> weights;
    };
    const Case cases[] = {
        // r = 4096 / 10.5 = 390: the old layer loses 390 a step from the start, the new one
        // gains 390 a step once i / 15 reaches 30 % (i = 5: 1365 >= 1229).
        {1, 15, Weights{0, 4096, 0}},
        {2, 15, Weights{0, 4096, 0}},
        {5, 15, Weights{0, 4096, 0}},
        {6, 15, Weights{744, 3352, 0}},   // 390 and 4096 - 6 x 390 = 1756, shared out of 2146
        {10, 15, Weights{3722, 374, 0}},  // 5 x 390 and 196
        {11, 15, Weights{4096, 0, 0}},    // nothing left of the old layer
        {15, 15, Weights{4096, 0, 0}},
        {16, 15, std::nullopt},  // past the blend
        {0, 15, std::nullopt},
        // r = 585; 3 x 4096 / 10 = 1228.8 rounds to 1229, so the new layer gains from step 4.
        {4, 10, Weights{1024, 3072, 0}},
        {5, 10, Weights{2047, 2049, 0}},  // 1170 and 1171
        {2, 2, Weights{4096, 0, 0}},      // r = 2925
        {1, 1, Weights{0, 4096, 0}},      // a one-update blend has only its first step
        {2, 1, std::nullopt},
        {1, 0, std::nullopt},
        {1, -3, std::nullopt},
        // The longest blend: r truncates to 0, so the old layer keeps everything.
        {3, 2147483647, Weights{0, 4096, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(blend_weights(c.step, c.total), c.weights) << c.step << " of " << c.total;
}

TEST(Motion, FifteenUpdateCrossFade) {
    const MotionTables tables = sample_tables(100);
    MotionState state = playing(tables, 1);
    for (int i = 0; i < 4; ++i) update(state, tables);

    start_motion(state, tables, 2, 15);
    update(state, tables);  // the transition: the old layer alone
    EXPECT_EQ(state.current, 2);
    EXPECT_EQ(state.weights, (Weights{0, 4096, 0}));
    EXPECT_EQ(state.slots[1], (MotionSlot{true, 1, 5 * 4096}));
    EXPECT_EQ(motion_channels(state, tables),
              (std::vector<MotionChannel>{{"wave_in", 2, 1, 0}, {"stand", 1, 5, 4096}}));

    for (i32 step = 1; step <= 15; ++step) {
        update(state, tables);
        SCOPED_TRACE(step);
        if (step < 15) {
            EXPECT_TRUE(state.slots[1].active);
            EXPECT_EQ(state.weights[0] > 0, step >= 6);
            EXPECT_EQ(state.weights[0] + state.weights[1] + state.weights[2], 4096);
        } else {
            EXPECT_FALSE(state.slots[1].active);
            EXPECT_EQ(state.weights, (Weights{4096, 0, 0}));
        }
        if (step == 6) {
            EXPECT_EQ(motion_channels(state, tables),
                      (std::vector<MotionChannel>{{"wave_in", 2, 7, 744}, {"stand", 1, 11, 3352}}));
        }
    }
    EXPECT_EQ(motion_channels(state, tables),
              (std::vector<MotionChannel>{{"wave_in", 2, 16, 4096}}));
}

TEST(Motion, OneUpdateBlend) {
    const MotionTables tables = sample_tables(100);
    MotionState state = playing(tables, 1);
    start_motion(state, tables, 2, 1);
    update(state, tables);
    EXPECT_EQ(state.weights, (Weights{0, 4096, 0}));
    EXPECT_EQ(motion_channels(state, tables).size(), 2u);
    update(state, tables);
    EXPECT_EQ(state.weights, (Weights{4096, 0, 0}));
    EXPECT_EQ(motion_channels(state, tables),
              (std::vector<MotionChannel>{{"wave_in", 2, 2, 4096}}));
}

TEST(Motion, LoopingMemberTimesOut) {
    const MotionTables tables = sample_tables();
    struct Case {
        i32 timeout;
        int updates;  // the update that sets the end flag
    };
    for (const Case c : {Case{0, 1}, Case{8, 8}}) {
        // The loop of the kind-2 family, just entered.
        MotionState state = playing(tables, 2);
        state.current = 3;
        state.slots[0] = {true, 3, 0};
        state.loop0 = true;
        state.timeout = c.timeout;
        state.timeout_count = 0;
        for (int u = 1; u <= c.updates; ++u) {
            update(state, tables);
            EXPECT_EQ(state.end, u == c.updates) << "timeout " << c.timeout << ", update " << u;
        }
    }
}

// The current record after each update.
std::vector<i32> currents(MotionState& state, const MotionTables& tables, int updates) {
    std::vector<i32> seen;
    for (int u = 0; u < updates; ++u) {
        update(state, tables);
        seen.push_back(state.current);
    }
    return seen;
}

TEST(Motion, FamiliesWalkByKind) {
    const MotionTables tables = sample_tables(1);
    // Kind 2: the intro, then the loop, which times out at once (timeout 0), plays to its end
    // and hands over to the queued motion.
    {
        MotionState state;
        start_motion(state, tables, 2, 0);
        state.queued_motion = 1;
        state.queued_blend = 0;
        state.queued = true;
        EXPECT_EQ(currents(state, tables, 5), (std::vector<i32>{2, 3, 3, 3, 1}));
        EXPECT_FALSE(state.queued);
        EXPECT_EQ(state.mood, 6);  // motion 1's mood byte
    }
    // Kind 4: intro, loop, a one-off, a second loop; its own motion becomes the fallback, which
    // is ignored at the end because that family still plays.
    {
        MotionState state;
        start_motion(state, tables, 4, 0);
        EXPECT_EQ(state.fallback, 4);
        EXPECT_EQ(currents(state, tables, 9), (std::vector<i32>{4, 5, 5, 6, 7, 7, 7, 7, 7}));
        EXPECT_FALSE(state.transition_pending);
        EXPECT_EQ(state.slots[0], (MotionSlot{true, 7, 4096}));
    }
}

TEST(Motion, KindEightAlternatesUntilAnotherRequest) {
    const MotionTables tables = sample_tables(2);
    MotionState state;
    start_motion(state, tables, 8, 0);
    EXPECT_EQ(currents(state, tables, 11), (std::vector<i32>{8, 8, 9, 9, 8, 8, 9, 9, 8, 8, 9}));
    EXPECT_EQ(state.end, false);
    start_motion(state, tables, 1, 0);
    EXPECT_EQ(currents(state, tables, 1), (std::vector<i32>{1}));
}

TEST(Motion, RecordZeroNeverEnds) {
    const MotionTables tables = sample_tables(1);
    // Record 1 ends after its frame and the queued motion follows; record 0 never does.
    for (const i32 motion : {1, 0}) {
        MotionState state;
        start_motion(state, tables, motion, 0);
        state.queued_motion = 10;
        state.queued_blend = 0;
        state.queued = true;
        state.timeout = 5;
        const std::vector<i32> seen = currents(state, tables, 4);
        if (motion == 0) {
            EXPECT_EQ(seen, (std::vector<i32>{0, 0, 0, 0}));
            EXPECT_TRUE(state.queued);
            EXPECT_EQ(state.timeout, 5);
        } else {
            EXPECT_EQ(seen, (std::vector<i32>{1, 1, 10, 10}));
            EXPECT_EQ(state.timeout, 0);
        }
    }
}

TEST(Motion, FallbackMotions) {
    // One record per bundle, so every record is its own family base; motion m is record m.
    MotionTables tables;
    tables.records.resize(950);
    for (u32 i = 0; i < tables.records.size(); ++i) tables.records[i].bundle = i;
    tables.block_table.assign(4 + 36 * tables.records.size(), 0);
    for (i32 m = 0; m < 950; ++m) put_entry(tables.block_table, m, 0, 0, static_cast<i16>(m), -1);
    tables.records[5].kind = 4;
    for (const i32 motion : {200, 236, 247, 346, 363, 365, 719, 733, 735, 941, 944, 5}) {
        MotionState state;
        start_motion(state, tables, motion, 15);
        EXPECT_EQ(state.fallback, motion) << motion;
    }
    for (const i32 motion : {199, 235, 248, 366, 734, 945, 6}) {
        MotionState state;
        start_motion(state, tables, motion, 15);
        EXPECT_TRUE(state.transition_pending);
        EXPECT_EQ(state.fallback, -1) << motion;
    }
}

TEST(Motion, HoldAndTimeoutOfMotionBlend) {
    const MotionTables tables = sample_tables(100);
    MotionState state = playing(tables, 1);
    motion_blend(state, tables, 2, 0, 2);
    EXPECT_EQ(state.timeout, 8);
    EXPECT_EQ(currents(state, tables, 2), (std::vector<i32>{1, 2}));
    // An ignored request still sets the timeout and the hold.
    motion_blend(state, tables, 11, 0, 4);
    EXPECT_EQ(state.hold, 4);
    EXPECT_FALSE(state.transition_pending);
}

TEST(Motion, SetActorChoosesByCameraPreset) {
    struct Case {
        i32 preset, motion;
    };
    for (const Case c : {Case{1007, 535},
                         {1008, 654},
                         {1010, 654},
                         {1011, 535},
                         {2009, 654},
                         {2011, 535},
                         {3008, 654},
                         {3010, 654},
                         {0, 535},
                         {-1009, 535}})
        EXPECT_EQ(set_actor_motion(c.preset), c.motion) << c.preset;

    MotionTables tables = sample_tables();
    tables.block_table.assign(4 + 36 * 655, 0xFF);
    put_entry(tables.block_table, 654, 0, 0, 4, -1);
    MotionState state = playing(tables, 1);
    ASSERT_EQ(state.current, -1);  // motion 1 has no entry now
    set_actor(state, tables, 2009);
    EXPECT_EQ(state.requested_motion, 654);
    EXPECT_EQ(state.requested_blend, 0);
}

TEST(Motion, MoodsOfTransitions) {
    const MotionTables tables = sample_tables(100);
    struct Case {
        const char* what;
        i32 motion;
        u32 label;
        i32 pending;
        i32 mood;
    };
    const Case cases[] = {
        {"the entry's mood byte first", 1, 0, -1, 6},
        {"then the record's mood", 4, 0, -1, 1},
        {"label 1: motion 1 is record 2 there, with no mood", 1, 1, -1, 0},
        {"a pending mood before both", 1, 0, 9, 9},
    };
    for (const Case& c : cases) {
        MotionState state;
        state.label = c.label;
        if (c.label == 1) {
            MotionTables relabelled = sample_tables(100);
            put_entry(relabelled.block_table, 1, 1, 0, 2, -1);
            start_motion(state, relabelled, c.motion, 0);
            motion_update(state, relabelled);
            EXPECT_EQ(state.current, 2) << c.what;
        } else {
            state.pending_mood = c.pending;
            start_motion(state, tables, c.motion, 0);
            motion_update(state, tables);
        }
        EXPECT_EQ(state.mood, c.mood) << c.what;
        EXPECT_EQ(state.mood_changes, 1) << c.what;
        EXPECT_EQ(state.pending_mood, c.pending) << c.what;
    }

    // A pending mood stays pending through the transition and applies on the next update.
    MotionState state;
    state.pending_mood = 9;
    start_motion(state, tables, 1, 0);
    motion_update(state, tables);
    motion_update(state, tables);
    EXPECT_EQ(state.mood, 9);
    EXPECT_EQ(state.pending_mood, -1);
    EXPECT_EQ(state.mood_changes, 2);

    // A delay of 2 waits one update.
    state.pending_mood = 4;
    state.pending_delay = 2;
    motion_update(state, tables);
    EXPECT_EQ(state.mood, 9);
    motion_update(state, tables);
    EXPECT_EQ(state.mood, 4);
}

std::vector<u32> bits_of(u32 frames, u32 nodes, const std::vector<std::vector<u32>>& shown) {
    std::vector<u32> words((frames * nodes + 31) / 32, 0);
    for (u32 f = 0; f < frames; ++f)
        for (const u32 v : shown[f]) words[(f * nodes + v) / 32] |= 1u << ((f * nodes + v) % 32);
    return words;
}

TEST(Motion, VisibleNode) {
    MotionTables tables = sample_tables(100);
    // "lhand" (4 frames, 6 nodes) first: it bounds the frame for every track. Nodes 0 to 2
    // always show; node 5 in frames 0-1, node 4 in frames 2-3.
    // "eye00" (8 frames, 8 nodes): nodes 0, 2, 3, 4 always; node 1 in frame 1, node 6 in
    // frames 2 and 7.
    // "short" (2 frames, 40 nodes): its words stop after node 31 of frame 0.
    std::vector<NitroVisAnimation> tracks = {
        {"lhand", bits_of(4, 6, {{0, 1, 2, 5}, {0, 1, 2, 5}, {0, 1, 2, 4}, {0, 1, 2, 4}}), 4, 6},
        {"eye00",
         bits_of(8, 8,
                 {{0, 2, 3, 4},
                  {0, 1, 2, 3, 4},
                  {0, 2, 3, 4, 6},
                  {0, 2, 3, 4},
                  {0, 2, 3, 4},
                  {0, 2, 3, 4},
                  {0, 2, 3, 4},
                  {0, 2, 3, 4, 6}}),
         8, 8},
        {"short", {0x80000000u}, 2, 40},
    };
    seed_motion_caches(tables, 1, 100, tracks);
    MotionState state = playing(tables, 1);

    struct Case {
        const char* what;
        std::string track;
        u64 first;
        bool eyes_only;
        i32 frame;
        std::optional<u32> node;
    };
    const Case cases[] = {
        {"node 4 first from node 3", "lhand", 3, false, 2, 1},
        {"node 5 first from node 3", "lhand", 3, false, 0, 2},
        {"first node past the nodes", "lhand", 6, false, 0, std::nullopt},
        {"eyes only skips nodes 0, 2, 3, 4", "eye00", 0, true, 0, std::nullopt},
        {"eyes only, node 1", "eye00", 0, true, 1, 1},
        {"eyes only, node 6", "eye00", 0, true, 2, 6},
        {"not eyes only", "eye00", 0, false, 2, 0},
        {"frame 7 is past the first track's last frame 3", "eye00", 0, true, 7, std::nullopt},
        {"a negative frame is the first track's last frame", "lhand", 3, false, -1, 1},
        {"bit 31 of frame 0", "short", 5, false, 0, 26},
        {"bits past the words never show", "short", 32, false, 0, std::nullopt},
        {"no such track", "rhand", 0, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        state.slots[0].position = c.frame * 4096;
        EXPECT_EQ(visible_node(state, tables, c.track, c.first, c.eyes_only), c.node) << c.what;
    }

    state.slots[0].position = 0;
    state.slots[0].active = false;
    EXPECT_EQ(visible_node(state, tables, "lhand", 3, false), std::nullopt);
    state = playing(tables, 2);  // a record without tracks
    EXPECT_EQ(visible_node(state, tables, "lhand", 3, false), std::nullopt);
}

TEST(Motion, ChannelsOfSlots) {
    const MotionTables tables = sample_tables(100);
    MotionState state;
    state.slots = {MotionSlot{true, 4, 3 * 4096 + 100}, MotionSlot{true, 11, 4096},
                   MotionSlot{true, 1, 2 * 4096}};
    state.weights = {1000, 3000, 96};
    // No blend: slot 0 has the whole weight. A slot past the records gives no channel.
    EXPECT_EQ(motion_channels(state, tables),
              (std::vector<MotionChannel>{{"sit_down", 3, 3, 4096}, {"stand", 1, 2, 0}}));
    state.blend_remaining = 2;
    EXPECT_EQ(motion_channels(state, tables),
              (std::vector<MotionChannel>{{"sit_down", 3, 3, 1000}, {"stand", 1, 2, 96}}));
    state.slots[0].active = false;
    EXPECT_EQ(motion_channels(state, tables).size(), 1u);
}

TEST(Motion, LayersAdvanceAndLoop) {
    const MotionTables tables = sample_tables(3);
    MotionState state;
    state.slots = {MotionSlot{true, 1, 2 * 4096}, MotionSlot{true, 2, 2 * 4096},
                   MotionSlot{true, 3, 2 * 4096 + 5}};
    state.loop0 = true;  // slots 0 and 2
    advance_layers(state, tables);
    EXPECT_EQ(state.slots[0].position, 0);
    EXPECT_EQ(state.slots[1].position, 3 * 4096);
    EXPECT_EQ(state.slots[2].position, 0);
    advance_layers(state, tables);
    EXPECT_EQ(state.slots[1].position, 3 * 4096);  // the end holds

    // A motion longer than positions count ends at the last frame they hold, not wrapped.
    const MotionTables longest = sample_tables(600'000);
    EXPECT_EQ(motion_length(longest, 1), motion_most_frames);
    state = {};
    state.slots[0] = {true, 1, static_cast<i32>((motion_most_frames - 1) * 4096)};
    for (int i = 0; i < 2; ++i) {
        advance_layers(state, longest);
        EXPECT_EQ(state.slots[0].position, static_cast<i32>(motion_most_frames * 4096));
    }
}

TEST(Motion, FamiliesAndBundles) {
    const MotionTables tables = sample_tables();
    struct Case {
        i32 record, base;
    };
    // Record 9's base is 8; a record past the list shares "no bundle" with those before it
    // that are past the list too.
    for (const Case c :
         {Case{0, 0}, {3, 2}, {7, 4}, {9, 8}, {10, 10}, {11, 11}, {13, 11}, {-1, -1}})
        EXPECT_EQ(family_base(tables, c.record), c.base) << c.record;
    EXPECT_EQ(motion_bundle(tables, 9), 4);
    EXPECT_EQ(motion_bundle(tables, 11), -1);
    EXPECT_EQ(motion_bundle(tables, -1), -1);
}

TEST(Motion, RecordsFromJson) {
    struct Case {
        const char* element;
        MotionRecord record;
    };
    const Case cases[] = {
        {R"({"stem": "a", "bundle": 7, "info": [3, 2]})", {"a", 7, 3, 2}},
        {R"({"bundle": -1})", {"", 0, 0, -1}},
        {R"({"bundle": 4294967301})", {"", 5, 0, -1}},
        {R"({"bundle": 7.0, "stem": 5})", {"", 0, 0, -1}},
        {R"({"bundle": "7"})", {"", 0, 0, -1}},
        {R"({"info": [3]})", {"", 0, 3, -1}},
        {R"({"info": [-2, -5]})", {"", 0, -2, -5}},
        {R"({"info": [4294967298, "x"]})", {"", 0, 2, -1}},
        {R"({"info": ["x", 4]})", {"", 0, 0, 4}},
        {R"({"info": 3})", {"", 0, 0, -1}},
        {R"(5)", {"", 0, 0, -1}},
        {R"(["stem"])", {"", 0, 0, -1}},
    };
    for (const Case& c : cases) {
        const auto records = parse_motion_records(fmt::format(R"({{"records": [{}]}})", c.element));
        ASSERT_TRUE(records) << c.element;
        EXPECT_EQ(*records, std::vector<MotionRecord>{c.record}) << c.element;
    }

    for (const char* text : {R"({"record": []})", R"({"records": {}})", R"([])"})
        EXPECT_EQ(parse_motion_records(text).error().text, "motion_table records") << text;
    const auto bad = parse_motion_records(R"({"records": [,]})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text.starts_with("line 1, column")) << bad.error().text;
}

}  // namespace
}  // namespace km::scene
