/*
 * Runs a whole event against a host model and records what happened as an EventTrace. run_event
 * steps the EventRun and turns each non-stopping step into effects through StepEffects. It feeds
 * back the resume value StepEffects produces and converts a stopping step into a RunOutcome.
 * Commands go to model_command and text choices to Answers, so those supply the values the script
 * reads back. Each effect is numbered by its position in the trace. The trace ends with an End
 * effect after Finished, or a Stopped effect carrying the outcome's text otherwise.
 */
#include "scene/event_runner.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace km::scene {

namespace {

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string escaped_in_quotes(std::string_view message) {
    // Input first goes through utf8_lossy and is then walked one code point at a time, so
    // multibyte characters are copied whole.
    const std::string text = utf8_lossy(message);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const u32 c = next_code_point(text, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.append(text, start, i - start);
        }
    }
    return out + "\"";
}

struct OutcomeText {
    std::string operator()(const RunOutcome::Finished& o) const {
        return fmt::format("Finished({})", o.acc);
    }
    std::string operator()(const RunOutcome::StepLimit&) const { return "StepLimit"; }
    std::string operator()(const RunOutcome::Unresolved& o) const {
        return fmt::format("Unresolved({})", o.key);
    }
    std::string operator()(const RunOutcome::Fault& o) const {
        return fmt::format("Fault({})", escaped_in_quotes(o.message));
    }
    std::string operator()(const RunOutcome::EffectLimit&) const { return "EffectLimit"; }
};

// The effects of one step that does not end the run.
struct StepEffects {
    ScriptHost& host;
    Answers& answers;
    EventTrace& trace;
    std::optional<i32>& resume;

    void add(Effect effect) const {
        // Each effect records its index, which is the list's size before the push.
        trace.effects.emplace_back(std::move(effect), trace.effects.size());
    }

    void operator()(const RunStep::Command& c) const {
        trace.commands.push_back({c.id, c.args});
        // Command effects come from the host model. Any value it returns becomes the next step's
        // resume, which EventRun places in the accumulator.
        CommandResult result = model_command(host, c.id, c.args, c.texts, answers);
        for (Effect& effect : result.effects) add(std::move(effect));
        if (result.value) resume = static_cast<i32>(*result.value);
    }
    void operator()(const RunStep::Text& t) const {
        // Text lists 2, 1 and 0 supply the speaker, extra and body.
        Effect::Text text{.speaker = text_of(host, (*t.lists)[2]),
                          .extra = text_of(host, (*t.lists)[1]),
                          .body = text_of(host, (*t.lists)[0]),
                          .mode = t.id};
        // Only a text with an id asks Answers for a choice; the answer, if any, goes to map A's
        // key 0 on resume.
        if (t.id) text.answer = answers.choice(text.speaker, text.body, *t.id);
        if (text.answer) resume = static_cast<i32>(*text.answer);
        add({std::move(text)});
    }
    void operator()(const RunStep::Yield&) const { add({Effect::WaitForFade{}}); }
    void operator()(const RunStep::ReturnTo& r) const { add({Effect::ReturnToEvent{r.key}}); }
    void operator()(const RunStep::Call& c) const { add({Effect::CallEvent{c.key}}); }
    // A chain is recorded as a call to the packed accumulator value rather than a directory key.
    void operator()(const RunStep::Chain& c) const { add({Effect::CallEvent{c.acc}}); }
    // Stopping kinds add no effect here, because outcome_of catches them before StepEffects is
    // visited.
    template <class Stop>
    void operator()(const Stop&) const {}
};

// The outcome of a step that ends the run.
std::optional<RunOutcome> outcome_of(const RunStep& step) {
    if (const auto* s = std::get_if<RunStep::Finished>(&step.kind))
        return RunOutcome{RunOutcome::Finished{static_cast<u32>(s->acc)}};
    if (const auto* s = std::get_if<RunStep::Unresolved>(&step.kind))
        return RunOutcome{RunOutcome::Unresolved{s->key}};
    if (std::holds_alternative<RunStep::StepLimit>(step.kind))
        return RunOutcome{RunOutcome::StepLimit{}};
    if (const auto* s = std::get_if<RunStep::Fault>(&step.kind))
        return RunOutcome{RunOutcome::Fault{s->message}};
    // A bad opcode is folded into Fault with a message; opcode 40 at 12 gives "bad opcode 0x28 at
    // 12".
    if (const auto* s = std::get_if<RunStep::BadOpcode>(&step.kind))
        return RunOutcome{
            RunOutcome::Fault{fmt::format("bad opcode {:#x} at {}", s->opcode, s->pc)}};
    return std::nullopt;
}

}  // namespace

std::string RunOutcome::text() const {
    return std::visit(OutcomeText{}, kind);
}

std::optional<u32> heroine_of_event(u32 event) {
    // Only the top byte counts: 0xA4123456 gives 0. Events matching no case leave save_state
    // unchanged.
    switch (event >> 24) {
        case 0xA0:
        case 0xA4:
        case 0xA7:
            return 0;
        case 0x58:
        case 0x5C:
        case 0x5F:
            return 1;
        case 0x08:
        case 0x0C:
        case 0x0F:
            return 2;
        default:
            return std::nullopt;
    }
}

Result<EventTrace> run_event(ScriptHost& host, u32 event, Answers& answers) {
    // Set before start_event, so the change stays even if the start fails.
    if (const auto heroine = heroine_of_event(event)) host.save_state.heroine = *heroine;
    EventRun run = KM_TRY(start_event(host.machine, event));
    run.set_step_limit(host.step_limit);
    EventTrace trace;
    // A limit of 0 stops before any step, leaving only the Stopped effect added below.
    if (host.effect_limit == 0) {
        trace.outcome = {RunOutcome::EffectLimit{}};
        return trace;
    }
    std::optional<i32> resume;
    for (;;) {
        // exchange hands over the previous step's resume once and clears it, so a value is never
        // applied twice.
        const RunStep step = run.step(std::exchange(resume, std::nullopt));
        if (auto outcome = outcome_of(step)) {
            if (const auto* finished = std::get_if<RunOutcome::Finished>(&outcome->kind))
                trace.effects.emplace_back(Effect{Effect::End{finished->acc}},
                                           trace.effects.size());
            trace.outcome = std::move(*outcome);
            break;
        }
        std::visit(StepEffects{host, answers, trace, resume}, step.kind);
        // The check runs after all of a step's effects, so a step that adds several can go past
        // the limit before the run stops.
        if (trace.effects.size() >= host.effect_limit) {
            trace.outcome = {RunOutcome::EffectLimit{}};
            break;
        }
    }
    // A finished run already has End. Every other outcome, EffectLimit included, gets a Stopped
    // effect, for example Fault("text buffer 3").
    if (!std::holds_alternative<RunOutcome::Finished>(trace.outcome.kind))
        trace.effects.emplace_back(Effect{Effect::Stopped{trace.outcome.text()}},
                                   trace.effects.size());
    return trace;
}

}  // namespace km::scene
