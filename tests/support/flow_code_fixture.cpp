/*
 * Puts a synthetic copy of the game's flow code into a content folder and returns the FlowCode a
 * reader of that folder should recover. The two overlay routines are assembled with their jump
 * tables, and every literal word in the four fixed address groups is set to fixture_flow_word of
 * its address. make_flow_code builds the same kind of record directly from an address-to-value
 * map, filling each group in the order its address array gives.
 */
#include "support/flow_code_fixture.hpp"

#include <span>

#include "support/arm_assemble.hpp"

namespace km::test {
namespace {

// Screen_LoadOverlay at 0x208a994 and, 0x240 bytes on, Screen_UnloadOverlay, each dispatching
// on the screen number through a jump table to cases that load the overlay number from a
// literal pool (ahead of or behind the load).
constexpr std::string_view overlay_routines = R"(
load_overlay:
    stmfd sp!, {r4, lr}
    cmp r0, #20
    cmp r0, #4
    addls pc, pc, r0, lsl #2
    b load_done
    b load_case0
    b load_case1
    b load_case2
    b load_case3
    b load_case4
load_lit1:
    .word 9
load_case0:
    ldr r0, load_lit0
    b load_done
load_case1:
    ldr r0, load_lit1
    b load_done
load_case3:
    mov r1, #0
    ldr r0, load_lit3
    b load_done
load_case4:
    ldr r4, load_lit4
    b load_done
load_done:
    ldmfd sp!, {r4, pc}
load_lit0:
    .word 13
load_lit3:
    .word 42
load_lit4:
    .word 0xffffffff
load_case2:
    mov r0, #2
    .rept 6
    nop
    .endr
    b load_done

    .org 0x240
unload_overlay:
    cmp r0, #2
    addls pc, pc, r0, lsl #2
    b unload_done
    b unload_case0
    b unload_case1
    b unload_case2
unload_lit1:
    .word 6
unload_case0:
    ldr r0, unload_lit0
    b unload_done
unload_case1:
    ldr r0, unload_lit1
    b unload_done
unload_done:
    bx lr
unload_lit0:
    .word 5
unload_case2:
    mov r0, #0
    .rept 6
    nop
    .endr
    bx lr
)";

// Pairs each address of a group with its value from the map, or 0 when the map has none. The array
// size N fixes how many words are filled.
template <std::size_t N>
void fill_words(std::array<FlowWord, N>& words, const std::array<u32, N>& addresses,
                const std::map<u32, u32>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        const auto it = values.find(addresses[i]);
        words[i] = {addresses[i], it == values.end() ? 0 : it->second};
    }
}

}  // namespace

FlowCode make_flow_code(const std::map<u32, u32>& words, std::vector<JumpEntry> load,
                        std::vector<JumpEntry> unload) {
    FlowCode code;
    code.overlay_load = std::move(load);
    code.overlay_unload = std::move(unload);
    fill_words(code.screen_words, screen_word_addresses, words);
    fill_words(code.top_run_words, top_run_word_addresses, words);
    fill_words(code.scene_run_words, scene_run_word_addresses, words);
    fill_words(code.save_select_words, save_select_word_addresses, words);
    // The last scene run word is a half word, so only its low 16 bits are kept: 0x1234ABCD becomes
    // 0xABCD.
    code.scene_run_words.back().value &= 0xFFFF;
    return code;
}

Result<FlowCode> put_flow_code(SyntheticContent& content) {
    // The routines are assembled at screen_load_overlay's own address, so PC-relative literal
    // loads and branches resolve as they will once placed there.
    const auto routines = KM_TRY(assemble_arm(overlay_routines, screen_load_overlay));
    content.put_bytes(screen_load_overlay, routines);

    std::map<u32, u32> words;
    // The map records every value written, so the returned record matches the folder word for
    // word.
    for (const std::span<const u32> group :
         {std::span<const u32>(screen_word_addresses), std::span<const u32>(top_run_word_addresses),
          std::span<const u32>(scene_run_word_addresses),
          std::span<const u32>(save_select_word_addresses)})
        for (const u32 address : group) {
            words[address] = fixture_flow_word(address);
            content.put_word(address, fixture_flow_word(address));
        }
    // The expected tables follow the assembly's case order. Load cases 0 and 1 read 13 and 9, case
    // 2 sets r0 without a literal and gives {0, 0}, and cases 3 and 4 load 42 and 0xffffffff.
    // Unload cases 0 and 1 read 5 and 6, and case 2 has no literal.
    return make_flow_code(words, {{1, 13}, {1, 9}, {0, 0}, {1, 42}, {1, 0xFFFFFFFF}},
                          {{1, 5}, {1, 6}, {0, 0}});
}

}  // namespace km::test
