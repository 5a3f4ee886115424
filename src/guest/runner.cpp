/*
 * Routes every guest call either to a native handler or to the interpreter, and runs the
 * interpreter loop for the game's code. call_guest_full picks the route (overlay native, native
 * handler, shadow or check run, host offer, or game code); run_guest_call lays the arguments into
 * registers and below native_sp, then runs the CPU in budgeted slices, serving BIOS calls,
 * interrupts and hooked natives until the sentinel return. When game code reaches a hooked native,
 * serve_hook re-enters call_guest, so the two recurse through the shared GuestCore, and
 * call_stack, native_sp, natives_running and r1_result are saved and put back around each level.
 * Faults are appended to m.faults, and code_stopped makes each enclosing call end as well.
 */
#include "guest/runner.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "content/lz.hpp"
#include "guest/interp.hpp"
#include "guest/irq.hpp"
#include "guest/profile.hpp"
#include "platform/env.hpp"

namespace km {
namespace {

// Index of the first argument word passed on the stack; words 0 to 3 go in r0 to r3.
constexpr u32 arg_words_on_stack_from = 4;

// Remembers where a WordBuffer argument went, to read it back after the call.
struct BufferPlace {
    std::size_t arg = 0;
    u32 address = 0;
};

// Handles a Hooked stop at pc. It returns a value only when pc is m.stop_at, and that value
// becomes the enclosing run_guest_call's r0. Otherwise it serves the OS hook or the native and
// returns nullopt, so the CPU loop continues.
std::optional<u32> serve_hook(GuestCore& m, GuestHost& host, GuestCpu& cpu, u32 pc,
                              u32 start_native_sp) {
    switch (pc) {
        case idle_loop_address:
            idle_hook(m, cpu);
            return std::nullopt;
        case load_context_address:
            load_context_hook(m, cpu);
            return std::nullopt;
        case save_context_address:
            save_context_hook(m, cpu);
            return std::nullopt;
        default:
            break;
    }
    if (m.stop_at == pc) return cpu.r[0];

    const u32 sp = cpu.r[13];
    GuestArg args[8];
    // The native always sees eight words, r0 to r3 and the four words at the guest's sp, whatever
    // its real argument count.
    for (u32 i = 0; i < 4; ++i) args[i] = GuestArg::known(cpu.r[i]);
    for (u32 i = 0; i < 4; ++i) args[4 + i] = GuestArg::known(bus_read_u32(m.bus, sp + 4 * i));
    // Guest calls made by the native put their frames below the caller's stack: sp rounded down to
    // 8, then 64 bytes lower. Example: sp 0x27E3F4C gives 0x27E3F08.
    m.native_sp = (sp & ~7u) - 64;
    m.native_depth += 1;
    // native_caller_lr is saved and put back, so a nested native's return address does not leak
    // out to the outer one.
    const u32 saved_lr = m.native_caller_lr;
    m.native_caller_lr = cpu.r[14];
    m.r1_result.reset();  // only this native's second word may reach r1
    const u32 r0 = call_guest(m, host, pc, args);
    m.native_caller_lr = saved_lr;
    m.native_depth -= 1;
    // Put back to the value the enclosing run_guest_call started with.
    m.native_sp = start_native_sp;

    cpu.r[0] = r0;
    // Only a native that set r1_result changes r1; it is cleared again so a later hook starts
    // empty.
    if (m.r1_result) {
        cpu.r[1] = *m.r1_result;
        m.r1_result.reset();
    }
    // Returns the way a BX lr would: bit 0 picks Thumb. Example: lr 0x2001235 resumes Thumb at
    // 0x2001234, and lr 0x2001236 resumes ARM at 0x2001234.
    const u32 lr = cpu.r[14];
    cpu.thumb = lr & 1;
    cpu.r[15] = cpu.thumb ? lr & ~1u : lr & ~3u;
    return std::nullopt;
}

// Decides by name alone which natives call_guest_full may shadow-run: any name containing Get or
// _Is, or one of the two exact names, but never a name containing CallHook.
bool name_is_query(std::string_view name) {
    if (name.find("CallHook") != std::string_view::npos) return false;
    return name.find("Get") != std::string_view::npos ||
           name.find("_Is") != std::string_view::npos || name == "TimePeriod_FromHour" ||
           name == "GameFlags_Test";
}

// True for an empty span too.
bool all_known(std::span<const GuestArg> args) {
    return std::all_of(args.begin(), args.end(),
                       [](const GuestArg& a) { return a.tag == GuestArg::Tag::Known; });
}

// Runs the native and then the game's own routine on what the native left, and compares r0.
u32 shadow_run(GuestCore& m, GuestHost& host, u32 target, const NativeEntry& e,
               std::span<GuestArg> args) {
    // Copied before the handler runs, so the game's routine gets the original arguments even if
    // the handler rewrites WordBuffers in args.
    std::vector<GuestArg> copy(args.begin(), args.end());
    const u32 n = e.handler(m, host, args);
    // Only calls whose arguments are all Known are compared; the native's result is returned
    // either way.
    if (!all_known(copy)) return n;

    // The game's run must not consume the native's second result word.
    const std::optional<u32> r1 = m.r1_result;
    m.r1_result.reset();
    // The hook at target is lifted so that the run executes the game's own instructions instead of
    // stopping at the native again, and it is put back afterwards.
    const u64 irq_before = m.irq_count;
    unhook(m.bus, target);
    const u32 g = run_guest_code(m, host, target, copy);
    rehook(m.bus, target);
    m.r1_result = r1;

    auto& table = *m.shadow_table;
    // An interrupt during the game's run changed what it saw, so the pair goes under a separate
    // key instead of counting as agreement or difference.
    if (m.irq_count != irq_before) {
        table["(interrupted, not compared)"].agreed += 1;
        return n;
    }
    ShadowStats& stats = table[std::string(e.name)];
    if (n == g) {
        stats.agreed += 1;
        return n;
    }
    stats.differed += 1;
    // At most five samples per native are kept, each holding the pass number, the native's result
    // and the game's result.
    if (stats.samples.size() < 5) stats.samples.push_back({m.passes, n, g});
    if (env_value("KM_SHADOW") == "verbose") {
        std::vector<u32> values;
        for (const GuestArg& a : copy) values.push_back(a.value);
        fmt::print(stderr, "shadow {} {:#x}: native {:#x} game {:#x}; args {}; chain {}\n", e.name,
                   target, n, g, hex_list(values), hex_list(m.call_stack));
    }
    // The native's result is always the one returned; the game's only feeds the statistics.
    return n;
}

// Runs the game's routine, puts the machine back, runs the native, and compares what each left.
u32 check_run(GuestCore& m, GuestHost& host, u32 target, const NativeEntry& e,
              std::span<GuestArg> args) {
    // Everything the game's run may change is saved first: RAM and device state in a BusClone,
    // plus the clock, fault, stop, r1, card and timer fields that clone_bus leaves out.
    const BusClone before = clone_bus(m.bus);
    const u64 ticks = m.ticks, next_vblank = m.next_vblank, remainder = m.tick_remainder;
    const std::optional<u64> tick_base = m.tick_base;
    const u64 irq_before = m.irq_count;
    const std::size_t faults_before = m.faults.size();
    const bool stopped_before = m.code_stopped;
    const std::optional<u32> r1 = m.r1_result;
    const Bytes card_data = m.bus.card_data;
    const u64 card_pos = m.bus.card_pos;
    const bool timer_started = m.bus.timer_started, gx_fifo_irq = m.bus.gx_fifo_irq;

    // The game's run gets a copy of the arguments, while the native later gets args itself, so
    // only the native's WordBuffer writes reach the caller.
    std::vector<GuestArg> copy(args.begin(), args.end());
    const u64 start = instructions_run(m);
    unhook(m.bus, target);
    run_guest_code(m, host, target, copy);
    rehook(m.bus, target);
    const u64 game = instructions_run(m) - start;
    const bool interrupted = m.irq_count != irq_before;

    // The bus as the game left it, which the native's final state is diffed against.
    const BusClone after_game = clone_bus(m.bus);
    const auto game_geometry = dump_geometry(m.bus.gx);

    // Back to the state before the game's run, as if only the native runs.
    restore_bus(m.bus, before);
    m.ticks = ticks;
    m.next_vblank = next_vblank;
    m.tick_remainder = remainder;
    m.tick_base = tick_base;
    m.irq_count = irq_before;
    m.faults.resize(faults_before);
    m.code_stopped = stopped_before;
    m.r1_result = r1;
    m.bus.card_data = card_data;
    m.bus.card_pos = card_pos;
    m.bus.timer_started = timer_started;
    m.bus.gx_fifo_irq = gx_fifo_irq;

    const u32 result = e.handler(m, host, args);
    const u64 native = instructions_run(m) - start;

    // An interrupt inside the game's run makes the two final states incomparable, so the native's
    // effects are kept and only the skip is counted.
    if (interrupted) {
        m.check_results["(skipped: an interrupt ran inside the game's run)"] += 1;
        return result;
    }
    m.checks_run += 1;
    std::vector<std::string> texts;
    // The 8 KiB below native_sp, where both runs put their stack frames, is left out of the diff.
    // Example: native_sp 0x27E3000 ignores 0x27E1000 up to 0x27E3000; below 8192 the window starts
    // at 0.
    const u32 window_end = m.native_sp;
    const u32 window_start = window_end < 8192 ? 0 : window_end - 8192;
    for (const BusDiff& d : diff_bus(m.bus, after_game, window_start, window_end))
        texts.push_back(fmt::format("{} at {:#x} ({} bytes)", d.region, d.first, d.count));
    const auto native_geometry = dump_geometry(m.bus.gx);
    // Geometry entries are paired by position, up to the shorter list.
    const std::size_t n = std::min(native_geometry.size(), game_geometry.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [name, a] = native_geometry[i];
        const u64 b = game_geometry[i].second;
        if (a == b) continue;
        // The matrix stack pointer and mode are integers; every other entry is an f64.
        const bool differs = name == "mode" || name == "sp" ||
                             std::abs(std::bit_cast<double>(a) - std::bit_cast<double>(b)) > 1e-9;
        if (!differs) continue;
        if (name.find("translation") != std::string::npos) {
            texts.push_back(
                "geometry: a vector matrix's translation row (not used by the hardware)");
        } else {
            texts.push_back(fmt::format("geometry: {}", name));
        }
    }
    if (texts.empty()) {
        m.checks_agreed += 1;
    } else {
        // Sorted and deduplicated, so each distinct text counts once per check.
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        for (const std::string& text : texts) m.check_results[text] += 1;
    }
    // These two keys accumulate over all checks, interrupted ones excepted.
    m.check_results["(time) game instructions"] += game;
    m.check_results["(time) native charged"] += native;
    if (env_value("KM_CHECK_LOG"))
        fmt::print(stderr, "check {:#x}: game {} instructions, native {}\n", target, game, native);
    return result;
}

// The profile counters and the instruction log's window go to the GuestCpu for one run and come
// back after it, so that nested guest calls (natives, interrupts) go on with the same ones.
void lend_diagnostics(GuestCore& m, GuestCpu& cpu) {
    cpu.counters = m.profile_counters;
    cpu.trace_on = m.pc_log.file.has_value();
    if (!cpu.trace_on) return;
    cpu.trace_start = m.pc_log.start_pc;
    cpu.trace_stop = m.pc_log.stop_pc;
    // The trace buffer is moved, not copied. It is lent only around one run_cpu, so a nested call
    // made between runs finds it back in m.
    cpu.trace = std::move(m.trace);
    cpu.trace_stopped = m.trace_stopped;
}

void take_back_diagnostics(GuestCore& m, GuestCpu& cpu) {
    // The counters are cleared on the cpu whether or not tracing is on.
    cpu.counters = {};
    if (!cpu.trace_on) return;
    m.trace = std::move(cpu.trace);
    cpu.trace.reset();
    m.trace_stopped = cpu.trace_stopped != 0;
}

// Counts a native handler (or a shadow or check run of one) in progress for its lifetime, so
// that the guest calls it makes get the nested budget, and names it for the faults it records.
class NativesRunning {
  public:
    NativesRunning(GuestCore& m, std::string_view name) : m_(m), outer_(m.running_native) {
        ++m_.natives_running;
        m_.running_native = name;
    }
    ~NativesRunning() {
        --m_.natives_running;
        m_.running_native = outer_;
    }
    NativesRunning(const NativesRunning&) = delete;
    NativesRunning& operator=(const NativesRunning&) = delete;

