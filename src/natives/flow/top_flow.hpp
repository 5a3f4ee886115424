#pragma once
// The game's top-level screen flow, run natively once per pass while the game's main state is 5:
// boot, title, save select and the hub (state 40) with every screen it hands over to. Top_Run
// acts on its state at its depth of the game's state stack, then calls the six routines the game
// runs every pass. Main_ScopedFadeCheck wraps it one level up; the front end's pass enters the
// flow through run_top_flow, which does the same.
//
// Most states are numbers; a few are literal words of the game's code (the date screens, the
// calendar screen). A state above 260 is matched against them in a fixed order, so a literal
// state that equals a numbered one above 260 wins or loses as the game's own code decides.

#include <variant>

#include "natives/flow/flow_host.hpp"

namespace km {

// What one state of Top_Run decided.
namespace top_step {
struct Stay {};  // result 0
struct ReturnValue {
    u32 value = 0;
};
struct GotoReturn {
    u32 next = 0;
    u32 value = 0;
};
struct Goto {  // result 0
    u32 next = 0;
};
struct Advance {};  // Main_AdvanceStateSequence; result 0
struct Fail {};     // result 0xffffffff
}  // namespace top_step

using TopStep = std::variant<top_step::Stay, top_step::ReturnValue, top_step::GotoReturn,
                             top_step::Goto, top_step::Advance, top_step::Fail>;

// The front end's per-pass entry of the top flow. Returns 2 (the game's main state goes to 2)
// when Top_Run ran and gave a negative result, else 0.
u32 run_top_flow(const FlowCode& code, FlowHost& host);

// Requests screen 17 with `value` and goes back to the hub.
TopStep request_and_show(FlowContext& ctx, u32 value);

}  // namespace km
