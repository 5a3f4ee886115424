#pragma once
// Flow code for tests: a FlowCode record put together directly, for tests of flow bodies, and a
// synthetic content folder holding the game's flow constants where the game keeps them, for
// tests of the readers.

#include <map>
#include <vector>

#include "natives/flow/flow_code.hpp"
#include "platform/error.hpp"
#include "support/machine_fixture.hpp"

namespace km::test {

// A record whose words hold the values `words` gives by address (0 for the others; only the low
// 16 bits of the half word), with the given overlay tables.
FlowCode make_flow_code(const std::map<u32, u32>& words = {}, std::vector<JumpEntry> load = {},
                        std::vector<JumpEntry> unload = {});

// The value the content fixture places in the literal word at `address`.
inline u32 fixture_flow_word(u32 address) {
    return address + 0x10000000;
}

// Puts into the folder every literal word of the flow code (fixture_flow_word of its address)
// and the two overlay routines with their jump tables, assembled by the cross toolchain: the
// load table holds five entries (overlays 13 and 9, then a case that loads no literal, then 42
// and 0xffffffff), the unload table three (5, 6, and a case without a literal). Returns the
// record the reader should find.
Result<FlowCode> put_flow_code(SyntheticContent& content);

}  // namespace km::test
