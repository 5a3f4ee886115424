#pragma once
// An output stream of interleaved 32-bit float samples on the default output device, through
// SDL2's audio. It opens paused; once started, a fill function supplies every buffer on the
// audio library's own thread until the stream is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.hpp"

namespace km {

struct AudioConfig {
    std::uint32_t rate = 0;           // frames a second
    std::uint32_t channels = 0;       // samples a frame
    std::uint32_t buffer_frames = 0;  // frames the fill function is asked for at a time

    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

class AudioOutput {
  public:
    // Fills the whole buffer: interleaved frames of `channels` samples. Runs on the audio
    // thread and must not wait.
    using Fill = std::function<void(std::span<float> samples, std::uint32_t channels)>;
    // Told of stream errors after the start (on whichever thread noticed them).
    using ErrorHandler = std::function<void(std::string_view text)>;

    // Opens the default output device, paused, at the device's default rate and channel count.
    // Where the driver names no default configuration (SDL's dummy and disk drivers) it asks for
    // 48 kHz stereo; either way the configuration is what the device grants. "no audio output
    // device" when there is none; SDL's own text for other failures.
    static Result<AudioOutput> open_default();

    AudioOutput(AudioOutput&&) noexcept;
    AudioOutput& operator=(AudioOutput&&) noexcept;
    ~AudioOutput();  // closes the device, waiting for a fill in progress

    const AudioConfig& config() const;

    // Starts the stream; `fill` runs for every buffer from now on.
    void start(Fill fill, ErrorHandler on_error);

  private:
    struct State;
    explicit AudioOutput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace km
