/*
 * Loads the motion table, the model block table and the image's family words, reads frame counts
 * and visibility tracks from bundle files into locked caches on first use, and runs the per-update
 * motion state machine. start_motion only records a pending request. motion_update then steps the
 * cross-fade weights or the family walk, applies the transition once any hold and running
 * cross-fade are over, and starts the queued or fallback motion when a family's last member ends.
 * advance_layers moves each active slot on one frame, and motion_channels reports the layers. All
 * of this shares one MotionState.
 */
#include "scene/sim/motion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nitro/bundle.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km::scene {
namespace {

constexpr i32 full_weight = 4096;
// The visibility tracks of a record lie 549 bundles past its animation bundle: bundle 12 reads
// 0561.bin.
constexpr u32 visibility_bundle_offset = 549;

// The low 32 bits of a JSON integer.
std::optional<u32> json_low_word(const Json& value) {
    // Unsigned values are read as u64 first so that values above the i64 range keep their low
    // bits; a negative integer wraps, so -1 gives 0xFFFFFFFF.
    if (value.is_number_unsigned()) return static_cast<u32>(value.get<u64>());
    if (value.is_number_integer()) return static_cast<u32>(value.get<i64>());
    return std::nullopt;
}

// Missing or mistyped fields keep the defaults (empty stem, bundle 0, kind 0, mood -1). A
// non-object element still yields a record, so later records keep their indexes.
MotionRecord read_motion_record(const Json& element) {
    MotionRecord record;
    if (!element.is_object()) return record;
    if (const auto stem = element.find("stem"); stem != element.end() && stem->is_string())
        record.stem = stem->get<std::string>();
    // A negative bundle is refused and leaves 0; a value of 2^32 + 3 keeps its low word, 3.
    if (const auto bundle = element.find("bundle");
        bundle != element.end() &&
        (bundle->is_number_unsigned() || (bundle->is_number_integer() && bundle->get<i64>() >= 0)))
        record.bundle = *json_low_word(*bundle);
    // Element 0 is the kind and element 1 the mood. The low word cast back to i32 turns a JSON -1
    // mood into -1 again.
    if (const auto info = element.find("info"); info != element.end() && info->is_array()) {
        if (!info->empty())
            if (const auto kind = json_low_word((*info)[0])) record.kind = static_cast<i32>(*kind);
        if (info->size() >= 2)
            if (const auto mood = json_low_word((*info)[1])) record.mood = static_cast<i32>(*mood);
    }
    return record;
}

// Callers treat null as kind 0, bundle -1 or length 1, so an out-of-range index never reaches the
// vector.
const MotionRecord* find_record(const MotionTables& tables, i64 record) {
    if (record < 0 || static_cast<u64>(record) >= tables.records.size()) return nullptr;
    return &tables.records[static_cast<std::size_t>(record)];
}

// The entry of the motion for the state's label and heroine, when it lies inside the table.
std::optional<u64> block_entry(const MotionState& state, const MotionTables& tables, i32 motion) {
    // Computed in i64 so that no i32 or u32 term can overflow. Motion 3, label 1, heroine 2 gives
    // 4 + 108 + 12 + 8 = 132, and bytes 132..135 must exist.
    const i64 entry = 4 + 36 * i64{motion} + 12 * i64{state.label} + 4 * i64{state.heroine};
    // An entry before the table (a negative motion number) is outside it too.
    if (entry < 0 || static_cast<u64>(entry) + 4 > tables.block_table.size()) return std::nullopt;
    return static_cast<u64>(entry);
}

// The entry's named member of the bundle file, when the file is a bundle that holds one.
std::optional<Bytes> bundle_member(const MotionTables& tables, u64 bundle,
                                   const std::string& name) {
    // Bundle 7 reads "0007.bin". A read failure, a parse failure and a missing member all give
    // none; the first member with the name wins.
    const auto file =
        read_file(tables.arc_folder / "async3d.arc" / fmt::format("{:04}.bin", bundle));
    if (!file) return std::nullopt;
    auto entries = parse_bundle(*file);
    if (!entries) return std::nullopt;
    for (const BundleEntry& entry : *entries)
        if (entry.name == name) return Bytes(entry.data.begin(), entry.data.end());
    return std::nullopt;
}

// Every failure gives 1: no member, no joint data, or no "{stem}_body" animation in it.
u32 read_motion_length(const MotionTables& tables, const MotionRecord& record) {
    auto data = bundle_member(tables, record.bundle, record.stem + ".nsbca");
    if (!data) return 1;
    const auto animations = parse_jnt0(std::make_shared<const Bytes>(std::move(*data)));
    if (!animations) return 1;
    const std::string body = record.stem + "_body";
    for (const NitroJointAnimation& animation : *animations)
        if (animation.name == body) return animation.frame_count;
    return 1;
}

std::vector<NitroVisAnimation> read_visibility_tracks(const MotionTables& tables,
                                                      const MotionRecord& record) {
    // The bundle is widened to u64 so that adding 549 cannot wrap.
    const auto data = bundle_member(tables, u64{record.bundle} + visibility_bundle_offset,
                                    record.stem + ".nsbva");
    if (!data) return {};
    auto tracks = parse_vis0(*data);
    if (!tracks) return {};
    // Stem "m01" turns track "m01_eye" into "eye"; a name without the prefix stays as it is.
    const std::string prefix = record.stem + "_";
    for (NitroVisAnimation& track : *tracks)
        if (track.name.starts_with(prefix)) track.name.erase(0, prefix.size());
    return std::move(*tracks);
}

// The cached value of the record, or the one `read` makes of it, stored; `outside` (not stored)
// for an index outside the records. The lock is not held while reading: two callers that miss at
// once both read, and the later one's value stays.
template <class Value, class Read>
Value cached(const MotionTables& tables, std::mutex& lock, std::unordered_map<i32, Value>& cache,
             i32 record, Value outside, Read read) {
    {
        const std::lock_guard held(lock);
        if (const auto found = cache.find(record); found != cache.end()) return found->second;
    }
    // An index outside the records returns `outside` without storing it, so only the bounds check
    // repeats.
    const MotionRecord* found = find_record(tables, record);
    if (!found) return outside;
    Value value = read(*found);
    const std::lock_guard held(lock);
    cache.insert_or_assign(record, value);
    return value;
}

// What the family walk does for a member: release the end flag first, then, at the member's end,
// step by `step` records (none for 0) with slot 0 looping or not. The members that release are
// the family's looping members, which time out.
struct FamilyAction {
    bool release = false;
    i32 step = 0;
    bool loop = false;
};

// `offset` is the record's distance from its family base. Kind and offset pairs not listed, kinds
// 0 and 1 included, give no action. For kind 4, offsets 0 and 2 step into a looping next member, 1
// steps on once after timing out, and 3 stops after timing out.
FamilyAction family_action(i32 kind, i32 offset) {
    constexpr FamilyAction intro_to_loop{false, 1, true};
    constexpr FamilyAction intro_to_once{false, 1, false};
    constexpr FamilyAction loop_then_stop{true, 0, false};
    constexpr FamilyAction loop_then_once{true, 1, false};
    switch (kind) {
        case 2:
            if (offset == 0) return intro_to_loop;
            if (offset == 1) return loop_then_stop;
            break;
        case 3:
            if (offset == 0) return intro_to_loop;
            if (offset == 1) return loop_then_once;
            break;
        case 4:
            if (offset == 0 || offset == 2) return intro_to_loop;
            if (offset == 1) return loop_then_once;
            if (offset == 3) return loop_then_stop;
            break;
        case 5:
            if (offset == 0) return intro_to_once;
            break;
        case 6:
            if (offset == 0) return intro_to_once;
            if (offset == 1) return intro_to_loop;
            if (offset == 2) return loop_then_stop;
            break;
        case 7:
            if (offset == 0) return intro_to_once;
            if (offset == 1) return intro_to_loop;
            if (offset == 2) return loop_then_once;
            break;
        case 8:
            if (offset == 0) return intro_to_once;
            // Stepping back one: offset 0 steps forward to 1, and 1 steps back to 0, so the two
            // alternate.
            if (offset == 1) return {false, -1, false};
            break;
        default:
            break;
    }
    return {};
}

i32 record_kind(const MotionTables& tables, i64 record) {
    const MotionRecord* found = find_record(tables, record);
    return found ? found->kind : 0;
}

// Whether the record is a looping member of its family (one that times out).
bool looping_member(const MotionTables& tables, i32 record) {
    const MotionRecord* found = find_record(tables, record);
    // Uses the record's own kind, not the kind stored in the state.
    return found && family_action(found->kind, record - family_base(tables, record)).release;
}

// True only for an active, non-looping slot 0 whose position is exactly the length times 4096
// (length 30: 122880). advance_layers clamps a non-looping slot to that value, while a looping
// slot wraps to 0 and never reaches it.
bool at_end(const MotionState& state, const MotionTables& tables) {
    const MotionSlot& slot = state.slots[0];
    return slot.active && !state.loop0 &&
           i64{slot.position} == i64{motion_length(tables, slot.record)} * full_weight;
}

// Clearing loop0 lets a timed-out looping member play on to its end, where at_end can then fire.
void release(MotionState& state) {
    if (!state.end) return;
    state.end = false;
    state.loop0 = false;
}

// Restarts slot 0 at position 0 with no cross-fade. state.kind is left as it is, so the whole
// family is walked by the kind its transition set.
void family_step(MotionState& state, i32 step, bool loop) {
    state.current += step;
    state.blend_remaining = state.blend_total = 0;
    state.slots[0] = {true, state.current, 0};
    state.slots[1].active = state.slots[2].active = false;
    state.loop0 = loop;
}

void walk_family(MotionState& state, const MotionTables& tables) {
    const FamilyAction action =
        family_action(state.kind, state.current - family_base(tables, state.current));
    if (action.release) release(state);
    // release clears loop0 first, but a looping slot has just wrapped, so the step comes on a
    // later update, once the slot plays to its end.
    if (action.step != 0 && at_end(state, tables)) family_step(state, action.step, action.loop);
}

void step_layers(MotionState& state, const MotionTables& tables) {
    // The step counts from 1: with total 15 and 15 remaining it is step 1, weights {0, 4096, 0}.
    // When the count reaches 0, slot 0 takes full weight and slots 1 and 2 drop. While a
    // cross-fade runs, no family walk happens.
    if (state.blend_remaining >= 1) {
        const auto weights =
            blend_weights(state.blend_total - state.blend_remaining + 1, state.blend_total);
        state.blend_remaining -= 1;
        if (state.blend_remaining < 1) {
            state.weights = {full_weight, 0, 0};
            state.slots[1].active = state.slots[2].active = false;
        } else if (weights) {
            state.weights = *weights;
        }
    } else if (state.current != -1) {
        walk_family(state, tables);
    }
}

i32 transition_mood(const MotionState& state, const MotionTables& tables, i32 target) {
    // Order of choice: a pending mood, then the block table's mood for the requested motion (only
    // after start_motion set label_mood), then the record's own mood, then 0.
    if (state.pending_mood != -1) return state.pending_mood;
    if (state.label_mood)
        if (const auto entry = block_entry(state, tables, state.requested_motion)) {
            // Byte 0 is read as signed, so 0xFF is -1, meaning none.
            const auto mood = static_cast<i8>(tables.block_table[*entry]);
            if (mood != -1) return mood;
        }
    if (const MotionRecord* record = find_record(tables, target); record && record->mood != -1)
        return record->mood;
    return 0;
}

// The transition to the requested record, or the pending mood when none is pending. False when
// the update stops here: the hold has not run out or a cross-fade still runs.
bool step_transition(MotionState& state, const MotionTables& tables) {
    if (!state.transition_pending) {
        bool waiting = false;
        // A delay of 2 makes the first update wait and the second apply the mood; a delay of 0
        // applies it at once.
        if (state.pending_delay >= 1) waiting = --state.pending_delay != 0;
        if (state.pending_mood != -1 && !waiting) {
            state.mood = state.pending_mood;
            state.mood_changes += 1;
            state.pending_mood = -1;
        }
        return true;
    }
    // Hold 3 waits two updates and proceeds on the third; hold 1 proceeds at once. Returning false
    // also skips step_end.
    if (state.hold > 0 && --state.hold != 0) return false;
    // A new transition waits for a running cross-fade rather than cutting it off.
    if (state.blend_remaining >= 1) return false;

    const i32 target = state.target;
    state.kind = record_kind(tables, target);
    // The first transition (current -1) never cross-fades.
    const i32 blend = state.current == -1 ? 0 : state.requested_blend;
    if (blend < 1 || !state.slots[0].active) {
        state.blend_remaining = state.blend_total = 0;
        state.slots[0] = {true, target, 0};
        state.slots[1].active = state.slots[2].active = false;
    } else {
        const i32 old = state.current;
        state.blend_remaining = state.blend_total = blend;
        state.weights = {0, full_weight, 0};
        // The outgoing record carries on from its position in slot 1 and starts with all the
        // weight.
        state.slots[1] = {true, old, state.slots[0].position};
        state.slots[0] = {true, target, 0};
        state.slots[2].active = false;
        // The outgoing layer keeps looping only if it is a kind-1 record or a looping family
        // member; otherwise it clamps at its end.
        state.loop1 = record_kind(tables, old) == 1 || looping_member(tables, old);
    }
    state.loop0 = state.kind == 1;
    state.current = target;
    state.mood = transition_mood(state, tables, target);
    // Counted on every transition, even when the mood value does not change.
    state.mood_changes += 1;
    state.transition_pending = false;
    state.label_mood = false;
    return true;
}

// Whether the current record is the last member of its family and has played to its end.
bool family_ended(const MotionState& state, const MotionTables& tables) {
    // No current record counts as ended, so step_end starts something.
    if (state.current == -1) return true;
    const MotionRecord* record = find_record(tables, state.current);
    const i32 kind = record ? record->kind : 0;
    i64 first = state.current;
    // Current is the family's last member when the record (family length - 1) before it has the
    // same bundle. With kind length 4, current 103 and record 100 in the same bundle, 103 is the
    // fourth member. Kinds outside 0..8 use current itself.
    if (kind >= 0 && static_cast<std::size_t>(kind) < family_kinds)
        first -= i64{tables.family_lengths[static_cast<std::size_t>(kind)]} - 1;
    return first >= 0 && motion_bundle(tables, first) == motion_bundle(tables, state.current) &&
           at_end(state, tables);
}

void step_end(MotionState& state, const MotionTables& tables) {
    // Record 0 never triggers a follow-up.
    if (state.current == 0) return;
    if (family_ended(state, tables)) {
        if (state.queued)
            start_motion(state, tables, state.queued_motion, state.queued_blend);
        else
            start_motion(state, tables, state.fallback, 15);
        // transition_mood prefers pending_mood, so the follow-up transition takes this mood.
        state.pending_mood = state.after_transition_mood;
        state.after_transition_mood = -1;
        state.timeout = state.timeout_count = 0;
    } else if (looping_member(tables, state.current)) {
        state.timeout_count += 1;
        // The default timeout 0 sets end on the first count; motion_blend sets 8.
        if (state.timeout_count >= state.timeout) state.end = true;
    }
}

// ((x << 32) / d + 2^19) >> 20: x / d in 20.12, rounded to nearest.
i32 fixed_ratio(i64 x, i64 d) {
    // x = 1, d = 2: (2^31 + 2^19) >> 20 = 2048, one half. d must not be 0, and x must stay below
    // 2^31 so that the shift cannot overflow.
    return static_cast<i32>(((x << 32) / d + (i64{1} << 19)) >> 20);
}

// 4096 / (total x 0.7) in single precision, truncated toward zero and saturated.
i32 blend_step_weight(i32 total) {
    // Total 15: 4096 / 10.5 = 390.09, giving 390. Total 0 gives infinity and saturates, so the
    // cast stays defined even though blend_weights calls this before checking the total.
    const float step = 4096.0f / (static_cast<float>(total) * 0.7f);
    if (std::isnan(step)) return 0;
    if (step >= 2147483648.0f) return std::numeric_limits<i32>::max();
    if (step <= -2147483648.0f) return std::numeric_limits<i32>::min();
    return static_cast<i32>(step);
}

}  // namespace

