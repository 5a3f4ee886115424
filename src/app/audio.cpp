/*
 * Plays the machine's queued sound and gathers microphone input. `start_sound_output` picks the
 * device, opens the stream and starts it with a callback that shares one `AudioOutputState`.
 * `audio_output_callback` then waits until the queue holds the target reserve, trims a queue that
 * ran far ahead, pulls left/right pairs and scales them by the shared volume. An underrun prints a
 * line and clears priming, so playing waits for the reserve again. The microphone path converts
 * each sample format to floats, averages every frame to one mono value and caps the buffer at its
 * limit.
 */
#include "app/audio.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace km::app {

u64 audio_target(u32 audio_ms, u32 rate) {
    // Flooring before doubling keeps the target even, a whole number of stereo pairs: 150 ms at
    // 48,000 Hz gives 150 x 48,000 / 1000 = 7,200, so 14,400 values.
    const u64 target = 2 * (u64{audio_ms} * rate / 1000);
    return std::min<u64>(target, audio_queue_cap(rate));
}

AudioOutputState new_audio_output_state(std::shared_ptr<AudioQueue> queue,
                                        std::shared_ptr<const SharedVolume> volume, u64 target,
                                        u32 channels) {
    AudioOutputState state;
    // Underrun times are measured from this moment, taken through the state's own clock so a
    // replaced `now` applies to it too.
    state.start = state.now();
    state.queue = std::move(queue);
    state.volume = std::move(volume);
    state.target = target;
    state.channels = channels;
    return state;
}

