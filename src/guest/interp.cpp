// The run loop, over the machine's bus (run_cpu) or over main RAM alone (run_cpu_in_ram); both
// memories take the same paths. Instructions run in one of two ways:
// - the careful step fetches and decodes one instruction and makes every test before it (return
//   sentinel, hook, interrupt, budget) and the diagnostic bookkeeping;
// - decoded runs go from one cached decoded instruction to the next, testing only the budget,
//   while nothing else needs a test: a hooked address and the end of a page are decoded
//   instructions that hand back to the careful step without running, and a handler that may
//   have changed r15 or asks for the interrupt test says so.
// The first instruction of a run, the one after it (the first interrupt test), and every
// instruction while the counters or the trace are on take the careful step.

#include "guest/interp.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "guest/interp_exec.hpp"
#include "guest/ram.hpp"

namespace km {
namespace interp {
namespace {

constexpr u32 kItcmWindow = 0x1FF8000;

bool hooked_at(const CpuMemory& mem, u32 pc) {
    const u32 off = pc - kMainRamBase;
    if (off < kMainRamSize) return ((mem.hook_bitmap[off >> 7] >> ((off >> 1) & 63)) & 1) != 0;
    return mem.hooked != nullptr && mem.hooked(mem.context, pc);
}

// A fetch the memory refused: the run ends with a fault at r15.
u32 refused_fetch(Ctx& x, u32 pc) {
    x.exit = CpuExit::memory_fault(pc, pc);
    return kExit;
}

bool interrupt_stops(const GuestCpu& cpu, const CpuMemory& mem) {
    return (cpu.control & 0x80) == 0 &&
           (*mem.irq_pending != 0 || (*mem.gx_fifo_irq && mem.gx_irq_enabled(mem.context)));
}

// One instruction with every test. Returns kExit or kSwiStop with x.exit set when the run ends.
template <bool Diagnostics>
u32 careful_step(GuestCpu& cpu, Ctx& x, u64& remaining, bool& first) {
    const u32 pc = cpu.r[15];
    if (pc == kReturnSentinel) {
        x.exit = CpuExit::stop(StopKind::Returned);
        return kExit;
    }
    if (!first) {
        if (hooked_at(x.mem, pc)) {
            x.exit = CpuExit::stop(StopKind::Hooked, pc);
            return kExit;
        }
        // Whether an interrupt stops the run can only change through a store behind the bus or
        // MSR; it is tested again after those (and on the second instruction of the run).
        if (x.recheck_interrupts) {
            x.recheck_interrupts = false;
            if (interrupt_stops(cpu, x.mem)) {
                x.exit = CpuExit::stop(StopKind::InterruptPending);
                return kExit;
            }
        }
    }
    first = false;
    if (remaining == 0) {
        x.exit = CpuExit::budget_exhausted(pc);
        return kExit;
    }
    --remaining;

    if constexpr (Diagnostics) {
        if (!cpu.counters.empty()) {
            std::uint32_t* counter = nullptr;
            if (pc - kMainRamBase < kMainRamSize)
                counter = &cpu.counters[(pc - kMainRamBase) / 2];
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

    u32 address, next;
    if (cpu.thumb) {
        address = pc & ~1u;
        const Loaded fetched = load16(x.mem, address);
        if (!fetched.ok) return refused_fetch(x, pc);
        const u32 h = fetched.value;
        cpu.r[15] = address + 2;
        next = thumb_dispatch[h >> 6](cpu, x, h);
    } else {
        address = pc & ~3u;
        const Loaded fetched = load32(x.mem, address);
        if (!fetched.ok) return refused_fetch(x, pc);
        const u32 w = fetched.value;
        cpu.r[15] = address + 4;
        const u32 cond = w >> 28;
        if (cond == 14 || (cond != 15 && condition_passes(cpu, cond))) [[likely]]
            next = arm_dispatch[arm_index(w)](cpu, x, w);
        else if (cond == 15)
            next = arm_unconditional(cpu, x, w);
        else
            next = kContinue;
    }

    if constexpr (Diagnostics) {
        if (next != kExit && cpu.trace && !cpu.trace_stopped && cpu.trace->size() < kTraceLimit) {
            TraceRow row;
            row.pc = address;
            row.r = cpu.r;
            cpu.trace->push_back(row);
        }
    }
    return next;
}

// The most instructions one chain of decoded instructions runs before it comes back here.
constexpr u32 kSlice = 256;

// Decoded instructions in one state until something needs the careful step (kCareful), the
// state changes (kExchange) or the run ends (kExit, kSwiStop).
template <bool Thumb>
u32 run_decoded(GuestCpu& cpu, Ctx& x, u64& budget) {
    constexpr u32 size = Thumb ? 2 : 4;
    // Offsets within a page that hold an instruction of this state.
    constexpr u32 slot_bits = (CodeCache::page_size - 1) & ~(size - 1);
    u32 page_start = 1;  // no page yet: no aligned address is in it
    DecodedOp* page = nullptr;
    DecodedOp* op = nullptr;
    // Finds r15 in the cache; false when it is not where decoded instructions are kept.
    auto jump = [&] {
        const u32 pc = cpu.r[15];
        const u32 in_page = pc - page_start;
        if ((in_page & ~slot_bits) == 0) {
            op = page + in_page / size;
            return true;
        }
        const u32 off = pc - CodeCache::start;
        if (off >= CodeCache::span || (off & (size - 1)) != 0) return false;
        page_start = pc & ~(CodeCache::page_size - 1);
        page = x.code->page(off, Thumb);
        op = page + (pc - page_start) / size;
        return true;
    };
    if (!jump()) return kCareful;
    u64 remaining = budget;
    u32 next;
    for (;;) {
        // `op` is the next instruction to run.
        const u32 slice = remaining < kSlice ? static_cast<u32>(remaining) : kSlice;
        if (slice == 0) [[unlikely]] {
            next = kCareful;  // the hook test comes before the budget's
            cpu.r[15] = op->r15 - size;
            break;
        }
        next = op->run(cpu, x, op, slice);
        op = x.op;
        remaining -= slice - x.left;
        if (next == kSliceEnd) continue;
        if (next == kJump || (next == kExchange && cpu.thumb == Thumb)) {
            if (jump()) continue;
            next = kCareful;
        } else if (next == kRecheck) {
            next = kCareful;
        } else if (next == kCareful) {  // nothing ran
            cpu.r[15] = op->r15 - size;
        }
        break;
    }
    budget = remaining;
    return next;
}

}  // namespace

template <bool Thumb>
u32 decode_slot(GuestCpu& cpu, Ctx& x, DecodedOp* op, u32 left) {
    constexpr u32 size = Thumb ? 2 : 4;
    const u32 address = op->r15 - size;
    DecodedOp decoded;
    if (hooked_at(x.mem, address)) {
        decoded = {&leave_decoded, 0, 0};
    } else {
        const Loaded fetched = Thumb ? load16(x.mem, address) : load32(x.mem, address);
        if (!fetched.ok) [[unlikely]] {
            // The slot stays undecoded. The fetch counts as a started instruction, as in the
            // careful step, unless the slice has already ended.
            x.op = op;
            if (left == 0) {
                x.left = 0;
                return kSliceEnd;
            }
            x.left = left - 1;
            cpu.r[15] = address;
            return refused_fetch(x, address);
        }
        decoded = Thumb ? decode_thumb(fetched.value, address) : decode_arm(fetched.value, address);
    }
    op->run = decoded.run;
    op->word = decoded.word;
    return op->run(cpu, x, op, left);
}

template u32 decode_slot<false>(GuestCpu&, Ctx&, DecodedOp*, u32);
template u32 decode_slot<true>(GuestCpu&, Ctx&, DecodedOp*, u32);

Loaded read_behind_bus(const CpuMemory& m, u32 a, u32 width) {
    return m.read(m.context, a, width);
}
bool write_behind_bus(Ctx& x, u32 a, u32 v, u32 width) {
    x.recheck_interrupts = true;
    return x.mem.write(x.mem.context, a, v, width);
}
void forget_code(Ctx& x, u32 off, u32 width) {
    x.code->forget_main_ram(off, width);
}

namespace {

template <std::size_t... Cond>
constexpr std::array<Threaded, 15> make_local_branches(std::index_sequence<Cond...>) {
    return {&local_branch<Cond>...};
}
constexpr auto local_branches = make_local_branches(std::make_index_sequence<15>{});

}  // namespace

std::optional<DecodedOp> local_branch_of(u32 cond, u32 address, u32 target, u32 size) {
    if ((target ^ address) >> CodeCache::page_shift != 0) return std::nullopt;
    const i32 slots = static_cast<i32>(target - address) / static_cast<i32>(size);
    return DecodedOp{local_branches[cond], static_cast<u32>(slots), 0};
}

u32 leave_decoded(GuestCpu&, Ctx& x, DecodedOp* op, u32 left) {
    x.op = op;
    x.left = left;
    return kCareful;
}

}  // namespace interp

namespace {

using namespace interp;

Loaded bus_read_slow(void* context, u32 address, unsigned width) {
    auto& bus = *static_cast<MemoryBus*>(context);
    if (width == 1) return {cpu_read_u8(bus, address), true};
    if (width == 2) return {cpu_read_u16(bus, address), true};
    return {cpu_read_u32(bus, address), true};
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

// The run loop over a memory, shared by both entries.
CpuExit run_over(GuestCpu& cpu, const CpuMemory& memory, CodeCache& code, u64 budget) {
    Ctx x{cpu, memory, &code};
    const u64 start = cpu.executed;
    u64 remaining = budget;
    bool first = true;
    if (!cpu.counters.empty() || cpu.trace_on) {
        u32 next;
        do next = careful_step<true>(cpu, x, remaining, first);
        while (next != kExit && next != kSwiStop);
    } else {
        for (;;) {
            u32 next = careful_step<false>(cpu, x, remaining, first);
            if (next == kExit || next == kSwiStop) break;
            if (x.recheck_interrupts) continue;
            do
                next = cpu.thumb ? run_decoded<true>(cpu, x, remaining)
                                 : run_decoded<false>(cpu, x, remaining);
            while (next == kExchange);
            if (next != kCareful) break;
        }
    }
    cpu.executed = start + (budget - remaining);
    return x.exit;
}

// The memory of main RAM alone: it refuses every access the inline paths leave to it, and
// raises no interrupt.
Loaded refuse_read(void*, u32, unsigned) {
    return {0, false};
}
bool refuse_write(void*, u32, u32, unsigned) {
    return false;
}
bool no_gx_irq(void*) {
    return false;
}
constexpr u32 kNoInterruptRequests = 0;
constexpr bool kNoFifoCondition = false;
constinit const std::array<u64, hook_bitmap_words> kNoHooks{};

}  // namespace

CpuExit run_cpu(GuestCpu& cpu, std::uint64_t budget) {
    MemoryBus& bus = *cpu.bus;
    bus.code.prepare();
    CpuMemory memory;
    memory.main_ram = bus.main_ram.data();
    memory.dtcm = bus.dtcm.data();
    memory.decoded_pages = bus.code.decoded_pages().data() + CodeCache::main_ram_first_page;
    memory.hook_bitmap = bus.hook_bitmap.data();
    memory.irq_pending = &bus.irq_pending;
    memory.gx_fifo_irq = &bus.gx_fifo_irq;
    memory.context = &bus;
    memory.read = bus_read_slow;
    memory.write = bus_write_slow;
    memory.hooked = bus.hook_set.empty() ? nullptr : bus_hooked;
    memory.gx_irq_enabled = bus_gx_irq_enabled;
    return run_over(cpu, memory, bus.code, budget);
}

CpuExit run_cpu_in_ram(GuestCpu& cpu, std::span<std::uint8_t> ram, CodeCache& code,
                       std::uint64_t budget) {
    code.prepare();
    CpuMemory memory;
    memory.main_ram = ram.data();
    memory.dtcm_base = kMainRamBase;
    memory.decoded_pages = code.decoded_pages().data() + CodeCache::main_ram_first_page;
    memory.hook_bitmap = kNoHooks.data();
    memory.irq_pending = &kNoInterruptRequests;
    memory.gx_fifo_irq = &kNoFifoCondition;
    memory.read = refuse_read;
    memory.write = refuse_write;
    memory.gx_irq_enabled = no_gx_irq;
    return run_over(cpu, memory, code, budget);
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
