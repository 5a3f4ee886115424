/*
 * Drives a mouth shape per frame from a clip's audio peaks. The authored shapes of each clip come
 * from the two content files, and the fallback shape table comes from the code image. chunk_peaks
 * reduces samples to one peak per chunk, and restart_lipsync arms the state with them. Each
 * lipsync_step counts the peaks passed since the start frame and takes the loudest new one,
 * picking the authored shape at the speaking position or a rotating table shape. add_speaking_time
 * advances that position, and the clip ends when it reaches the peak count or when quiet time
 * covers every peak.
 */
#include "scene/sim/lipsync.hpp"

#include <algorithm>
#include <limits>

#include "platform/files.hpp"

namespace km::scene {
namespace {

constexpr i64 i64_max = std::numeric_limits<i64>::max();
constexpr i64 i64_min = std::numeric_limits<i64>::min();

// Peaks per frame after the first three: a game frame of 1000 / 59.8261 ms against 20 ms a peak,
// the quotient as the game rounds it (one unit in the last place above the exact one).
constexpr double peaks_per_frame = 0.8357556317393245;
// About 16.715 ms; quiet_step compares elapsed frames in these units against 20 ms a peak.
constexpr double frame_ms = 1000.0 / 59.8261;
constexpr double peak_ms = 20.0;

constexpr const char* index_file = "assets/lipsync/lipsync_add.dat";
constexpr const char* data_file = "assets/lipsync/lipsync.dat";

i64 saturating_sub(i64 a, i64 b) {
    i64 result = 0;
    // Clamps to the far end instead of wrapping.
    if (__builtin_sub_overflow(a, b, &result)) return a < b ? i64_min : i64_max;
    return result;
}

// A non-negative real truncated to a count, the largest count when it does not fit.
i64 saturating_count(double value) {
    // NaN and values at or below 0 give 0, and values from 2^63 up give the largest count rather
    // than overflowing the cast.
    if (!(value > 0)) return 0;
    if (value >= 9223372036854775808.0) return i64_max;
    return static_cast<i64>(value);
}

Result<Bytes> read_content_file(const std::filesystem::path& content, const char* name) {
    auto bytes = read_file_or_reason(content / name);
    if (!bytes) return fail("{}: {}", name, error_text(bytes.error()));
    return std::move(*bytes);
}

// No new loud peak: the rotation starts over, and once every peak and the clip's time have
// passed the mouth comes to rest and the clip ends.
std::vector<i32> quiet_step(LipSyncState& state, i64 last, i64 diff) {
    state.last_peak = std::max(state.last_peak, last);
    state.loud = false;
    state.hold_count = 0;
    state.rotation = 0;
    const i64 d = state.peak_count;
    // Needs the last peak reached and the elapsed time to cover every peak: 100 peaks need 2,000
    // ms, so a diff of at least 120 frames. A clip with no peaks ends at its first step with diff
    // 0 or more.
    if (last >= d - 1 && static_cast<double>(diff) * frame_ms >= peak_ms * static_cast<double>(d)) {
        state.active = false;
        return {resting_mouth};
    }
    return {};
}

}  // namespace

Result<LipSyncTables> load_lipsync_tables(const std::filesystem::path& content,
                                          const StaticImage& image) {
    LipSyncTables tables;
    tables.index = KM_TRY(read_content_file(content, index_file));
    tables.data = KM_TRY(read_content_file(content, data_file));
    const std::vector<u32> words =
        static_read_words(image, lipsync_shape_table_address, tables.shape_table.size());
    std::ranges::transform(words, tables.shape_table.begin(),
                           [](u32 word) { return static_cast<i32>(word); });
    return tables;
}

Bytes lipsync_clip_shapes(const LipSyncTables& tables, u32 clip) {
    // Each clip has an 8-byte index entry, a 32-bit data offset and then a length, so clip 3 reads
    // bytes 24..31.
    const u64 entry = u64{8} * clip;
    if (!fits(tables.index.size(), entry, 8)) return {};
    const u32 offset = load_u32(tables.index.data() + entry);
    const u32 length = load_u32(tables.index.data() + entry + 4);
    // The last two bytes of the length are not shapes. A length below 2 gives no shapes, as does
    // an entry or range outside the files.
    const u32 count = length < 2 ? 0 : length - 2;
    if (!fits(tables.data.size(), offset, count)) return {};
    const auto first = tables.data.begin() + offset;
    return Bytes(first, first + count);
}

std::vector<u32> chunk_peaks(std::span<const i16> samples, u32 chunk) {
    std::vector<u32> peaks;
    if (chunk == 0) return peaks;
    // Only whole chunks count: 250 samples in chunks of 100 give two peaks, and the last 50
    // samples are dropped.
    for (std::size_t start = 0; samples.size() - start >= chunk; start += chunk) {
        u32 peak = 0;
        // Looks at every fifth sample; the magnitude is taken in i32, so -32768 becomes 32768.
        for (u32 i = 0; i < chunk; i += 5) {
            const i32 sample = samples[start + i];
            peak = std::max(peak, static_cast<u32>(sample < 0 ? -sample : sample));
        }
        peaks.push_back(peak);
    }
    return peaks;
}

void restart_lipsync(LipSyncState& state, Bytes shapes, std::vector<u32> peaks, i64 start_frame) {
    state.shapes = std::move(shapes);
    state.peaks = std::move(peaks);
    state.peak_count = static_cast<i64>(state.peaks.size());
    state.start_frame = start_frame;
    state.position = 0;
    state.hold_count = 0;
    state.rotation = 0;
    state.active = true;
    state.loud = false;
    state.last_peak = -1;
}

i64 lipsync_passed_peaks(i64 diff) {
    // One peak a frame for the first three frames, then peaks_per_frame a frame: a diff of 13
    // gives 3 + floor(10 x 0.8357...) = 11.
    if (diff < 1) return 0;
    const i64 first = std::min<i64>(diff, 3);
    const i64 later = saturating_count(static_cast<double>(diff - 3) * peaks_per_frame);
    return later > i64_max - first ? i64_max : first + later;
}

std::vector<i32> lipsync_step(LipSyncState& state, i64 frame, const MouthShapeTable& table) {
    if (!state.active) return {};
    const i64 diff = saturating_sub(frame, state.start_frame);
    if (diff < 1) return quiet_step(state, -1, diff);

    const i64 d = state.peak_count;
    const i64 passed = std::min(lipsync_passed_peaks(diff), d);
    const i64 last = passed - 1;
    const i64 first_new = std::max<i64>(state.last_peak + 1, 0);
    // No peak past last_peak has passed since the previous step.
    if (passed <= first_new) return quiet_step(state, last, diff);

    // The loudest of the new peaks, compared as the game compares them (signed).
    i32 loudest = std::numeric_limits<i32>::min();
    for (i64 i = first_new; i < passed; ++i)
        loudest = std::max(loudest, static_cast<i32>(state.peaks[static_cast<std::size_t>(i)]));
    state.last_peak = std::max(state.last_peak, last);
    state.loud = false;
    if (loudest <= 0) return quiet_step(state, last, diff);

    i32 shape = resting_mouth;
    // Reaching here needs passed > first_new >= 0, so d is at least 1 and the division below is
    // defined.
    if (loudest >= state.threshold) {
        state.loud = true;
        state.position = std::min(state.position, d);
        std::optional<i32> authored;
        if (const u64 n = state.shapes.size(); n > 0) {
            // Maps the position over d peaks onto the shapes: 40 shapes and 100 peaks put position
            // 50 at shape 20.
            const u64 at = static_cast<u64>(state.position) * n / static_cast<u64>(d);
            authored = state.shapes[std::min(n - 1, at)];
        }
        if (authored && *authored != resting_mouth) {
            shape = *authored;
            state.hold_count = 0;
            state.rotation = 0;
        } else if (state.hold_count < state.hold) {
            state.hold_count += 1;
        } else {
            // Speech without an authored shape: after each hold, one of the table's shapes, the
            // louder half of the table for louder speech.
            state.hold_count = 0;
            // Each table shape lasts two rotations in a cycle of 7: rotation 5 gives 2, or 10 when
            // the loudest peak reaches 94. k never exceeds 14, so the clamp keeps the index in the
            // table.
            const i32 k = (state.rotation / 2) % 7 + (loudest >= 94 ? 8 : 0);
            shape = table[static_cast<std::size_t>(std::min(k, 15))];
            state.rotation = state.rotation + 1 >= 1000 ? 0 : state.rotation + 1;
        }
    }
    std::vector<i32> result{shape};
    // Ends once the speaking time reaches the peak count, with a resting shape after the last one.
    if (d <= state.position) {
        result.push_back(resting_mouth);
        state.active = false;
    }
    return result;
}

void add_speaking_time(LipSyncState& state, std::optional<i64>& last_seen, i64 frame) {
    // The position grows by the frames between calls, only while the clip is active and loud; the
    // first call only records the frame.
    if (last_seen && state.active && state.loud)
        state.position += saturating_sub(frame, *last_seen);
    last_seen = frame;
}

}  // namespace km::scene
