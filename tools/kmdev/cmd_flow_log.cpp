// flow-trace CONTENT TRACE: replays the native screen flow of a content folder against a
// recorded flow trace and prints the counters, the memory notes, the notices, the answers of
// Main_GetStateAtDepth per flow routine, then the divergence (exit 1).
// flow-check CONTENT TRACE: the same replay beside the folder's machine (built, not booted),
// printing per native routine and per memory page how often the machine agreed with the trace,
// with the samples of disagreement, then the divergence (exit 1) and the machine's faults (exit
// 1). A fault that stops the game's code ends the replay with its frame.

#include <string>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "natives/flow/flow_code.hpp"
#include "platform/files.hpp"
#include "scene/flow_log.hpp"

namespace {

int run_flow_trace(const kmdev::Args& args);
int run_flow_check(const kmdev::Args& args);

const kmdev::Command flow_trace_command{"flow-trace", "CONTENT TRACE", run_flow_trace};
const kmdev::Command flow_check_command{"flow-check", "CONTENT TRACE", run_flow_check};

struct Inputs {
    km::StaticImage image;
    km::FlowCode code;
    km::scene::TraceChecker trace;
};

km::Result<Inputs> read_inputs(const kmdev::Args& args) {
    km::StaticImage image = KM_TRY(km::load_static_image(args[0]));
    km::FlowCode code = KM_TRY(km::read_flow_code(image));
    const std::string text = KM_TRY(km::read_text_file(args[1]));
    km::scene::TraceChecker trace = KM_TRY(km::scene::parse_trace(text));
    return Inputs{std::move(image), std::move(code), std::move(trace)};
}

// Prints the divergence, if any; the exit code.
int finish(const std::optional<std::string>& divergence) {
    if (!divergence) return 0;
    fmt::print("{}\n", *divergence);
    return 1;
}

int run_flow_trace(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(flow_trace_command);
    auto inputs = read_inputs(args);
    if (!inputs) return kmdev::fail(inputs.error().text);
    km::scene::TraceChecker& trace = inputs->trace;
    const auto divergence = trace.run_trace_frames(inputs->code);
    const km::scene::TraceCounts& c = trace.counts();
    std::string out = fmt::format("calls={} returns={} loads={} stores={} forced={} frames={}\n",
                                  c.calls, c.returns, c.loads, c.stores, c.forced, c.frames);
    for (const std::string& note : trace.memory_notes()) out += "note " + note + "\n";
    for (const std::string& notice : trace.notices()) out += "notice " + notice + "\n";
    for (const auto& [key, count] : trace.state_values())
        out += fmt::format("state {} {} {}\n", key.first, key.second, count);
    fmt::print("{}", out);
    return finish(divergence);
}

void print_stats(std::string& out, const std::string& label, const km::scene::CheckStats& s) {
    out += fmt::format("{} agree={} disagree={}\n", label, s.agreeing, s.disagreeing);
    for (const km::scene::CheckSample& sample : s.samples)
        out += fmt::format("  sample {} {:#x} {:#x}\n", sample.tag, sample.machine, sample.trace);
}

int run_flow_check(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(flow_check_command);
    auto inputs = read_inputs(args);
    if (!inputs) return kmdev::fail(inputs.error().text);
    auto machine = km::new_guest_machine(std::move(inputs->image));
    if (!machine) return kmdev::fail(machine.error().text);
    km::DecliningHost host;
    km::scene::RuntimeChecker checker(std::move(inputs->trace), *machine, host);
    const auto divergence = checker.run_frames_on_machine(inputs->code);
    std::string out;
    for (const auto& [name, stats] : checker.routine_stats()) print_stats(out, name, stats);
    for (const auto& [page, stats] : checker.page_stats())
        print_stats(out, fmt::format("page {:#x}", page), stats);
    fmt::print("{}", out);
    const int diverged = finish(divergence);
    for (const std::string& fault : machine->faults) fmt::print("fault {}\n", fault);
    return machine->faults.empty() ? diverged : 1;
}

const kmdev::Register flow_trace_registered{flow_trace_command};
const kmdev::Register flow_check_registered{flow_check_command};

}  // namespace
