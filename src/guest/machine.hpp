#pragma once
// The machine as the guest machine sees it: the memory bus, guest time, the guest-call
// bookkeeping (call stack, native stack, second result word), faults, and the diagnostic modes'
// state. The native routines extend it with the sound state and their own state; the guest
// machine reaches them only through the `natives` directory.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/bytes.hpp"
#include "guest/interp.hpp"
#include "guest/native_entry.hpp"
#include "guest/ram.hpp"

namespace km {

inline constexpr u64 instructions_per_tick = 85;
inline constexpr u64 ticks_per_vblank = 8753;
// Guest ticks (64 cycles of the 33,513,982 Hz bus clock) in one second.
inline constexpr double ticks_per_second = 523'655.96875;
inline constexpr u32 return_sentinel = 0xFFFFFFF0;
inline constexpr u32 initial_native_sp = 0x027E3778;
inline constexpr u32 irq_native_sp = 0x027E3F78;
// The deepest guest calls may nest (native -> game code -> native ...), well inside the host
// stack of the game thread.
inline constexpr u64 max_call_nesting = 256;
// The most instructions an interrupt handler or a call made by a native may execute: about ten
// frames of guest time, where the game's own take a small part of one.
inline constexpr u64 nested_instruction_limit = 8'000'000;
// Guest time one stretch of the host's own work (a pass of the front end) may take, counted in
// instructions: 600 frames. A frame is one VBlank period, 8,753 ticks of 85 instructions, so
// 744,005 instructions, and 600 frames are 446,403,000 instructions or 10.03 s of console time
// (8,753 x 600 / 523,655.97 ticks a second). The game may run a blocking load of a few frames
// inside one call; code that never returns ends here, after about a second of a release build,
// instead of running the 4,000,000,000 instructions of one call in each of the pass's calls.
inline constexpr u64 host_work_instructions = 600 * ticks_per_vblank * instructions_per_tick;

// Outcomes of the shadow mode for one routine.
struct ShadowSample {
    u64 pass = 0;
    u32 native = 0;
    u32 game = 0;

    friend bool operator==(const ShadowSample&, const ShadowSample&) = default;
};
struct ShadowStats {
    u64 agreed = 0;
    u64 differed = 0;
    std::vector<ShadowSample> samples;  // the first five differences
};

// An overlay placed in memory by the overlay natives.
struct LoadedOverlay {
    u32 id = 0;
    u32 start = 0;
    u32 end = 0;
};

// One halfword that ran under the interpreter, and how many times.
struct CountedAddress {
    u32 address = 0;
    u32 count = 0;

    friend bool operator==(const CountedAddress&, const CountedAddress&) = default;
};

// A stretch of the profile: the overlays loaded while its counts were taken, and every halfword
// counted, in ascending address order (main RAM first, then the instruction TCM window).
struct ProfileSegment {
    std::vector<LoadedOverlay> overlays;
    std::vector<CountedAddress> counts;
};

// The instruction log's settings: it records from `start_pc` until `stop_pc` and writes to
// `file`. No file, no log.
struct PcLogSettings {
    u32 start_pc = 0;
    u32 stop_pc = 0;
    std::optional<std::string> file;
};

// The game's static code image as the machine reads its constants: the bytes from `base` on.
struct StaticWords {
    std::shared_ptr<const Bytes> bytes;
    u32 base = 0x2000000;
};

struct GuestCore {
    MemoryBus bus;
    const NativeDirectory* natives = nullptr;  // nothing hooked has a native while absent
    StaticWords static_words;
    DecliningHost own_host;  // the host of interrupt handlers and the alarm handler

    // Guest time.
    u64 ticks = 0;
    u64 next_vblank = ticks_per_vblank;
    u64 tick_remainder = 0;
    u64 instruction_limit = 4'000'000'000;
    // The guest time (instructions_run) at which the host's own calls run out while it runs a
    // stretch of its own work (HostWork, guest/runner.hpp), and what such a stretch may take.
    std::optional<u64> host_work_end;
    u64 host_work_budget = host_work_instructions;
    std::optional<u64> tick_base;  // `ticks` when the game first started a hardware timer
    u64 passes = 0;

