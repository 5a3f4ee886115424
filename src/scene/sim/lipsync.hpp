#pragma once
// The heroine's mouth while a voice clip plays. Each clip has the mouth shapes the game authored
// for it and a loudness envelope (one peak per 20 ms of decoded voice). Once per update the step
// looks at the peaks that have passed since the clip started, decides whether she is audibly
// speaking and gives the shape to show: the authored shape at the current point of the speech,
// otherwise one of the game's 16 table shapes by a fixed rotation, and the resting mouth 5 at
// pauses and at the end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "platform/error.hpp"

namespace km::scene {

inline constexpr i32 resting_mouth = 5;
inline constexpr u32 voice_chunk_samples = 640;  // 20 ms of a 32 kHz voice clip

inline constexpr u32 lipsync_shape_table_address = 0x21046F4;  // 16 words
using MouthShapeTable = std::array<i32, 16>;

struct LipSyncTables {
    Bytes index;  // lipsync_add.dat: per clip a u32 offset and a u32 length
    Bytes data;   // lipsync.dat: the shapes
    MouthShapeTable shape_table{};
};

// Reads the two lip-sync files of the content folder and the shape table of the code image (an
// image that holds it: the caller checks that first). A file that cannot be read fails with
// "{path}: {reason}", the path relative to the content folder.
Result<LipSyncTables> load_lipsync_tables(const std::filesystem::path& content,
                                          const StaticImage& image);

// The authored shapes of a clip: the length - 2 bytes at its offset; none when the length is
// below 2 or the entry or its bytes lie outside the files.
Bytes lipsync_clip_shapes(const LipSyncTables& tables, u32 clip);

// One peak per whole chunk of `chunk` samples (a shorter tail is dropped): the largest magnitude
// among its samples 0, 5, 10, ..., the magnitude of -32768 being 32768.
std::vector<u32> chunk_peaks(std::span<const i16> samples, u32 chunk);

struct LipSyncState {
    Bytes shapes;
    std::vector<u32> peaks;
    i64 peak_count = 0;
    i64 start_frame = 0;
    i64 position = 0;    // the frames she has been audibly speaking
    i64 last_peak = -1;  // the last peak already looked at
    i32 threshold = 1000;
    i32 hold = 60;
    i32 hold_count = 0;
    i32 rotation = 0;
    bool active = false;
    bool loud = false;
};

// A clip starts at `start_frame`; the threshold and the hold carry over from the last clip.
void restart_lipsync(LipSyncState& state, Bytes shapes, std::vector<u32> peaks, i64 start_frame);

// The peaks that have passed `diff` frames after the start (diff >= 1): one a frame for the
// first three frames, then frames of 1000 / 59.8261 ms against 20 ms a peak.
i64 lipsync_passed_peaks(i64 diff);

// The step of the update at `frame`: no shape, one, or a shape and the resting mouth that ends
// the clip.
std::vector<i32> lipsync_step(LipSyncState& state, i64 frame, const MouthShapeTable& table);

// The speaking time: while the state is active and the last step heard her, the frames since
// the last update (`last_seen`) are added to the position. `last_seen` becomes `frame`.
void add_speaking_time(LipSyncState& state, std::optional<i64>& last_seen, i64 frame);

}  // namespace km::scene
