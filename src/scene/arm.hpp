#pragma once
// A small ARM9 machine of its own: a CPU and 4 MiB of RAM at 0x2000000, and nothing else (no I/O,
// no BIOS, no native routines, no interrupts). It runs one of the game's routines to completion
// on data its caller placed in the RAM and says how the run ended. The instructions are the
// guest interpreter's; only the memory differs (run_cpu_in_ram): every access outside the RAM
// ends the run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "content/bytes.hpp"
#include "guest/code_cache.hpp"
#include "guest/interp.hpp"
#include "platform/error.hpp"

namespace km::scene {

inline constexpr u32 kArmRamBase = 0x2000000;
inline constexpr u32 kArmRamSize = 0x400000;
// The stack pointer of a run, and where a fifth argument goes below it.
inline constexpr u32 kArmStackTop = 0x23FE000;
inline constexpr u32 kArmFifthArgument = 0x23FDFFC;
// The instructions one run may execute unless its caller says otherwise: about a second of the
// console's ARM9 (85 instructions a tick, 523,656 ticks a second), so that a routine that never
// returns ends quickly.
inline constexpr u64 kArmRunBudget = 50'000'000;

struct StandaloneArm {
    Bytes ram;       // kArmRamSize bytes at kArmRamBase
    GuestCpu cpu;    // one register bank; control 0x1F (system mode) at creation
    CodeCache code;  // the instructions decoded from `ram`
};

// A machine with zeroed RAM and registers, in ARM state.
StandaloneArm new_standalone_arm();

// How a run ended: returned (r0), or stopped by a memory fault, an unhandled instruction (a SWI
// among them: its number is both the instruction and the address) or the exhausted budget.
struct ArmExit {
    bool returned = false;
    u32 r0 = 0;      // when returned
    CpuExit stop{};  // otherwise

    friend bool operator==(const ArmExit&, const ArmExit&) = default;
};

// "returned {r0:#x}", or the stop's text.
std::string format_arm_exit(const ArmExit& exit);

// Runs the routine at `entry` (bit 0 set: Thumb) with up to five arguments: r0-r3 take the first
// four (the others keep their values), a fifth is stored at kArmFifthArgument, which becomes r13
// (else r13 = kArmStackTop); r14 is the return mark. The run ends when r15 reaches the return
// mark, or with a stop, or after `budget` instructions.
ArmExit run_arm(StandaloneArm& arm, u32 entry, std::span<const u32> args,
                u64 budget = kArmRunBudget);

// The caller's view of the RAM, little-endian, no alignment applied: nothing (false) when the
// access does not lie wholly inside the RAM.
std::optional<u16> arm_read16(const StandaloneArm& arm, u32 address);
std::optional<u32> arm_read32(const StandaloneArm& arm, u32 address);
bool arm_write16(StandaloneArm& arm, u32 address, u16 value);
bool arm_write32(StandaloneArm& arm, u32 address, u32 value);

// Copies `bytes` into the RAM at `address`. When a byte would fall outside the RAM nothing is
// copied and the text is the memory fault of the first such byte with pc 0.
Status arm_place(StandaloneArm& arm, u32 address, ByteSpan bytes);

}  // namespace km::scene
