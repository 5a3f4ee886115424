/*
 * Handles the words the game sends over the FIFO: sound command lists go to the sound driver, and
 * microphone words are gathered until a command ends. Replies go to the callback the game
 * registered for a tag in core.pxi_callbacks.
 */
#include "natives/pxi.hpp"

#include <utility>
#include <vector>

#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "natives/mic.hpp"
#include "sound/snd7.hpp"

namespace km {
namespace {

// Microphone words: bit 25 starts a command, bit 24 ends it.
constexpr u32 mic_word_start = 0x2000000;
// A word with both bits set is a complete one-word command.
constexpr u32 mic_word_end = 0x1000000;

}  // namespace

void send_pxi_reply(GuestCore& m, GuestHost& host, u32 tag, u32 data) {
    const auto callback = m.pxi_callbacks.find(tag);
    // Values 0 and 1 count as no callback; 1 would be address 0 with the Thumb bit set.
    if (callback == m.pxi_callbacks.end() || callback->second < 2) return;
    const u32 words[] = {tag, data, 0};
    call_guest_known(m, host, callback->second, words);
}

}  // namespace km

namespace km::sdk {

std::uint32_t pxi_set_fifo_recv_callback(GuestCore& m, GuestHost&, Args args) {
    m.pxi_callbacks[arg_value(args, 0)] = arg_value(args, 1);
    return 0;
}

std::uint32_t pxi_is_callback_ready(GuestCore&, GuestHost&, Args args) {
    const u32 tag = arg_value(args, 0);
    // Every other tag reports ready.
    return tag == 10 || tag == 15 ? 0 : 1;
}

std::uint32_t pxi_send_word_by_fifo(GuestCore& m, GuestHost& host, Args args) {
    if (args.empty()) return 0;
    const u32 tag = arg_value(args, 0);
    const u32 data = arg_value(args, 1);
    GuestMachine& machine = machine_of(m);
    if (tag == pxi_sound_tag) {
        submit_command_list(m, machine.snd, data);
    } else if (tag == pxi_mic_tag) {
        // A start word drops any unfinished command before being appended.
        if ((data & mic_word_start) != 0) machine.mic_words.clear();
        machine.mic_words.push_back(data);
        if ((data & mic_word_end) != 0) {
            // The buffer is already empty when mic_command runs.
            const std::vector<u32> words = std::exchange(machine.mic_words, {});
            mic_command(machine, host, words);
        }
    }
    return 0;
}

}  // namespace km::sdk
