#pragma once
// Sound written by the developer tool: the audio queue emptied as the output callback empties
// it, and stereo 32-bit float WAV files.

#include <cstdint>
#include <span>
#include <vector>

#include "sound/snd7.hpp"

namespace kmdev {

// Moves every value of the queue, oldest first, to the end of `out`.
void drain_audio_queue(km::AudioQueue& queue, std::vector<float>& out);

// A RIFF WAVE file of IEEE floats (format 3) holding interleaved stereo samples, left first.
std::vector<std::uint8_t> float_wav(std::span<const float> samples, std::uint32_t rate);

// The most stereo frames a WAV file's 32-bit sizes can describe.
inline constexpr std::uint64_t max_wav_frames = (0xFFFFFFFFull - 50) / 8;

}  // namespace kmdev