Result<std::vector<MotionRecord>> parse_motion_records(std::string_view text) {
    const Json json = KM_TRY(parse_json(text));
    // find is only called on an object; otherwise end() stands for "not found".
    const auto records = json.is_object() ? json.find("records") : json.end();
    if (!json.is_object() || records == json.end() || !records->is_array())
        return fail_text("motion_table records");
    std::vector<MotionRecord> parsed;
    parsed.reserve(records->size());
    for (const Json& element : *records) parsed.push_back(read_motion_record(element));
    return parsed;
}

Result<MotionTables> load_motion_tables(const std::filesystem::path& content,
                                        const StaticImage& image) {
    MotionTables tables;
    const std::string text = KM_TRY(read_text_file(content / "engine" / "motion_table.json"));
    tables.records = KM_TRY(parse_motion_records(text));
    tables.arc_folder = content / "assets" / "arc";
    auto block_table = read_file(tables.arc_folder / "tm_model_block_base.arc" / "0101.bin");
    if (!block_table) return fail("motion key table: {}", block_table.error().text);
    tables.block_table = std::move(*block_table);
    for (std::size_t i = 0; i < family_kinds; ++i)
        tables.family_lengths[i] = static_cast<i32>(
            static_read_u32(image, family_lengths_address + 4 * static_cast<u32>(i)));
    for (std::size_t i = 0; i < eye_map_entries; ++i)
        tables.eye_map[i] = static_read_u32(image, eye_map_address + 4 * static_cast<u32>(i));
    return tables;
}

