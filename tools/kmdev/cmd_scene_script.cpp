// Event scripts: the container's tables, the bytecode run step by step inside one script or
// across the scripts of an event, and the command table.
//   kmdev sbin FILE
//   kmdev script-vm FILE ENTRY [--limit N] [--resume V ...]
//   kmdev event-steps CONTENT EVENT [--resume V ...]
//   kmdev command-table --summary | ID

#include <algorithm>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "scene/commands.hpp"
#include "scene/event_run.hpp"
#include "scene/script.hpp"
#include "scene/script_vm.hpp"

namespace {

using namespace km;
using namespace km::scene;

// A value for the accumulator: decimal with an optional minus sign, or 0x hex (as 32 bits).
bool parse_accumulator(std::string_view text, i32& value) {
    // A leading minus allows a magnitude up to 0x80000000, so that INT32_MIN is reachable. The
    // unsigned subtraction wraps into the signed result: "-1" gives 0u - 1 = 0xFFFFFFFF, which is
    // -1, and "-2147483648" gives INT32_MIN. An unsigned value such as 0xFFFFFFFF is taken as its
    // 32 bits, which is -1.
    const bool negative = text.starts_with('-');
    u32 magnitude = 0;
    if (!kmdev::parse_u32(negative ? text.substr(1) : text, magnitude)) return false;
    if (negative && magnitude > 0x80000000u) return false;
    value = static_cast<i32>(negative ? 0u - magnitude : magnitude);
    return true;
}

// Options after the positional arguments: "--limit N" and any number of resume values, each
// after "--resume" (several may follow one "--resume").
struct RunOptions {
    // Arguments that are neither options nor resume values, kept in the order they were given.
    std::vector<std::string> positional;
    // Left empty when --limit is absent, so the caller picks its own default.
    std::optional<u64> limit;
    // Consumed from the front, one value per step that accepts a resume.
    std::deque<i32> resumes;
};

// Any argument after "--resume" is read as a resume value until "--limit" ends the run, so
// positionals must come before the first "--resume". A negative value such as "-5" does not start
// with "--", so it is taken as a value. When with_limit is false, or "--limit" is the last
// argument, "--limit" falls through to the "--" branch and parsing fails.
bool parse_run_options(const kmdev::Args& args, bool with_limit, RunOptions& options) {
    bool resuming = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--resume") {
            resuming = true;
        } else if (arg == "--limit" && with_limit && i + 1 < args.size()) {
            u64 limit = 0;
            if (!kmdev::parse_number(args[++i], limit)) return false;
            options.limit = limit;
            resuming = false;
        } else if (arg.starts_with("--")) {
            return false;
        } else if (resuming) {
            i32 value = 0;
            if (!parse_accumulator(arg, value)) return false;
            options.resumes.push_back(value);
        } else {
            options.positional.push_back(arg);
        }
    }
    return true;
}

// Once the queue is empty this returns nullopt, so later steps receive no resume value.
std::optional<i32> next_resume(std::deque<i32>& resumes) {
    if (resumes.empty()) return std::nullopt;
    const i32 value = resumes.front();
    resumes.pop_front();
    return value;
}

// KM_TRY passes a read error straight through, and a header that does not parse becomes one fixed
// message.
Result<Script> read_script(const std::string& path) {
    auto bytes = KM_TRY(read_file(path));
    auto script = parse_script(std::move(bytes));
    if (!script) return fail_text("bad SBIN header");
    return std::move(*script);
}

int run_sbin(const kmdev::Args& args);
int run_script_vm(const kmdev::Args& args);
int run_event_steps(const kmdev::Args& args);
int run_command_table(const kmdev::Args& args);

const kmdev::Command sbin_command{"sbin", "FILE", run_sbin};
const kmdev::Command script_vm_command{"script-vm", "FILE ENTRY [--limit N] [--resume V ...]",
                                       run_script_vm};
const kmdev::Command event_steps_command{"event-steps", "CONTENT EVENT [--resume V ...]",
                                         run_event_steps};
const kmdev::Command command_table_command{"command-table", "--summary | ID", run_command_table};

int run_sbin(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(sbin_command);
    const auto script = read_script(args[0]);
    if (!script) return kmdev::fail(script.error().text);
    // Entries are printed in decimal; references and pair keys and values are printed as
    // 0x-prefixed hex.
    std::string out = "entries";
    for (const u32 entry : script->entries) out += fmt::format(" {}", entry);
    out += "\nreferences";
    for (const u32 reference : script->references) out += fmt::format(" {:#x}", reference);
    out += "\npairs";
    for (const auto& [key, value] : script->pairs) out += fmt::format(" {:#x}={:#x}", key, value);
    out += fmt::format("\nstring_base {}\n", script->string_base);
    fmt::print("{}", out);
    return 0;
}

// One line per step: the kind and its numbers in decimal.
struct VmStepLine {
    // std::visit needs one overload for each alternative of VmStep's kind, or the visit does not
    // compile.
    std::string operator()(const VmStep::Command& c) const {
        std::string line = fmt::format("Command {}", c.id);
        for (const i32 arg : c.args) line += fmt::format(" {}", arg);
        return line;
    }
    std::string operator()(const VmStep::Text& t) const {
        // A Text step without an id prints "-" in place of the number.
        return t.id ? fmt::format("Text {}", *t.id) : "Text -";
    }
    std::string operator()(const VmStep::Yield&) const { return "Yield"; }
    std::string operator()(const VmStep::Finished& f) const {
        return fmt::format("Finished {}", f.acc);
    }
    std::string operator()(const VmStep::StepLimit& s) const {
        return fmt::format("StepLimit {}", s.pc);
    }
    std::string operator()(const VmStep::BadOpcode& b) const {
        return fmt::format("BadOpcode {} {}", b.opcode, b.pc);
    }
    std::string operator()(const VmStep::Fault& f) const { return fmt::format("Fault {}", f.pc); }
};

