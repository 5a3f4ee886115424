#pragma once
// Sound out and microphone in. The output stream drains the machine's `AudioQueue` on the audio
// library's thread: it waits for a playing reserve before it plays, trims a queue that ran too
// far ahead, applies the volume and reports each time the queue runs dry. The microphone stream
// turns what the input device delivers into mono samples in an `AudioQueue` for the game thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/microphone.hpp"
#include "app/shared_state.hpp"
#include "natives/mic.hpp"
#include "platform/audio_output.hpp"
#include "sound/snd7.hpp"

namespace km::app {

inline constexpr u32 default_audio_ms = 150;

// The playing reserve in sample values: 2 x floor(audio_ms x rate / 1000) in 64-bit integers,
// but never more than the sound emulation keeps in the queue (`audio_queue_cap`), which a
// larger reserve would wait for forever.
u64 audio_target(u32 audio_ms, u32 rate);

using AudioClock = std::chrono::steady_clock;

// What the output callback keeps between buffers.
struct AudioOutputState {
    AudioClock::time_point start;
    std::optional<AudioClock::time_point> last_dry;  // the last underrun
    std::shared_ptr<AudioQueue> queue;
    std::shared_ptr<const SharedVolume> volume;
    u64 target = 0;  // values queued before playing starts
    u32 channels = 0;
    bool primed = false;
    // The clock the underrun times come from, and where their lines go.
    std::function<AudioClock::time_point()> now = AudioClock::now;
    std::function<void(std::string_view line)> print;  // the error console when empty
};

// A fresh state at `now()`: not primed, nothing dry yet.
AudioOutputState new_audio_output_state(std::shared_ptr<AudioQueue> queue,
                                        std::shared_ptr<const SharedVolume> volume, u64 target,
                                        u32 channels);

// Fills one output buffer of interleaved frames (`state.channels` values each; the last frame
// may be cut short) from the queue, holding its lock throughout. Allocates nothing except to
// print an underrun.
void audio_output_callback(AudioOutputState& state, std::span<float> buffer);

// --- Output device and stream

// The output devices for the player to choose from, in the audio library's order.
std::vector<std::string> output_devices();

// The device to open for the "output" setting: the setting when a device has exactly that name,
// else the default (none); `missing` gets the line to print when the named device is not there.
std::optional<std::string> choose_output_device(const std::optional<std::string>& setting,
                                                std::span<const std::string> devices,
                                                std::optional<std::string>& missing);

// What start-up holds of the sound output.
struct SoundOutput {
    // The machine's queue and output rate: set as soon as the device's configuration is known,
    // so also when the stream then failed. No queue with "--mute" or when no device was there.
    std::shared_ptr<AudioQueue> queue;
    u32 rate = 0;
    std::optional<AudioOutput> stream;  // playing; to be dropped after the event loop
    std::optional<std::string> error;   // the failure, already printed as "no sound: {}"
};

// Start-up's audio step: with "--mute" among `args` nothing at all (not even "--audio-ms" is
// read). Otherwise "--audio-ms" (default 150), the device chosen by the `output` setting, and a
// started stream that plays the queue at `volume`. A bad "--audio-ms" is the command-line
// failure; every other failure is printed as "no sound: {}" and leaves the program silent.
CliResult<SoundOutput> start_sound_output(Args args, const std::optional<std::string>& output,
                                          std::shared_ptr<const SharedVolume> volume);

// --- Microphone

// What the microphone callback keeps: the buffer, its limit in samples (one second) and the
// input's channel count.
struct MicInputState {
    std::shared_ptr<AudioQueue> buffer;
    std::size_t limit = 0;
    u32 channels = 0;
};

// Appends the average of every whole frame of `samples` to the buffer (16-bit signed values
// over 32,768, unsigned ones less 32,768 over 32,768, floats as they are), then drops the oldest
// beyond the limit, all under the buffer's lock. A partial frame at the end is dropped.
void microphone_callback(const MicInputState& state, std::span<const std::int16_t> samples);
void microphone_callback(const MicInputState& state, std::span<const std::uint16_t> samples);
void microphone_callback(const MicInputState& state, std::span<const float> samples);

// The running microphone of this program.
class SdlMicrophone final : public MicrophoneStream {
  public:
    SdlMicrophone(AudioInput input, std::shared_ptr<AudioQueue> buffer);

    u32 rate() const override { return input_.config().rate; }
    std::shared_ptr<AudioQueue> buffer() const override { return buffer_; }
    const AudioInputConfig& config() const { return input_.config(); }

  private:
    std::shared_ptr<AudioQueue> buffer_;
    AudioInput input_;
};

// Opens the default input device and starts filling a new `AudioQueue`; stream errors print
// "microphone stream error: {}". "no input device", "unsupported sample format {}" or the
// library's text.
Result<std::unique_ptr<SdlMicrophone>> open_sdl_microphone();

// The game thread's way to open the microphone.
OpenMicrophone microphone_opener();

}  // namespace km::app
