#pragma once
// A synthetic content folder for the stand-alone engine audio player:
//   assets/sys/sound_data.sdat: bank 0 plays a looped PCM16 sine of 64 samples at 16,744 Hz
//     (program 0); sequences 1, 2 and 1000 (player 1) hold an endless note of keys 60, 64 and
//     67; sequence archive 0 holds a short sound effect (entry 0, player 0) and an endless
//     ambient note (entry 1, player 2). Players 0-2 allow one sequence each.
//   engine/g7221.pack: the synthetic codec tables of siren_tables.hpp.
//   engine/bgm_tables.json: by_slot [1, 1, 1, 2], by_mode [1, 2, 257, 0], stage [3].
//   assets/sys/Siren14Voice.vtb and .spp: clip 0 of three 40-byte frames, clip 1 of two, and
//     clip 2 reaching past the end of the clip data.

#include <filesystem>

namespace km::test {

void write_engine_content(const std::filesystem::path& folder);

}  // namespace km::test
