#pragma once
// The voice decoder: G.722.1 frames (320 samples, 14 regions) and its 14 kHz extension (640
// samples, 28 regions), decoded in fixed point with every constant table read from the table
// pack, an image of the pieces of the game's code that hold them.

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km {

// A zero-filled image of guest memory from 0x02000000 with the pack's pieces at their
// addresses. Reads that do not lie wholly inside the image give 0.
struct TablePack {
    static constexpr u32 base = 0x02000000;
    Bytes image;

    i16 i16_at(u32 address) const {
        const u32 offset = address - base;
        if (offset >= image.size() || image.size() - offset < 2) return 0;
        return static_cast<i16>(load_u16(image.data() + offset));
    }
    u32 u32_at(u32 address) const {
        const u32 offset = address - base;
        if (offset >= image.size() || image.size() - offset < 4) return 0;
        return load_u32(image.data() + offset);
    }
};

// "not a KMTB table pack", "empty pack" or "truncated pack" (also for a piece outside main
// RAM, 0x02000000 to 0x02400000).
Result<TablePack> parse_table_pack(ByteSpan bytes);

// The fixed-size tables of the transform and the window, read out of a pack once.
struct SirenTransformTables;

// The state of one voice stream between frames.
struct SirenDecoder {
    std::shared_ptr<const TablePack> pack;
    std::array<i32, 4> seeds{1, 1, 1, 1};  // noise generator, each 0 to 65535
    std::array<i16, 640> previous_coefficients{};
    std::array<i16, 320> previous_samples{};
    u32 region_count = 14;  // 14 with 320-sample frames, 28 with 640-sample frames
    u32 frame_size = 320;
    i32 previous_mag_shift = 0;

    // Read out of `pack` on first use, again when the pack changes.
    std::shared_ptr<const SirenTransformTables> transform;

    // 14 regions and 320 samples, or 28 regions and 640 samples when `wide`.
    SirenDecoder(std::shared_ptr<const TablePack> tables, bool wide)
        : pack(std::move(tables)), region_count(wide ? 28 : 14), frame_size(wide ? 640 : 320) {}
};

struct SirenFrame {
    std::vector<i16> samples;  // frame size values
    bool error = false;        // the frame failed its checks and was concealed
};

// Decodes one frame of `bit_count` bits, taken from `words` most significant bit first; words
// past the end of the list read as 0.
SirenFrame decode_siren_frame(SirenDecoder& decoder, std::span<const u16> words, u16 bit_count);

// The last stage of decode_siren_frame: the inverse transform of the frame's coefficients (those
// past the end of the list read as 0), the magnitude shift (right by `mag_shift`, or doubled
// with saturation when it is -1) and the overlap-add with the decoder's previous samples, which
// it then replaces with the second half of the new block.
std::vector<i16> synthesize_siren_frame(SirenDecoder& decoder, std::span<const i16> coefficients,
                                        i32 mag_shift);

struct SirenClip {
    std::vector<i16> samples;
    u32 error_frames = 0;
};

// Decodes whole frames of bit_rate / 50 bits from `bytes` (16-bit words, little-endian) with a
// fresh decoder: 320-sample frames when `bandwidth` is 7000, else 640-sample frames. A bit rate
// outside 400 to 51,200 decodes nothing.
SirenClip decode_siren_clip(std::shared_ptr<const TablePack> pack, ByteSpan bytes, u32 bit_rate,
                            u32 bandwidth);

}  // namespace km
