#pragma once
// The event of a playing scene, run in step with the scene: the scene's update runs the script
// until it waits, yields with timers pending, shows a text or ends; every frame reveals the shown
// text a character at a time; the player's presses complete the text and then release it, which
// lets the script go on.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scene/command_model.hpp"
#include "scene/game_rules.hpp"
#include "scene/scene_record.hpp"

namespace km::scene {

// The text on screen.
struct TextDisplay {
    std::optional<i64> reveal_start;  // the frame the reveal starts, once known
    std::optional<i64> completed;     // the frame the whole text was shown
    std::optional<u64> release;       // the update from which the text is released
    std::string speaker;
    std::string body;
    std::optional<u32> answer;  // the choice, handed to the script on release
    u64 shown_at_update = 0;
    u64 character_count = 0;
    i64 shown_at_frame = 0;
    u64 reveal_start_update = 0;
    u64 revealed = 0;
    std::optional<u16> mode;
    i32 reveal_accumulator = 0;
    bool completed_by_press = false;
};

// A countdown holds the updates left in value; a fade wait counts in count the updates seen with
// the fade idle.
struct Timer {
    enum class Kind : u8 { Countdown, FadeWait };
    Kind kind = Kind::Countdown;
    u32 count = 0;
    i64 value = 0;
};

// A text the script asked for, shown on the next update.
struct PendingText {
    std::string speaker;
    std::string body;
    u64 character_count = 0;
    std::optional<u16> mode;
    std::optional<u32> answer;
};

// What one scheduler update reports, in order.
struct SchedulerItem {
    struct Command {
        std::vector<i32> args;
        std::vector<Effect> effects;
        u64 update = 0;
        u32 id = 0;
    };
    struct Text {
        std::string speaker;
        std::string body;
        u64 update = 0;
        u64 character_count = 0;
        std::optional<u16> mode;
    };
    struct Released {
        u64 update = 0;
    };
    struct End {
        u64 update = 0;
    };

    std::variant<Command, Text, Released, End> kind;
};

enum class SchedulerState : u8 { Running, Yielded, Waiting, TextPending, TextShown, Ended };

inline constexpr u64 scheduler_steps_per_update = 100'000;

// The scheduler of a scene's event; the scene's state begins with these fields.
struct EventScheduler {
    std::optional<u64> pending_voice;  // the update a started voice clip plays from
    std::optional<TextDisplay> text_display;
    SchedulerState state = SchedulerState::Running;
    u64 wait_until = 0;  // read only while waiting
    EventRun run;
    ScriptHost host;
    std::vector<Timer> timers;
    std::optional<PendingText> pending_text;
    std::optional<u32> resume;
    ScriptedAnswers answers;
    std::array<i32, 5> text_speeds{};
    i8 speed_index = 0;  // negative: texts show whole at once
};

// One update `u` at frame `t`: the timers count down (fade waits count only while the fade is
// idle), then the script goes on as far as its state lets it, at most 100,000 steps.
std::vector<SchedulerItem> scheduler_update(EventScheduler& s, u64 u, i64 t, const FadeState& fade);

// One frame's reveal of the shown text, paced by the text speed (twice as fast after a frame of
// phase 2).
void scheduler_text_step(EventScheduler& s, i64 t, const PhaseSource& phases);

// A press at frame `t`: it completes the text being revealed, or releases a complete one at the
// update numbered run count + 5.
void scheduler_press(EventScheduler& s, i64 t, i64 run_count);

}  // namespace km::scene
