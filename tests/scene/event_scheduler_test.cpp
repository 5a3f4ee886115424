#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

#include "scene/event_scheduler.hpp"
#include "support/sbin_writer.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

using namespace test::sbin;
using test::SbinWriter;

const FadeState idle_fade{};
const FadeState fading_in{.mode = fade_mode_in};

// A scheduler of event 1, the writer's entry 0, with one speed for every index.
EventScheduler scheduler_of(const SbinWriter& writer, i32 speed = 4096, i8 speed_index = 0,
                            std::vector<u32> choices = {}) {
    const auto machine = synthetic({writer}, {{1, 0, 0}});
    auto run = start_event(machine, 1);
    EXPECT_TRUE(run) << run.error().text;
    return EventScheduler{
        .run = std::move(*run),
        .host = ScriptHost(machine, default_heroine_save_state(1), HeroineConfig{}),
        .answers = ScriptedAnswers(std::move(choices)),
        .text_speeds = {speed, speed, speed, speed, speed},
        .speed_index = speed_index};
}

// A scheduler whose script has ended, holding the text display given.
EventScheduler showing(TextDisplay display, i32 speed = 4096, i8 speed_index = 0) {
    SbinWriter writer;
    writer.label("main").op(ret).entry("main");
    EventScheduler s = scheduler_of(writer, speed, speed_index);
    s.text_display = std::move(display);
    s.state = SchedulerState::TextShown;
    return s;
}

struct ItemLine {
    std::string operator()(const SchedulerItem::Command& c) const {
        std::string line = fmt::format("{} Command {}", c.update, c.id);
        for (const i32 arg : c.args) line += fmt::format(" {}", arg);
        return line;
    }
    std::string operator()(const SchedulerItem::Text& t) const {
        return fmt::format("{} Text {}: {} ({}, mode {})", t.update, t.speaker, t.body,
                           t.character_count, t.mode ? int{*t.mode} : -1);
    }
    std::string operator()(const SchedulerItem::Released& r) const {
        return fmt::format("{} Released", r.update);
    }
    std::string operator()(const SchedulerItem::End& e) const {
        return fmt::format("{} End", e.update);
    }
};

std::vector<std::string> lines_of(const std::vector<SchedulerItem>& items) {
    std::vector<std::string> lines;
    for (const SchedulerItem& item : items) lines.push_back(std::visit(ItemLine{}, item.kind));
    return lines;
}

// The update at which the script issues command 52, or none within `updates` updates from
// `first` (update u at frame 4u).
std::optional<u64> update_of_face(EventScheduler& s, u64 first, u64 updates,
                                  const FadeState& fade) {
    for (u64 u = first; u < first + updates; ++u)
        for (const SchedulerItem& item : scheduler_update(s, u, static_cast<i64>(4 * u), fade))
            if (const auto* c = std::get_if<SchedulerItem::Command>(&item.kind); c && c->id == 52)
                return u;
    return std::nullopt;
}