// The length is stored uncapped; motion_length applies the cap when it reads the value. The two
// locks are taken one after the other, never together.
void seed_motion_caches(const MotionTables& tables, i32 record, u32 length,
                        std::vector<NitroVisAnimation> tracks) {
    MotionCaches& caches = *tables.caches;
    {
        const std::lock_guard lock(caches.length_lock);
        caches.lengths.insert_or_assign(record, length);
    }
    const std::lock_guard lock(caches.track_lock);
    caches.tracks.insert_or_assign(
        record, std::make_shared<const std::vector<NitroVisAnimation>>(std::move(tracks)));
}

i64 motion_bundle(const MotionTables& tables, i64 record) {
    const MotionRecord* found = find_record(tables, record);
    return found ? i64{found->bundle} : -1;
}

// Scans upward from record - 4, so the earliest same-bundle record wins. With records 10..13 in
// one bundle, record 12 gives 10. A negative record returns itself.
i32 family_base(const MotionTables& tables, i32 record) {
    const i64 bundle = motion_bundle(tables, record);
    for (i64 j = std::max<i64>(i64{record} - 4, 0); j < record; ++j)
        if (motion_bundle(tables, j) == bundle) return static_cast<i32>(j);
    return record;
}

u32 motion_length(const MotionTables& tables, i32 record) {
    MotionCaches& caches = *tables.caches;
    // The cap is applied after the cache, so a stored length may exceed it.
    return std::min(
        cached(tables, caches.length_lock, caches.lengths, record, u32{1},
               [&](const MotionRecord& r) { return read_motion_length(tables, r); }),
        motion_most_frames);
}

