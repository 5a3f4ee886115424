#pragma once
// One emulated frame and the power-on. The front end does not interpret the game's main loop:
// once per frame `run_pass` performs one iteration of it from the host side (keys, microphone,
// clock, sound alarms, the game's per-frame routines by guest address with the native top flow
// in its place, the screen fade, a display capture when the game asked for one, the frame
// counter). `boot_machine` runs once before the first pass: the cartridge header and the boot
// words into memory, the firmware user settings, the game's entry code and its five start-up
// routines.
//
// Every guest call here goes through the guest-call entry with a host that declines every
// routine offered to it, so the entry alone decides between native and the game's own code.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "natives/flow/flow_code.hpp"
#include "natives/machine.hpp"

namespace km::app {

// The machine with the flow constants the native top flow needs, which travel with it.
struct GameMachine {
    GuestMachine machine;
    FlowCode flow;
};

// The game's code image from the content folder, its flow constants and the machine built on
// it: the loader's error text when one of the three fails.
Result<std::unique_ptr<GameMachine>> open_game_machine(const std::filesystem::path& content);

// The literal words of the game's code holding the addresses of its pass flag word and of its
// frame counter word.
inline constexpr u32 pass_flag_word = 0x0203DAF4;
inline constexpr u32 frame_counter_word = 0x0203DAF8;

// What `run_pass` answers.
inline constexpr u32 pass_done = 0;
inline constexpr u32 pass_reset = 1;  // the game asked for a reset; the pass stopped there

// One iteration of the game's main loop. A failed guest call counts as answering 0 and leaves
// its text in the machine's `faults`, which the caller takes. The pass's guest calls together may
// take the machine's `host_work_budget` of guest time; game code that runs past it faults once
// and stops, and later passes run none.
u32 run_pass(GameMachine& game);

// The game's frame gate: open when 0x02043030(v) answers 0, or else when 0x02043064() does.
bool pass_gate(GuestMachine& m, u32 v);

// Powers the console on; returns the faults of the start-up (the machine's list, taken).
std::vector<std::string> boot_machine(GuestMachine& m);

}  // namespace km::app
