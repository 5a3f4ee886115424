// A sine through the program's own sound output: the tone goes into the audio queue at the
// device's rate, paced by the wall clock as the sound emulation paces its samples, and the
// output callback plays it with its reserve, trimming and volume.

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audio.hpp"
#include "kmdev.hpp"

namespace {

int run_tone(const kmdev::Args& args);

const kmdev::Command tone_command{"tone", "--hz F --amp A --volume V --seconds S [--audio-ms N]",
                                  run_tone};

struct ToneOptions {
    float hz = 0;
    float amp = 0;
    std::uint32_t volume = 0;
    float seconds = 0;
    std::optional<std::string> audio_ms;
};

std::optional<ToneOptions> tone_options(const kmdev::Args& args) {
    std::map<std::string, std::string> given;
    if (args.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (!given.emplace(args[i], args[i + 1]).second) return std::nullopt;
    }
    ToneOptions options;
    for (const auto& [name, value] : given) {
        bool good = false;
        if (name == "--hz") good = kmdev::parse_float(value, options.hz) && options.hz >= 0;
        if (name == "--amp") good = kmdev::parse_float(value, options.amp);
        if (name == "--volume")
            good = kmdev::parse_u32(value, options.volume) && options.volume <= 100;
        if (name == "--seconds")
            good = kmdev::parse_float(value, options.seconds) && options.seconds > 0 &&
                   options.seconds <= 3600;
        if (name == "--audio-ms") {
            options.audio_ms = value;
            good = true;  // checked as the program checks it
        }
        if (!good) return std::nullopt;
    }
    for (const char* needed : {"--hz", "--amp", "--volume", "--seconds"}) {
        if (!given.contains(needed)) return std::nullopt;
    }
    return options;
}

int run_tone(const kmdev::Args& args) {
    const auto options = tone_options(args);
    if (!options) return kmdev::usage(tone_command);

    std::vector<std::string> program_args{"kmdev"};
    if (options->audio_ms)
        program_args.insert(program_args.end(), {"--audio-ms", *options->audio_ms});
    auto volume = std::make_shared<km::app::SharedVolume>(options->volume);
    auto sound = km::app::start_sound_output(program_args, std::nullopt, volume);
    if (!sound) return kmdev::fail(sound.error().message);
    if (!sound->stream) return 1;  // "no sound: {}" is printed
    const std::uint32_t rate = sound->rate;
    fmt::print("rate={}\nchannels={}\n", rate, sound->stream->config().channels);
    std::fflush(stdout);

    // Every few milliseconds, the frames the elapsed time calls for.
    const auto frames = static_cast<std::uint64_t>(std::llround(double{options->seconds} * rate));
    const double step = 2 * std::numbers::pi * options->hz / rate;
    const std::size_t cap = km::audio_queue_cap(rate);
    std::vector<float> chunk;
    std::uint64_t fed = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (fed < frames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        const auto due = std::min(frames, static_cast<std::uint64_t>(elapsed.count() * rate));
        chunk.clear();
        for (; fed < due; ++fed) {
            const auto value =
                static_cast<float>(options->amp * std::sin(step * static_cast<double>(fed)));
            chunk.insert(chunk.end(), {value, value});
        }
        sound->queue->append(chunk, cap);
    }
    // What is still in reserve is not played: the stream stops at once rather than run dry.
    sound->stream.reset();
    return 0;
}

const kmdev::Register registered_tone{tone_command};

}  // namespace
