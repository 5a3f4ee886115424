#pragma once
// What the game's script commands do, modelled: each command becomes a list of effects the scene
// carries out (camera, fade, face, motion, voice, music, waits) and, for a query, the value the
// script receives in its accumulator. The host keeps the small part of the game's state that
// commands read and change: flags, scoped counters, the random state and the heroines' records.
// Choices and query answers the model cannot know come from an Answers.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scene/commands.hpp"
#include "scene/event_run.hpp"
#include "scene/game_rules.hpp"
#include "scene/script_machine.hpp"
#include "scene/script_vm.hpp"
#include "sound/audio.hpp"

namespace km::scene {

// One modelled effect. The kinds are in this order and keep their numbers (kind.index()): the
// scene queues some of them by number.
struct Effect {
    // A shown text; the mode is the text's choice mode, the answer the player's choice.
    struct Text {
        std::string speaker;
        std::string extra;
        std::string body;
        std::optional<u32> answer;
        std::optional<u16> mode;
    };
    struct Yield {};
    struct Wait {
        u32 ticks = 0;
    };
    // Until input or a state of the game the model does not keep.
    struct WaitIndefinitely {};
    struct WaitForVoice {};
    struct WaitForFade {};
    struct VoiceClip {
        i32 clip = 0;
        std::optional<u32> level;
        std::optional<u32> frames;
    };
    struct VoiceSlot {
        u32 slot = 0;
        u32 id = 0;
    };
    struct FaceMood {
        u32 mood = 0;
        i32 delay = 0;
    };
    struct FaceAfterTransition {
        u32 mood = 0;
    };
    struct Motion {
        u32 motion = 0;
        std::optional<u32> blend;
        std::optional<u32> hold;
    };
    struct QueueMotion {
        u32 motion = 0;
        u32 timeout = 0;
        u32 blend = 0;
    };
    struct CameraPreset {
        u32 preset = 0;
        std::optional<u32> over;
        bool snap = true;
    };
    struct Fade {
        bool out = false;
        u32 frames = 0;
        i32 screen = 0;
    };
    struct Bgm {
        u32 bgm = 0;
        std::optional<u32> fade;
    };
    struct SePlayer {
        u32 player = 0;
        u32 id = 0;
        std::optional<u32> volume;
    };
    struct AmbientPlayer {
        u32 player = 0;
        u32 sequence = 0;
        u32 volume = 0;
    };
    struct StopSequence {
        u32 fade = 0;
    };
    struct StopAmbient {
        u32 fade = 0;
    };
    struct SetActor {
        u32 actor = 0;
    };
    struct ChangeScene {
        u32 scene = 0;
    };
    struct FlowDispatch {
        u32 kind = 0;
        u32 a = 0;
        u32 b = 0;
    };
    struct Flag {
        u32 flag = 0;
        bool value = false;
    };
    struct Counter {
        u32 id = 0;
        i32 amount = 0;
        u32 value = 0;  // the counter after the change
    };
    // A query command's answer; modelled is false when neither the model nor the answers knew it.
    struct Query {
        std::string name;
        std::vector<i32> args;
        u32 id = 0;
        u32 value = 0;
        bool modelled = false;
    };
    // A command with no modelled effect, named as the command table names it.
    struct Command {
        std::string name;
        std::string category;
        std::string conf;
        std::vector<i32> args;
        u32 id = 0;
    };
    struct CallEvent {
        u32 key = 0;
    };
    struct ReturnToEvent {
        u32 key = 0;
    };
    struct End {
        u32 result = 0;
    };
    struct Stopped {
        std::string reason;
    };

    std::variant<Text, Yield, Wait, WaitIndefinitely, WaitForVoice, WaitForFade, VoiceClip,
                 VoiceSlot, FaceMood, FaceAfterTransition, Motion, QueueMotion, CameraPreset, Fade,
                 Bgm, SePlayer, AmbientPlayer, StopSequence, StopAmbient, SetActor, ChangeScene,
                 FlowDispatch, Flag, Counter, Query, Command, CallEvent, ReturnToEvent, End,
                 Stopped>
        kind;

