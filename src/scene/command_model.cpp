/*
 * Turns script commands into effects and query values. model_command first asks modelled_value for
 * the model's own value, which advances the random state for command 167, and then asks the
 * Answers. For a command the table marks as a query, the answer wins over the model, and 0 is used
 * when neither knows. Any other command goes to command_effects, which changes the save state
 * (stage set, state, flags, counters) and builds its effects; commands it does not know become a
 * Command effect. EffectLine renders effects for traces, sound_event_of maps effects to sound
 * events, and text_of joins text items.
 */
#include "scene/command_model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace km::scene {

namespace {

// "[a, b]" with each argument as an unsigned number.
std::string argument_list(std::span<const i32> args) {
    // Each argument is cast to u32, so for example {-1, 2} prints as "[4294967295, 2]".
    std::string text = "[";
    for (std::size_t i = 0; i < args.size(); ++i)
        text += fmt::format("{}{}", i == 0 ? "" : ", ", static_cast<u32>(args[i]));
    return text + "]";
}

// The leading space lets callers append the result directly: label "level" with value 5 gives "
// level 5", and an absent value gives nothing.
std::string optional_field(std::string_view label, const std::optional<u32>& value) {
    return value ? fmt::format(" {} {}", label, *value) : std::string();
}

// Each newline becomes " / " so that a multi-line text still fits on the one trace line that
// Effect::text promises.
std::string with_line_breaks_shown(std::string_view body) {
    std::string text;
    for (const char c : body) {
        if (c == '\n')
            text += " / ";
        else
            text += c;
    }
    return text;
}

// std::visit needs an overload here for every alternative of Effect::kind, so adding a kind to
// Effect without adding its line here does not compile.
struct EffectLine {
    std::string operator()(const Effect::Text& e) const {
        // The "speaker: " prefix appears only when the speaker is not empty.
        std::string line = e.speaker.empty() ? "" : e.speaker + ": ";
        line += with_line_breaks_shown(e.body);
        if (!e.extra.empty()) line += fmt::format(" [{}]", e.extra);
        // An answer is printed only together with a mode; an answer without a mode shows nothing.
        if (e.mode && e.answer)
            line += fmt::format("  <mode {}, chose {}>", *e.mode, *e.answer);
        else if (e.mode)
            line += fmt::format("  <mode {}>", *e.mode);
        return line;
    }
    std::string operator()(const Effect::Yield&) const { return "yield"; }
    std::string operator()(const Effect::Wait& e) const { return fmt::format("wait {}", e.ticks); }
    std::string operator()(const Effect::WaitIndefinitely&) const {
        return "wait (indefinitely: input or native state)";
    }
    std::string operator()(const Effect::WaitForVoice&) const { return "wait for voice"; }
    std::string operator()(const Effect::WaitForFade&) const { return "wait for fade"; }
    std::string operator()(const Effect::VoiceClip& e) const {
        return fmt::format("voice clip {}{}{}", e.clip, optional_field("level", e.level),
                           optional_field("frames", e.frames));
    }
    std::string operator()(const Effect::VoiceSlot& e) const {
        return fmt::format("voice slot {} id {}", e.slot, e.id);
    }
    std::string operator()(const Effect::FaceMood& e) const {
        // A zero delay is left out of the line.
        return fmt::format("face mood {}{}", e.mood,
                           e.delay != 0 ? fmt::format(" delay {}", e.delay) : "");
    }
    std::string operator()(const Effect::FaceAfterTransition& e) const {
        return fmt::format("face (after transition) mood {}", e.mood);
    }
    std::string operator()(const Effect::Motion& e) const {
        return fmt::format("motion {}{}{}", e.motion, optional_field("blend", e.blend),
                           optional_field("hold", e.hold));
    }
    std::string operator()(const Effect::QueueMotion& e) const {
        return fmt::format("queue motion {} (timeout {}, blend {})", e.motion, e.timeout, e.blend);
    }
    std::string operator()(const Effect::CameraPreset& e) const {
        return fmt::format("camera preset {}{}{}", e.preset, optional_field("over", e.over),
                           e.snap ? "" : " (no snap)");
    }
    std::string operator()(const Effect::Fade& e) const {
        return fmt::format("fade {} {} (screen {})", e.out ? "out" : "in", e.frames, e.screen);
    }
    std::string operator()(const Effect::Bgm& e) const {
        return fmt::format("bgm {}{}", e.bgm, optional_field("fade", e.fade));
    }
    std::string operator()(const Effect::SePlayer& e) const {
        return fmt::format("se player {} id {}{}", e.player, e.id, optional_field("vol", e.volume));
    }
    std::string operator()(const Effect::AmbientPlayer& e) const {
        return fmt::format("ambient player {} seq {} vol {}", e.player, e.sequence, e.volume);
    }
    std::string operator()(const Effect::StopSequence& e) const {
        return fmt::format("stop sequence (fade {})", e.fade);
    }
    std::string operator()(const Effect::StopAmbient& e) const {
        return fmt::format("stop ambient (fade {})", e.fade);
    }
    std::string operator()(const Effect::SetActor& e) const {
        return fmt::format("set actor {:#x}", e.actor);
    }
    std::string operator()(const Effect::ChangeScene& e) const {
        return fmt::format("change scene {}", e.scene);
    }
    std::string operator()(const Effect::FlowDispatch& e) const {
        return fmt::format("flow dispatch kind {} ({:#x}, {:#x})", e.kind, e.a, e.b);
    }
    std::string operator()(const Effect::Flag& e) const {
        return fmt::format("flag {:#x} = {}", e.flag, e.value ? 1 : 0);
    }
    std::string operator()(const Effect::Counter& e) const {
        // {:+} always shows the sign: id 0x10, amount -3 and value 2 print as "counter 0x10 -3 ->
        // 2".
        return fmt::format("counter {:#x} {:+} -> {}", e.id, e.amount, e.value);
    }
    std::string operator()(const Effect::Query& e) const {
        return fmt::format("query {}{} -> {}{}", e.name, argument_list(e.args), e.value,
                           e.modelled ? "" : " (unmodelled)");
    }
    std::string operator()(const Effect::Command& e) const {
        return fmt::format("[{}/{}] {}{}", e.category, e.conf, e.name, argument_list(e.args));
    }
    std::string operator()(const Effect::CallEvent& e) const {
        // {:#010x} pads to "0x" plus eight hex digits, as in 0x0000002a.
        return fmt::format("call event {:#010x}", e.key);
    }
    std::string operator()(const Effect::ReturnToEvent& e) const {
        return fmt::format("return to event {:#010x}", e.key);
    }
    std::string operator()(const Effect::End& e) const {
        return fmt::format("END (result {:#x})", e.result);
    }
    std::string operator()(const Effect::Stopped& e) const { return "STOPPED: " + e.reason; }
};

// The command's arguments as the model reads them: a missing one counts as 0 unless a command
// says otherwise, and an optional field is present when its argument is.
struct Arguments {
    // A non-owning view: the caller's arguments must outlive this Arguments.
    std::span<const i32> args;

