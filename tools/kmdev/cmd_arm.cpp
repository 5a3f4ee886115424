// arm-run: runs raw ARM or Thumb code on a bare bus with the interpreter until its first exit and
// prints the registers, the CPSR, the instruction count and the exit, one name=value a line.
// arm-alone: the same for a routine run on the stand-alone machine of the scene layer, with its
// arguments, until it returns or stops.

#include <string_view>

#include "guest/interp.hpp"
#include "guest/ram.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "scene/arm.hpp"

namespace {

int run_arm(const kmdev::Args& args);
int run_arm_alone(const kmdev::Args& args);

// Forward declarations let each command object name its runner while the runners use the objects
// for usage text.
const kmdev::Command arm_run_command{
    "arm-run",
    "--load ADDRESS:FILE [--load ...] --entry ADDRESS [--thumb] [--budget N] [--set rN=VALUE ...]",
    run_arm};
const kmdev::Command arm_alone_command{
    "arm-alone", "--load ADDRESS:FILE [--load ...] --entry ADDRESS [--arg V ...] [--budget N]",
    run_arm_alone};

// This instruction budget applies to `arm-run` only; `arm-alone` starts from the scene layer's own
// budget.
constexpr std::uint64_t kDefaultBudget = 100'000'000;

// The registers, the CPSR and the instruction count, then the exit's text.
void print_run(const km::GuestCpu& cpu, std::string_view exit) {
    // The whole report is built first and written with a single print.
    std::string out;
    // Registers print in hex with a "0x" prefix, for example "r0=0x10".
    for (int i = 0; i < 16; ++i) out += fmt::format("r{}={:#x}\n", i, cpu.r[i]);
    out += fmt::format("cpsr={:#x}\nexecuted={:#x}\nexit={}\n", cpu.cpsr(), cpu.executed, exit);
    fmt::print("{}", out);
}

// "rN=VALUE" with N 0-15.
bool parse_set(std::string_view text, std::uint32_t& reg, std::uint32_t& value) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || text.size() < 2 || text[0] != 'r') return false;
    return kmdev::parse_u32(text.substr(1, eq - 1), reg) && reg < 16 &&
           kmdev::parse_u32(text.substr(eq + 1), value);
}

std::string exit_text(const km::CpuExit& exit) {
    // Exits other than Stop use the shared formatter. A Stop exit is named by `exit.first` (0 to 3
    // give the four kinds, anything else "stop"), followed by its value in hex; for example first
    // 2 and value 0x10 give "swi 0x10".
    if (exit.tag != km::CpuExit::Tag::Stop) return km::format_cpu_exit(exit);
    static constexpr std::string_view kinds[] = {"returned", "hooked", "swi", "interrupt"};
    const std::string_view kind = exit.first < 4 ? kinds[exit.first] : "stop";
    return fmt::format("{} {:#x}", kind, exit.value());
}

