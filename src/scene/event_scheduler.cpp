/*
 * Runs a scene's event script in step with the scene's updates and frames, as a state machine held
 * in EventScheduler. scheduler_update first ages the timers, then acts on the state: a yielded
 * script waits for its timers to empty and then for one more update, a pending text is shown, and
 * a shown text is let go once its release update arrives. A Running script then goes on in
 * run_script, which sends each command through model_command until the script yields with timers
 * pending, asks for a text or stops. scheduler_text_step reveals the shown text frame by frame,
 * and scheduler_press completes it and then sets its release.
 */
#include "scene/event_scheduler.hpp"

#include <algorithm>
#include <limits>

#include "platform/text.hpp"

namespace km::scene {

namespace {

// The characters of a body that take a place in the reveal: every code point but line feeds.
u64 character_count(std::string_view body) {
    // next_code_point moves i past one code point, so the count is in characters, not bytes;
    // "ab\ncd" counts 4.
    u64 count = 0;
    for (std::size_t i = 0; i < body.size();)
        if (next_code_point(body, i) != '\n') ++count;
    return count;
}

// a + b, held at the largest frame rather than overflowing past it.
i64 frames_after(i64 a, i64 b) {
    i64 sum = 0;
    // Any overflow gives the largest i64, even one below the smallest value, so frames_after(max,
    // 2) is max.
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<i64>::max() : sum;
}

// Called before the state is looked at, so a Wait pushed at update u first loses a count at u+1.
// Wait 2 pushed at u has 1 left at u+1 and 0 at u+2, where it is erased. FadeWait timers ignore
// value and are erased after three updates seen with the fade idle.
void count_timers(EventScheduler& s, const FadeState& fade) {
    const bool idle = fade.mode == fade_mode_idle;
    for (Timer& timer : s.timers) {
        if (timer.kind == Timer::Kind::Countdown)
            --timer.value;
        else if (idle)
            ++timer.count;
    }
    std::erase_if(s.timers, [](const Timer& timer) {
        return timer.kind == Timer::Kind::Countdown ? timer.value <= 0 : timer.count >= 3;
    });
}

// Timers and pending voice of a command's effects; true when the command yields with timers
// pending.
bool take_effects(EventScheduler& s, u64 u, std::span<const i32> args,
                  std::span<const Effect> effects) {
    // Effects are taken in order, so a Wait that comes before a Yield in the same list makes that
    // Yield count.
    bool yield = false;
    for (const Effect& effect : effects) {
        if (std::holds_alternative<Effect::Yield>(effect.kind)) {
            if (!s.timers.empty()) yield = true;
        } else if (std::holds_alternative<Effect::Wait>(effect.kind)) {
            // No argument waits one update. The argument is read as u32, so -1 waits 4,294,967,295
            // updates.
            const i64 updates = args.empty() ? 1 : i64{static_cast<u32>(args[0])};
            s.timers.push_back({Timer::Kind::Countdown, 0, updates});
        } else if (const auto* voice = std::get_if<Effect::VoiceClip>(&effect.kind)) {
            // A clip below 0 leaves any earlier pending voice as it was. show_pending_text uses
            // this to push back the reveal.
            if (voice->clip >= 0) s.pending_voice = u + 2;
        } else if (std::holds_alternative<Effect::Fade>(effect.kind)) {
            s.timers.push_back({Timer::Kind::FadeWait, 0, 0});
        }
    }
    return yield;
}

// The script runs until it yields with timers pending, shows a text or ends.
void run_script(EventScheduler& s, u64 u, std::vector<SchedulerItem>& items) {
    // If the step limit is reached, the state stays Running and the next update goes on from here.
    for (u64 n = 0; n < scheduler_steps_per_update; ++n) {
        std::optional<i32> resume;
        // std::exchange clears s.resume, so each value reaches exactly one step. Steps that follow
        // neither a command nor a release get none.
        if (s.resume) resume = static_cast<i32>(*std::exchange(s.resume, std::nullopt));
        RunStep step = s.run.step(resume);
        if (auto* command = std::get_if<RunStep::Command>(&step.kind)) {
            CommandResult result =
                model_command(s.host, command->id, command->args, command->texts, s.answers);
            // The command's result is handed to the script's next step.
            s.resume = result.value;
            const bool yield = take_effects(s, u, command->args, result.effects);
            // The item is pushed before the yield check, so the command that yields is still
            // reported.
            items.push_back({SchedulerItem::Command{std::move(command->args),
                                                    std::move(result.effects), u, command->id}});
            if (yield) {
                s.state = SchedulerState::Yielded;
                return;
            }
        } else if (const auto* text = std::get_if<RunStep::Text>(&step.kind)) {
            PendingText pending{.speaker = text_of(s.host, (*text->lists)[2]),
                                .body = text_of(s.host, (*text->lists)[0]),
                                .mode = text->id};
            // The choice is made when the text is asked for. It is kept with the text and given to
            // the script on release.
            if (text->id)
                pending.answer = s.answers.choice(pending.speaker, pending.body, *text->id);
            pending.character_count = character_count(pending.body);
            s.pending_text = std::move(pending);
            s.state = SchedulerState::TextPending;
            return;
        } else if (step.stops()) {
            items.push_back({SchedulerItem::End{u}});
            s.state = SchedulerState::Ended;
            return;
        }
        // Yields, returns, calls and hand-overs: on to the next step.
    }
}

void show_pending_text(EventScheduler& s, u64 u, i64 t, std::vector<SchedulerItem>& items) {
    PendingText text = std::move(*s.pending_text);
    s.pending_text.reset();
    // The reveal begins two updates after the later of the showing and the voice. Shown at update
    // 10 with voice from 14 gives reveal_start_update 16; with no voice it gives 12. The pending
    // voice is used up here.
    const u64 start = s.pending_voice ? std::max(u, *s.pending_voice) : u;
    s.pending_voice.reset();
    items.push_back(
        {SchedulerItem::Text{text.speaker, text.body, u, text.character_count, text.mode}});
    s.text_display = TextDisplay{.speaker = std::move(text.speaker),
                                 .body = std::move(text.body),
                                 .answer = text.answer,
                                 .shown_at_update = u,
                                 .character_count = text.character_count,
                                 .shown_at_frame = t,
                                 .reveal_start_update = start + 2,
                                 .mode = text.mode};
    s.state = SchedulerState::TextShown;
}

}  // namespace

std::vector<SchedulerItem> scheduler_update(EventScheduler& s, u64 u, i64 t,
                                            const FadeState& fade) {
    count_timers(s, fade);
    std::vector<SchedulerItem> items;
    switch (s.state) {
        case SchedulerState::Yielded:
            if (s.timers.empty()) {
                s.state = SchedulerState::Waiting;
                // The script goes on at the next update, not at the one where the last timer
                // ended.
                s.wait_until = u + 1;
            }
            return items;
        case SchedulerState::Waiting:
            if (u < s.wait_until) return items;
            s.state = SchedulerState::Running;
            break;
        case SchedulerState::TextPending:
            show_pending_text(s, u, t, items);
            return items;
        case SchedulerState::TextShown: {
            TextDisplay& display = *s.text_display;
            // The reveal frame is set only at the update equal to reveal_start_update, two frames
            // after that update's frame.
            if (!display.reveal_start && u == display.reveal_start_update)
                display.reveal_start = frames_after(t, 2);
            // Taken at the first update at or after the release: the release counts phase runs,
            // which can fall behind the updates, and a release never taken would hold the text
            // for good (presses are ignored once a release is set).
            if (!display.release || u < *display.release) return items;
            // The answer, or nothing for a text without a choice, is resumed in this same update:
            // the switch falls through to run_script.
            s.resume = display.answer;
            s.text_display.reset();
            items.push_back({SchedulerItem::Released{u}});
            s.state = SchedulerState::Running;
            break;
        }
        case SchedulerState::Ended:
            return items;
        case SchedulerState::Running:
            break;
    }
    run_script(s, u, items);
    return items;
}

void scheduler_text_step(EventScheduler& s, i64 t, const PhaseSource& phases) {
    if (!s.text_display) return;
    TextDisplay& display = *s.text_display;
    // Nothing happens before the reveal frame is known and reached, or after the text is complete.
    if (!display.reveal_start || *display.reveal_start > t || display.completed) return;
    const auto complete = [&] {
        display.revealed = display.character_count;
        display.completed = t;
    };
    // A negative index shows texts whole; an index past the table has no speed either.
    if (s.speed_index < 0 || static_cast<std::size_t>(s.speed_index) >= s.text_speeds.size()) {
        complete();
        return;
    }
    // An accumulator above 4095 loses 4096. Above 8191 the frame reveals nothing. With speed 9000,
    // frame one reveals and sets 9000. Frame two drops to 4904 and reveals nothing. Frame three
    // drops to 808, reveals and resets to 9000. So a character comes every other frame, and any
    // speed up to 8191 shows one each frame.
    const i32 a = display.reveal_accumulator;
    if (a > 4095) {
        display.reveal_accumulator = a - 4096;
        if (a > 8191) return;
    }
    const i32 speed = s.text_speeds[static_cast<std::size_t>(s.speed_index)];
    display.reveal_accumulator = phases.phase(t - 1) == 2 ? speed / 2 : speed;
    // An empty body completes on its first step: revealed becomes 1, which is at least 0, and
    // complete() sets it back to 0.
    if (++display.revealed >= display.character_count) complete();
}

// A press on the frame the text was shown, or earlier, does nothing. So does any press once a
// release is set.
void scheduler_press(EventScheduler& s, i64 t, i64 run_count) {
    if (s.state != SchedulerState::TextShown || !s.text_display) return;
    TextDisplay& display = *s.text_display;
    if (t <= display.shown_at_frame || display.release) return;
    // A press on the same frame the reveal completed counts as the completing press. Only a later
    // press sets the release, clamped to at least 0.
    if (display.completed_by_press || (display.completed && *display.completed < t)) {
        display.release = static_cast<u64>(std::max<i64>(frames_after(run_count, 5), 0));
    } else {
        display.completed_by_press = true;
        display.revealed = display.character_count;
        display.completed = t;
    }
}

}  // namespace km::scene
