#pragma once
// The running state of one heroine scene: everything the per-frame scene step needs that comes
// from files, the game's code image and the save, built once when the scene starts. It holds the
// event's scheduler with its script run and command model, the eyes, lip sync, voice bank and
// motion with their tables, the screen fade and the scene's counters.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "platform/error.hpp"
#include "scene/command_model.hpp"
#include "scene/event_scheduler.hpp"
#include "scene/game_rules.hpp"
#include "scene/resources.hpp"
#include "scene/scene_record.hpp"
#include "scene/script_machine.hpp"
#include "scene/sim/eyes.hpp"
#include "scene/sim/lipsync.hpp"
#include "scene/sim/motion.hpp"
#include "sound/siren.hpp"

namespace km::scene {

// What the scene step returns on an update: everything posing and drawing need for it.
struct SceneInputs {
    std::vector<MotionChannel> channels;  // the active motion layers in slot order, at most 3
    std::optional<u32> block;             // the outfit block of the last outfit change
    std::optional<u32> lhand;             // the last hand shapes the motion showed
    std::optional<u32> rhand;
    std::optional<u32> dispatch;  // the prop block the heroine holds
    u64 update = 0;               // this update's number
    i64 frame = 0;                // and its frame
    u32 heroine = 0;
    u32 base_block = 0;
    u32 period = 0;
    i32 mood = 0;
    i32 eye_cell = -1;
    i32 eye = 0;
    u32 eye_mode = 0;
    i32 mouth = resting_mouth;
    i32 fade = fade_black;        // 16.16: -65,536 black, 0 clear
    i32 fade_ahead = fade_black;  // the level two fade sub-steps ahead
    i32 camera_preset = -1;

    friend bool operator==(const SceneInputs&, const SceneInputs&) = default;
};

// One event the scene queued for its player. Effects keep the numbers of their kinds (0 to 29);
// a scheduler item is kind 30 and a voice start kind 31.
struct SceneEvent {
    struct VoiceStart {
        i64 frame = 0;
        u32 clip = 0;
    };

    std::variant<Effect, SchedulerItem, VoiceStart> kind;

    u32 number() const;
};

inline constexpr u32 scheduler_item_event = 30;
inline constexpr u32 voice_start_event = 31;

// The voice clips: the codec tables, the clip table (8 bytes a clip: offset and length in
// sixteenths of a byte), the clip data and the loudness peaks of every clip started so far.
struct VoiceBank {
    std::shared_ptr<const TablePack> pack;
    Bytes table;
    Bytes samples;
    std::map<u32, std::shared_ptr<const std::vector<u32>>> peaks;
};

struct SceneState {
    // The event: its scheduler with the script run, the command model, the answers and the text
    // speeds.
    EventScheduler scheduler;
    EyeState eyes;
    EyeTables eye_tables;
    LipSyncState lipsync;
    LipSyncTables lipsync_tables;
    VoiceBank voices;
    std::map<u64, i32> voice_schedule;  // clip by the update it starts at
    MotionTables motion_tables;
    MotionState motion;

    std::vector<SceneEvent> events;  // queued for the player, taken after each step
    std::optional<SceneInputs> previous;
    std::optional<u32> lhand;
    std::optional<u32> rhand;
    std::optional<u32> block;
    std::optional<u32> dispatch;

    PhaseSource phases;
    i64 frame = 0;
    u64 update = 0;
    i64 phase_runs = -1;  // runs of phase-0 frames seen, counted at their first frame
    std::shared_ptr<const StaticImage> image;
    i64 first_frame = 0;
    u64 script_start_update = 0;

    FadeState fade;

    i32 mouth = resting_mouth;
    i32 mouth_hold = 0;  // updates the last spoken shape stays after lip sync falls quiet
    std::optional<i64> last_seen;

    i32 camera_preset = -1;
    u32 heroine = 0;
    u32 base_block = 0;
    u32 period = 0;
};

// What a scene is built from. The heroine's names and model prefixes come with the config.
struct SceneSetup {
    std::shared_ptr<const StaticImage> image;
    std::shared_ptr<const ScriptMachine> machine;
    std::filesystem::path content;
    std::optional<u64> random_state;
    std::optional<HeroineSaveState> save_state;
    std::optional<i32> previous_preset;  // the camera preset a record saw before the scene
    PhaseSource phases;
    ScriptedAnswers answers;
    TextMap texts;
    i64 first_frame = 0;
    u64 script_start_update = 0;
    u32 event = 0;
    u32 month = 4;
    u32 hour = 12;
    i8 text_speed = 1;
    u8 calendar_flag = 0;
    std::array<u8, 3> hair_first{};
    std::array<u8, 3> hair_second{};
    HeroineConfig config;
};

// The voice files below the content folder.
inline constexpr std::string_view voice_pack_path = "engine/g7221.pack";
inline constexpr std::string_view voice_table_path = "assets/sys/Siren14Voice.vtb";
inline constexpr std::string_view voice_data_path = "assets/sys/Siren14Voice.spp";

// The scene of the setup's event. Errors: "address {:#x} outside the static image" when the image
// lacks a table the scene reads, "event id names no heroine", "{}: {}" with a voice file's
// relative name and the system's text, and the texts of the event's start, the hair and base
// block lookups, the codec tables, the motion tables and the lip-sync tables.
Result<SceneState> load_scene_state(SceneSetup setup);

// The camera preset the event before `event` leaves on screen: its last camera preset command,
// run with the default answers for at most 20,000 steps; none when that event does not start or
// sets none.
std::optional<i32> find_previous_preset(std::shared_ptr<const ScriptMachine> machine, u32 event,
                                        const HeroineSaveState& state, const HeroineConfig& config);

// The heroine stage rule's tables: 16 bytes at 0x2101E63 and 48 at 0x2101E62 (the image must
// hold them).
CommandTables read_command_tables(const StaticImage& image);

}  // namespace km::scene
