// The run loop: stop tests, budget, diagnostics, fetch and dispatch.

#include "guest/interp.hpp"

#include <fmt/format.h>

#include "guest/interp_exec.hpp"
#include "guest/ram.hpp"

namespace km {
namespace {

using namespace interp;

constexpr u32 kItcmWindow = 0x1FF8000;

template <bool Diagnostics>
CpuExit run_loop(GuestCpu& cpu, const CpuMemory& memory, u64 budget) {
    Ctx x{cpu, memory};
    // Kept in registers across the handler calls.
    const CpuMemory mem = memory;
    const std::uint64_t* const hook_bitmap = mem.hook_bitmap;
    const std::uint8_t* const ram = mem.main_ram;
    const u64 start = cpu.executed;
    u64 remaining = budget;
    auto finish = [&](const CpuExit& exit) {
        cpu.executed = start + (budget - remaining);
        return exit;
    };
    bool first = true;
    for (;;) {
        const u32 pc = cpu.r[15];
        const u32 off = pc - kMainRamBase;
        u32 fetched = 0;  // the word holding the instruction, read early from main RAM
        const bool in_ram = off < kMainRamSize;
        if (in_ram) [[likely]] {
            if (!first && ((hook_bitmap[off >> 7] >> ((off >> 1) & 63)) & 1) != 0) [[unlikely]]
                return finish(CpuExit::stop(StopKind::Hooked, pc));
            fetched = ld32(ram + (off & ~3u));
        } else {
            if (pc == kReturnSentinel) return finish(CpuExit::stop(StopKind::Returned));
            if (!first && mem.hooked != nullptr && mem.hooked(mem.context, pc))
                return finish(CpuExit::stop(StopKind::Hooked, pc));
        }
        // Whether an interrupt stops the run can only change through a store behind the bus or
        // MSR; it is tested again after those (and on the second instruction of the run).
        if (x.recheck_interrupts && !first) [[unlikely]] {
            x.recheck_interrupts = false;
            if ((cpu.control & 0x80) == 0 &&
                (*mem.irq_pending != 0 || (*mem.gx_fifo_irq && mem.gx_irq_enabled(mem.context))))
                return finish(CpuExit::stop(StopKind::InterruptPending));
        }
        first = false;
        if (remaining == 0) [[unlikely]]
            return finish(CpuExit::budget_exhausted(pc));
        --remaining;

        u32 address;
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
            address = pc & ~1u;
            const u32 h = in_ram ? (fetched >> ((off & 2) * 8)) & 0xFFFF : load16(mem, address);
            cpu.r[15] = address + 2;
            next = thumb_dispatch[h >> 6](x, h);
        } else {
            address = pc & ~3u;
            const u32 w = in_ram ? fetched : load32(mem, address);
            cpu.r[15] = address + 4;
            const u32 cond = w >> 28;
            if (cond == 14 || (cond != 15 && condition_passes(cpu, cond))) [[likely]]
                next = arm_dispatch[((w >> 16) & 0xFF0) | ((w >> 4) & 15)](x, w);
            else if (cond == 15)
                next = arm_unconditional(x, w);
            else
                next = kContinue;
        }

        if constexpr (Diagnostics) {
            if (next == kExit) return finish(x.exit);
            if (cpu.trace && !cpu.trace_stopped && cpu.trace->size() < kTraceLimit) {
                TraceRow row;
                row.pc = address;
                row.r = cpu.r;
                cpu.trace->push_back(row);
            }
        }
        if (next != kContinue) [[unlikely]]
            return finish(x.exit);
    }
}

}  // namespace

CpuExit run_cpu_on(GuestCpu& cpu, const CpuMemory& memory, std::uint64_t budget) {
    if (!cpu.counters.empty() || cpu.trace_on) return run_loop<true>(cpu, memory, budget);
    return run_loop<false>(cpu, memory, budget);
}

namespace {

u32 bus_read_slow(void* context, u32 address, unsigned width) {
    auto& bus = *static_cast<MemoryBus*>(context);
    if (width == 1) return cpu_read_u8(bus, address);
    if (width == 2) return cpu_read_u16(bus, address);
    return cpu_read_u32(bus, address);
}

bool bus_write_slow(void* context, u32 address, u32 value, unsigned width) {
    auto& bus = *static_cast<MemoryBus*>(context);
    if (width == 1) return cpu_write_u8(bus, address, value);
    if (width == 2) return cpu_write_u16(bus, address, value);
    return cpu_write_u32(bus, address, value);
}

bool bus_hooked(void* context, u32 address) {
    return static_cast<const MemoryBus*>(context)->hook_set.contains(address & ~1u);
}

bool bus_gx_irq_enabled(void* context) {
    return interrupt_requested(*static_cast<const MemoryBus*>(context));
}

}  // namespace

CpuExit run_cpu(GuestCpu& cpu, std::uint64_t budget) {
    MemoryBus& bus = *cpu.bus;
    CpuMemory memory;
    memory.main_ram = bus.main_ram.data();
    memory.dtcm = bus.dtcm.data();
    memory.hook_bitmap = bus.hook_bitmap.data();
    memory.irq_pending = &bus.irq_pending;
    memory.gx_fifo_irq = &bus.gx_fifo_irq;
    memory.context = &bus;
    memory.read = bus_read_slow;
    memory.write = bus_write_slow;
    memory.hooked = bus.hook_set.empty() ? nullptr : bus_hooked;
    memory.gx_irq_enabled = bus_gx_irq_enabled;
    return run_cpu_on(cpu, memory, budget);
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
