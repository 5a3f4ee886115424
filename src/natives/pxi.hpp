#pragma once
// The inter-processor FIFO. There is no second processor here: the words the game sends it go to
// the services that stand in for it (tag 7 the sound driver, tag 9 the microphone), and their
// replies call the receive callbacks the game registered. None of these natives takes guest time.

#include <cstdint>
#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

inline constexpr u32 pxi_sound_tag = 7;
inline constexpr u32 pxi_mic_tag = 9;

// Calls the game's receive callback of `tag` with (tag, data, 0), the address as registered (bit
// 0 selects Thumb). Nothing happens without a callback, or with one registered as 0.
void send_pxi_reply(GuestCore& m, GuestHost& host, u32 tag, u32 data);

}  // namespace km

namespace km::sdk {

using Args = std::span<GuestArg>;

// PXI_SetFifoRecvCallback(tag, callback): registers the callback, replacing any earlier one.
std::uint32_t pxi_set_fifo_recv_callback(GuestCore& m, GuestHost& host, Args args);
// PXI_IsCallbackReady(tag, processor): 0 for tags 10 and 15, whose services do not exist here.
std::uint32_t pxi_is_callback_ready(GuestCore& m, GuestHost& host, Args args);
// PXI_SendWordByFifo(tag, data, error flag): tag 7 a sound command list (0: only render and run
// what is pending), tag 9 a word of a microphone command; other tags are ignored.
std::uint32_t pxi_send_word_by_fifo(GuestCore& m, GuestHost& host, Args args);

}  // namespace km::sdk