    // Guest calls.
    u32 in_irq = 0;
    u32 native_sp = initial_native_sp;
    u32 native_depth = 0;
    u32 native_caller_lr = 0;
    u32 natives_running = 0;          // native handlers in progress, entered through call_guest
    std::string_view running_native;  // the name of the innermost of them
    std::vector<u32> call_stack;      // targets of the calls in progress, outermost first
    std::optional<u32> stop_at;
    std::optional<u32> r1_result;
    std::vector<LoadedOverlay> loaded_overlays;

    // The game's receive callbacks of the inter-processor FIFO, by tag.
    std::map<u32, u32> pxi_callbacks;

    std::vector<std::string> faults;
    // Set by a fault that leaves the game's code nowhere sensible to go on from (calls nested
    // without end, a call that ran out of instructions, a fault of an interrupt handler, a read
    // of the code image outside it): from then on every guest call returns 0 at once, so the
    // pass ends and no later one runs game code.
    bool code_stopped = false;
    std::vector<std::string> messages;

    // Interrupts delivered so far.
    u64 irq_count = 0;

    // Shadow mode (present while KM_SHADOW is set) and check mode (KM_CHECK_NATIVE).
    std::optional<std::map<std::string, ShadowStats>> shadow_table;
    std::optional<u32> check_native;
    std::map<std::string, u64> check_results;
    u64 checks_run = 0;
    u64 checks_agreed = 0;

    // The profile: kCounterCount counters while it is on (empty, nothing is counted, while it
    // is off), and the segments closed so far.
    std::vector<u32> profile_counters;
    std::vector<ProfileSegment> profile_segments;

    // The instruction log: its settings (the file is taken once the log is written), the rows
    // recorded since its window opened, and whether the window has closed.
    PcLogSettings pc_log;
    std::optional<std::vector<TraceRow>> trace;
    bool trace_stopped = false;
};

// Guest time as instructions executed or charged so far: ticks x 85 + the remainder.
inline u64 instructions_run(const GuestCore& m) {
    return m.ticks * instructions_per_tick + m.tick_remainder;
}

// Turns executed or charged instructions into guest time: 85 make a tick, and outside an
// interrupt crossing `next_vblank` moves it on by one VBlank.
inline void charge_instructions(GuestCore& m, u64 n) {
    const u64 a = n + m.tick_remainder;
    m.ticks += a / instructions_per_tick;
    m.tick_remainder = a % instructions_per_tick;
    if (m.in_irq == 0 && m.ticks >= m.next_vblank) m.next_vblank += ticks_per_vblank;
}

// The u32 of the static image at a guest address, or nothing outside the image.
std::optional<u32> read_static_word(const GuestCore& m, u32 address);

// A read of the code image at an address it does not hold, taken from the game's code or data
// (a damaged image): records "{routine}: address {:#x} outside the static image", naming the
// native routine in progress (no routine when none is), and stops the game's code. Once the code
// has stopped nothing more is recorded. The second form records a reader's own text.
void static_image_fault(GuestCore& m, u32 address);
void static_image_fault(GuestCore& m, std::string_view text);

// A hexadecimal u32 without a prefix: an optional "+", then hex digits of either case and
// nothing else, fitting 32 bits.
std::optional<u32> parse_hex_u32(std::string_view text);

// A hexadecimal u32 as the KM_ switches write it: any leading "0x" repetitions, then as
// parse_hex_u32.
std::optional<u32> parse_hex_switch(std::string_view text);

// Reads KM_SHADOW (present: the shadow table on) and KM_CHECK_NATIVE into the machine; a value
// that is not UTF-8 counts as unset.
void read_diagnostic_switches(GuestCore& m);

}  // namespace km
