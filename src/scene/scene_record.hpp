#pragma once
// A reference run of a scene as the game played it, and the frame phases it gives: each game
// frame has a phase 0, 1 or 2 in the game's four-frame cycle, and the scene decides from the
// phases which frames are updates.

#include <optional>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "platform/json.hpp"

namespace km::scene {

struct SceneRecord {
    i64 first_frame = 0;                 // the game frame at which the scene began
    std::string phases;                  // one decimal digit a frame from the first frame
    u64 script_start_update = 0;         // the update count at which the event script began
    std::vector<i64> releases;           // frames at which the player released the text
    std::optional<i32> previous_preset;  // the camera preset shown before the scene

    friend bool operator==(const SceneRecord&, const SceneRecord&) = default;
};

// The record of a JSON object with "frames", "phases", "script_start_update", "releases" and
// "prev_preset"; none when a member the record needs is missing or of the wrong kind.
std::optional<SceneRecord> read_scene_record(const Json& object);

// The phase of any frame: the default cycle 0, 1, 2, 2, or a record's phases from its first
// frame on, the default cycle outside them.
class PhaseSource {
  public:
    PhaseSource() = default;
    explicit PhaseSource(const SceneRecord& record);

    u8 phase(i64 frame) const;

  private:
    Bytes phases_;  // digit values, unchecked
    i64 first_frame_ = 0;
};

}  // namespace km::scene
