/*
 * Reads fields of a loaded save at fixed offsets. Every reader first takes the game state from
 * block B entry 0 and fails when it is absent; save_summary also needs block A entry 0. The
 * readers then cut texts, scopes and heroine records out of that block. The scope and record
 * readers return spans over the block's bytes, so those spans last only as long as the blocks do.
 * save_summary and fill_heroine_save_state gather several of these reads into one value.
 */
#include "scene/save_fields.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace km::scene {
namespace {

constexpr u32 text_field_size = 16;
// Scope s starts at 2972 + 1672 * s, so scope 3 starts at 7988. Its 864 bytes are the 800 flag
// bytes followed by the 64 scoped bytes.
constexpr u32 first_scope = 2972;
constexpr u32 scope_stride = 1672;
constexpr u32 scope_size = 864;
constexpr u32 last_scope = 6;
constexpr u32 scope_flag_bytes = 800;
// Heroine h's record starts at 5572 + 1672 * h, so heroine 2's starts at 8916.
constexpr u32 first_heroine_record = 5572;
constexpr u32 heroine_record_size = 1672;
constexpr u32 calendar_flag_offset = 120;

// Block B entry 0: its absence is the first error each reader below can return.
Result<ByteSpan> game_state(const SaveBlocks& blocks) {
    const auto& slot = blocks.slot(BlockKind::B, 0);
    if (!slot) return fail_text("save: no game state block (B 'RVGD')");
    return ByteSpan(*slot);
}

}  // namespace

Result<std::string> save_text(const SaveBlocks& blocks, u32 offset) {
    const ByteSpan state = KM_TRY(game_state(blocks));
    // An offset past the end gives an empty text without error. An offset near the end reads a
    // shorter field: at size - 5 only 5 bytes are read, and at the size itself the text is empty.
    if (offset > state.size()) return std::string();
    const ByteSpan field =
        state.subspan(offset, std::min<u64>(text_field_size, state.size() - offset));
    const auto end = std::find(field.begin(), field.end(), u8{0});
    return utf8_lossy(as_chars(ByteSpan(field.begin(), end)));
}

Result<ByteSpan> scope_bytes(const SaveBlocks& blocks, u32 scope) {
    // A missing game state is reported before an out-of-range scope.
    const ByteSpan state = KM_TRY(game_state(blocks));
    // Scopes past 6 would reach beyond the game state.
    if (scope > last_scope) return fail("save: scope {} out of range", scope);
    return state.subspan(first_scope + scope_stride * scope, scope_size);
}

Result<bool> scoped_bit(const SaveBlocks& blocks, u32 scope, u32 flag) {
    // Flags count from the low bit of each byte, so flag 13 is bit 5 of the scope's byte 1.
    if (flag >= scope_flag_count) return false;
    const ByteSpan bytes = KM_TRY(scope_bytes(blocks, scope));
    return ((bytes[flag / 8] >> (flag % 8)) & 1) != 0;
}

Result<u8> scoped_byte(const SaveBlocks& blocks, u32 scope, u32 index) {
    const ByteSpan bytes = KM_TRY(scope_bytes(blocks, scope));
    if (index >= scope_byte_count) return fail_text("save: scoped byte index out of range");
    // Scoped bytes follow the 800 flag bytes, so index 63 reads byte 863, the scope's last byte.
    return bytes[scope_flag_bytes + index];
}

Result<ByteSpan> heroine_record(const SaveBlocks& blocks, u32 heroine) {
    const ByteSpan state = KM_TRY(game_state(blocks));
    if (heroine > 2) return fail("save: heroine {} out of range", heroine);
    return state.subspan(first_heroine_record + heroine_record_size * heroine, heroine_record_size);
}

Result<SaveSummary> save_summary(const SaveBlocks& blocks) {
    const auto& settings = blocks.slot(BlockKind::A, 0);
    if (!settings) return fail_text("save: no settings block (A 'RVSD')");
    const ByteSpan state = KM_TRY(game_state(blocks));
    SaveSummary summary;
    // Bytes 5 to 7 of the settings block are the three volumes, and byte 12 is the text speed,
    // read as signed.
    std::copy_n(settings->begin() + 5, 3, summary.volumes.begin());
    summary.text_speed = static_cast<i8>((*settings)[12]);
    summary.calendar_flag = state[calendar_flag_offset];
    for (u32 h = 0; h < 3; ++h) {
        const ByteSpan record = KM_TRY(heroine_record(blocks, h));
        // The two hair keys lie at bytes 13 and 263 of each heroine's record.
        summary.hair_first[h] = record[13];
        summary.hair_second[h] = record[263];
    }
    return summary;
}

Result<HeroineSaveState> fill_heroine_save_state(const SaveBlocks& blocks, u64 random_state,
                                                 u32 heroine) {
    // Scoped bytes that are zero in the save are not stored, so their entries keep whatever the
    // defaults hold.
    HeroineSaveState state = default_heroine_save_state(random_state);
    state.player_name = KM_TRY(save_text(blocks, 24));
    // Only scopes 1 to 3 are copied. Each set bit becomes a (scope, flag) pair added to the
    // defaults' flags.
    for (u32 scope = 1; scope <= 3; ++scope) {
        const ByteSpan bytes = KM_TRY(scope_bytes(blocks, scope));
        for (u32 flag = 0; flag < scope_flag_count; ++flag)
            if ((bytes[flag / 8] >> (flag % 8)) & 1) state.flags.insert({scope, flag});
        for (u32 k = 0; k < scope_byte_count; ++k)
            if (const u8 value = bytes[scope_flag_bytes + k])
                state.scoped_bytes[{scope, k}] = value;
    }
    for (u32 h = 0; h < 3; ++h) {
        const ByteSpan record = KM_TRY(heroine_record(blocks, h));
        HeroineRecord& target = state.heroines[h];
        // Each record gives a u32 of flags at 0, a signed byte at 4, a byte at 5, and the two
        // bytes at 384 and 385.
        target.flags = load_u32(record.data());
        target.stage_column = static_cast<i8>(record[4]);
        target.stage_byte = record[5];
        target.extra_bytes = {record[384], record[385]};
    }
    state.heroine = heroine;
    return state;
}

}  // namespace km::scene
