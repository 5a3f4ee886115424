/*
 * Checks the field readers over decoded save blocks: where texts, scoped flags and bytes, heroine
 * records and summary values sit in the game state block and the settings block, and which error
 * each reader returns when a block is absent or an index is out of range. Each test fills zeroed
 * blocks of the sizes shown, marks a few bytes at computed offsets, wraps them in slot 0 and
 * compares what the readers return.
 */
#include <gtest/gtest.h>

#include "scene/save_fields.hpp"

namespace km::scene {
namespace {

// Scopes lie 1672 bytes apart from 2972, so scope 2 starts at 6316; each begins with 800 flag
// bytes followed by 64 scoped bytes.
constexpr u32 scope_at(u32 n) {
    return 2972 + 1672 * n;
}
// Heroine records share the 1672-byte stride from 5572, so heroine 1 starts at 7244.
constexpr u32 heroine_at(u32 h) {
    return 5572 + 1672 * h;
}

// The two error texts for absent blocks, shared by every test below.
const std::string no_settings = "save: no settings block (A 'RVSD')";
const std::string no_game_state = "save: no game state block (B 'RVGD')";

// A missing argument leaves that block kind absent, which is what the error cases rely on.
SaveBlocks blocks_of(std::optional<Bytes> settings, std::optional<Bytes> game_state) {
    SaveBlocks blocks;
    if (settings) {
        EXPECT_TRUE(set_block(blocks, BlockKind::A, 0, *settings));
    }
    if (game_state) {
        EXPECT_TRUE(set_block(blocks, BlockKind::B, 0, *game_state));
    }
    return blocks;
}

TEST(SaveFields, Texts) {
    const std::pair<std::string, std::string> cases[] = {
        {"Kalimora_Player!", "Kalimora_Player!"},  // 16 bytes, no zero byte
        {std::string("Mi\0rai", 6), "Mi"},        {std::string("\0Mirai", 6), ""},
        {"a\xFF\xC3z", "a\uFFFD\uFFFDz"},         {"みらい", "みらい"},
    };
    for (const auto& [field, text] : cases) {
        // The text field spans bytes 24 to 39; a zero byte ends it early, and each invalid UTF-8
        // byte becomes U+FFFD.
        Bytes state(15448, 0);
        std::copy(field.begin(), field.end(), state.begin() + 24);
        state[40] = 'X';  // the next field is never part of the text
        const SaveBlocks blocks = blocks_of(std::nullopt, state);
        EXPECT_EQ(save_text(blocks, 24), text);
    }
    EXPECT_EQ(save_text(SaveBlocks{}, 24).error().text, no_game_state);
}

TEST(SaveFields, ScopedFlagsAndBytes) {
    Bytes state(15448, 0);
    // Flag k sits in byte k / 8 under mask 1 << (k % 8): 6399 gives byte 799, mask 0x80.
    state[scope_at(2) + 799] = 0x80;  // flag 6,399 of scope 2
    state[scope_at(2) + 863] = 0x42;  // scoped byte 63
    state[scope_at(6) + 0] = 0x01;
    const SaveBlocks blocks = blocks_of(std::nullopt, state);
    EXPECT_EQ(scoped_bit(blocks, 2, 6399), true);
    EXPECT_EQ(scoped_bit(blocks, 2, 6398), false);
    EXPECT_EQ(scoped_bit(blocks, 2, 6400), false);
    EXPECT_EQ(scoped_bit(blocks, 6, 0), true);
    EXPECT_EQ(scoped_byte(blocks, 2, 63), 0x42);
    EXPECT_EQ(scoped_byte(blocks, 2, 64).error().text, "save: scoped byte index out of range");
    EXPECT_EQ(scope_bytes(blocks, 6)->size(), 864u);
    EXPECT_EQ(scope_bytes(blocks, 7).error().text, "save: scope 7 out of range");

    const SaveBlocks empty;
    // 6400 is past the last flag, so the answer is false before the absent block is noticed, while
    // 6399 needs the block.
    EXPECT_EQ(scoped_bit(empty, 1, 6400), false);  // without looking at the save
    EXPECT_EQ(scoped_bit(empty, 1, 6399).error().text, no_game_state);
    EXPECT_EQ(scoped_byte(empty, 1, 64).error().text, no_game_state);
    EXPECT_EQ(heroine_record(empty, 0).error().text, no_game_state);
    EXPECT_EQ(heroine_record(blocks, 3).error().text, "save: heroine 3 out of range");
    EXPECT_EQ(heroine_record(blocks, 2)->data(),
              blocks.slot(BlockKind::B, 0)->data() + heroine_at(2));
}

TEST(SaveFields, Summary) {
    Bytes settings(504, 0);
    // Settings bytes 5 to 7 form the first triple and byte 12 reads signed, so 0xFE becomes -2;
    // state byte 120 and heroine offsets 13 and 263 fill the rest.
    settings[5] = 1, settings[6] = 2, settings[7] = 3, settings[12] = 0xFE;
    Bytes state(15448, 0);
    state[120] = 1;
    for (u32 h = 0; h < 3; ++h) {
        state[heroine_at(h) + 13] = static_cast<u8>(10 + h);
        state[heroine_at(h) + 263] = static_cast<u8>(20 + h);
    }
    const auto summary = save_summary(blocks_of(settings, state));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (SaveSummary{{1, 2, 3}, -2, 1, {10, 11, 12}, {20, 21, 22}}));

