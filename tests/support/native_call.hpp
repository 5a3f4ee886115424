#pragma once
// Calls of native routines by guest address, as the guest-call entry makes them, with the
// instructions they charged.

#include <optional>
#include <vector>

#include "guest/machine.hpp"
#include "guest/runner.hpp"

namespace km::test {

struct NativeCall {
    u32 r0 = 0;
    std::optional<u32> r1;  // the second result word, when the routine gave one
    u64 cost = 0;           // instructions charged by the call
};

// Calls the routine at `address` with known arguments.
inline NativeCall call_native(GuestCore& m, u32 address, const std::vector<u32>& words) {
    std::vector<GuestArg> args;
    for (const u32 word : words) args.push_back(GuestArg::known(word));
    DecliningHost host;
    m.r1_result.reset();
    const u64 before = instructions_run(m);
    const GuestResult result = call_guest_full(m, host, address, args);
    return {result.r0, result.r1, instructions_run(m) - before};
}

}  // namespace km::test