namespace {

// One line for the queue running dry at `now`; the playing stops until the reserve is back.
void report_dry(AudioOutputState& state) {
    const AudioClock::time_point now = state.now();
    const auto secs = [](AudioClock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    const std::string line =
        state.last_dry ? fmt::format("audio ran dry at {:.3f} s ({:.3f} s after the last time)",
                                     secs(now - state.start), secs(now - *state.last_dry))
                       : fmt::format("audio ran dry at {:.3f} s", secs(now - state.start));
    if (state.print) {
        state.print(line);
    } else {
        fmt::print(stderr, "{}\n", line);
    }
    state.last_dry = now;
    // With `primed` false the callback writes silence until the queue again holds `target` values.
    state.primed = false;
}

}  // namespace

void audio_output_callback(AudioOutputState& state, std::span<float> buffer) {
    const std::size_t channels = state.channels;
    // With no channels the loop's step `at += channels` would never advance, so the whole buffer
    // is silenced instead.
    if (channels == 0) {
        std::ranges::fill(buffer, 0.0f);
        return;
    }
    state.queue->with_values([&](std::deque<float>& queue) {
        // Priming only switches on here, once the reserve is reached; only an underrun switches it
        // off.
        if (!state.primed && queue.size() >= state.target) state.primed = true;
        // Whole stereo frames go, oldest first, until the queue is within its bound.
        const u64 bound = 4 * state.target;
        if (queue.size() > bound) {
            const u64 excess = queue.size() - bound;
            // The drop is rounded up to even so the queue keeps starting on a left value: a bound
            // of 57,600 and a size of 57,603 give an excess of 3 and a drop of 4.
            const u64 drop = std::min<u64>(queue.size(), excess + excess % 2);
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        for (std::size_t at = 0; at < buffer.size(); at += channels) {
            float left = 0;
            float right = 0;
            // Before priming every frame is silent; the queue is left to fill.
            if (state.primed) {
                if (queue.size() >= 2) {
                    left = queue[0];
                    right = queue[1];
                    queue.pop_front();
                    queue.pop_front();
                } else {
                    // This clears `primed`, so the rest of the buffer is silent and one underrun
                    // prints one line.
                    report_dry(state);
                }
            }
            // The volume is read for each frame and divided by 100, so 100 plays the samples
            // unchanged.
            const float volume = static_cast<float>(state.volume->get()) / 100.0f;
            float* frame = buffer.data() + at;
            // The last frame may have fewer than `channels` values left in the buffer; only those
            // are written.
            const std::size_t values = std::min(channels, buffer.size() - at);
            frame[0] = std::clamp(left * volume, -1.0f, 1.0f);
            if (values >= 2) frame[1] = std::clamp(right * volume, -1.0f, 1.0f);
            // Channels beyond the first two get silence; a mono output gets the left value alone.
            if (values > 2) std::fill(frame + 2, frame + values, 0.0f);
        }
    });
}

// --- Output device and stream

std::vector<std::string> output_devices() {
    return output_device_names();
}

std::optional<std::string> choose_output_device(const std::optional<std::string>& setting,
                                                std::span<const std::string> devices,
                                                std::optional<std::string>& missing) {
    // Cleared first so a line from an earlier call never remains.
    missing.reset();
    if (!setting) return std::nullopt;
    if (std::ranges::find(devices, *setting) != devices.end()) return setting;
    missing = fmt::format("the output device {} is not there: the default plays", *setting);
    return std::nullopt;
}

CliResult<SoundOutput> start_sound_output(Args args, const std::optional<std::string>& output,
                                          std::shared_ptr<const SharedVolume> volume) {
    SoundOutput sound;
    // Muted, nothing is opened and the returned sound has no queue, stream or error.
    if (has_flag(args, "--mute")) return sound;
    const auto audio_ms = u32_option(args, "--audio-ms");
    if (!audio_ms) return std::unexpected(audio_ms.error());

    std::optional<std::string> device;
    if (output) {
        std::optional<std::string> missing;
        device = choose_output_device(output, output_devices(), missing);
        if (missing) fmt::print(stderr, "{}\n", *missing);
    }
    auto stream = AudioOutput::open(device, [&](const AudioConfig& config) {
        sound.queue = std::make_shared<AudioQueue>();
        sound.rate = config.rate;
    });
    if (!stream) {
        fmt::print(stderr, "no sound: {}\n", stream.error().text);
        sound.error = std::move(stream.error().text);
        return sound;
    }
    const AudioConfig config = stream->config();
    const u64 target = audio_target(audio_ms->value_or(default_audio_ms), config.rate);
    // The callback holds its own share of the state, which keeps it alive for as long as the
    // stream keeps the callback.
    auto state = std::make_shared<AudioOutputState>(
        new_audio_output_state(sound.queue, std::move(volume), target, config.channels));
    stream->start(
        [state](std::span<float> samples, u32) { audio_output_callback(*state, samples); },
        [](std::string_view text) { fmt::print(stderr, "audio stream error: {}\n", text); });
    sound.stream = std::move(*stream);
    return sound;
}

// --- Microphone

namespace {

template <class T, class Convert>
void push_frames(const MicInputState& state, std::span<const T> samples, Convert convert) {
    // Zero channels would never complete a frame and would divide by zero, so nothing is pushed.
    if (state.channels == 0) return;
    const auto channels = static_cast<float>(state.channels);
    state.buffer->with_values([&](std::deque<float>& queue) {
        float sum = 0;
        u32 taken = 0;
        for (const T value : samples) {
            sum += convert(value);
            // A frame is `channels` values averaged: stereo 0.5 and -0.1 push 0.2.
            if (++taken == state.channels) {
                queue.push_back(sum / channels);
                sum = 0;
                taken = 0;
            }
        }
        // Only the newest `limit` samples are kept.
        if (queue.size() > state.limit)
            queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(state.limit));
    });
}

constexpr float input_scale = 1.0f / 32768.0f;

}  // namespace

void microphone_callback(const MicInputState& state, std::span<const std::int16_t> samples) {
    push_frames(state, samples, [](std::int16_t v) { return static_cast<float>(v) * input_scale; });
}

void microphone_callback(const MicInputState& state, std::span<const std::uint16_t> samples) {
    push_frames(state, samples, [](std::uint16_t v) {
        // Unsigned samples are centred first: 0 becomes -1.0, 32,768 becomes 0 and 65,535 just
        // under 1.0.
        return static_cast<float>(static_cast<i32>(v) - 32768) * input_scale;
    });
}

void microphone_callback(const MicInputState& state, std::span<const float> samples) {
    push_frames(state, samples, [](float v) { return v; });
}

SdlMicrophone::SdlMicrophone(AudioInput input, std::shared_ptr<AudioQueue> buffer)
    : buffer_(std::move(buffer)), input_(std::move(input)) {}

Result<std::unique_ptr<SdlMicrophone>> open_sdl_microphone() {
    AudioInput input = KM_TRY(AudioInput::open_default());
    auto buffer = std::make_shared<AudioQueue>();
    const AudioInputConfig& config = input.config();
    const MicInputState state{buffer, mic_buffer_cap(config.rate), config.channels};
    input.start(
        [state](const AudioInput::Samples& samples) {
            // The visit calls the overload that matches the sample type the device delivered.
            std::visit([&](auto values) { microphone_callback(state, values); }, samples);
        },
        [](std::string_view text) { fmt::print(stderr, "microphone stream error: {}\n", text); });
    return std::make_unique<SdlMicrophone>(std::move(input), std::move(buffer));
}

OpenMicrophone microphone_opener() {
    return
        []() -> Result<std::unique_ptr<MicrophoneStream>> { return KM_TRY(open_sdl_microphone()); };
}

}  // namespace km::app
