// The event drivers: one event run to its end, and one event scheduled over a number of updates
// with the default frame phases.
//   kmdev event-run CONTENT EVENT [--answers 3,1] [--effect-limit N]
//   kmdev event-schedule CONTENT EVENT --updates N [--press FRAME ...] [--speed-index I]

#include <optional>
#include <set>

#include <fmt/format.h>

#include "kmdev.hpp"
#include "scene/event_runner.hpp"
#include "scene/event_scheduler.hpp"
#include "scene_options.hpp"

namespace {

using namespace km;
using namespace km::scene;

// Registers two commands that drive one scripted event of a content folder without a save.
// event-run builds a script host, queues the answers from every --answers list in order, runs the
// event to its end and prints each effect with its position, then the outcome. event-schedule
// starts the same event in an EventScheduler with five equal text speeds and steps it frame by
// frame, four frames per update: scheduler_update on each update's first frame, a text step on
// every frame, then the presses recorded for that frame. The scheduler's items are printed one per
// line.
int run_event_run(const kmdev::Args& args);
int run_event_schedule(const kmdev::Args& args);

const kmdev::Command event_run_command{
    "event-run", "CONTENT EVENT [--answers 3,1] [--effect-limit N]", run_event_run};
const kmdev::Command event_schedule_command{
    "event-schedule", "CONTENT EVENT --updates N [--press FRAME ...] [--speed-index I]",
    run_event_schedule};

// The host of a scene without a save: the default state with the random state 1 unless given,
// and no names or prefixes of the heroines.
Result<ScriptHost> host_for(const std::string& content, u64 random_state = 1) {
    auto machine = KM_TRY(ScriptMachine::load(content));
    // The machine is held as shared const, and event-schedule later starts its run from
    // host->machine.
    return ScriptHost(std::make_shared<const ScriptMachine>(std::move(machine)),
                      default_heroine_save_state(random_state), HeroineConfig{});
}

int run_event_run(const kmdev::Args& args) {
    std::vector<std::string> positional;
    std::vector<u32> choices;
    std::optional<u64> effect_limit;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that is the last argument has no value, so it falls to the "--" branch and is
        // a usage error.
        const bool has_value = i + 1 < args.size();
        if (arg == "--answers" && has_value) {
            // Repeated --answers options append, so "--answers 3,1 --answers 2" queues 3, 1, 2.
            auto list = kmdev::parse_answer_list(args[++i]);
            if (!list) return kmdev::usage(event_run_command);
            choices.insert(choices.end(), list->begin(), list->end());
        } else if (arg == "--effect-limit" && has_value) {
            u64 limit = 0;
            if (!kmdev::parse_number(args[++i], limit)) return kmdev::usage(event_run_command);
            effect_limit = limit;
        } else if (arg.starts_with("--")) {
            return kmdev::usage(event_run_command);
        } else {
            positional.push_back(arg);
        }
    }
    u32 event = 0;
    if (positional.size() != 2 || !kmdev::parse_u32(positional[1], event))
        return kmdev::usage(event_run_command);
    auto host = host_for(positional[0]);
    if (!host) return kmdev::fail(host.error().text);
    // Without --effect-limit the host keeps the limit it was built with.
    if (effect_limit) host->effect_limit = *effect_limit;
    ScriptedAnswers answers(std::move(choices));
    const auto trace = run_event(*host, event, answers);
    if (!trace) return kmdev::fail(trace.error().text);
    std::string out;
    for (const auto& [effect, position] : trace->effects)
        out += fmt::format("{} {}\n", position, effect.text());
    fmt::print("{}{}\n", out, trace->outcome.text());
    return 0;
}

// Visitor over SchedulerItem::kind: each line begins with the item's update, then its kind and,
// for commands and text, the command id or character count.
struct ItemLine {
    std::string operator()(const SchedulerItem::Command& c) const {
        return fmt::format("{} Command {}", c.update, c.id);
    }
    std::string operator()(const SchedulerItem::Text& t) const {
        return fmt::format("{} Text {}", t.update, t.character_count);
    }
    std::string operator()(const SchedulerItem::Released& r) const {
        return fmt::format("{} Released", r.update);
    }
    std::string operator()(const SchedulerItem::End& e) const {
        return fmt::format("{} End", e.update);
    }
};

int run_event_schedule(const kmdev::Args& args) {
    std::vector<std::string> positional;
    std::optional<u64> updates;
    std::multiset<i64> presses;
    i64 speed_index = 0;
    bool pressing = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        // --press starts a run of frame numbers that lasts until another option appears. Example:
        // "--press 4 4 9 --updates 3" presses twice on frame 4 and once on frame 9.
        if (arg == "--press") {
            pressing = true;
            continue;
        }
        if (arg == "--updates" && has_value) {
            u64 count = 0;
            if (!kmdev::parse_number(args[++i], count)) return kmdev::usage(event_schedule_command);
            updates = count;
        } else if (arg == "--speed-index" && has_value) {
            // The range is that of the i8 the scheduler stores the index in.
            if (!kmdev::parse_i64(args[++i], speed_index) || speed_index < -128 ||
                speed_index > 127)
                return kmdev::usage(event_schedule_command);
        } else if (arg.starts_with("--")) {
            return kmdev::usage(event_schedule_command);
        } else if (pressing) {
            i64 frame = 0;
            if (!kmdev::parse_i64(arg, frame)) return kmdev::usage(event_schedule_command);
            presses.insert(frame);
            // continue skips the reset below, so the next bare argument is still read as a press
            // frame.
            continue;
        } else {
            positional.push_back(arg);
        }
        // Any option ends a press run, so a positional argument after it is not taken as a frame.
        pressing = false;
    }
    u32 event = 0;
    // --updates has no default; leaving it out is a usage error.
    if (positional.size() != 2 || !updates || !kmdev::parse_u32(positional[1], event))
        return kmdev::usage(event_schedule_command);
    auto host = host_for(positional[0]);
    if (!host) return kmdev::fail(host.error().text);
    auto run = start_event(host->machine, event);
    if (!run) return kmdev::fail(run.error().text);
    EventScheduler s{.run = std::move(*run),
                     .host = std::move(*host),
                     .text_speeds = {4096, 4096, 4096, 4096, 4096},
                     .speed_index = static_cast<i8>(speed_index)};

    // The default phases: frame 4k is update k and the k-th phase run; the fade stays idle.
    const PhaseSource phases;
    const FadeState fade{.mode = fade_mode_idle};
    std::string out;
    // t counts frames. Example: with --updates 2 it runs t = 0 to 7, calls scheduler_update at t 0
    // for update 0 and at t 4 for update 1, and takes a text step on all eight frames.
    for (i64 t = 0; t < static_cast<i64>(*updates) * 4; ++t) {
        const u64 u = static_cast<u64>(t / 4);
        if (t % 4 == 0)
            for (const SchedulerItem& item : scheduler_update(s, u, t, fade))
                out += std::visit(ItemLine{}, item.kind) + "\n";
        // On a frame that starts an update, the update runs before this text step and before that
        // frame's presses.
        scheduler_text_step(s, t, phases);
        // A frame given twice presses twice; frames below 0 or at or after updates times 4 are
        // never reached.
        for (auto n = presses.count(t); n > 0; --n) scheduler_press(s, t, static_cast<i64>(u));
    }
    fmt::print("{}", out);
    return 0;
}

const kmdev::Register registered_event_run[] = {kmdev::Register(event_run_command),
                                                kmdev::Register(event_schedule_command)};

}  // namespace