  private:
    GuestCore& m_;
    // The name of the native that was running when this one started, put back by the destructor;
    // as a string_view, its storage must outlive the guard.
    std::string_view outer_;
};

// True when any loaded overlay has this id.
bool overlay_loaded(const GuestCore& m, u32 id) {
    return std::any_of(m.loaded_overlays.begin(), m.loaded_overlays.end(),
                       [id](const LoadedOverlay& o) { return o.id == id; });
}

}  // namespace

// An empty stack gives an empty string.
std::string format_call_chain(const std::vector<u32>& call_stack) {
    std::string text;
    for (std::size_t i = 0; i < call_stack.size(); ++i) {
        if (i != 0) text += " > ";
        text += fmt::format("{:#x}", call_stack[i]);
    }
    return text;
}

u32 integer_sqrt(u64 value) {
    // A floating-point estimate, then corrected; r + 1 is compared as value / (r + 1) so that
    // nothing overflows at r = 0xFFFFFFFF.
    u64 r = static_cast<u64>(std::sqrt(static_cast<double>(value)));
    // For values near 2^64 the double estimate can reach 2^32, so it is clamped before the two
    // correction loops. Example: value 26 gives an estimate of 5; 25 <= 26 keeps it, and 6 > 26 /
    // 6 = 4 stops the climb, so the result is 5.
    if (r > 0xFFFFFFFF) r = 0xFFFFFFFF;
    while (r > 0 && r * r > value) --r;
    while (r < 0xFFFFFFFF && (r + 1) <= value / (r + 1)) ++r;
    return static_cast<u32>(r);
}

// Applies the service to cpu's registers and memory in place. nullopt means success; a string is
// the reason run_guest_call records as a fault.
std::optional<std::string> bios_call(GuestCore& m, GuestCpu& cpu, u32 number) {
    auto& r = cpu.r;
    switch (number) {
        // Services 3 to 6 do nothing here and succeed.
        case 3:
        case 4:
        case 5:
        case 6:
            return std::nullopt;
        case 9: {  // Div
            if (r[1] == 0) return "division by zero";
            // 0x80000000 / -1 does not fit in i32 and is undefined in C++, so the result is set
            // directly: quotient 0x80000000, remainder 0.
            if (r[0] == 0x80000000 && r[1] == 0xFFFFFFFF) {
                r[0] = 0x80000000;
                r[1] = 0;
                r[3] = 0x80000000;
                return std::nullopt;
            }
            // Division truncates as in C++. Example: r0 = -7 and r1 = 2 give r0 = -3, r1 = -1
            // (0xFFFFFFFF) and r3 = 3, the quotient's magnitude.
            const i32 n = static_cast<i32>(r[0]), d = static_cast<i32>(r[1]);
            const i32 q = n / d;
            r[0] = static_cast<u32>(q);
            r[1] = static_cast<u32>(n % d);
            r[3] = q < 0 ? 0u - static_cast<u32>(q) : static_cast<u32>(q);
            return std::nullopt;
        }
        case 11:    // CpuSet
        case 12: {  // CpuFastSet
            const bool fast = number == 12;
            // count is the low 21 bits of r2, and CpuFastSet rounds it up to a multiple of eight
            // (5 becomes 8). Units are words for CpuFastSet or when bit 26 is set, halfwords
            // otherwise; bit 24 makes a fill that rereads the same source unit.
            u32 count = r[2] & 0x1FFFFF;
            if (fast) count = (count + 7) & ~7u;
            const u32 size = fast || (r[2] >> 26 & 1) ? 4 : 2;
            const bool fill = (r[2] >> 24 & 1) != 0;
            // At most 0x200000 units: bounded by the count field, with nothing allocated.
            for (u32 i = 0; i < count; ++i) {
                const u32 value = bus_read(m.bus, fill ? r[0] : r[0] + i * size, size);
                bus_write(m.bus, r[1] + i * size, value, size);
            }
            return std::nullopt;
        }
        case 13:
            r[0] = integer_sqrt(r[0]);
            return std::nullopt;
        case 17:
        case 18: {  // LZ77UnCompWram, LZ77UnCompVram
            // The upper 24 bits of the header word give the decoded size.
            const u32 size = bus_read_u32(m.bus, r[0]) >> 8;
            // Nothing the console can address takes more than main RAM.
            if (size > main_ram_size) return "bad LZ77 data";
            // Twice the size plus 16 bytes is read as the compressed stream. If lz10_decompress
            // returns nothing, the call fails as bad data; decoded bytes past size are dropped.
            const Bytes stream = bus_read_bytes(m.bus, r[0], u64{size} * 2 + 16);
            const auto decoded = lz10_decompress(stream);
            if (!decoded) return "bad LZ77 data";
            const u64 count = std::min<u64>(decoded->size(), size);
            const ByteSpan out(decoded->data(), count);
            const u32 to = r[1];
            // The unsigned subtraction wraps for addresses below dtcm_start, so only the DTCM
            // range itself is excluded. Output that fits in main_ram after masking with
            // main_ram_size - 1 is copied as one block and reported through main_ram_written;
            // anything else is written byte by byte through the bus.
            const bool in_main =
                to >= main_ram_start && to <= 0x2FFFFFF && to - dtcm_start >= dtcm_size;
            if (in_main && (to & (main_ram_size - 1)) + count <= m.bus.main_ram.size()) {
                std::copy(out.begin(), out.end(),
                          m.bus.main_ram.begin() + (to & (main_ram_size - 1)));
                main_ram_written(m.bus, to & (main_ram_size - 1), count);
            } else {
                for (u64 i = 0; i < count; ++i)
                    bus_write_u8(m.bus, to + static_cast<u32>(i), out[i]);
            }
            return std::nullopt;
        }
        default:
            return fmt::format("unhandled BIOS call {:#x}", number);
    }
}

GuestResult run_guest_call(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args) {
    // When the game's code is stopped, the call does nothing and gives r0 = 0 with no r1.
    if (m.code_stopped) return {};
    if (m.call_stack.size() >= max_call_nesting) {
        m.faults.push_back(
            fmt::format("guest calls nested past {} at {:#x}", max_call_nesting, target));
        m.code_stopped = true;
        return {};
    }
    // Only the host's own calls get the whole instruction limit: an interrupt handler or a call
    // made by a native (reached from game code or not) is part of a larger piece of work. Inside
    // a stretch of the host's work its own calls also end with the stretch's guest time.
    const bool nested = m.in_irq != 0 || !m.call_stack.empty() || m.natives_running != 0;
    const u64 limit =
        nested ? std::min(m.instruction_limit, nested_instruction_limit) : m.instruction_limit;
    // The stretch's end applies only to the host's top-level calls. work_left gives the
    // instructions left before it, 0 once it has passed, or the maximum when there is no stretch.
    const std::optional<u64> work_end = nested ? std::nullopt : m.host_work_end;
    const auto work_left = [&]() -> u64 {
        if (!work_end) return std::numeric_limits<u64>::max();
        const u64 now = instructions_run(m);
        return now < *work_end ? *work_end - now : 0;
    };
    // Pushed before the arguments are set up; each return below pops it.
    m.call_stack.push_back(target);

    // Arguments to words; WordBuffers go below the stack.
    u32 sp = m.native_sp;
    std::vector<u32> words;
    words.reserve(args.size());
    std::vector<BufferPlace> buffers;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const GuestArg& a = args[i];
        switch (a.tag) {
            case GuestArg::Tag::Known:
                words.push_back(a.value);
                break;
            case GuestArg::Tag::Unknown:
                words.push_back(0);
                break;
            case GuestArg::Tag::WordBuffer: {
                const u64 n = a.words.size();
                // Each buffer takes at least four words below sp, however short it is. Example: a
                // 2-word buffer at sp 0x27E3000 is written at 0x27E2FF0, and that address becomes
                // the argument; unset words are written as 0.
                sp -= static_cast<u32>(4 * std::max<u64>(n, 4));
                for (u64 k = 0; k < n; ++k)
                    bus_write_u32(m.bus, sp + static_cast<u32>(4 * k), a.words[k].value_or(0));
                buffers.push_back({i, sp});
                words.push_back(sp);
                break;
            }
        }
    }
    // Aligned to 8 after the buffers. Words past the fourth go on the stack in order, the fifth at
    // the new sp. Example: six words at sp 0x27E3000 put word 4 at 0x27E2FF8 and word 5 at
    // 0x27E2FFC.
    sp &= ~7u;
    if (words.size() > arg_words_on_stack_from) {
        const u32 base = sp - static_cast<u32>(4 * (words.size() - arg_words_on_stack_from));
        for (std::size_t k = arg_words_on_stack_from; k < words.size(); ++k) {
            const u32 at = base + static_cast<u32>(4 * (k - arg_words_on_stack_from));
            // A stack word that cannot be written ends the call with a memory fault, without
            // setting code_stopped.
            if (!cpu_write_u32(m.bus, at, words[k])) {
                m.faults.push_back(fmt::format("{:#x}: {}", target,
                                               format_cpu_exit(CpuExit::memory_fault(at, 0))));
                m.call_stack.pop_back();
                return {};
            }
        }
        sp = base;
    }