    std::optional<i32> at(std::size_t i) const {
        return i < args.size() ? std::optional(args[i]) : std::nullopt;
    }
    i32 signed_at(std::size_t i) const { return at(i).value_or(0); }
    // A missing argument reads as 0, and a negative one wraps: -1 reads as 4294967295.
    u32 operator[](std::size_t i) const { return static_cast<u32>(signed_at(i)); }
    // Unlike at, this keeps absence apart from a value of 0, which the effects' optional fields
    // need.
    std::optional<u32> optional(std::size_t i) const {
        return i < args.size() ? std::optional(static_cast<u32>(args[i])) : std::nullopt;
    }
};

// The heroine a script's text names, else the save state's heroine.
u32 heroine_from_text(const ScriptHost& host, const std::optional<std::string>& text) {
    // False when there is no text or the configured name is empty, so unset config names never
    // match.
    const auto names = [&](const std::string& name) {
        return text && !name.empty() && *text == name;
    };
    const HeroineConfig& config = host.config;
    if (names(config.surnames[0])) return 0;
    if (names(config.surnames[1]) || names(config.second_given_name) || (text && *text == "少女"))
        return 1;
    if (names(config.surnames[2])) return 2;
    return host.save_state.heroine % 3;
}

// The model's value of a query it knows, advancing the random state for command 167.
std::optional<u32> modelled_value(ScriptHost& host, u32 id, const Arguments& a,
                                  std::span<const std::optional<std::string>> texts) {
    HeroineSaveState& state = host.save_state;
    // Only the first argument's text decides the heroine; the lambda runs only in the cases that
    // need it.
    const auto heroine = [&] {
        return heroine_from_text(host, texts.empty() ? std::nullopt : texts[0]);
    };
    switch (id) {
        case 22:
            // Going through i32 before the u32 cast means a negative column wraps to a large
            // value.
            return static_cast<u32>(i32{state.heroines[heroine()].stage_column});
        case 23:
            // Without the tables the model knows nothing, so the answers or the default 0 decide.
            if (!host.command_tables) return std::nullopt;
            return heroine_stage(state, heroine(), host.command_tables->thresholds,
                                 host.command_tables->rows);
        case 24:
            return heroine_phase(state, heroine());
        case 66:
            return month_quarter(state);
        case 89:
            return test_flag(state.flags, a[0]) ? 1u : 0u;
        case 158:
        case 182:
        case 220:
        case 507:
            return state.heroine;
        case 167: {
            // A 64-bit linear congruential step, wrapping mod 2^64. Its high 32 bits are scaled
            // into [0, bound): with r = 0x80000000 and bound 10, (2^31 * 10) >> 32 gives 5. A
            // bound of 0 returns r unscaled.
            state.random_state = state.random_state * 0x5D588B656C078965ull + 2'531'011u;
            const u64 r = state.random_state >> 32;
            const u32 bound = a[0];
            return bound != 0 ? static_cast<u32>((r * bound) >> 32) : static_cast<u32>(r);
        }
        case 369:
            return hour_period(state);
        default:
            return std::nullopt;
    }
}

Effect command_effect(const ScriptHost& host, u32 id, std::span<const i32> args) {
    // The arguments are copied so that the effect owns them after the span's storage is gone.
    const std::vector<i32> list(args.begin(), args.end());
    if (const CommandInfo* info = command_info(*host.commands, id))
        return {Effect::Command{info->name, info->category, info->conf, list, id}};
    return {Effect::Command{fmt::format("cmd_{:03x}", id), "unknown", "?", list, id}};
}

// The frames of a fade command: 10 for a negative or missing count.
u32 fade_frames(const Arguments& a) {
    const i32 frames = a.at(0).value_or(-1);
    return frames < 0 ? 10u : static_cast<u32>(frames);
}

// The effects of a command that is not a query; state changes happen here.
std::vector<Effect> command_effects(ScriptHost& host, u32 id, std::span<const i32> args) {
    const Arguments a{args};
    HeroineSaveState& state = host.save_state;
    // The current heroine's record, indexed mod 3 so that the index stays in 0..2.
    HeroineRecord& own = state.heroines[state.heroine % 3];
    switch (id) {
        case 1:
            return {{Effect::Yield{}}};
        case 2:
            // With no arguments the actor is 0x80000000; otherwise it is arg 0, even when that is
            // 0.
            return {{Effect::SetActor{args.empty() ? 0x80000000u : a[0]}}};
        case 3:
            return {{Effect::WaitForVoice{}}};
        case 6:
            return {{Effect::CameraPreset{a[0], std::nullopt, true}}};
        case 7:
        case 11:
            // These two never snap, and arg 1, when present, becomes the duration.
            return {{Effect::CameraPreset{a[0], a.optional(1), false}}};
        case 13:
        case 14:
            // 13 fades out and 14 fades in; a missing screen argument reads as 0.
            return {{Effect::Fade{id == 13, fade_frames(a), a.signed_at(1)}}};
        case 15:
            return {{Effect::Motion{a[0], a.optional(1), a.optional(2)}}};
        case 18:
            return {{Effect::ChangeScene{a[0]}}};
        case 29:
            // Stages 1 to 10 map to bits 0 to 9, so stage 3 sets bit 2 (value 4). An out-of-range
            // or missing stage changes nothing, but the command effect is still emitted.
            if (args.size() >= 2 && a[1] >= 1 && a[1] <= 10) own.stage_set |= 1u << (a[1] - 1);
            return {
                {Effect::Command{"char_stage_set", "actor", "M", {args.begin(), args.end()}, id}}};
        case 30:
            // The state changes only when the second argument exists.
            if (args.size() >= 2) own.state = a[1];
            return {{Effect::Command{
                "char_state_update", "actor", "M", {args.begin(), args.end()}, id}}};
        case 52:
            return {{Effect::FaceMood{a[0], a.signed_at(1)}}};
        case 68:
            // A negative arg 0 waits without end; a missing one gives Wait{0}.
            if (a.signed_at(0) < 0) return {{Effect::WaitIndefinitely{}}};
            return {{Effect::Wait{a[0]}}};
        case 85: {
            // The flag is set unless arg 1 exists and is 0, so a one-argument call sets it.
            const bool value = !(args.size() >= 2 && a[1] == 0);
            set_flag(state.flags, a[0], value);
            return {{Effect::Flag{a[0], value}}};
        }
        case 92:
            // A missing clip reads as -1, which sound_event_of turns into no sound event.
            return {{Effect::VoiceClip{a.at(0).value_or(-1), a.optional(1), a.optional(2)}}};
        case 93:
            return {{Effect::QueueMotion{a[0], a[1], a[2]}}};
        case 104:
            return {{Effect::Bgm{a[0], a.optional(1)}}};
        case 105:
            return {{Effect::SePlayer{a[0], a[1], a.optional(2)}}};
        case 106:
            return {{Effect::AmbientPlayer{a[0], a[1], a[2]}}};
        case 108:
            return {{Effect::StopSequence{a[0]}}};
        case 110:
            return {{Effect::StopAmbient{a[0]}}};
        case 251:
            return {{Effect::VoiceSlot{a[0], a[1]}}};
        case 263: {
            // Counters are keyed like flags, bank 0 read as bank 1.
            const auto [bank, index] = decode_flag_id(a[0]);
            // operator[] creates a zero counter for a new key.
            u8& counter = state.scoped_bytes[{std::max(bank, 1u), index}];
            // Summing in i64 avoids overflow before the clamp: 250 + 10 stores 255, and 3 - 5
            // stores 0.
            const i64 value = std::clamp<i64>(i64{counter} + a.signed_at(1), 0, 255);
            counter = static_cast<u8>(value);
            return {{Effect::Counter{a[0], a.signed_at(1), static_cast<u32>(value)}}};
        }
        case 302:
            return {{Effect::FlowDispatch{a[0], a[1], a[2]}}};
        case 310:
            return {{Effect::FaceAfterTransition{a[0]}}};
        default:
            return {command_effect(host, id, args)};
    }
}

}  // namespace

