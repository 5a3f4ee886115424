#pragma once
// The constants of the game's top-level screen flow, read once from its code image: the literal
// words its flow routines load (state numbers, addresses of the game's variables, overlay
// numbers) and the two jump tables that map a screen to the overlay it loads or unloads. The
// native flow bodies use the very words the game's code holds; nothing here touches a machine.
//
// The readers take their addresses from the game's code, which a damaged image can point
// anywhere: a word outside the image fails the read with "address {:#x} outside the static
// image".

#include <array>
#include <optional>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "platform/error.hpp"

namespace km {

// One entry of a decoded jump table. `value` means something only for kind 1.
struct JumpEntry {
    u32 kind = 0;  // 1: the entry resolved; 0: it did not
    u32 value = 0;

    friend bool operator==(const JumpEntry&, const JumpEntry&) = default;
};

// A literal word of the game's code and the value it holds.
struct FlowWord {
    u32 address = 0;
    u32 value = 0;

    friend bool operator==(const FlowWord&, const FlowWord&) = default;
};

// The two routines whose jump tables map a screen to its overlay.
inline constexpr u32 screen_load_overlay = 0x0208A994;
inline constexpr u32 screen_unload_overlay = 0x0208ABD4;

// The address of the word of `Scene_Run` of which only the low 16 bits are used.
inline constexpr u32 scene_run_half_word = 0x0204AEFC;

// The literal words of each group, in the record's order.
inline constexpr std::array<u32, 5> screen_word_addresses{0x02089E00, 0x0208A1D4, 0x0208A1D0,
                                                          0x0208A1D8, 0x0208A1DC};
inline constexpr std::array<u32, 15> top_run_word_addresses{
    0x0204C078, 0x0204C07C, 0x0204C080, 0x0204C084, 0x0204C088, 0x0204C08C, 0x0204C090, 0x0204C094,
    0x0204C098, 0x0204C09C, 0x0204C0A0, 0x0204C0A4, 0x0204C0A8, 0x0204B0B8, 0x0204B0BC};
inline constexpr std::array<u32, 5> scene_run_word_addresses{0x0204AEF4, 0x0204AEF8, 0x0204AF00,
                                                             0x0204AF04, scene_run_half_word};
inline constexpr std::array<u32, 17> save_select_word_addresses{
    0x020755C4, 0x020755C8, 0x020755CC, 0x020755E0, 0x02076670, 0x02076674,
    0x02076664, 0x02076C60, 0x02076C64, 0x02076C6C, 0x02076C54, 0x02076C5C,
    0x020755DC, 0x02076C70, 0x02076C74, 0x0209F4FC, 0x0209F648};

struct FlowCode {
    std::vector<JumpEntry> overlay_load;    // by screen number, from Screen_LoadOverlay
    std::vector<JumpEntry> overlay_unload;  // by screen number, from Screen_UnloadOverlay
    std::array<FlowWord, 5> screen_words{};
    std::array<FlowWord, 15> top_run_words{};
    std::array<FlowWord, 5> scene_run_words{};  // the last one holds only its low 16 bits
    std::array<FlowWord, 17> save_select_words{};

    // The value of the literal word at a guest address of the game's code. The flow bodies ask
    // only for words the record holds; any other address stops the program.
    u32 lit(u32 address) const;
};

// Reads every word and both overlay tables. Fails with the readers' texts.
Result<FlowCode> read_flow_code(const StaticImage& image);

// The raw jump table after the first bounded ADDLS PC, PC, Rn, LSL #2 within 64 words from
// `address`: kind 1 where a slot holds an unconditional branch, each value the slot's branch
// target. Fails with "no jump table in {:#x}" or "jump table at {:#x} without a bound", or when
// the table runs past the image.
Result<std::vector<JumpEntry>> read_jump_table(const StaticImage& image, u32 address);

// The word loaded by the first LDR Rd, [PC, #±imm] among the eight words from `address`, nothing
// when none of them is one.
Result<std::optional<u32>> find_literal_load(const StaticImage& image, u32 address);

// The jump table with each branch replaced by the literal its target loads (kind 0 when the
// target loads none).
Result<std::vector<JumpEntry>> read_literal_jump_table(const StaticImage& image, u32 address);

}  // namespace km
