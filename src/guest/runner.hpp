#pragma once
// The one road into game code. `call_guest` runs a native where the directory names one and the
// game's own code elsewhere; `run_guest_code` interprets a routine until it returns to the
// sentinel, serving BIOS calls, hooked natives, interrupts and the game OS's hooks on the way.
// Both charge one clock.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guest/machine.hpp"
#include "guest/native_entry.hpp"

namespace km {

struct GuestCpu;  // guest/interp.hpp

// What a finished guest call leaves: r0, and the second result word when there is one (r1 at
// the return of game code, the native's `r1_result` otherwise).
struct GuestResult {
    u32 r0 = 0;
    std::optional<u32> r1;
};

// Runs the game's code at `target` (bit 0: Thumb) with the arguments; WordBuffer arguments are
// read back. Returns r0, or 0 when the call faulted (its one text then in `faults`).
u32 run_guest_code(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args);
GuestResult run_guest_call(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args);

// Calls the routine at `target`: an overlay native while its overlay is loaded, a native
// handler (in shadow or check mode where those are on), a labelled routine the host takes, or
// else the game's own code.
u32 call_guest(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args);
GuestResult call_guest_full(GuestCore& m, GuestHost& host, u32 target, std::span<GuestArg> args);

// A stretch of the host's own work (a pass): while it lasts, the host's own guest calls together
// may take `host_work_budget` of guest time from its start; a call that would take more ends
// with the instruction budget's fault and stops the game's code. Stretches do not nest.
class HostWork {
  public:
    explicit HostWork(GuestCore& m) : m_(m) {
        const u64 now = instructions_run(m);
        m.host_work_end = now + std::min(m.host_work_budget, ~u64{0} - now);
    }
    ~HostWork() { m_.host_work_end.reset(); }
    HostWork(const HostWork&) = delete;
    HostWork& operator=(const HostWork&) = delete;

  private:
    GuestCore& m_;
};

// Convenience for callers with plain words: every word a Known argument.
u32 call_guest_known(GuestCore& m, GuestHost& host, u32 target, std::span<const u32> words);

// "[0, 2001000, 0, 2002000]": words in lower-case hexadecimal, as the diagnostic lines write
// lists.
std::string hex_list(std::span<const u32> values);

// "0x2000000 > 0x2001234": the targets of the calls in progress, outermost first.
std::string format_call_chain(const std::vector<u32>& call_stack);

// The BIOS service `number` on the registers of `cpu`; the reason when it fails.
std::optional<std::string> bios_call(GuestCore& m, GuestCpu& cpu, u32 number);

// The largest r with r * r <= value.
u32 integer_sqrt(u64 value);

}  // namespace km
