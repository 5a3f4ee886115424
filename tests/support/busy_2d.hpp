#pragma once
// A busy scene for the 2D engines' benchmarks: on each engine four text backgrounds of random
// tiles, 128 random 16 x 16 sprites (some semi-transparent, some in windows), two windows, alpha
// blending and master brightness. Banks A and E hold engine A's backgrounds and sprites, C and
// D engine B's; banks B and F stay free for 3D textures.

#include "guest/ram.hpp"

namespace km::test {

MemoryBus make_busy_2d_bus();

}  // namespace km::test
