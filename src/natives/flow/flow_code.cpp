/*
 * Reads the flow's constants out of the static image: four fixed groups of literal words, taken by
 * address, and two jump tables decoded from the game's ARM code. read_jump_table finds a CMP bound
 * followed by an ADDLS PC and decodes one branch per slot. read_literal_jump_table then follows
 * each branch to its first PC-relative LDR and keeps the word that load reads. Every read goes
 * through checked_static_u32, so the first failing read ends read_flow_code with that error.
 * FlowCode::lit later serves the words by address.
 */
#include "natives/flow/flow_code.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

namespace km {
namespace {

// The search limits: the ADDLS must lie within 64 words of the routine's start, and a branch
// target's literal load within 8 words of that target.
constexpr u32 jump_table_scan_words = 64;
constexpr u32 literal_scan_words = 8;

template <std::size_t N>
Result<std::array<FlowWord, N>> read_words(const StaticImage& image,
                                           const std::array<u32, N>& addresses) {
    std::array<FlowWord, N> words{};
    for (std::size_t i = 0; i < N; ++i)
        words[i] = {addresses[i], KM_TRY(checked_static_u32(image, addresses[i]))};
    return words;
}

// CMP Rn, #imm with the condition "always".
bool is_cmp_immediate(u32 word) {
    // Bits 28-31 equal to 0xE mean the "always" condition; bits 20-27 equal to 0x35 select the
    // immediate form of CMP with the flags set.
    return word >> 28 == 0xE && ((word >> 20) & 0xFF) == 0x35;
}

// The immediate of a data-processing instruction: 8 bits rotated right by twice bits 8-11.
u32 arm_immediate(u32 word) {
    // Example: rotate field 4 and immediate 0xFF give 0xFF rotated right by 8, which is
    // 0xFF000000, the largest bound read_jump_table mentions.
    return std::rotr(word & 0xFF, static_cast<int>(2 * ((word >> 8) & 0xF)));
}

// ADDLS PC, PC, Rn, LSL #2.
bool is_addls_pc(u32 word) {
    // Condition 9 is LS (unsigned lower or same), so the jump into the table happens only when Rn
    // is at most the CMP's bound.
    return word >> 28 == 0x9 && ((word >> 4) & 0xFFFFFF) == 0x08FF10;
}

// LDR Rd, [PC, #±imm12] with the condition "always".
bool is_pc_literal_load(u32 word) {
    // The mask clears bit 23 (add or subtract) and the 12-bit offset, so loads in either direction
    // match.
    return (word & 0xFF7F0000) == 0xE51F0000;
}

// The target of the branch instruction at `address` (any condition).
u32 branch_target(u32 address, u32 word) {
    // Shifting left by 8 drops the condition and opcode byte, and the arithmetic shift right by 6
    // sign-extends the 24-bit field and multiplies it by 4. The 8 is added because PC reads as the
    // instruction's address plus 8. Example: field 0xFFFFFE gives -8, so a branch at A targets A
    // itself.
    const u32 offset = static_cast<u32>(static_cast<i32>(word << 8) >> 6);  // sign-extended × 4
    return address + 8 + offset;
}

[[noreturn]] void missing_flow_word(u32 address) {
    fmt::print(stderr, "the flow code holds no word at {:#x}\n", address);
    // The text is flushed before abort, which need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace

u32 FlowCode::lit(u32 address) const {
    // Linear search over the 42 words of the four groups in this order; if an address sits in two
    // groups, the earlier group's value wins.
    for (const std::span<const FlowWord> group :
         {std::span<const FlowWord>(screen_words), std::span<const FlowWord>(top_run_words),
          std::span<const FlowWord>(scene_run_words), std::span<const FlowWord>(save_select_words)})
        for (const FlowWord& word : group)
            if (word.address == address) return word.value;
    // missing_flow_word never returns, so the function needs no return after the loop.
    missing_flow_word(address);
}

Result<FlowCode> read_flow_code(const StaticImage& image) {
    FlowCode code;
    code.top_run_words = KM_TRY(read_words(image, top_run_word_addresses));
    code.overlay_load = KM_TRY(read_literal_jump_table(image, screen_load_overlay));
    code.overlay_unload = KM_TRY(read_literal_jump_table(image, screen_unload_overlay));
    code.screen_words = KM_TRY(read_words(image, screen_word_addresses));
    code.scene_run_words = KM_TRY(read_words(image, scene_run_word_addresses));
    // scene_run_half_word is the last entry of scene_run_word_addresses, so back() is that word;
    // 0x12340005, for example, is kept as 0x0005.
    code.scene_run_words.back().value &= 0xFFFF;
    code.save_select_words = KM_TRY(read_words(image, save_select_word_addresses));
    return code;
}

Result<std::vector<JumpEntry>> read_jump_table(const StaticImage& image, u32 address) {
    std::optional<u32> bound;
    for (u32 i = 0; i < jump_table_scan_words; ++i) {
        const u32 at = address + 4 * i;
        const u32 word = KM_TRY(checked_static_u32(image, at));
        if (is_cmp_immediate(word)) {
            // A later CMP replaces an earlier one, so the bound is the CMP nearest before the
            // ADDLS.
            bound = arm_immediate(word);
        } else if (is_addls_pc(word)) {
            // An ADDLS with no CMP before it fails instead of reading a table of unknown length.
            if (!bound) return fail("jump table at {:#x} without a bound", at);
            // A bound can be as large as 0xff000000: the image's end fails the reads long
            // before, so the list grows with them rather than being sized up front.
            std::vector<JumpEntry> entries;
            // Slot 0 lies two words past the ADDLS, because PC reads as the ADDLS's own address
            // plus 8.
            const u32 start = at + 8;
            // The counter is 64-bit so that `k <= bound` still ends for a bound near the top of
            // the 32-bit range; a bound of 3 reads 4 slots.
            for (u64 k = 0; k <= *bound; ++k) {
                const u32 slot = start + 4 * static_cast<u32>(k);
                const u32 entry = KM_TRY(checked_static_u32(image, slot));
                // 0xEA is an unconditional B; every other word gets kind 0, and its computed value
                // means nothing.
                entries.push_back({entry >> 24 == 0xEA ? 1u : 0u, branch_target(slot, entry)});
            }
            return entries;
        }
    }
    return fail("no jump table in {:#x}", address);
}

Result<std::optional<u32>> find_literal_load(const StaticImage& image, u32 address) {
    for (u32 i = 0; i < literal_scan_words; ++i) {
        const u32 at = address + 4 * i;
        const u32 word = KM_TRY(checked_static_u32(image, at));
        if (!is_pc_literal_load(word)) continue;
        const u32 offset = word & 0xFFF;
        // Bit 23 chooses add or subtract. Example: an LDR at 0x1000 with bit 23 set and offset
        // 0x20 reads the literal at 0x1028.
        const u32 literal = (word & (1u << 23)) ? at + 8 + offset : at + 8 - offset;
        return KM_TRY(checked_static_u32(image, literal));
    }
    return std::nullopt;
}

Result<std::vector<JumpEntry>> read_literal_jump_table(const StaticImage& image, u32 address) {
    std::vector<JumpEntry> entries = KM_TRY(read_jump_table(image, address));
    for (JumpEntry& entry : entries) {
        // Only resolved branches are followed; kind-0 entries keep their raw value.
        if (entry.kind != 1) continue;
        const std::optional<u32> literal = KM_TRY(find_literal_load(image, entry.value));
        // A target with no PC-relative load in its first eight words becomes kind 0 with value 0.
        entry = {literal ? 1u : 0u, literal.value_or(0)};
    }
    return entries;
}

}  // namespace km
