#pragma once
// Audio streams through SDL2's audio: an output stream of interleaved 32-bit float samples and
// a capture stream from the default input device. A stream opens paused; once started, its
// callback handles every buffer on the audio library's own thread until the stream is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace km {

struct AudioConfig {
    std::uint32_t rate = 0;           // frames a second
    std::uint32_t channels = 0;       // samples a frame
    std::uint32_t buffer_frames = 0;  // frames the fill function is asked for at a time

    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

// The names of the output devices SDL lists, in its order; a device whose name cannot be read
// is left out. Empty when there is no audio at all.
std::vector<std::string> output_device_names();

class AudioOutput {
  public:
    // Fills the whole buffer: interleaved frames of `channels` samples. Runs on the audio
    // thread and must not wait.
    using Fill = std::function<void(std::span<float> samples, std::uint32_t channels)>;
    // Told of stream errors after the start (on whichever thread noticed them).
    using ErrorHandler = std::function<void(std::string_view text)>;
    // Told of the rate and channel count as soon as they are known, before the stream is built.
    using Configured = std::function<void(const AudioConfig& config)>;

    // Opens the default output device, paused, at the device's default rate and channel count.
    // Where the driver names no default configuration (SDL's dummy and disk drivers) it asks for
    // 48 kHz stereo; either way the configuration is what the device grants. "no audio output
    // device" when there is none; SDL's own text for other failures.
    static Result<AudioOutput> open_default();

    // The same for the first output device named `device` (the default device when none is
    // given or none has that name), at that device's preferred rate and channel count.
    // `configured` hears of the configuration before the stream is built;
    // `configured.buffer_frames` is then 0 unless the driver named no configuration and the device
    // had to be opened first. "no output device" when there is none.
    static Result<AudioOutput> open(const std::optional<std::string>& device,
                                    const Configured& configured);

    AudioOutput(AudioOutput&&) noexcept;
    AudioOutput& operator=(AudioOutput&&) noexcept;
    ~AudioOutput();  // closes the device, waiting for a fill in progress

    const AudioConfig& config() const;

    // Starts the stream; `fill` runs for every buffer from now on.
    void start(Fill fill, ErrorHandler on_error);

  private:
    struct State;
    explicit AudioOutput(std::unique_ptr<State> state);
    static Result<AudioOutput> open_device(const std::optional<std::string>& name,
                                           const Configured& configured, const char* no_device);
    std::unique_ptr<State> state_;
};

// The sample types a capture stream delivers, in the machine's byte order.
enum class SampleFormat : std::uint8_t { i16, u16, f32 };

// "I16", "U16", "F32".
std::string_view sample_format_name(SampleFormat format);

// The capture format for SDL's format value `sdl_format` (an AUDIO_* constant, either byte
// order: SDL swaps bytes for us). Any other type is "unsupported sample format {}" with its
// name: I8, U8, I32.
Result<SampleFormat> capture_format(std::uint16_t sdl_format);

struct AudioInputConfig {
    std::uint32_t rate = 0;      // frames a second
    std::uint32_t channels = 0;  // samples a frame
    SampleFormat format = SampleFormat::i16;

    friend bool operator==(const AudioInputConfig&, const AudioInputConfig&) = default;
};

class AudioInput {
  public:
    // One buffer of interleaved samples as the device delivered it.
    using Samples = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                 std::span<const float>>;
    // Runs on the audio thread for every captured buffer and must not wait long.
    using Capture = std::function<void(const Samples& samples)>;
    using ErrorHandler = AudioOutput::ErrorHandler;

    // Opens the default input device, paused, in the device's own rate, channel count and
    // sample format. Where the driver names no default configuration it asks for 48 kHz mono
    // signed 16-bit and takes the rate and channel count SDL grants. "no input device" when
    // there is none; "unsupported sample format {}"; SDL's own text for other failures.
    static Result<AudioInput> open_default();

    AudioInput(AudioInput&&) noexcept;
    AudioInput& operator=(AudioInput&&) noexcept;
    ~AudioInput();  // closes the device, waiting for a capture in progress

    const AudioInputConfig& config() const;

    // Starts the stream; `capture` runs for every buffer from now on.
    void start(Capture capture, ErrorHandler on_error);

  private:
    struct State;
    explicit AudioInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace km
