// The run loop: stop tests, budget, diagnostics, fetch and dispatch.

#include "guest/interp.hpp"

#include <fmt/format.h>

#include <limits>

#include "guest/interp_exec.hpp"

namespace km {
namespace {

using namespace interp;

constexpr u32 kItcmWindow = 0x1FF8000;
constexpr u32 kIeRegister = 0x4000210;

template <bool Diagnostics>
CpuExit run_loop(GuestCpu& cpu, const CpuMemory& mem, u64 budget) {
    Ctx x{cpu, mem};
    const u64 start = cpu.executed;
    const u64 limit = budget > std::numeric_limits<u64>::max() - start
                          ? std::numeric_limits<u64>::max()
                          : start + budget;
    u64 executed = start;
    bool first = true;
    for (;;) {
        const u32 pc = cpu.r[15];
        if (pc == kReturnSentinel) [[unlikely]] {
            cpu.executed = executed;
            return CpuExit::stop(StopKind::Returned);
        }
        const u32 off = pc - kMainRamBase;
        if (!first) [[likely]] {
            const bool hooked = off < kMainRamSize
                                    ? ((mem.hook_bitmap[off >> 7] >> ((off >> 1) & 63)) & 1) != 0
                                    : mem.hooked != nullptr && mem.hooked(mem.context, pc);
            if (hooked) [[unlikely]] {
                cpu.executed = executed;
                return CpuExit::stop(StopKind::Hooked, pc);
            }
            if ((cpu.control & 0x80) == 0 &&
                (*mem.irq_pending != 0 ||
                 (*mem.gx_fifo_irq && ((mem.read(mem.context, kIeRegister, 4) >> 21) & 1) != 0)))
                [[unlikely]] {
                cpu.executed = executed;
                return CpuExit::stop(StopKind::InterruptPending);
            }
        }
        first = false;
        if (executed >= limit) [[unlikely]] {
            cpu.executed = executed;
            return CpuExit::budget_exhausted(pc);
        }
        ++executed;

        if constexpr (Diagnostics) {
            if (!cpu.counters.empty()) {
                std::uint32_t* counter = nullptr;
                if (off < kMainRamSize)
                    counter = &cpu.counters[off / 2];
                else if (pc - kItcmWindow < 0x8000)
                    counter = &cpu.counters[0x200000 + (pc - kItcmWindow) / 2];
                if (counter != nullptr && *counter != 0xFFFFFFFF) ++*counter;
            }
            if (cpu.trace_on) {
                if (pc == cpu.trace_start && !cpu.trace && !cpu.trace_stopped)
                    cpu.trace.emplace();
                else if (cpu.trace && pc == cpu.trace_stop)
                    cpu.trace_stopped = 1;
            }
        }

        u32 next;
        if (cpu.thumb) {
            const u32 address = pc & ~1u;
            const u32 h = load16(mem, address);
            cpu.r[15] = address + 2;
            next = thumb_dispatch[h >> 6](x, h);
        } else {
            const u32 address = pc & ~3u;
            const u32 w = load32(mem, address);
            cpu.r[15] = address + 4;
            const u32 cond = w >> 28;
            if (cond == 14 || (cond != 15 && condition_passes(cpu, cond))) [[likely]]
                next = arm_dispatch[((w >> 16) & 0xFF0) | ((w >> 4) & 15)](x, w);
            else if (cond == 15)
                next = arm_unconditional(x, w);
            else
                next = kContinue;
        }
        if (next == kExit) [[unlikely]] {
            cpu.executed = executed;
            return x.exit;
        }

        if constexpr (Diagnostics) {
            if (cpu.trace && !cpu.trace_stopped && cpu.trace->size() < kTraceLimit) {
                TraceRow row;
                row.pc = pc;
                row.r = cpu.r;
                cpu.trace->push_back(row);
            }
        }
        if (next == kSwiStop) [[unlikely]] {
            cpu.executed = executed;
            return x.exit;
        }
    }
}

}  // namespace

CpuExit run_cpu_on(GuestCpu& cpu, const CpuMemory& memory, std::uint64_t budget) {
    if (!cpu.counters.empty() || cpu.trace_on) return run_loop<true>(cpu, memory, budget);
    return run_loop<false>(cpu, memory, budget);
}

std::string format_cpu_exit(const CpuExit& exit) {
    switch (exit.tag) {
        case CpuExit::Tag::MemoryFault:
            return fmt::format("memory access at {:#x} outside the memory map (pc {:#x})",
                               exit.first, exit.second);
        case CpuExit::Tag::Unhandled:
            return fmt::format("unhandled {} instruction {:#x} at {:#x}",
                               exit.thumb ? "Thumb" : "ARM", exit.first, exit.second);
        default:
            return fmt::format("instruction budget exhausted (pc {:#x})", exit.first);
    }
}

}  // namespace km