// Command 68 with its arguments at update U, then a yield: the countdown falls on every update,
// whatever the fade does, and the script goes on one update after the timers are gone.
TEST(EventScheduler, WaitsThenYield) {
    constexpr u64 U = 10;
    struct Case {
        std::vector<i32> args;
        std::vector<i64> countdowns;  // after U, U + 1, ...; -1 once removed
        u64 resumes;
    };
    const Case cases[] = {
        {{3}, {3, 2, 1, -1}, U + 4}, {{1}, {1, -1}, U + 2}, {{0}, {0, -1}, U + 2},
        {{}, {1, -1}, U + 2},        {{-1}, {-1}, U},  // waits for nothing the scheduler keeps: the
                                                       // yield goes on
    };
    for (const auto& c : cases) {
        SbinWriter writer;
        writer.label("main").host_command(68, c.args).host_command(1).host_command(52);
        writer.op(zero).op(ret).entry("main");
        EventScheduler s = scheduler_of(writer);
        for (std::size_t k = 0; k < c.countdowns.size(); ++k) {
            const u64 u = U + k;
            const auto items = scheduler_update(s, u, static_cast<i64>(4 * u), fading_in);
            const bool resumed = !items.empty() && u != U;
            EXPECT_FALSE(resumed) << c.args.size() << " at " << u;
            if (c.countdowns[k] < 0) {
                EXPECT_TRUE(s.timers.empty()) << u;
                continue;
            }
            ASSERT_EQ(s.timers.size(), 1u) << u;
            EXPECT_EQ(s.timers[0].kind, Timer::Kind::Countdown);
            EXPECT_EQ(s.timers[0].value, c.countdowns[k]) << u;
            EXPECT_EQ(s.state, SchedulerState::Yielded) << u;
        }
        if (c.resumes > U) {
            EXPECT_EQ(s.state, SchedulerState::Waiting);
            EXPECT_EQ(s.wait_until, c.resumes);
            EXPECT_EQ(update_of_face(s, U + c.countdowns.size(), 10, fading_in), c.resumes);
        } else {
            EXPECT_EQ(s.state, SchedulerState::Ended);
        }
    }
}

// Opcode 136 and a yield command without timers do not stop the script.
TEST(EventScheduler, YieldsWithoutTimersGoOn) {
    SbinWriter writer;
    writer.label("main").op(yield).host_command(1).host_command(52, {7}).op(5).entry("main");
    EventScheduler s = scheduler_of(writer);
    EXPECT_EQ(lines_of(scheduler_update(s, 3, 12, idle_fade)),
              (std::vector<std::string>{"3 Command 1", "3 Command 52 7", "3 End"}));
    EXPECT_EQ(s.state, SchedulerState::Ended);
    EXPECT_TRUE(scheduler_update(s, 4, 16, idle_fade).empty());
}

// A fade's wait counts only the updates with the fade idle, and goes at the third.
TEST(EventScheduler, FadeWaitsCountIdleUpdates) {
    SbinWriter writer;
    writer.label("main").host_command(14, {10}).host_command(1).host_command(52);
    writer.op(zero).op(ret).entry("main");
    const std::vector<FadeState> all_idle(6, idle_fade);
    const std::vector<FadeState> one_busy = {idle_fade, fading_in, idle_fade,
                                             idle_fade, idle_fade, idle_fade};
    for (const auto& [fades, resumes] :
         {std::pair(all_idle, u64{4}), std::pair(one_busy, u64{5})}) {
        EventScheduler s = scheduler_of(writer);
        std::optional<u64> resumed;
        for (u64 u = 0; u < fades.size() && !resumed; ++u) {
            for (const SchedulerItem& item :
                 scheduler_update(s, u, static_cast<i64>(4 * u), fades[u]))
                if (const auto* c = std::get_if<SchedulerItem::Command>(&item.kind);
                    c && c->id == 52)
                    resumed = u;
            if (u == resumes - 1) {
                EXPECT_TRUE(s.timers.empty());
                EXPECT_EQ(s.state, SchedulerState::Waiting);
            }
        }
        EXPECT_EQ(resumed, resumes);
    }
}

