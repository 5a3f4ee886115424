#pragma once
// What the game OS's low-level code would do, done natively where the game needs it: the hook
// tables, interrupt delivery to the game's handlers, the thread switch after an interrupt, and
// the three built-in hooks (save a thread context, load one, idle until the next interrupt).

#include <array>
#include <span>

#include "guest/machine.hpp"

namespace km {

struct GuestCpu;  // guest/interp.hpp

// The game OS routines the runner stops at.
inline constexpr u32 save_context_address = 0x2020C10;
inline constexpr u32 load_context_address = 0x2020C5C;
inline constexpr u32 idle_loop_address = 0x2022940;

// The most links of the game's thread list one switch follows.
inline constexpr u32 thread_list_limit = 65536;

// A saved thread context in guest memory: 18 words.
struct ThreadContext {
    u32 cpsr = 0;             // word 0: N Z C V in bits 31-28, T in bit 5, mode, I and F
    std::array<u32, 15> r{};  // words 1-15: r0-r14
    u32 resume = 0;           // word 16: the pc to resume at, plus 4 (bit 0: Thumb)
    u32 sp = 0;               // word 17: written by the save-context hook only
};

ThreadContext read_thread_context(const MemoryBus& bus, u32 address);

// Clears the hook tables, hooks every address of the static hook list, then the three built-in
// hooks.
void install_hooks(GuestCore& m, std::span<const u32> static_hook_addresses);

// Serves every pending interrupt request.
void service_interrupts(GuestCore& m);

// Runs the game's handler of interrupt `number` and its post-interrupt routine, unless IME or
// IE masks it (then the request is dropped).
void deliver_interrupt(GuestCore& m, u32 number);

// The game OS's thread switch after serving interrupts, on the running cpu.
void switch_threads(GuestCore& m, GuestCpu& cpu);

// Loads the thread context at `address` into the cpu.
void load_thread_context(GuestCore& m, GuestCpu& cpu, u32 address);

// The hook bodies; each leaves the cpu where execution goes on.
void save_context_hook(GuestCore& m, GuestCpu& cpu);
void load_context_hook(GuestCore& m, GuestCpu& cpu);
void idle_hook(GuestCore& m, GuestCpu& cpu);

}  // namespace km