    GuestCpu cpu;
    cpu.bus = &m.bus;
    for (std::size_t k = 0; k < 4 && k < words.size(); ++k) cpu.r[k] = words[k];
    cpu.r[13] = sp;
    // Returning to return_sentinel produces the Returned stop that ends the loop.
    cpu.r[14] = return_sentinel;
    cpu.r[15] = target & ~1u;
    cpu.thumb = target & 1;
    cpu.control = m.in_irq != 0 ? 0x92 : 0x1F;

    // serve_hook puts native_sp back to this value after each native.
    const u32 start_native_sp = m.native_sp;
    GuestResult result;
    for (;;) {
        // The ticks left before vblank are turned into instructions, saturating so the product
        // cannot wrap. Outside interrupts each run stops by the next vblank, after at least one
        // instruction; inside a handler only the limit and the work stretch bound it.
        const u64 vblank_ticks = m.ticks < m.next_vblank ? m.next_vblank - m.ticks : 0;
        const u64 vblank = vblank_ticks > std::numeric_limits<u64>::max() / instructions_per_tick
                               ? std::numeric_limits<u64>::max()
                               : vblank_ticks * instructions_per_tick;
        const u64 rest = std::min(cpu.executed < limit ? limit - cpu.executed : 0, work_left());
        const u64 budget = m.in_irq != 0 ? rest : std::min(rest, std::max<u64>(1, vblank));

        // The stretch of host work can run out between runs too (an idle wait skips time).
        CpuExit exit = CpuExit::budget_exhausted(cpu.r[15]);
        // A zero budget skips run_cpu and falls through to the BudgetExhausted handling below.
        if (budget != 0) {
            const u64 before = cpu.executed;
            lend_diagnostics(m, cpu);
            exit = run_cpu(cpu, budget);
            take_back_diagnostics(m, cpu);
            charge_instructions(m, cpu.executed - before);
            finish_pc_log(m);
            // The first time a timer is started, the current ticks become tick_base.
            if (m.bus.timer_started) {
                m.bus.timer_started = false;
                if (!m.tick_base) m.tick_base = m.ticks;
            }
        }

        // Interrupt-level code (a handler, the alarm handler) runs again at every interrupt and
        // would fail again each time; code that ran out of instructions would only run out again
        // in the next call. Either way the game's code stops at the fault.
        const bool stops = m.in_irq != 0 || exit.tag == CpuExit::Tag::BudgetExhausted;
        if (exit.is_stop(StopKind::Returned)) {
            result = {cpu.r[0], cpu.r[1]};
            break;
        } else if (exit.is_stop(StopKind::Swi)) {
            // bios_call returns a reason only on failure; on success the loop continues.
            if (auto reason = bios_call(m, cpu, exit.value())) {
                m.faults.push_back(
                    fmt::format("{:#x}: SWI {:#x}: {}", target, exit.value(), *reason));
                m.code_stopped = m.code_stopped || stops;
                break;
            }
        } else if (exit.is_stop(StopKind::InterruptPending)) {
            service_interrupts(m);
            switch_threads(m, cpu);
        } else if (exit.is_stop(StopKind::Hooked)) {
            // A value from serve_hook means stop_at was reached; that value becomes r0, and r1
            // stays as the CPU left it.
            if (auto done = serve_hook(m, host, cpu, exit.value(), start_native_sp)) {
                result = {*done, cpu.r[1]};
                break;
            }
        } else if (exit.tag == CpuExit::Tag::BudgetExhausted && cpu.executed < limit &&
                   work_left() != 0) {
            m.bus.irq_pending |= 1;
        } else {
            // Any other exit, including running out of the real limit or work stretch, is recorded
            // with lr and the call chain.
            m.faults.push_back(fmt::format("{} [lr {:#x}; chain {}]", format_cpu_exit(exit),
                                           cpu.r[14], format_call_chain(m.call_stack)));
            m.code_stopped = m.code_stopped || stops;
            break;
        }
        // A nested call stopped the game's code: this one ends too, without a fault of its own.
        if (m.code_stopped) break;
    }