// A text is shown on the update after the script asked for it; a voice started just before it
// holds the reveal back until it plays.
TEST(EventScheduler, VoiceThenText) {
    struct Case {
        std::optional<i32> clip;
        u64 reveal_start_update;
    };
    for (const auto& c : {Case{7, 104}, Case{-1, 103}, Case{std::nullopt, 103}}) {
        SbinWriter writer;
        writer.label("main").entry("main");
        if (c.clip) writer.host_command(92, {*c.clip});
        writer.show_text("Mio", "a\nbé少", 7).op(zero).op(ret);
        EventScheduler s = scheduler_of(writer);
        const auto first = lines_of(scheduler_update(s, 100, 400, idle_fade));
        EXPECT_EQ(first.size(), c.clip ? 1u : 0u);
        EXPECT_EQ(s.state, SchedulerState::TextPending);
        EXPECT_EQ(s.pending_voice, c.clip && *c.clip >= 0 ? std::optional<u64>(102) : std::nullopt);

        EXPECT_EQ(lines_of(scheduler_update(s, 101, 404, idle_fade)),
                  std::vector<std::string>{"101 Text Mio: a\nbé少 (4, mode 7)"});
        ASSERT_TRUE(s.text_display);
        const TextDisplay& display = *s.text_display;
        EXPECT_EQ(display.reveal_start_update, c.reveal_start_update);
        EXPECT_EQ(std::tuple(display.shown_at_update, display.shown_at_frame,
                             display.character_count, display.answer),
                  std::tuple(u64{101}, i64{404}, u64{4}, std::optional<u32>()));
        EXPECT_FALSE(s.pending_voice);
        EXPECT_EQ(s.state, SchedulerState::TextShown);

        for (u64 u = 102; u <= 105; ++u) {
            scheduler_update(s, u, static_cast<i64>(4 * u), idle_fade);
            const bool started = u >= c.reveal_start_update;
            EXPECT_EQ(s.text_display->reveal_start,
                      started ? std::optional<i64>(4 * c.reveal_start_update + 2) : std::nullopt)
                << u;
        }
    }

    // Two frames after the last but one frame is held at the last.
    EventScheduler s = showing({.reveal_start_update = 7});
    scheduler_update(s, 7, INT64_MAX - 1, idle_fade);
    EXPECT_EQ(s.text_display->reveal_start, INT64_MAX);
}

// The frames at which the characters of a four-character text appear, revealed from frame 10.
TEST(EventScheduler, RevealPace) {
    const SceneRecord never_two{.first_frame = 0, .phases = std::string(64, '0')};
    const SceneRecord always_two{.first_frame = 0, .phases = std::string(64, '2')};
    struct Case {
        i32 speed;
        i8 index;
        PhaseSource phases;
        std::vector<i64> frames;
    };
    const Case cases[] = {
        {0x3000, 0, PhaseSource(never_two), {10, 13, 16, 19}},
        {0x2000, 4, PhaseSource(never_two), {10, 12, 14, 16}},
        // After a phase-2 frame the speed is halved.
        {0x2000, 1, PhaseSource(always_two), {10, 11, 12, 13}},
        {0x1000, 0, PhaseSource(never_two), {10, 11, 12, 13}},
        // No speed: the text shows whole on its first frame.
        {0x3000, -1, PhaseSource(never_two), {10, 10, 10, 10}},
        {0x3000, 5, PhaseSource(never_two), {10, 10, 10, 10}},
    };
    for (const auto& c : cases) {
        EventScheduler s = showing({.reveal_start = 10, .character_count = 4, .shown_at_frame = 5},
                                   c.speed, c.index);
        std::vector<i64> frames;
        for (i64 t = 0; t < 30; ++t) {
            const u64 before = s.text_display->revealed;
            scheduler_text_step(s, t, c.phases);
            for (u64 k = before; k < s.text_display->revealed; ++k) frames.push_back(t);
        }
        EXPECT_EQ(frames, c.frames) << c.speed << " " << int{c.index};
        EXPECT_EQ(s.text_display->completed, c.frames.back());
        EXPECT_FALSE(s.text_display->completed_by_press);
    }
}