int run_script_vm(const kmdev::Args& args) {
    RunOptions options;
    u32 entry = 0;
    if (!parse_run_options(args, true, options) || options.positional.size() != 2 ||
        !kmdev::parse_u32(options.positional[1], entry))
        return kmdev::usage(script_vm_command);
    auto script = read_script(options.positional[0]);
    if (!script) return kmdev::fail(script.error().text);
    // The step limit defaults to 200000 when --limit is absent. The parsed script is moved into a
    // shared pointer for the VM.
    ScriptVm vm(std::make_shared<const Script>(std::move(*script)), entry,
                options.limit.value_or(200'000));
    // The first step always runs with no resume value.
    std::optional<i32> resume;
    for (;;) {
        const VmStep step = vm.step(resume);
        fmt::print("{}\n", std::visit(VmStepLine{}, step.kind));
        // Every stopping step returns 0, including BadOpcode and Fault, so the printed line is the
        // only sign of how the run ended.
        if (step.stops()) return 0;
        // The resume value is cleared after each step, so a value reaches only the step right
        // after a Command. Steps after a Yield or a Text get none.
        resume.reset();
        if (std::holds_alternative<VmStep::Command>(step.kind))
            resume = next_resume(options.resumes);
    }
}

// A script reference is printed as slot/script/entry, in decimal.
std::string ref_text(const ScriptRef& ref) {
    return fmt::format("{}/{}/{}", ref.slot, ref.script, ref.entry);
}

// One line per step: the kind, numbers in decimal, keys and packed references in hex.
struct RunStepLine {
    std::string operator()(const RunStep::Command& c) const {
        // A command is rebuilt as a VmStep::Command so that its line matches script-vm's output
        // exactly.
        return VmStepLine{}(VmStep::Command{c.args, c.id});
    }
    std::string operator()(const RunStep::ReturnTo& r) const {
        return fmt::format("ReturnTo {:#x}", r.key);
    }
    std::string operator()(const RunStep::Call& c) const {
        return fmt::format("Call {:#x} {}", c.key, ref_text(c.ref));
    }
    std::string operator()(const RunStep::Chain& c) const {
        return fmt::format("Chain {:#x} {}", c.acc, ref_text(c.ref));
    }
    std::string operator()(const RunStep::Unresolved& u) const {
        return fmt::format("Unresolved {:#x}", u.key);
    }
    std::string operator()(const RunStep::Fault& f) const { return "Fault " + f.message; }
    // Overloads that take an exact type win over this template. Any other alternative is forwarded
    // to VmStepLine, so it must be a type that VmStepLine accepts.
    template <class Same>
    std::string operator()(const Same& same) const {
        return VmStepLine{}(same);
    }
};

int run_event_steps(const kmdev::Args& args) {
    RunOptions options;
    u32 event = 0;
    if (!parse_run_options(args, false, options) || options.positional.size() != 2 ||
        !kmdev::parse_u32(options.positional[1], event))
        return kmdev::usage(event_steps_command);
    auto machine = ScriptMachine::load(options.positional[0]);
    if (!machine) return kmdev::fail(machine.error().text);
    // A failure here, as with the load above, ends the command with the returned error text.
    auto run = start_event(std::make_shared<const ScriptMachine>(std::move(*machine)), event);
    if (!run) return kmdev::fail(run.error().text);
    std::optional<i32> resume;
    for (;;) {
        const RunStep step = run->step(resume);
        fmt::print("{}\n", std::visit(RunStepLine{}, step.kind));
        if (step.stops()) return 0;
        resume.reset();
        // Unlike script-vm, a Text step here also takes the next resume value, as a Command step
        // does.
        if (std::holds_alternative<RunStep::Command>(step.kind) ||
            std::holds_alternative<RunStep::Text>(step.kind))
            resume = next_resume(options.resumes);
    }
}

int run_command_table(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(command_table_command);
    const CommandTable& table = builtin_commands();
    if (args[0] == "--summary") {
        // The table's elements are pairs; this counts those whose info has the query flag set.
        const auto queries =
            std::ranges::count_if(table, [](const auto& command) { return command.second.query; });
        fmt::print("{} commands, {} queries\n", table.size(), queries);
        return 0;
    }
    u32 id = 0;
    if (!kmdev::parse_u32(args[0], id)) return kmdev::usage(command_table_command);
    const CommandInfo* info = command_info(table, id);
    // An id that is not in the table prints "none" and exits with 1, not with the usage.
    if (!info) {
        fmt::print("none\n");
        return 1;
    }
    // {:d} prints the two flags as 0 or 1 instead of true or false.
    fmt::print("{} {} {} {} acc={:d} query={:d}\n", id, info->name, info->category, info->conf,
               info->acc, info->query);
    return 0;
}

const kmdev::Register registered_scene_script[] = {
    kmdev::Register(sbin_command), kmdev::Register(script_vm_command),
    kmdev::Register(event_steps_command), kmdev::Register(command_table_command)};

}  // namespace
