#pragma once
// Small rules of the game computed natively: time-of-day phases and periods, seasons, model
// block file numbers and placements, volume scales, screen-fade starts, the save's flag ids and
// the heroine stage rules. The rules that take the static image read the game's own tables in
// it; the scene checks the image with check_scene_tables before it uses them.
//
// Also the heroine's state as the scene reads it from the save (HeroineSaveState) and the
// scene's screen fade (FadeState).

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "content/bytes.hpp"
#include "content/static_image.hpp"

namespace km::scene {

// The pointer word of the game's block table, and its number of entries (4 bytes each).
inline constexpr u32 block_table_pointer = 0x207B7F4;
inline constexpr u32 block_table_entries = 147;

// One heroine's record in the save state.
struct HeroineRecord {
    u32 flags = 1;
    i8 stage_column = 0;
    u8 stage_byte = 0;
    u32 stage_set = 0;  // bits set by the scene's commands; never read from the save
    u32 state = 0;      // stored by the scene's commands; never read from the save
    std::array<u8, 2> extra_bytes{};

    friend bool operator==(const HeroineRecord&, const HeroineRecord&) = default;
};

// A flag or scoped byte of the save: (bank, index).
using FlagKey = std::pair<u32, u32>;
using FlagSet = std::set<FlagKey>;

struct HeroineSaveState {
    std::string player_name = "あなた";
    FlagSet flags;
    std::map<FlagKey, u8> scoped_bytes;
    u64 random_state = 0;
    std::array<HeroineRecord, 3> heroines{};
    u32 calendar_word0 = 26;
    u32 month = 4;
    u32 calendar_word2 = 1;
    u32 calendar_word3 = 0;
    u32 hour = 12;
    u32 heroine = 0;

    friend bool operator==(const HeroineSaveState&, const HeroineSaveState&) = default;
};

// The defaults, with the given random state.
HeroineSaveState default_heroine_save_state(u64 random_state);

// The scene's screen fade. The level is 16.16: -65,536 black, 0 clear.
inline constexpr i32 fade_black = -65536;
inline constexpr u8 fade_mode_out = 0;
inline constexpr u8 fade_mode_in = 2;
inline constexpr u8 fade_mode_idle = 3;

struct FadeState {
    i32 level = fade_black;
    i32 step = 0;
    i32 counter = 0;
    i32 delay_limit = 0;
    u8 mode = fade_mode_idle;

    friend bool operator==(const FadeState&, const FadeState&) = default;
};

// --- Time of day and seasons

// 0..2 by the hour thresholds of the month's row.
u8 day_phase_by_month(const StaticImage& image, i32 month, u32 hour);
// 0..5 by the six hour thresholds.
u8 day_phase_by_hour(const StaticImage& image, u32 hour);

struct DayPeriodFlags {
    bool use_month = false;
    bool hour_only = false;
    bool late = false;
    bool night = false;
};
u8 day_period(const StaticImage& image, i32 month, u32 hour, DayPeriodFlags flags);

u8 period_of_hour_index(u32 index);
u8 period_for_mode(const StaticImage& image, i32 month, u32 hour, u32 mode);
// 0..3 by the month thresholds.
u8 season_of_month(const StaticImage& image, i32 month);

// 0..5 by the state's hour, and 0..3 by its month, with the game's fixed bounds.
u8 hour_period(const HeroineSaveState& state);
u8 month_quarter(const HeroineSaveState& state);

// --- Model blocks

// extra + the file offset of the first block table entry whose key is the block's low 16 bits.
std::optional<i32> block_file_number(const StaticImage& image, i32 block, i32 extra);
// The heroine's three reals of the record for the block in "block3d.arc/0202.bin" below the arc
// folder; none for a missing or short file, no such record, or a record cut off by the file's end.
std::optional<std::array<float, 3>> block_placement(const std::filesystem::path& arc_folder,
                                                    u32 block, u32 heroine);

// --- Volumes and fades

u32 volume_step(u8 level);
i32 volume_attenuation(u8 level);

void start_fade_out(FadeState& fade, i32 frames);
void start_fade_in(FadeState& fade, i32 frames, i32 delay);

// --- Flags

FlagKey decode_flag_id(u32 id);
// An id of bank 0 changes banks 1 to 3.
void set_flag(FlagSet& flags, u32 id, bool on);
// Bank 0 tests bank 1.
bool test_flag(const FlagSet& flags, u32 id);

// --- Heroine stage

// 0..4 from the heroine's stage byte against the threshold list and her stage column's row of
// four signed thresholds in the row table. The heroine is taken modulo 3.
u8 heroine_stage(const HeroineSaveState& state, u32 heroine, std::span<const u8> thresholds,
                 std::span<const i8> rows);
// 0..3 from the heroine's flags word and story flags.
u8 heroine_phase(const HeroineSaveState& state, u32 heroine);

}  // namespace km::scene