VisibilityTracks visibility_tracks(const MotionTables& tables, i32 record) {
    MotionCaches& caches = *tables.caches;
    // For an index outside the records, each call returns a fresh empty vector, which is not
    // stored.
    return cached(tables, caches.track_lock, caches.tracks, record,
                  std::make_shared<const std::vector<NitroVisAnimation>>(),
                  [&](const MotionRecord& r) {
                      return std::make_shared<const std::vector<NitroVisAnimation>>(
                          read_visibility_tracks(tables, r));
                  });
}

std::optional<u32> visible_node(const MotionState& state, const MotionTables& tables,
                                std::string_view name, u64 first, bool eyes_only) {
    const MotionSlot& slot = state.slots[0];
    if (!slot.active) return std::nullopt;
    const VisibilityTracks tracks = visibility_tracks(tables, slot.record);
    if (tracks->empty()) return std::nullopt;
    // A negative frame, seen as unsigned, clamps to the first track's last frame.
    const u64 frame =
        std::min(u64{tracks->front().frame_count} - 1, static_cast<u64>(i64{slot.position >> 12}));
    const auto track = std::ranges::find(*tracks, name, &NitroVisAnimation::name);
    if (track == tracks->end()) return std::nullopt;
    const u64 nodes = track->node_count;
    const u64 last = track->frame_count == 0 ? 0 : u64{track->frame_count} - 1;
    // The frame is capped first at the first track's last frame and then at the named track's.
    const u64 g = std::min(last, frame);
    const u64 bits = u64{32} * track->words.size();
    for (u64 v = first; v < nodes; ++v) {
        if (eyes_only && v != 1 && v < 5) continue;
        // Bits are frame-major, lowest bit first within a word: 8 nodes, frame 3, node 2 is bit 26
        // of word 0.
        const u64 bit = g * nodes + v;
        if (bit < bits && (track->words[bit / 32] >> (bit % 32) & 1) != 0)
            return static_cast<u32>(v - first);
    }
    return std::nullopt;
}