int run_arm(const kmdev::Args& args) {
    std::vector<kmdev::Load> loads;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;
    std::optional<std::uint32_t> entry;
    bool thumb = false;
    std::uint64_t budget = kDefaultBudget;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option with no following argument falls through to the final `else` and shows the
        // usage.
        const bool has_value = i + 1 < args.size();
        if (a == "--load" && has_value) {
            // A Load is added before parsing into it, which does not matter on failure since the
            // command returns.
            if (!kmdev::parse_load(args[++i], loads.emplace_back()))
                return kmdev::usage(arm_run_command);
        } else if (a == "--entry" && has_value) {
            std::uint32_t address = 0;
            if (!kmdev::parse_u32(args[++i], address)) return kmdev::usage(arm_run_command);
            entry = address;
        } else if (a == "--thumb") {
            thumb = true;
        } else if (a == "--budget" && has_value) {
            if (!kmdev::parse_number(args[++i], budget)) return kmdev::usage(arm_run_command);
        } else if (a == "--set" && has_value) {
            // One or more rN=VALUE after --set.
            do {
                std::uint32_t reg = 0, value = 0;
                if (!parse_set(args[++i], reg, value)) return kmdev::usage(arm_run_command);
                sets.emplace_back(reg, value);
            } while (i + 1 < args.size() && !args[i + 1].starts_with("--"));
        } else {
            // Unknown options and any positional argument are rejected.
            return kmdev::usage(arm_run_command);
        }
    }
    if (loads.empty() || !entry) return kmdev::usage(arm_run_command);

    // Loads are written in the order given, so a later load overwrites an earlier one where they
    // overlap.
    km::MemoryBus bus = km::new_bare_bus();
    for (const kmdev::Load& load : loads) {
        auto bytes = km::read_file(load.file);
        if (!bytes) return kmdev::fail(bytes.error().text);
        km::bus_write_bytes(bus, load.address, *bytes);
    }
    km::GuestCpu cpu;
    cpu.bus = &bus;
    cpu.control = 0x1F;
    cpu.r[13] = 0x23FF000;
    // A return from the entry routine jumps to `km::kReturnSentinel`.
    cpu.r[14] = km::kReturnSentinel;
    cpu.thumb = thumb ? 1 : 0;
    // The entry is aligned for the chosen state: the low bit is cleared for Thumb and the low two
    // bits for ARM. For example, 0x2000003 becomes 0x2000002 with `--thumb` and 0x2000000 without.
    cpu.r[15] = *entry & (thumb ? ~1u : ~3u);
    // Applied last, so `--set` can override the defaults of r13, r14 and r15; an r15 set this way
    // is not aligned.
    for (const auto& [reg, value] : sets) cpu.r[reg] = value;

    const km::CpuExit exit = km::run_cpu(cpu, budget);
    print_run(cpu, exit_text(exit));
    return 0;
}

// Unlike `arm-run`, every argument here must be one of the four options followed by a value. There
// is no `--thumb` or `--set`, a repeated `--entry` replaces the earlier one, and `--arg` values
// are kept in order.
int run_arm_alone(const kmdev::Args& args) {
    std::vector<kmdev::Load> loads;
    std::vector<std::uint32_t> arguments;
    std::optional<std::uint32_t> entry;
    std::uint64_t budget = km::scene::kArmRunBudget;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        bool parsed = false;
        if (a == "--load" && has_value) {
            parsed = kmdev::parse_load(args[++i], loads.emplace_back());
        } else if (a == "--entry" && has_value) {
            // `emplace()` makes the entry present before parsing, so a failed parse leads straight
            // to the usage text.
            parsed = kmdev::parse_u32(args[++i], entry.emplace());
        } else if (a == "--arg" && has_value) {
            parsed = kmdev::parse_u32(args[++i], arguments.emplace_back());
        } else if (a == "--budget" && has_value) {
            parsed = kmdev::parse_number(args[++i], budget);
        }
        if (!parsed) return kmdev::usage(arm_alone_command);
    }
    if (loads.empty() || !entry) return kmdev::usage(arm_alone_command);

    km::scene::StandaloneArm arm = km::scene::new_standalone_arm();
    for (const kmdev::Load& load : loads) {
        auto bytes = km::read_file(load.file);
        if (!bytes) return kmdev::fail(bytes.error().text);
        // Placement here can fail and report an error, unlike the bare bus's write in `arm-run`.
        if (auto placed = km::scene::arm_place(arm, load.address, *bytes); !placed)
            return kmdev::fail(placed.error().text);
    }
    // The report shows the standalone machine's CPU as the run left it.
    const km::scene::ArmExit exit = km::scene::run_arm(arm, *entry, arguments, budget);
    print_run(arm.cpu, km::scene::format_arm_exit(exit));
    return 0;
}

const kmdev::Register registered_arm_run{arm_run_command};
const kmdev::Register registered_alone{arm_alone_command};

}  // namespace
