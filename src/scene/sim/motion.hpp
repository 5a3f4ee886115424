#pragma once
// The heroine's motion controller. Script requests name the game's motion numbers; the model
// block table maps each to a record of the motion table, and records play as frame-stepped layers
// that cross-fade on the game's weight curve. Records of one bundle form a family (intro, loops,
// outro) walked according to the family's kind; when the family's last member ends, the queued or
// the fallback motion follows. The controller also answers which node of a named visibility track
// shows at the current frame (the eye and hand channels).
//
// Positions and weights are 20.12 fixed point: 4,096 is one frame or full weight.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "nitro/nns3d_anim.hpp"
#include "platform/error.hpp"

namespace km::scene {

// One record of the motion table; its position in the table is its record index.
struct MotionRecord {
    std::string stem;
    u32 bundle = 0;  // the number of its animation bundle; records of one bundle form a family
    i32 kind = 0;    // how the family is walked, 0..8
    i32 mood = -1;   // the face mood it brings, -1 for none

    friend bool operator==(const MotionRecord&, const MotionRecord&) = default;
};

// Where the family lengths (9 words, one per kind) and the eye map (22 words) lie in the image.
inline constexpr u32 family_lengths_address = 0x2102E08;
inline constexpr u32 eye_map_address = 0x2102E64;
inline constexpr std::size_t family_kinds = 9;
inline constexpr std::size_t eye_map_entries = 22;

using VisibilityTracks = std::shared_ptr<const std::vector<NitroVisAnimation>>;

// Frame counts and visibility tracks read so far, by record index. Each map has its own lock,
// held only while the map is looked up or updated, never across a file read.
struct MotionCaches {
    std::mutex length_lock;
    std::unordered_map<i32, u32> lengths;
    std::mutex track_lock;
    std::unordered_map<i32, VisibilityTracks> tracks;
};

struct MotionTables {
    std::vector<MotionRecord> records;
    // Bytes of tm_model_block_base.arc/0101.bin: after a 4-byte header, the entry of motion m,
    // label l and heroine h at 4 + 36m + 12l + 4h: byte 0 a signed face mood (-1 none), bytes
    // 2-3 a signed little-endian record index (negative none).
    Bytes block_table;
    std::array<u32, eye_map_entries> eye_map{};
    std::array<i32, family_kinds> family_lengths{};
    std::filesystem::path arc_folder;  // the content folder's assets/arc
    // Behind a pointer so that the tables move; the caches change through const tables.
    std::unique_ptr<MotionCaches> caches = std::make_unique<MotionCaches>();
};

// Reads engine/motion_table.json and the model block table of the content folder, and the family
// lengths and eye map from the image, which must have passed check_scene_tables. Errors: the read
// error's text, the JSON parser's text, "motion_table records" when "records" is not an array,
// "motion key table: {}" with the block table's read error.
Result<MotionTables> load_motion_tables(const std::filesystem::path& content,
                                        const StaticImage& image);

// The records of a motion table's JSON text, by the rules above (tests and the loader).
Result<std::vector<MotionRecord>> parse_motion_records(std::string_view text);

// Test hook: stores a frame count and visibility tracks for the record as if they had been read.
void seed_motion_caches(const MotionTables& tables, i32 record, u32 length,
                        std::vector<NitroVisAnimation> tracks);

// The record's bundle, or -1 for an index outside the records (so that two such indexes match).
i64 motion_bundle(const MotionTables& tables, i64 record);
// The first record of the four before `record` in the same bundle, or `record` itself.
i32 family_base(const MotionTables& tables, i32 record);

// The most frames a motion plays: the last frame a 20.12 position counts in 32 bits.
inline constexpr u32 motion_most_frames = 524'287;

// The frame count of the record's body animation ("{stem}_body" in "{stem}.nsbca" of the bundle
// async3d.arc/{bundle:04}.bin); 1 when it cannot be read; at most motion_most_frames, so that
// positions never wrap. Cached, failures too.
u32 motion_length(const MotionTables& tables, i32 record);
// The visibility tracks of "{stem}.nsbva" in async3d.arc/{bundle + 549:04}.bin, their names
// without the "{stem}_" prefix; none when they cannot be read. Cached, failures too.
VisibilityTracks visibility_tracks(const MotionTables& tables, i32 record);

struct MotionSlot {
    bool active = false;
    i32 record = 0;
    i32 position = 0;  // 20.12 frames

    friend bool operator==(const MotionSlot&, const MotionSlot&) = default;
};

// Slot 0 plays the current record, slot 1 the previous motion during a cross-fade; slot 2 is
// advanced and reported like the others but nothing here activates it.
struct MotionState {
    std::array<MotionSlot, 3> slots{};
    u32 heroine = 0;
    u32 label = 0;  // set by outfit changes
    i32 current = -1;
    i32 kind = 0;  // of the record the last transition started
    i32 blend_remaining = 0;
    i32 blend_total = 0;
    std::array<i32, 3> weights{4096, 0, 0};
    bool end = false;  // set when a looping member has timed out
    i32 mood = 0;
    i32 pending_mood = -1;
    i32 pending_delay = 0;
    i32 after_transition_mood = -1;
    i32 mood_changes = 0;
    i32 target = -1;
    i32 requested_motion = -1;
    i32 requested_blend = 15;
    i32 hold = 0;  // updates to wait before the transition
    i32 timeout = 0;
    i32 timeout_count = 0;
    i32 queued_motion = -1;
    i32 queued_blend = 15;
    bool queued = false;
    i32 fallback = -1;
    bool loop0 = false;  // slots 0 and 2
    bool loop1 = false;  // slot 1
    bool transition_pending = false;
    bool label_mood = false;

    friend bool operator==(const MotionState&, const MotionState&) = default;
};

// One active layer as the frame drawing reads it.
struct MotionChannel {
    std::string stem;
    u32 bundle = 0;
    i32 frame = 0;
    u32 weight = 0;  // 20.12

    friend bool operator==(const MotionChannel&, const MotionChannel&) = default;
};

// The first node at or after `first` visible at slot 0's current frame on the named track of
// slot 0's record, counted from `first`; with `eyes_only` only nodes 1 and 5 upward count.
std::optional<u32> visible_node(const MotionState& state, const MotionTables& tables,
                                std::string_view track, u64 first, bool eyes_only);

// Asks for motion number `motion` with a cross-fade of `blend` updates; the transition happens
// in a later motion_update. Ignored when the model block table has no record for it, or when
// the record is the family base of the current record.
void start_motion(MotionState& state, const MotionTables& tables, i32 motion, i32 blend);
// The motion a set_actor command starts for the camera preset, and that start (blend 0).
i32 set_actor_motion(i32 camera_preset);
void set_actor(MotionState& state, const MotionTables& tables, i32 camera_preset);
// start_motion, then timeout 8 and the hold.
void motion_blend(MotionState& state, const MotionTables& tables, i32 motion, i32 blend, i32 hold);

// Weights (w0, w1, w2) for step `step` of a cross-fade of `total` updates; none outside the
// blend or where the curve gives no weights.
std::optional<std::array<i32, 3>> blend_weights(i32 step, i32 total);

// Once per update: the cross-fade or the family walk, the transition, the follow-up.
void motion_update(MotionState& state, const MotionTables& tables);
// The end-of-update step: every active slot moves on one frame.
void advance_layers(MotionState& state, const MotionTables& tables);
// The active slots in slot order; a slot whose record is not in the table gives none.
std::vector<MotionChannel> motion_channels(const MotionState& state, const MotionTables& tables);

}  // namespace km::scene