void start_motion(MotionState& state, const MotionTables& tables, i32 motion, i32 blend) {
    const auto entry = block_entry(state, tables, motion);
    if (!entry) return;
    // Bytes 2-3 are read as signed, so a negative index fails find_record and the request is
    // ignored.
    const i32 record = static_cast<i16>(load_u16(tables.block_table.data() + *entry + 2));
    if (!find_record(tables, record)) return;
    // Compares the current family's base with the new record: asking for the base of the playing
    // family is ignored, asking for a later member is not.
    if (state.current != -1 && family_base(tables, state.current) == record) return;

    state.transition_pending = true;
    state.label_mood = true;
    state.target = record;
    state.requested_motion = motion;
    state.requested_blend = blend;
    // Resets any earlier hold; motion_blend sets its hold after this call.
    state.hold = 0;
    state.queued = false;

    const i32 base = family_base(tables, record);
    const bool falls_back = base == 200 || (base >= 236 && base <= 247) || base == 346 ||
                            (base >= 363 && base <= 365) || base == 719 || base == 733 ||
                            base == 735 || (base >= 941 && base <= 944);
    // The fallback is what step_end starts when a family ends with nothing queued.
    if (falls_back || tables.records[static_cast<std::size_t>(record)].kind == 4)
        state.fallback = motion;
}