    // The effect as traces show it, on one line.
    std::string text() const;
};

// The sound event an effect asks for: music, a sound effect, an ambient loop, the two stops and
// a voice clip of a clip number 0 or above; none for every other effect.
std::optional<SoundEvent> sound_event_of(const Effect& effect);

struct CommandResult {
    std::optional<u32> value;  // present for query commands only
    std::vector<Effect> effects;
};

// The player's choices and the answers to queries the model cannot compute.
class Answers {
  public:
    virtual ~Answers() = default;
    // The answer to a text shown with a choice mode.
    virtual std::optional<u32> choice(std::string_view speaker, std::string_view body,
                                      u16 mode) = 0;
    // A fixed answer for a query command.
    virtual std::optional<u32> query(u32 id, std::span<const i32> args) = 0;

  protected:
    Answers() = default;
    Answers(const Answers&) = default;
    Answers& operator=(const Answers&) = default;
};

// Choice modes 2 to 5 ask the player; other modes show a text without a choice.
bool is_choice_mode(u16 mode);

// Choices from a list, each handed out once: modes 2 to 5 take the next one, or 1 once the list
// is used up; other modes take none. Query answers from a map by command id.
class ScriptedAnswers final : public Answers {
  public:
    ScriptedAnswers() = default;
    explicit ScriptedAnswers(std::vector<u32> choices, std::map<u32, u32> queries = {})
        : choices_(std::move(choices)), queries_(std::move(queries)) {}

    std::optional<u32> choice(std::string_view speaker, std::string_view body, u16 mode) override;
    std::optional<u32> query(u32 id, std::span<const i32> args) override;

    std::size_t position() const { return position_; }

  private:
    std::vector<u32> choices_;
    std::map<u32, u32> queries_;
    std::size_t position_ = 0;
};

// 1 for every choice of modes 2 to 5; no query answers.
class DefaultAnswers final : public Answers {
  public:
    std::optional<u32> choice(std::string_view speaker, std::string_view body, u16 mode) override;
    std::optional<u32> query(u32 id, std::span<const i32> args) override;
};

// What the game alone knows of its heroines: the names its scripts call them by (the surnames
// and the second heroine's given name) and the one-letter prefixes of their model files, by
// heroine 0 to 2. None of it is built in; an empty name matches no text.
struct HeroineConfig {
    std::array<std::string, 3> surnames;
    std::string second_given_name;
    std::array<std::string, 3> model_prefixes;
};

// The game's two tables of the heroine stage rule: the 16 thresholds and the 48 signed bytes of
// twelve rows.
struct CommandTables {
    std::array<u8, 16> thresholds{};
    std::array<i8, 48> rows{};
};

// The effects a whole-event run may record before it stops.
inline constexpr u64 event_effect_limit = 20'000;

// The world of the command model for one scene.
struct ScriptHost {
    // Over the built-in command table; the text map holds the player's name under key 0.
    ScriptHost(std::shared_ptr<const ScriptMachine> machine, HeroineSaveState state,
               HeroineConfig config);

    HeroineSaveState save_state;
    std::optional<CommandTables> command_tables;  // set by the scene's builder
    std::shared_ptr<const ScriptMachine> machine;
    const CommandTable* commands;  // the process's shared table
    std::map<u16, std::string> texts;
    u64 step_limit = event_step_limit;
    u64 effect_limit = event_effect_limit;
    HeroineConfig config;
};

// The effects of command `id` with its arguments, and its value when it is a query. `texts`
// holds, per argument, the script's string the argument names (none for plain numbers). The
// model has no failure: an unknown command is one command effect named "cmd_{:03x}".
CommandResult model_command(ScriptHost& host, u32 id, std::span<const i32> args,
                            std::span<const std::optional<std::string>> texts, Answers& answers);

// The items' texts joined: a text as it is, an id by the host's text map, or "{v<id>}" for an id
// the map lacks.
std::string text_of(const ScriptHost& host, std::span<const TextItem> items);

}  // namespace km::scene