std::string Effect::text() const {
    return std::visit(EffectLine{}, kind);
}

// A missing Bgm fade becomes "no fade" with a fade value of 0.
std::optional<SoundEvent> sound_event_of(const Effect& effect) {
    if (const auto* e = std::get_if<Effect::Bgm>(&effect.kind))
        return MusicEvent{e->bgm, e->fade.has_value(), e->fade.value_or(0)};
    if (const auto* e = std::get_if<Effect::SePlayer>(&effect.kind))
        return SoundEffectEvent{e->player, e->id};
    if (const auto* e = std::get_if<Effect::AmbientPlayer>(&effect.kind))
        return AmbientEvent{e->player, e->sequence, e->volume};
    if (const auto* e = std::get_if<Effect::StopSequence>(&effect.kind))
        return StopSequenceEvent{e->fade};
    if (const auto* e = std::get_if<Effect::StopAmbient>(&effect.kind))
        return StopAmbientEvent{e->fade};
    // A clip below 0 gives no voice event.
    if (const auto* e = std::get_if<Effect::VoiceClip>(&effect.kind); e && e->clip >= 0)
        return VoiceClipEvent{static_cast<u32>(e->clip)};
    return std::nullopt;
}

bool is_choice_mode(u16 mode) {
    return mode >= 2 && mode <= 5;
}

