#pragma once
// The fixture cartridge: a cartridge of the game code QMRJ whose ARM code stands in for the game
// at every address the front end's boot and pass reach, so that the whole front end runs end to
// end without the game. Shared by the tests and `kmdev fixture-rom`.
//
// What its code does (fixture_rom.S, laid out by fixture_layout.h):
// - the entry code turns IME on, enables the VBlank interrupt, installs a handler table with a
//   VBlank handler that counts its runs, and branches to the first start-up routine;
// - the five start-up routines turn the display and both 2D engines on (engine A on top) with
//   distinct backdrop colours;
// - every routine the pass calls logs (id, r0, r1, pass flag word) into a ring and answers 0,
//   except the gate routines (1 while the gate is closed), the reset query 0x02045A68 (counts
//   the passes; faults, requests a capture or answers 1 on the chosen pass, else the answer
//   word) and the VBlank wait 0x02044EE8, which enters the game OS's idle loop; Sprite_DrawAll,
//   a native, shows in the log through the routine it calls between its two sprite sets;
// - every pass the top backdrop follows the held buttons, Start held writes the frame counter to
//   the save's first word through CARDi_Request, and the lid closed calls PM_GoSleepMode;
// - with `draw_3d`, every pass shows 3D on the top screen: two large triangles whose corners
//   move with the pass count, a new 3D list each pass;
// - the literal words the pass and its natives read point at the control block or at zeroed
//   RAM; the main state is 7.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "content/bytes.hpp"
#include "guest/ram.hpp"
#include "platform/error.hpp"
#include "support/cartridge.hpp"
#include "support/fixture_layout.h"

namespace km::test {

// Passes are counted from 1 by the cartridge's reset query; a fault at pass 0 is a fault in the
// entry code.
struct FixtureOptions {
    bool gate_closed = false;
    std::optional<u32> reset_at;
    std::optional<u32> fault_at;
    std::optional<u32> capture_at;
    bool draw_3d = false;
};

inline constexpr u32 fixture_control = FIXTURE_CONTROL;
inline constexpr u32 fixture_pass_flag = FIXTURE_CONTROL + FIXTURE_PASS_FLAG;
inline constexpr u32 fixture_frame_counter = FIXTURE_CONTROL + FIXTURE_FRAME_COUNTER;
inline constexpr u32 fixture_answer = FIXTURE_CONTROL + FIXTURE_ANSWER;
inline constexpr u32 fixture_pass_count = FIXTURE_CONTROL + FIXTURE_PASS_COUNT;
inline constexpr u32 fixture_vblank_count = FIXTURE_CONTROL + FIXTURE_VBLANK_COUNT;
inline constexpr u32 fixture_gate_closed = FIXTURE_CONTROL + FIXTURE_GATE_CLOSED;
inline constexpr u32 fixture_main_state = FIXTURE_CONTROL + FIXTURE_MAIN_STATES;
inline constexpr u16 fixture_top_backdrop = FIXTURE_TOP_BACKDROP;
inline constexpr u16 fixture_bottom_backdrop = FIXTURE_BOTTOM_BACKDROP;
inline constexpr u32 fixture_capture_control = FIXTURE_CAPTURE_CONTROL;

// The cartridge, or why it cannot be built (its ARM code is assembled while building; without
// the cross toolchain there is none).
Result<Cartridge> fixture_cartridge(const FixtureOptions& options = {});

// The cartridge extracted into `content` as the first run would (a content folder).
Status write_fixture_content(const std::filesystem::path& content,
                             const FixtureOptions& options = {});

// One logged call.
struct FixtureCall {
    u32 id = 0;
    u32 r0 = 0;
    u32 r1 = 0;
    u32 pass_flag = 0;  // the pass flag word at the call

    friend bool operator==(const FixtureCall&, const FixtureCall&) = default;
};

// The calls logged since the last clear, oldest first (the ring keeps the latest 256).
std::vector<FixtureCall> fixture_calls(const MemoryBus& bus);
std::vector<u32> fixture_call_ids(const MemoryBus& bus);
void clear_fixture_calls(MemoryBus& bus);

}  // namespace km::test
