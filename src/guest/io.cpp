// The I/O registers with behaviour. Until the register module lands every register is plain
// storage: no computed reads and no side effects beyond the bank remap of VRAMCNT, which the
// byte store itself performs.

#include "guest/ram.hpp"

namespace km {

std::optional<u32> io_read_computed(const MemoryBus&, u32, u32) {
    return std::nullopt;
}

void io_write_effects(MemoryBus&, u32, u32) {}

}  // namespace km
