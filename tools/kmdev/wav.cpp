/*
 * Builds stereo 32-bit float WAV files in memory from little-endian field writers. float_wav
 * emits, in order, a RIFF/WAVE header, an 18-byte fmt body, a fact chunk with the frame count, and
 * the data chunk. drain_audio_queue copies and clears the queue inside its with_values callback.
 */
#include "wav.hpp"

#include <bit>

namespace kmdev {
namespace {

// Low byte first, as RIFF fields are little-endian.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

void drain_audio_queue(km::AudioQueue& queue, std::vector<float>& out) {
    queue.with_values([&](std::deque<float>& values) {
        out.insert(out.end(), values.begin(), values.end());
        // Clearing inside the same callback keeps values from being drained twice.
        values.clear();
    });
}

std::vector<std::uint8_t> float_wav(std::span<const float> samples, std::uint32_t rate) {
    // An odd last sample is dropped: 5 samples give 2 frames and 16 data bytes.
    const auto frames = static_cast<std::uint32_t>(samples.size() / 2);
    const std::uint32_t data_size = frames * 8;
    std::vector<std::uint8_t> out;
    // Header bytes: 12 (RIFF, WAVE) + 26 (fmt) + 12 (fact) + 8 (data header) = 58. The RIFF size
    // is 58 − 8 = 50 plus the data.
    out.reserve(58 + std::size_t{data_size});
    put_tag(out, "RIFF");
    put_u32(out, 50 + data_size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 18);
    put_u16(out, 3);  // IEEE float
    put_u16(out, 2);  // channels
    put_u32(out, rate);
    put_u32(out, rate * 8);  // bytes a second
    put_u16(out, 8);         // bytes a frame
    put_u16(out, 32);        // bits a sample
    put_u16(out, 0);         // no extension
    put_tag(out, "fact");
    put_u32(out, 4);
    put_u32(out, frames);
    put_tag(out, "data");
    put_u32(out, data_size);
    for (std::size_t i = 0; i < 2 * std::size_t{frames}; ++i)
        put_u32(out, std::bit_cast<std::uint32_t>(samples[i]));
    return out;
}

}  // namespace kmdev