// Presses at frames of a text shown at frame 20 and revealed one character a frame from frame
// 22 (complete at 25): each gives the completion and release it leads to.
TEST(EventScheduler, Presses) {
    struct Press {
        i64 frame;
        i64 run_count;
    };
    struct Case {
        std::vector<Press> presses;
        std::optional<i64> completed;
        bool by_press;
        std::optional<u64> release;
    };
    const Case cases[] = {
        {{{20, 0}}, 25, false, std::nullopt},        // on the shown frame: ignored
        {{{23, 0}}, 23, true, std::nullopt},         // while revealing: completes only
        {{{23, 0}, {23, 4}}, 23, true, 9},           // then, on the same frame: the release
        {{{23, 0}, {24, 4}, {26, 7}}, 23, true, 9},  // a release is set once
        {{{25, 0}}, 25, true, std::nullopt},         // on the completing frame: completes only
        {{{25, 0}, {29, 3}}, 25, true, 8},
        {{{27, 6}}, 25, false, 11},  // after the completion: the release at once
        {{{27, -10}}, 25, false, 0},
        {{{27, INT64_MAX}}, 25, false, INT64_MAX},  // held at the largest count
    };
    for (const auto& c : cases) {
        EventScheduler s = showing({.character_count = 4, .shown_at_frame = 20});
        s.text_display->reveal_start = 22;
        const PhaseSource phases;
        for (i64 t = 20; t < 30; ++t) {
            scheduler_text_step(s, t, phases);
            for (const Press& press : c.presses)
                if (press.frame == t) scheduler_press(s, t, press.run_count);
        }
        const TextDisplay& display = *s.text_display;
        EXPECT_EQ(display.completed, c.completed) << c.presses.size();
        EXPECT_EQ(display.completed_by_press, c.by_press) << c.presses.size();
        EXPECT_EQ(display.release, c.release) << c.presses.size();
        EXPECT_EQ(display.revealed, 4u);
    }

    // Only a shown text takes presses.
    EventScheduler s = showing({.completed = 0, .character_count = 4});
    s.state = SchedulerState::Running;
    scheduler_press(s, 5, 0);
    EXPECT_FALSE(s.text_display->release);
}

// A released text hands the choice to the script, at the first update at or after the release.
TEST(EventScheduler, ReleaseResumesWithTheChoice) {
    SbinWriter writer;
    writer.label("main").show_text("Mio", "Tea?", 2);
    writer.op(get_a, {0}).op(push).op(one).op(push).op32(command, 52).op(drop, {2});
    writer.op(zero).op(ret).entry("main");
    struct Case {
        i64 run_count;  // at the press that releases the text shown at update 10
        u64 released;
    };
    for (const auto& c : {Case{8, 13}, Case{0, 11}}) {
        EventScheduler s = scheduler_of(writer, 4096, -1, {4});
        scheduler_update(s, 9, 36, idle_fade);
        EXPECT_EQ(lines_of(scheduler_update(s, 10, 40, idle_fade)),
                  std::vector<std::string>{"10 Text Mio: Tea? (4, mode 2)"});
        EXPECT_EQ(s.text_display->answer, 4u);
        scheduler_press(s, 41, c.run_count);  // completes
        scheduler_press(s, 41, c.run_count);  // releases
        std::vector<std::string> lines;
        for (u64 u = 11; u <= 14; ++u) {
            for (std::string& line :
                 lines_of(scheduler_update(s, u, static_cast<i64>(4 * u), idle_fade)))
                lines.push_back(std::move(line));
        }
        EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("{} Released", c.released),
                                                   fmt::format("{} Command 52 4", c.released),
                                                   fmt::format("{} End", c.released)}));
        EXPECT_FALSE(s.text_display);
    }
}

// At most 100,000 run steps an update; the next update goes on.
TEST(EventScheduler, StepsPerUpdateAreBounded) {
    SbinWriter writer;
    writer.label("loop").op(yield).jump(jump, "loop").entry("loop");
    EventScheduler s = scheduler_of(writer);
    s.run.set_step_limit(1'000'000);
    EXPECT_TRUE(scheduler_update(s, 0, 0, idle_fade).empty());
    EXPECT_EQ(s.state, SchedulerState::Running);
    // The first step runs the yield, every later one the jump and the yield.
    EXPECT_EQ(s.run.registers().steps, 1 + 2 * (scheduler_steps_per_update - 1));
    scheduler_update(s, 1, 4, idle_fade);
    EXPECT_EQ(s.run.registers().steps, 1 + 2 * (2 * scheduler_steps_per_update - 1));
}

}  // namespace
}  // namespace km::scene
