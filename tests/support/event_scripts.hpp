#pragma once
// Event-script folders: the script files of assets/arc/tmx_event.arc and the resource map
// engine/script_resource_map.json that names them per slot. The scene fixture's own scripts
// run one event across slots 0, 2 and 3 through a call, a return to a key and a hand-over
// through the accumulator, and another into a fault.

#include <array>
#include <filesystem>
#include <map>
#include <vector>

#include "content/bytes.hpp"

namespace km::test {

// Writes each file as "{:04}.sbin" of its number, and the resource map with each slot's list of
// file numbers.
void write_event_folder(const std::filesystem::path& content, const std::map<u16, Bytes>& files,
                        const std::array<std::vector<u16>, 4>& slots);

// The scene fixture's event scripts:
// - 0000.sbin, the master directory;
// - 0001.sbin (slot 0, script 0): entry 0 computes -7 / 2 and ends; entry 1 holds opcode 21;
// - 0002.sbin (slot 0, script 1): the calling event and the faulting event;
// - 0003.sbin, 0004.sbin (slot 2, scripts 0 and 1): the called script and the key's entry;
// - 0005.sbin (slot 3, script 0): the entry the accumulator hands over to;
// - 0006.sbin (slot 0, script 2): the events a scene runs in step with it;
// - 0007.sbin (slot 0, script 3): an event whose entry is an unknown opcode;
// - 0008.sbin (slot 0, script 4): a scene of the first heroine and the event before it.
void write_event_scripts(const std::filesystem::path& content);

// The fixture's event ids and call keys.
inline constexpr u32 arithmetic_event = 0x00001000;
// Shows a text, calls helper_key, whose script writes the work memory and returns to
// after_key; after_key's entry (same slot) reads the memory back into a command, then hands
// over to slot 3, whose script reads its own memory into a command and finishes with 0.
inline constexpr u32 calling_event = 0x00001001;
// Calls broken_key, whose entry lies past the end of its script.
inline constexpr u32 faulting_event = 0x00001002;
inline constexpr u32 helper_key = 0x00002001;
inline constexpr u32 after_key = 0x00002002;
inline constexpr u32 broken_key = 0x00002003;
// The events a scene runs in step with it, all of the second heroine, all ending with 0:
// - bgm 5 (fade 30), face 2, the text "Good\nmorning." of "Mio", set_flag 0x10E6;
inline constexpr u32 plain_event = 0x5C001010;
// - wait 3, yield, face 1;
inline constexpr u32 wait_event = 0x5C001011;
// - fade_in 10, yield, face 1;
inline constexpr u32 fade_event = 0x5C001012;
// - voice 7, the text "Hello.", face 1;
inline constexpr u32 voice_text_event = 0x5C001013;
// - the choice "Tea or coffee?" (mode 2), face with the answer as mood, the choice "Milk?" (mode
//   3), face with that answer.
inline constexpr u32 choice_event = 0x5C001014;
// Starts with opcode 5 at offset 12.
inline constexpr u32 bad_opcode_event = 0x5C001015;
// The scene of the first heroine: bgm 3 (fade 30), fade_in 10, set_actor, face 2, the lip-sync
// threshold 500 (below the peaks of voice clip 0), voice 0, yield (which waits for the fade), a
// camera move to preset 2 over 8 frames, the prop dispatch of block 1070 (whose first block file
// the fixture lacks), motion_blend 0 over 4, the text "Hello." of "Mio", end. The event before it
// sets the camera preset 0, then 1. The event of the backdrop fixture's record 142
// (fixture_event_in_second) plays the same scene.
inline constexpr u32 scene_before_event = 0xA0000000;
inline constexpr u32 heroine_scene_event = 0xA0000001;
inline constexpr i32 scene_previous_preset = 1;
inline constexpr i32 scene_voice_clip = 0;
inline constexpr i32 scene_bgm = 3;
inline constexpr i32 scene_camera_move_preset = 2;
inline constexpr i32 scene_camera_move_frames = 8;
inline constexpr u32 scene_prop_block = 1070;
// The packed reference the calling event hands over to: slot 3, script 0, entry 0.
inline constexpr u32 handover_reference = 0x03000000;
// The value the called script stores and the command's id that shows it.
inline constexpr u32 helper_value = 0x1234;
inline constexpr u32 shown_command = 89;

}  // namespace km::test