i32 set_actor_motion(i32 camera_preset) {
    const auto in = [&](i32 low) { return camera_preset >= low && camera_preset <= low + 2; };
    // Presets 1008-1010, 2008-2010 and 3008-3010 give 654; any other preset gives 535.
    return in(1008) || in(2008) || in(3008) ? 654 : 535;
}

void set_actor(MotionState& state, const MotionTables& tables, i32 camera_preset) {
    start_motion(state, tables, set_actor_motion(camera_preset), 0);
}

void motion_blend(MotionState& state, const MotionTables& tables, i32 motion, i32 blend, i32 hold) {
    start_motion(state, tables, motion, blend);
    // These are set even when start_motion ignored the request.
    state.timeout = 8;
    state.hold = hold;
}

std::optional<std::array<i32, 3>> blend_weights(i32 step, i32 total) {
    const i32 r = blend_step_weight(total);
    // Steps 1 to total are valid; a larger step stops in the loop once i reaches total.
    if (step < 1 || total <= 0) return std::nullopt;
    if (step == 1) return std::array<i32, 3>{0, full_weight, 0};
    i64 g = 0;
    i64 rem = i64{full_weight} - r;
    // Total 15, r 390: each earlier step takes r from rem, and g gains r once i/total reaches
    // 1229/4096. Step 6: frac passes 1229 only at i = 5, so g = 390 and rem = 3706 - 1950 = 1756,
    // giving weights {744, 3352, 0}.
    for (i64 i = 1; i < step; ++i) {
        if (i >= total) return std::nullopt;
        const i64 frac = ((i << 32) / total + (i64{1} << 19)) >> 20;
        if (frac >= 1229) g = std::min<i64>(g + r, full_weight);
        rem = std::max<i64>(rem - r, 0);
    }
    // No weights when nothing is left to share: the stored ones stay.
    if (g + rem == 0) return std::nullopt;
    const i32 w0 = fixed_ratio(g, g + rem);
    const i32 w1 = fixed_ratio(rem, g + rem);
    return std::array<i32, 3>{w0, w1, full_weight - w0 - w1};
}

void motion_update(MotionState& state, const MotionTables& tables) {
    step_layers(state, tables);
    // The layer step runs first, so an update that ends a cross-fade lets a waiting transition
    // start in the same update.
    if (!step_transition(state, tables)) return;
    step_end(state, tables);
}

void advance_layers(MotionState& state, const MotionTables& tables) {
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        MotionSlot& slot = state.slots[i];
        if (!slot.active) continue;
        const i64 end = i64{motion_length(tables, slot.record)} * full_weight;
        const i64 position = i64{slot.position} + full_weight;
        const bool loop = i == 1 ? state.loop1 : state.loop0;
        // Length 30: position 118784 plus 4096 reaches 122880, the end, so a non-looping slot
        // stays there and a looping slot wraps to 0. Slot 2 follows loop0.
        slot.position = static_cast<i32>(position < end ? position : loop ? 0 : end);
    }
}

std::vector<MotionChannel> motion_channels(const MotionState& state, const MotionTables& tables) {
    std::vector<MotionChannel> channels;
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        const MotionSlot& slot = state.slots[i];
        const MotionRecord* record = slot.active ? find_record(tables, slot.record) : nullptr;
        if (!record) continue;
        // Outside a cross-fade, slot 0 has full weight and the others 0, whatever the stored
        // weights are.
        const i32 weight =
            state.blend_remaining < 1 ? (i == 0 ? full_weight : 0) : state.weights[i];
        channels.push_back(
            {record->stem, record->bundle, slot.position >> 12, static_cast<u32>(weight)});
    }
    return channels;
}

}  // namespace km::scene
