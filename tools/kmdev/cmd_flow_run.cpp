// The screen-flow part of the pass, run on a machine built from a content folder (not booted):
// main state 0's work, the top flow in main state 5, then the fade step. After each pass it
// prints the main state and the state of Top_Run, and every fault the pass left.

#include <cstdint>

#include "content/static_image.hpp"
#include "guest/ram.hpp"
#include "kmdev.hpp"
#include "natives/flow/flow_code.hpp"
#include "natives/flow/flow_host.hpp"
#include "natives/flow/top_flow.hpp"
#include "natives/machine.hpp"
#include "natives/main_state.hpp"
#include "natives/screen_fade.hpp"

namespace {

int run_flow_run(const kmdev::Args& args);

const kmdev::Command flow_run_command{"flow-run", "CONTENT PASSES", run_flow_run};

// The state Top_Run reads: two levels below the main state.
km::u32 top_state(km::GuestMachine& m) {
    const km::u32 depth = km::bus_read_u32(m.bus, km::lit(m, 0x0203DBE8));
    return km::bus_read_u32(m.bus, km::lit(m, 0x0203DBEC) + 4 * (depth + 2));
}

void run_flow_pass(km::GuestMachine& m, km::GuestHost& host, const km::FlowCode& code) {
    const km::u32 main = km::current_main_state(m);
    if (main == 0) {
        km::set_main_state(m, host, km::run_main_state_zero(m, host));
    } else if (main == 5) {
        km::MachineFlowHost flow_host(m, host);
        if (const km::u32 next = km::run_top_flow(code, flow_host); next != 0)
            km::set_main_state(m, host, next);
    }
    km::step_screen_fade(m);
}

int run_flow_run(const kmdev::Args& args) {
    std::uint64_t passes = 0;
    if (args.size() != 2 || !kmdev::parse_number(args[1], passes))
        return kmdev::usage(flow_run_command);
    auto image = km::load_static_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    const auto code = km::read_flow_code(*image);
    if (!code) return kmdev::fail(code.error().text);
    auto machine = km::new_guest_machine(std::move(*image));
    if (!machine) return kmdev::fail(machine.error().text);

    km::DecliningHost host;
    std::size_t faults_shown = 0;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        run_flow_pass(*machine, host, *code);
        fmt::print("pass {} main {} top {}\n", pass, km::current_main_state(*machine),
                   top_state(*machine));
        for (; faults_shown < machine->faults.size(); ++faults_shown)
            fmt::print("fault={}\n", machine->faults[faults_shown]);
    }
    return 0;
}

const kmdev::Register registered_flow_run{flow_run_command};

}  // namespace
