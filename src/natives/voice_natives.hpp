#pragma once
// The game's voice decoder object, decoded natively: each frame of a (decoder object, channel)
// pair goes through a native decoder kept in the machine, whose constant tables come from the
// voice table pack of the content folder, loaded on first use.

#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

// G7221_DecodeFrame(decoder, output, channel): fetches the frame through the object's own fetch
// routine, decodes it and writes its samples; gives the object's samples per frame. Without a
// usable table pack it decodes, writes and charges nothing (and tries the pack again next time).
u32 g7221_decode_frame(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// G7221_ResetDecoderBuffers(decoder): clears both channels' history, work buffers, state words
// and noise seeds in the object and drops their native decoders.
u32 g7221_reset_decoder_buffers(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