    if (auto fault = take_io_map_fault(m.bus)) m.faults.push_back(std::move(*fault));

    // WordBuffer contents are read back into the caller's args even after a fault, as many words
    // as each list had.
    for (const BufferPlace& place : buffers) {
        auto& list = args[place.arg].words;
        for (std::size_t k = 0; k < list.size(); ++k)
            list[k] = bus_read_u32(m.bus, place.address + static_cast<u32>(4 * k));
    }
    m.call_stack.pop_back();
    return result;
}

u32 run_guest_code(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args) {
    return run_guest_call(m, host, target, args).r0;
}

// Routes in a fixed order: stopped code returns nothing; with no native directory it runs game
// code; then come overlay natives whose overlay is loaded, then the directory's entry for target.
GuestResult call_guest_full(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args) {
    if (m.code_stopped) return {};
    if (m.natives == nullptr) return run_guest_call(m, host, target, args);
    auto native = [&](NativeHandler handler, std::string_view name) -> GuestResult {
        const NativesRunning running(m, name);
        const u32 r0 = handler(m, host, args);
        return {r0, m.r1_result};
    };
    for (const auto& overlay : m.natives->overlay_natives()) {
        if (overlay.address == target && overlay.handler != nullptr &&
            overlay_loaded(m, overlay.overlay))
            return native(overlay.handler, overlay.name);
    }
    const NativeEntry e = m.natives->lookup_native(target);
    switch (e.kind) {
        case NativeEntry::Kind::Handler: {
            if (e.handler == nullptr) break;
            // A shadow run needs the shadow table, a value result, a query name, a target at or
            // below 0x20FBFFF, and no SDK native at that address.
            const bool shadow = m.shadow_table && e.result_class == ResultClass::Value &&
                                name_is_query(e.name) && target <= 0x20FBFFF &&
                                !m.natives->lookup_sdk_native(target);
            if (shadow) {
                const NativesRunning running(m, e.name);
                const u32 r0 = shadow_run(m, host, target, e, args);
                return {r0, m.r1_result};
            }
            // Check mode runs only for the one configured target, and only while native_depth is
            // below 2.
            if (m.check_native == target && m.native_depth < 2) {
                const NativesRunning running(m, e.name);
                const u32 r0 = check_run(m, host, target, e, args);
                return {r0, m.r1_result};
            }
            return native(e.handler, e.name);
        }
        case NativeEntry::Kind::Labelled: {
            // A labelled routine that the host declines runs as game code.
            const GuestHost::Offer offer = host.offer(m, target, e.name, args);
            if (offer.handled) return {offer.value, std::nullopt};
            break;
        }
        default:
            break;
    }
    return run_guest_call(m, host, target, args);
}

std::string hex_list(std::span<const u32> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ", ";
        text += fmt::format("{:x}", values[i]);
    }
    text += "]";
    return text;
}

u32 call_guest(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args) {
    return call_guest_full(m, host, target, args).r0;
}

u32 call_guest_known(GuestCore& m, GuestHost& host, u32 target, std::span<const u32> words) {
    std::vector<GuestArg> args;
    args.reserve(words.size());
    for (u32 w : words) args.push_back(GuestArg::known(w));
    return call_guest(m, host, target, args);
}

}  // namespace km
