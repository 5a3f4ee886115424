/*
 * Reads a reference run from JSON and gives the phase of any frame. read_scene_record requires
 * three members: a non-empty "frames" array whose first element is an integer, a "phases" string
 * and a non-negative "script_start_update". It also needs a "releases" array, whose non-integer
 * elements are skipped; "prev_preset" is optional. PhaseSource turns each character of the phases
 * into its digit value and falls back to the default four-frame cycle outside them.
 */
#include "scene/scene_record.hpp"

#include <array>
#include <limits>

namespace km::scene {
namespace {

// A JSON integer that fits i64.
std::optional<i64> json_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        const u64 v = value.get<u64>();
        // An unsigned value above the i64 maximum is rejected, not wrapped.
        if (v > static_cast<u64>(std::numeric_limits<i64>::max())) return std::nullopt;
        return static_cast<i64>(v);
    }
    if (value.is_number_integer()) return value.get<i64>();
    return std::nullopt;
}

const Json& member(const Json& object, const char* key) {
    // A static null stands in for a missing key or a non-object, so callers only test its kind.
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

}  // namespace

std::optional<SceneRecord> read_scene_record(const Json& object) {
    SceneRecord record;
    const Json& frames = member(object, "frames");
    // Only the first element of "frames" is read.
    if (!frames.is_array() || frames.empty()) return std::nullopt;
    const auto first = json_i64(frames.front());
    if (!first) return std::nullopt;
    record.first_frame = *first;

    const Json& phases = member(object, "phases");
    if (!phases.is_string()) return std::nullopt;
    record.phases = phases.get<std::string>();

    const Json& start = member(object, "script_start_update");
    if (start.is_number_unsigned())
        record.script_start_update = start.get<u64>();
    else if (start.is_number_integer() && start.get<i64>() >= 0)
        record.script_start_update = static_cast<u64>(start.get<i64>());
    else
        return std::nullopt;

    const Json& releases = member(object, "releases");
    if (!releases.is_array()) return std::nullopt;
    for (const Json& release : releases)
        if (const auto frame = json_i64(release)) record.releases.push_back(*frame);

    if (const auto preset = json_i64(member(object, "prev_preset")))
        record.previous_preset = static_cast<i32>(static_cast<u32>(*preset));
    return record;
}

PhaseSource::PhaseSource(const SceneRecord& record) : first_frame_(record.first_frame) {
    phases_.reserve(record.phases.size());
    // Characters are not checked; a non-digit gives whatever its difference from '0' is.
    for (const char digit : record.phases) phases_.push_back(static_cast<u8>(digit - '0'));
}

u8 PhaseSource::phase(i64 frame) const {
    if (frame >= first_frame_) {
        const u64 at = static_cast<u64>(frame) - static_cast<u64>(first_frame_);
        if (at < phases_.size()) return phases_[at];
    }
    constexpr std::array<u8, 4> cycle{0, 1, 2, 2};
    // Negative frames go through u64 first: frame -1 gives index 3, phase 2.
    return cycle[static_cast<u64>(frame) % 4];
}

}  // namespace km::scene
