/*
 * Does natively what the game OS's low-level interrupt and thread code would do.
 * service_interrupts takes pending request bits lowest first and passes each to deliver_interrupt,
 * which checks IME and IE and then, on the interrupt stack with in_irq raised, runs the game's
 * handler from its table and then the post-interrupt routine. switch_threads then stores the
 * running cpu into the current thread's context and loads the first thread in the list whose state
 * word is 1. The three hooks and read_thread_context share one context layout: cpsr, r0-r14, the
 * resume pc plus 4, and sp.
 */
#include "guest/irq.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "guest/interp.hpp"
#include "guest/runner.hpp"

namespace km {
namespace {

constexpr u32 ime_address = 0x4000208;
constexpr u32 ie_address = 0x4000210;
constexpr u32 handler_table_pointer = 0x1FF8120;
constexpr u32 post_interrupt_argument = 0x1FF8278;
constexpr u32 post_interrupt_routine = 0x2020858;
constexpr u32 alarm_handler = 0x2022098;
constexpr u32 alarm_queue_literal = 0x2022018;
constexpr u32 reschedule_flag_literal = 0x202046C;
constexpr u32 switch_lock = 0x2135994;
constexpr u32 current_thread_holder = 0x2135998;
constexpr u32 current_thread = 0x21359B0;
constexpr u32 thread_list = 0x21359B4;
constexpr u32 thread_state = 0x64;
constexpr u32 thread_next = 0x68;
constexpr u32 saved_context_resume = 0x2020C58;
constexpr u32 idle_resume = 0x20203AC;
constexpr u32 delivery_limit = 100000;

// The static-image word, or a fault that stops the game's code when the image does not hold
// it. A bare machine without an image has no game OS: nothing to read and nothing to report.
std::optional<u32> static_word(GuestCore& m, u32 address) {
    auto word = read_static_word(m, address);
    if (!word && m.static_words.bytes) static_image_fault(m, address);
    return word;
}

// Returns as a branch to lr would. Bit 0 of lr picks Thumb, and the pc is aligned to 2 or 4 bytes,
// so lr 0x02001235 resumes Thumb code at 0x02001234.
void return_to_lr(GuestCpu& cpu) {
    const u32 lr = cpu.r[14];
    cpu.thumb = lr & 1;
    cpu.r[15] = cpu.thumb ? lr & ~1u : lr & ~3u;
}

// Runs `body` as interrupt-level work: the interrupt stack for host-made calls, in_irq raised.
template <class F>
void at_interrupt_level(GuestCore& m, F&& body) {
    // Host-made calls inside body use the separate interrupt stack. in_irq is a counter, so
    // interrupt-level work can nest, and charge_instructions leaves next_vblank alone while it is
    // nonzero.
    const u32 saved_sp = m.native_sp;
    m.native_sp = irq_native_sp;
    m.in_irq += 1;
    body();
    m.in_irq -= 1;
    m.native_sp = saved_sp;
}

}  // namespace

// Offsets are in bytes: r[i] sits at 4 + 4i, so r14 ends at byte 63 and resume starts at 64.
ThreadContext read_thread_context(const MemoryBus& bus, u32 address) {
    ThreadContext c;
    c.cpsr = bus_read_u32(bus, address);
    for (u32 i = 0; i < 15; ++i) c.r[i] = bus_read_u32(bus, address + 4 + 4 * i);
    c.resume = bus_read_u32(bus, address + 64);
    c.sp = bus_read_u32(bus, address + 68);
    return c;
}

// Clearing first drops every hook of an earlier install. The built-in hooks are added after the
// static list.
void install_hooks(GuestCore& m, std::span<const u32> static_hook_addresses) {
    clear_hooks(m.bus);
    for (u32 address : static_hook_addresses) rehook(m.bus, address);
    for (u32 address : {save_context_address, load_context_address, idle_loop_address})
        rehook(m.bus, address);
}

void service_interrupts(GuestCore& m) {
    // Counts deliveries of this call only. A request that comes back after each delivery would
    // loop without end, so at 100,000 the loop records a fault naming the bits and returns.
    u32 deliveries = 0;
    for (;;) {
        // The geometry FIFO condition has no request bit: it counts only while IME and IE let
        // it through, else delivery would drop it again and again.
        u32 bits = m.bus.irq_pending;
        if (m.bus.gx_fifo_irq && (bus_read_u32(m.bus, ime_address) & 1) != 0 &&
            (bus_read_u32(m.bus, ie_address) >> 21 & 1) != 0)
            bits |= 1u << 21;
        if (bits == 0) return;
        if (deliveries == delivery_limit) {
            m.faults.push_back(fmt::format("interrupt {:#x} stays asserted", bits));
            return;
        }
        // Lowest bit first: bits 0b1010 serve interrupt 1 before 3. The pending bit is cleared
        // before delivery, so a handler that raises it again is served on a later turn.
        const u32 n = static_cast<u32>(std::countr_zero(bits));
        m.bus.irq_pending &= ~(1u << n);
        deliver_interrupt(m, n);
        ++deliveries;
    }
}

void deliver_interrupt(GuestCore& m, u32 number) {
    // A masked request is lost, because service_interrupts has already cleared its bit. The number
    // > 31 test runs before the shift, so the shift count stays below 32.
    if ((bus_read_u32(m.bus, ime_address) & 1) == 0) return;
    if (number > 31 || (bus_read_u32(m.bus, ie_address) >> number & 1) == 0) return;
    m.irq_count += 1;
    at_interrupt_level(m, [&] {
        // The table's address is read from guest memory on each delivery. A zero entry skips the
        // handler, but the post-interrupt routine still runs, with the word at
        // post_interrupt_argument as its one argument.
        const u32 table = bus_read_u32(m.bus, handler_table_pointer);
        const u32 handler = bus_read_u32(m.bus, table + 4 * number);
        if (handler != 0) call_guest(m, m.own_host, handler, {});
        GuestArg arg = GuestArg::known(bus_read_u32(m.bus, post_interrupt_argument));
        run_guest_code(m, m.own_host, post_interrupt_routine, std::span<GuestArg>(&arg, 1));
    });
}

// control keeps the low byte of cpsr without bit 5 (mask 0xDF). Resume holds pc + 4, so 4 is taken
// off before aligning: resume 0x02001239 with T set gives pc 0x02001234. Word 17 is not loaded;
// r13 comes from word 14.
void load_thread_context(GuestCore& m, GuestCpu& cpu, u32 address) {
    const ThreadContext c = read_thread_context(m.bus, address);
    cpu.n = c.cpsr >> 31 & 1;
    cpu.z = c.cpsr >> 30 & 1;
    cpu.c = c.cpsr >> 29 & 1;
    cpu.v = c.cpsr >> 28 & 1;
    cpu.thumb = c.cpsr >> 5 & 1;
    cpu.control = static_cast<u8>(c.cpsr & 0xDF);
    for (u32 i = 0; i < 15; ++i) cpu.r[i] = c.r[i];
    const u32 pc = c.resume - 4;
    cpu.r[15] = cpu.thumb ? pc & ~1u : pc & ~3u;
}

void switch_threads(GuestCore& m, GuestCpu& cpu) {
    if (m.native_depth != 0) return;
    const auto flag = static_word(m, reschedule_flag_literal);
    // The flag's address is a literal of the static image, and the flag itself is a halfword. A
    // missing literal ends the switch.
    if (!flag || bus_read_u16(m.bus, *flag) == 0) return;
    if (bus_read_u32(m.bus, switch_lock) != 0) return;
    // The flag is cleared only after the lock is seen free, so a locked switch stays requested for
    // a later call.
    bus_write_u16(m.bus, *flag, 0);
    // Two reads: the holder word points at the word that holds the running thread's context
    // address.
    const u32 cur = bus_read_u32(m.bus, bus_read_u32(m.bus, current_thread_holder));

    // Follows the +0x68 links from the list head to the first thread whose +0x64 word is 1. Past
    // thread_list_limit links it records a fault and keeps the running thread, and by then the
    // flag is already cleared.
    u32 next = bus_read_u32(m.bus, thread_list);
    for (u32 links = 0; next != 0 && bus_read_u32(m.bus, next + thread_state) != 1; ++links) {
        if (links == thread_list_limit) {
            m.faults.push_back(
                fmt::format("thread list does not end within {} links", thread_list_limit));
            return;
        }
        next = bus_read_u32(m.bus, next + thread_next);
    }
    if (next == 0 || cur == 0 || cur == next) return;

    // The outgoing context gets pc + 4 with the Thumb bit in bit 0, the form load_thread_context
    // undoes. Word 17 is not written here.
    bus_write_u32(m.bus, cur, cpu.cpsr());
    for (u32 i = 0; i < 15; ++i) bus_write_u32(m.bus, cur + 4 + 4 * i, cpu.r[i]);
    bus_write_u32(m.bus, cur + 64, (cpu.r[15] + 4) | cpu.thumb);
    bus_write_u32(m.bus, current_thread, next);
    load_thread_context(m, cpu, next);
}

// The stored r0 is 1 while the direct return leaves r0 at 0. r1 and r2 are stored as context + 4
// and the cpsr, resume is the fixed saved_context_resume, and word 17 repeats r13.
void save_context_hook(GuestCore& m, GuestCpu& cpu) {
    const u32 context = cpu.r[0];
    const u32 cpsr = cpu.cpsr();
    bus_write_u32(m.bus, context, cpsr);
    for (u32 i = 0; i < 15; ++i) {
        u32 value = cpu.r[i];
        if (i == 0) value = 1;
        if (i == 1) value = context + 4;
        if (i == 2) value = cpsr;
        bus_write_u32(m.bus, context + 4 + 4 * i, value);
    }
    bus_write_u32(m.bus, context + 64, saved_context_resume);
    bus_write_u32(m.bus, context + 68, cpu.r[13]);
    cpu.r[0] = 0;
    return_to_lr(cpu);
}

// The context is loaded before the depth check, so a switch inside a nested call still takes place
// and is also recorded. The pc comes from the context, so this hook does not return to lr.
void load_context_hook(GuestCore& m, GuestCpu& cpu) {
    load_thread_context(m, cpu, cpu.r[0]);
    if (m.native_depth != 0)
        m.faults.push_back(
            fmt::format("thread switch inside a nested call (depth {})", m.native_depth));
}

// Skips guest time to the next event instead of running the idle loop. The head alarm (queue word
// +4) falls due at tick_base plus its 64-bit count at +12/+16: with tick_base 1000 and count 500
// it is due at 1500, before a next_vblank of 8753, so ticks becomes at least 1500 and the alarm
// handler runs. Otherwise time moves to next_vblank and interrupt 0 is delivered, even if it is
// then masked. ticks never goes backward, and code resumes in ARM state at idle_resume.
void idle_hook(GuestCore& m, GuestCpu& cpu) {
    u32 alarm = 0;
    if (const auto queue = static_word(m, alarm_queue_literal))
        alarm = bus_read_u32(m.bus, *queue + 4);
    u64 due = 0;
    if (alarm != 0)
        due = m.tick_base.value_or(0) + bus_read_u32(m.bus, alarm + 12) +
              (u64{bus_read_u32(m.bus, alarm + 16)} << 32);
    if (alarm != 0 && due <= m.next_vblank) {
        m.ticks = std::max(m.ticks, due);
        at_interrupt_level(m, [&] { run_guest_code(m, m.own_host, alarm_handler, {}); });
    } else {
        m.ticks = std::max(m.ticks, m.next_vblank);
        m.next_vblank += ticks_per_vblank;
        deliver_interrupt(m, 0);
    }
    cpu.thumb = 0;
    cpu.r[15] = idle_resume;
}

}  // namespace km