// position_ moves only for choice modes. With choices {2}, the first mode-3 text gets 2 and every
// later one gets 1.
std::optional<u32> ScriptedAnswers::choice(std::string_view, std::string_view, u16 mode) {
    if (!is_choice_mode(mode)) return std::nullopt;
    const u32 answer = position_ < choices_.size() ? choices_[position_] : 1;
    ++position_;
    return answer;
}

std::optional<u32> ScriptedAnswers::query(u32 id, std::span<const i32>) {
    const auto it = queries_.find(id);
    // Ids without an entry give none, leaving the model's value to decide.
    return it == queries_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<u32> DefaultAnswers::choice(std::string_view, std::string_view, u16 mode) {
    return is_choice_mode(mode) ? std::optional(1u) : std::nullopt;
}

std::optional<u32> DefaultAnswers::query(u32, std::span<const i32>) {
    return std::nullopt;
}

// texts reads save_state.player_name during construction, which works only because save_state is
// declared before texts in ScriptHost. Reordering those members would read a member that is not
// yet constructed.
ScriptHost::ScriptHost(std::shared_ptr<const ScriptMachine> machine_, HeroineSaveState state,
                       HeroineConfig config_)
    : save_state(std::move(state)),
      machine(std::move(machine_)),
      commands(&builtin_commands()),
      texts{{0, save_state.player_name}},
      config(std::move(config_)) {}

CommandResult model_command(ScriptHost& host, u32 id, std::span<const i32> args,
                            std::span<const std::optional<std::string>> texts, Answers& answers) {
    const CommandInfo* info = command_info(*host.commands, id);
    // Computed before the answers are asked, so that every rand advances the random state.
    const std::optional<u32> modelled = modelled_value(host, id, Arguments{args}, texts);
    // The answers are asked for every command, but their value is used only for query commands.
    const std::optional<u32> answered = answers.query(id, args);
    if (info && info->query) {
        // The answered value comes first, then the modelled one, then 0. The Query is marked
        // modelled when either source knew the value.
        const u32 value = answered ? *answered : modelled.value_or(0);
        return {value,
                {{Effect::Query{info->name,
                                {args.begin(), args.end()},
                                id,
                                value,
                                answered.has_value() || modelled.has_value()}}}};
    }
    // For non-query commands any modelled value is discarded; the state changes these commands
    // make happen only inside command_effects.
    return {std::nullopt, command_effects(host, id, args)};
}

std::string text_of(const ScriptHost& host, std::span<const TextItem> items) {
    std::string text;
    for (const TextItem& item : items) {
        if (const auto* part = std::get_if<std::string>(&item)) {
            text += *part;
        } else {
            // A non-string item holds a text id, looked up in the host's map, where key 0 holds
            // the player's name.
            const u16 id = std::get<u16>(item);
            const auto it = host.texts.find(id);
            // The doubled braces are literal, so id 7 missing from the map renders as "{v7}".
            text += it != host.texts.end() ? it->second : fmt::format("{{v{}}}", id);
        }
    }
    return text;
}

}  // namespace km::scene
