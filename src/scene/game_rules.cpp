/*
 * Computes small game rules natively from the static image's tables, the save state and one
 * block-archive file. Hour and month thresholds read from the image give day phases, which
 * day_period, period_for_mode and season_of_month fold into smaller ranges. Flag ids decode to
 * (bank, index) pairs, with bank 0 spreading over banks 1 to 3. No function keeps state between
 * calls.
 */
#include "scene/game_rules.hpp"

#include <algorithm>
#include <bit>

#include "platform/files.hpp"

namespace km::scene {
namespace {

constexpr u32 month_thresholds = 0x2101CFC;  // four i32, t0..t3
constexpr u32 hour_thresholds = 0x2101D48;   // six u8, h0..h5
constexpr u32 hour_rows = 0x2101D4E;         // four rows of three u8

// Phase 0 maps to period 2, phase 1 to period 0 and phase 2 to period 1.
constexpr std::array<u8, 3> period_by_phase{2, 0, 1};

// The index of the first month threshold the month does not exceed (signed), 4 past them all.
u32 month_slot(const StaticImage& image, i32 month) {
    // The first threshold at or above the month wins: with thresholds 2, 5, 8 and 11, month 4
    // gives slot 1 and month 12 gives 4.
    for (u32 i = 0; i < 4; ++i)
        if (month <= static_cast<i32>(static_read_u32(image, month_thresholds + 4 * i))) return i;
    return 4;
}

i32 truncating_quotient(i64 numerator, i32 frames) {
    // Frame counts below 1 count as 1, so the whole distance is covered in one step.
    return static_cast<i32>(numerator / std::max(frames, 1));
}

}  // namespace

HeroineSaveState default_heroine_save_state(u64 random_state) {
    HeroineSaveState state;
    state.random_state = random_state;
    return state;
}

u8 day_phase_by_month(const StaticImage& image, i32 month, u32 hour) {
    const u32 slot = month_slot(image, month);
    // Slot 4, a month past every threshold, reuses row 0.
    const u32 row = slot == 4 ? 0 : slot;
    // An hour at or past all three bounds of the row wraps to phase 0.
    for (u8 phase = 0; phase < 3; ++phase)
        if (hour < static_read_u8(image, hour_rows + 3 * row + phase)) return phase;
    return 0;
}

u8 day_phase_by_hour(const StaticImage& image, u32 hour) {
    // h5 is tested before h0..h4, so any hour below it gives 5.
    if (hour < static_read_u8(image, hour_thresholds + 5)) return 5;
    for (u8 phase = 0; phase < 5; ++phase)
        if (hour < static_read_u8(image, hour_thresholds + phase)) return phase;
    return 5;
}

u8 day_period(const StaticImage& image, i32 month, u32 hour, DayPeriodFlags flags) {
    u32 r = 0;
    if (flags.use_month && !flags.hour_only) {
        r = day_phase_by_month(image, month, hour);
        // late turns phase 1 into 2, which means period 1 instead of 0.
        if (r == 1 && flags.late) r = 2;
    } else {
        // Hour phases fold into three: 3 becomes 2, 4 and 5 become 0, and the rest become 1, or 2
        // when late.
        switch (day_phase_by_hour(image, hour)) {
            case 3:
                r = 2;
                break;
            case 4:
            case 5:
                r = 0;
                break;
            default:
                r = flags.late ? 2 : 1;
        }
    }
    // night forces period 2 whatever the phase.
    return flags.night ? 2 : period_by_phase[r];
}

u8 period_of_hour_index(u32 index) {
    if (index == 3) return 1;
    if (index == 4 || index == 5) return 2;
    return 0;
}

u8 period_for_mode(const StaticImage& image, i32 month, u32 hour, u32 mode) {
    if (mode != 3 && mode != 4) return 0;
    return period_by_phase[day_phase_by_month(image, month, hour)];
}

u8 season_of_month(const StaticImage& image, i32 month) {
    const u32 slot = month_slot(image, month);
    return static_cast<u8>(slot == 4 ? 0 : slot);
}

u8 hour_period(const HeroineSaveState& state) {
    // Hour 4 gives 5, hour 10 gives 1 (the first bound above it is 12), and hour 21 or later gives
    // 5.
    constexpr std::array<u32, 6> bounds{5, 8, 12, 15, 18, 21};
    if (state.hour < bounds[0]) return 5;
    for (u8 period = 0; period < 5; ++period)
        if (state.hour < bounds[period + 1]) return period;
    return 5;
}

u8 month_quarter(const HeroineSaveState& state) {
    // Month 4 gives 1; months 12 and up give 0 rather than 4.
    if (state.month >= 12) return 0;
    return static_cast<u8>(state.month / 3);
}

std::optional<i32> block_file_number(const StaticImage& image, i32 block, i32 extra) {
    const u32 table = static_read_u32(image, block_table_pointer);
    // Only the block's low 16 bits are compared, and the first matching entry of the linear scan
    // wins.
    const u16 key = static_cast<u16>(block);
    for (u32 i = 0; i < block_table_entries; ++i) {
        if (static_read_u16(image, table + 4 * i) != key) continue;
        // The second halfword is signed: 0xFFFE reads as -2, so extra 1 gives -1. The sum is taken
        // in u32 and wraps.
        const auto offset = static_cast<i16>(static_read_u16(image, table + 4 * i + 2));
        return static_cast<i32>(static_cast<u32>(extra) + static_cast<u32>(i32{offset}));
    }
    return std::nullopt;
}

std::optional<std::array<float, 3>> block_placement(const std::filesystem::path& arc_folder,
                                                    u32 block, u32 heroine) {
    constexpr u64 record_size = 40;
    if (heroine > 2) return std::nullopt;
    const auto file = read_file(arc_folder / "block3d.arc" / "0202.bin");
    if (!file) return std::nullopt;
    const ByteSpan bytes = *file;
    const auto count = read_u32_at(bytes, 0);
    if (!count) return std::nullopt;
    // Records are keyed by the block's hundreds digits: block 12345 looks for key 23.
    const u32 key = (block / 100) % 100;
    for (u64 i = 0; i < *count; ++i) {
        // Records are 40 bytes after the 4-byte count: a u32 key, then one 12-byte triple of reals
        // per heroine.
        const u64 at = 4 + record_size * i;
        const auto record_key = read_u32_at(bytes, at);
        if (!record_key) return std::nullopt;  // the records end before the count says
        if (*record_key != key) continue;
        const u64 reals = at + 4 + 12 * heroine;
        if (!fits(bytes.size(), at, record_size)) return std::nullopt;
        std::array<float, 3> placement{};
        for (u64 k = 0; k < 3; ++k)
            placement[k] = std::bit_cast<float>(load_u32(bytes.data() + reals + 4 * k));
        return placement;
    }
    return std::nullopt;
}

u32 volume_step(u8 level) {
    // Level 18 gives 126; levels 19 and above are capped at 127.
    return std::min<u32>(7u * level, 127);
}

i32 volume_attenuation(u8 level) {
    // Level 1 gives k 266, d 234 and -299 after truncation. Level 15 and above give d 0, and so 0.
    if (level == 0) return -1024;
    const i32 k = (500 * level + 7500) / 30;
    const i32 d = std::max(500 - k, 0);
    return -(640 * d / 500);
}

void start_fade_out(FadeState& fade, i32 frames) {
    // From clear (0) over 16 frames the step is -4096. Counter and delay limit are kept as they
    // are.
    fade.mode = fade_mode_out;
    fade.step = truncating_quotient(i64{fade_black} - fade.level, frames);
}

void start_fade_in(FadeState& fade, i32 frames, i32 delay) {
    fade.mode = fade_mode_in;
    // From black over 16 frames the step is +4096.
    fade.step = truncating_quotient(-i64{fade.level}, frames);
    fade.counter = 0;
    fade.delay_limit = delay;
}

FlagKey decode_flag_id(u32 id) {
    // 0x10E6 decodes to (1, 0xE6) and 0x4005 to (0, 0x1005): bit 14 moves down to index bit 12.
    return {(id >> 12) & 3, (id & 0xFFF) | ((id >> 2) & 0x1000)};
}

void set_flag(FlagSet& flags, u32 id, bool on) {
    const auto [bank, index] = decode_flag_id(id);
    const u32 first = std::max(bank, 1u);
    const u32 last = bank != 0 ? bank : 3;
    for (u32 b = first; b <= last; ++b) {
        if (on)
            flags.insert({b, index});
        else
            flags.erase({b, index});
    }
}

bool test_flag(const FlagSet& flags, u32 id) {
    const auto [bank, index] = decode_flag_id(id);
    return flags.contains({std::max(bank, 1u), index});
}

u8 heroine_stage(const HeroineSaveState& state, u32 heroine, std::span<const u8> thresholds,
                 std::span<const i8> rows) {
    const HeroineRecord& record = state.heroines[heroine % 3];
    // b is the index of the first threshold above the stage byte, or 15 when there is none.
    const auto above = std::find_if(thresholds.begin(), thresholds.end(),
                                    [&](u8 t) { return t > record.stage_byte; });
    const i32 b = above == thresholds.end() ? 15 : static_cast<i32>(above - thresholds.begin());
    const i64 c = record.stage_column;
    // Column c reads the four bytes starting at 4c + 16, so column -4 starts at the beginning of
    // the table. Columns outside the checked range give 4.
    if (c < -4 || 4 * c + 21 > static_cast<i64>(rows.size())) return 4;
    const auto row = rows.subspan(static_cast<std::size_t>(4 * c + 16), 4);
    for (u8 stage = 0; stage < 4; ++stage)
        if (b < row[stage]) return stage;
    return 4;
}

u8 heroine_phase(const HeroineSaveState& state, u32 heroine) {
    constexpr std::array<std::array<u32, 2>, 3> flag_ids{{
        {0x10E6, 0x10BC},
        {0x20D6, 0x20B6},
        {0x30E3, 0x30C1},
    }};
    const u32 h = heroine % 3;
    const u32 flags = state.heroines[h].flags;
    // Bit 0 comes first, so a default record (flags 1) gives 3. Bit 0x400 then gives 0 before any
    // story flag is tested.
    if (flags & 1) return 3;
    if (flags & 0x400) return 0;
    if (test_flag(state.flags, flag_ids[h][0])) return 2;
    if (test_flag(state.flags, flag_ids[h][1])) return 1;
    return 0;
}

}  // namespace km::scene
