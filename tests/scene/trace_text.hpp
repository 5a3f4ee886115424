#pragma once
// Trace text for the checkers' tests.

#include <string>

#include <fmt/format.h>

#include "content/bytes.hpp"

namespace km::scene {

// Frame `n` as the game's pass records it: the state depth raised, the state there answering
// `state`, the depth lowered (from fixed call sites).
inline std::string frame_records(u32 n, u32 state) {
    return fmt::format(
        "f {:x}\nc 2046a10 203dba4 0 0 0 0\nr 2046a10 0\nc 2046a18 203dbd4 0 0 0 0\n"
        "r 2046a18 {:x}\nc 2046a28 203dbbc 0 0 0 0\nr 2046a28 0\n",
        n, state);
}

}  // namespace km::scene
