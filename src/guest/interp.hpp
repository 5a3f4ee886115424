#pragma once
// The ARM and Thumb interpreter (ARMv5TE, the ARM9E core): the register file of one guest call,
// the reasons a run stops, and the run loop.
//
// The interpreter models one register bank with no SPSR and no exception entry of its own: the
// guest code runner carries out interrupts, BIOS calls and thread switches on the same GuestCpu.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace km {

struct MemoryBus;  // guest/ram.hpp
class CodeCache;   // guest/code_cache.hpp

// r15 reaching this address ends a guest call.
inline constexpr std::uint32_t kReturnSentinel = 0xFFFFFFF0;

// Execution counters, one per halfword: main RAM 0x2000000-0x23FFFFF, then the instruction TCM
// window 0x1FF8000-0x1FFFFFF from index 0x200000.
inline constexpr std::size_t kCounterCount = 2'113'536;

// The trace never holds more rows than this.
inline constexpr std::size_t kTraceLimit = 3'000'000;

// One executed instruction: its own address, then r0-r15 after it.
struct TraceRow {
    std::uint32_t pc = 0;
    std::array<std::uint32_t, 16> r{};

    friend bool operator==(const TraceRow&, const TraceRow&) = default;
};

struct GuestCpu {
    std::optional<std::vector<TraceRow>> trace;  // absent until the trace window opens
    std::span<std::uint32_t> counters;           // kCounterCount counters lent for a run, or empty
    MemoryBus* bus = nullptr;                    // borrowed for the run
    std::uint64_t executed = 0;                  // instructions started on this GuestCpu
    std::uint8_t trace_on = 0;
    std::uint32_t trace_start = 0;
    std::uint32_t trace_stop = 0;
    std::array<std::uint32_t, 16> r{};  // r15 is the address of the next instruction
    std::uint8_t control = 0;           // CPSR bits 0-7 without T: mode, F, I
    std::uint8_t n = 0, z = 0, c = 0, v = 0;
    std::uint8_t thumb = 0;
    std::uint8_t trace_stopped = 0;

    // The CPSR as a word (no Q flag).
    std::uint32_t cpsr() const {
        return std::uint32_t{n} << 31 | std::uint32_t{z} << 30 | std::uint32_t{c} << 29 |
               std::uint32_t{v} << 28 | std::uint32_t{thumb} << 5 | (control & 0xDFu);
    }
};

enum class StopKind : std::uint32_t { Returned = 0, Hooked = 1, Swi = 2, InterruptPending = 3 };

// Why a run ended. The two words by tag:
//   MemoryFault      first = address, second = pc (the faulting instruction + 4 ARM, + 2 Thumb)
//   Unhandled        first = instruction word, second = its address; `thumb` gives the state
//   BudgetExhausted  first = address of the next instruction
//   Stop             first = StopKind, second = its value (hooked pc, SWI number)
struct CpuExit {
    enum class Tag : std::uint8_t { MemoryFault = 0, Unhandled = 1, BudgetExhausted = 2, Stop = 3 };

    Tag tag = Tag::Stop;
    std::uint8_t thumb = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    static constexpr CpuExit memory_fault(std::uint32_t address, std::uint32_t pc) {
        return {Tag::MemoryFault, 0, address, pc};
    }
    static constexpr CpuExit unhandled(bool thumb, std::uint32_t word, std::uint32_t pc) {
        return {Tag::Unhandled, static_cast<std::uint8_t>(thumb), word, pc};
    }
    static constexpr CpuExit budget_exhausted(std::uint32_t pc) {
        return {Tag::BudgetExhausted, 0, pc, 0};
    }
    static constexpr CpuExit stop(StopKind kind, std::uint32_t value = 0) {
        return {Tag::Stop, 0, static_cast<std::uint32_t>(kind), value};
    }

    bool is_stop(StopKind kind) const {
        return tag == Tag::Stop && first == static_cast<std::uint32_t>(kind);
    }
    StopKind kind() const { return static_cast<StopKind>(first); }
    std::uint32_t value() const { return second; }

    friend bool operator==(const CpuExit&, const CpuExit&) = default;
};

// Runs `cpu` against its bus.
CpuExit run_cpu(GuestCpu& cpu, std::uint64_t budget);

// Runs `cpu` with the same core over a memory of main RAM alone: `ram` (4 MiB at 0x2000000) with
// `code`, the instructions decoded from it, which every write into `ram` from outside the run
// must reach (CodeCache::forget_main_ram). Every other address, the tightly coupled memories
// included, refuses loads and stores, which end the run as memory faults at the address, and
// fetches, which end it as a memory fault at (r15, r15). No hooks and no interrupts; `cpu.bus`
// is not used. A SWI stops the run as it does on the bus.
CpuExit run_cpu_in_ram(GuestCpu& cpu, std::span<std::uint8_t> ram, CodeCache& code,
                       std::uint64_t budget);

// The text of an exit, for fault messages.
std::string format_cpu_exit(const CpuExit& exit);

}  // namespace km
