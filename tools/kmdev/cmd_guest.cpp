// Calls a guest routine on a bare machine: memory loaded from files, and either no natives and no
// hooks, or (--natives) the native tables with the static hooks installed. --profile counts the
// run's instructions into a profile report (named from --labels); KM_PCLOG logs instructions as
// it does in the game.

#include <optional>

#include "guest/profile.hpp"
#include "guest/runner.hpp"
#include "kmdev.hpp"
#include "natives/machine.hpp"
#include "platform/files.hpp"

namespace {

// Declared ahead of the command record so the record can name it.
int run_guest_call(const kmdev::Args& args);

// The usage text returned for every malformed command line.
const kmdev::Command guest_call_command{
    "guest-call",
    "[--natives] [--load ADDRESS:FILE ...] --call ADDRESS [--arg VALUE ...] [--thumb] "
    "[--profile OUT.csv [--labels FILE]]",
    run_guest_call};

int run_guest_call(const kmdev::Args& args) {
    std::vector<kmdev::Load> loads;
    std::optional<std::uint32_t> target;
    std::vector<km::GuestArg> call_args;
    bool thumb = false;
    bool natives = false;
    std::optional<std::string> profile;
    std::optional<std::string> labels;
    // Only --thumb and --natives stand alone; every other option takes the next argument as its
    // value, so an option at the end with nothing after it is a usage error.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--thumb") {
            thumb = true;
            continue;
        }
        if (option == "--natives") {
            natives = true;
            continue;
        }
        if (i + 1 >= args.size()) return kmdev::usage(guest_call_command);
        const std::string& value = args[++i];
        std::uint32_t number = 0;
        if (option == "--load") {
            // The load record is appended before it is parsed; a value that does not parse returns
            // the usage text straight away.
            if (!kmdev::parse_load(value, loads.emplace_back()))
                return kmdev::usage(guest_call_command);
        } else if (option == "--call" && kmdev::parse_u32(value, number)) {
            target = number;
        } else if (option == "--arg" && kmdev::parse_u32(value, number)) {
            call_args.push_back(km::GuestArg::known(number));
        } else if (option == "--profile") {
            profile = value;
        } else if (option == "--labels") {
            labels = value;
        } else {
            return kmdev::usage(guest_call_command);
        }
    }
    // An address to call is required, and --labels is refused unless --profile is also given.
    if (!target || (labels && !profile)) return kmdev::usage(guest_call_command);

    // Only one of these two is filled; `machine` then refers to whichever it is, so the steps
    // below work the same way in both modes.
    std::optional<km::GuestMachine> with_natives;
    std::optional<km::GuestCore> bare;
    if (natives) {
        with_natives.emplace(km::new_bare_guest_machine());
    } else {
        bare.emplace().bus = km::new_bare_bus();
    }
    km::GuestCore& machine = with_natives ? *with_natives : *bare;
    machine.pc_log = km::read_pc_log_switch();
    // The counters are sized before the call, so every instruction the call runs is counted.
    if (profile) machine.profile_counters.assign(km::kCounterCount, 0);
    // Files are written in the order given, so where two loads overlap the later one wins.
    for (const kmdev::Load& load : loads) {
        auto bytes = km::read_file(load.file);
        if (!bytes) return kmdev::fail(bytes.error().text);
        km::bus_write_bytes(machine.bus, load.address, *bytes);
    }

    km::DecliningHost host;
    // Setting the low bit of the address selects a Thumb entry: 0x02000100 with --thumb is called
    // as 0x02000101.
    const auto result = km::call_guest_full(machine, host, *target | (thumb ? 1u : 0u), call_args);
    // The total is rebuilt from whole ticks plus the leftover count: with 2 ticks, a per-tick
    // count of 100 and a remainder of 7, it prints 207.
    const std::uint64_t executed =
        machine.ticks * km::instructions_per_tick + machine.tick_remainder;
    fmt::print("r0={:#x}\n", result.r0);
    // A call may return no r1 value, and that case is printed as "none".
    if (result.r1) {
        fmt::print("r1_result={:#x}\n", *result.r1);
    } else {
        fmt::print("r1_result=none\n");
    }
    fmt::print("executed={}\nticks={}\n", executed, machine.ticks);
    for (const std::string& fault : machine.faults) fmt::print("fault={}\n", fault);
    if (profile) {
        // The open segment is closed first so that the final stretch of the run is included in the
        // report.
        km::close_profile_segment(machine);
        const auto written =
            km::write_profile(machine.profile_segments, labels.value_or(""), *profile);
        if (!written) return kmdev::fail(written.error().text);
    }
    return 0;
}

const kmdev::Register registered_guest_call{guest_call_command};

}  // namespace
