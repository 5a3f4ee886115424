#pragma once
// The fields the scene reads of a loaded save: the settings block (A, slot 0) and the first game
// state entry (B, slot 0), at their offsets in the game's in-memory layouts.
//
// The game state holds 16-byte texts (the player's name at 24), scopes of 800 bytes of flag bits
// and 64 scoped bytes, the three heroines' records and the calendar flag.

#include <array>
#include <string>

#include "content/bytes.hpp"
#include "platform/error.hpp"
#include "scene/game_rules.hpp"
#include "scene/save_maps.hpp"

namespace km::scene {

inline constexpr u32 scope_flag_count = 6400;
inline constexpr u32 scope_byte_count = 64;

struct SaveSummary {
    std::array<u8, 3> volumes{};
    i8 text_speed = 0;
    u8 calendar_flag = 0;
    std::array<u8, 3> hair_first{};   // each heroine's first hair key
    std::array<u8, 3> hair_second{};  // each heroine's second hair key

    friend bool operator==(const SaveSummary&, const SaveSummary&) = default;
};

// The 16-byte text at the offset, cut at its first zero byte, invalid UTF-8 replaced.
Result<std::string> save_text(const SaveBlocks& blocks, u32 offset);
// A scope's 864 bytes (scopes 0 to 6).
Result<ByteSpan> scope_bytes(const SaveBlocks& blocks, u32 scope);
// Flag 6,400 and above is false without looking at the save.
Result<bool> scoped_bit(const SaveBlocks& blocks, u32 scope, u32 flag);
Result<u8> scoped_byte(const SaveBlocks& blocks, u32 scope, u32 index);
// Heroine 0, 1 or 2's 1,672 bytes.
Result<ByteSpan> heroine_record(const SaveBlocks& blocks, u32 heroine);

Result<SaveSummary> save_summary(const SaveBlocks& blocks);
// The defaults with the player's name, the flags and scoped bytes of scopes 1 to 3, the three
// heroines' records and the heroine filled from the save.
Result<HeroineSaveState> fill_heroine_save_state(const SaveBlocks& blocks, u64 random_state,
                                                 u32 heroine);

}  // namespace km::scene
