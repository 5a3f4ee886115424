#pragma once
// One event run to its end in one call, through the command model, with everything it did:
// the commands the script issued, the effects in order and how the run ended.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "scene/command_model.hpp"

namespace km::scene {

// How a whole-event run ended.
struct RunOutcome {
    // (No member initialisers here: the variant must be default-constructible inside the
    // record; value-initialisation gives 0.)
    struct Finished {
        u32 acc;
    };
    struct StepLimit {};
    struct Unresolved {
        u32 key;
    };
    struct Fault {
        std::string message;
    };
    // The run recorded as many effects as the host allows.
    struct EffectLimit {};

    std::variant<Finished, StepLimit, Unresolved, Fault, EffectLimit> kind;

    // "Finished(5)", "StepLimit", "Unresolved(4660)", "Fault(\"...\")" (the message quoted, its
    // quotes, backslashes and control characters escaped), "EffectLimit".
    std::string text() const;
};

struct EventCommand {
    u32 id = 0;
    std::vector<i32> args;
};

struct EventTrace {
    std::vector<EventCommand> commands;  // in the order the script issued them
    // Each effect with its position in the list.
    std::vector<std::pair<Effect, u64>> effects;
    RunOutcome outcome;
};

// The heroine an event id names by its top byte: 0xA0, 0xA4 and 0xA7 the first, 0x58, 0x5C and
// 0x5F the second, 0x08, 0x0C and 0x0F the third; none for any other byte.
std::optional<u32> heroine_of_event(u32 event);

// Runs event `event` of the host's machine to its end, within the host's step and effect
// limits. The heroine the id names becomes the save state's. Every end but Finished adds a
// stopped effect; an effect limit of 0 ends the run before its first step. Fails only when the
// event does not start, with start_event's text.
Result<EventTrace> run_event(ScriptHost& host, u32 event, Answers& answers);

}  // namespace km::scene