    EXPECT_EQ(save_summary(blocks_of(std::nullopt, state)).error().text, no_settings);
    EXPECT_EQ(save_summary(blocks_of(settings, std::nullopt)).error().text, no_game_state);
    EXPECT_EQ(save_summary(SaveBlocks{}).error().text, no_settings);
}

TEST(SaveFields, HeroineSaveState) {
    Bytes state(15448, 0);
    const std::string name = "Mirai";
    std::copy(name.begin(), name.end(), state.begin() + 24);
    state[scope_at(0) + 0] = 0xFF;  // scope 0 is never read
    state[scope_at(1) + 0] = 0x05;  // flags 0 and 2 of scope 1
    state[scope_at(3) + 799] = 0x80;
    state[scope_at(3) + 800 + 7] = 9;
    state[scope_at(4) + 0] = 0xFF;  // nor scope 4
    const u32 record = heroine_at(1);
    // Bytes 0 and 1 form a little-endian word, 0x0400; byte 4 reads signed as -2, and bytes 384
    // and 385 form the last field.
    state[record + 0] = 0x00, state[record + 1] = 0x04;  // flags word 0x400
    state[record + 4] = 0xFE;
    state[record + 5] = 77;
    state[record + 384] = 8, state[record + 385] = 9;
    const SaveBlocks blocks = blocks_of(std::nullopt, state);

    const auto filled = fill_heroine_save_state(blocks, 99, 2);
    ASSERT_TRUE(filled);
    HeroineSaveState expected = default_heroine_save_state(99);
    expected.player_name = "Mirai";
    // Only scopes 1 to 3 contribute; scope 3's byte at 800 + 7 is scoped byte 7, and unset flags
    // and zero bytes are not listed.
    expected.flags = {{1, 0}, {1, 2}, {3, 6399}};
    expected.scoped_bytes = {{{3, 7}, 9}};
    expected.heroines[0] = HeroineRecord{0};
    expected.heroines[1] = HeroineRecord{0x400, -2, 77, 0, 0, {8, 9}};
    expected.heroines[2] = HeroineRecord{0};
    expected.heroine = 2;
    EXPECT_EQ(*filled, expected);

    EXPECT_EQ(fill_heroine_save_state(SaveBlocks{}, 1, 0).error().text, no_game_state);
}

}  // namespace
}  // namespace km::scene
