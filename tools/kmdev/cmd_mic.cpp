// The microphone as the game thread opens it: what reaches its buffer over some seconds,
// taken out as the machine's sampling takes it.

#include <chrono>
#include <cmath>
#include <deque>
#include <thread>

#include "app/audio.hpp"
#include "kmdev.hpp"

namespace {

int run_mic(const kmdev::Args& args);

const kmdev::Command mic_command{"mic", "--seconds S", run_mic};

// Running totals across every drain: the sample count, the sum (for the mean) and the sum of
// squares (for the RMS).
struct Totals {
    std::uint64_t count = 0;
    double sum = 0;
    double squares = 0;
};

void take_samples(km::AudioQueue& buffer, Totals& totals) {
    // Counting and clearing happen inside one with_values call, so each sample is counted exactly
    // once across successive drains.
    buffer.with_values([&](std::deque<float>& samples) {
        for (const float value : samples) {
            ++totals.count;
            totals.sum += value;
            // The square is formed in double, not float.
            totals.squares += double{value} * value;
        }
        samples.clear();
    });
}

int run_mic(const kmdev::Args& args) {
    float seconds = 0;
    // Written as !(…) so that a NaN, for which both comparisons are false, is rejected like any
    // value outside (0, 3600].
    if (args.size() != 2 || args[0] != "--seconds" || !kmdev::parse_float(args[1], seconds) ||
        !(seconds > 0 && seconds <= 3600))
        return kmdev::usage(mic_command);

    auto mic = km::app::open_sdl_microphone();
    if (!mic) return kmdev::fail(fmt::format("no microphone: {}", mic.error().text));
    fmt::print(stderr, "microphone: {} Hz\n", (*mic)->rate());

    const km::AudioInputConfig config = (*mic)->config();
    const std::shared_ptr<km::AudioQueue> buffer = (*mic)->buffer();
    Totals totals;
    // The deadline is fixed once, so time spent in each drain counts against the requested
    // seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The buffer is polled every 20 ms until the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        take_samples(*buffer, totals);
    }
    mic->reset();  // the stream stops here
    // One last drain after the stream stops picks up samples that arrived since the final poll.
    take_samples(*buffer, totals);

    // Dividing by at least 1 keeps zero samples from dividing by zero: the mean and RMS then print
    // as 0.
    const double count = static_cast<double>(std::max<std::uint64_t>(totals.count, 1));
    // Adding 0.0 keeps an exact negative-zero mean from printing with a minus sign.
    fmt::print("format={}\nchannels={}\nsamples={}\nmean={:.6f}\nrms={:.6f}\n",
               km::sample_format_name(config.format), config.channels, totals.count,
               totals.sum / count + 0.0, std::sqrt(totals.squares / count));
    return 0;
}

const kmdev::Register registered_mic{mic_command};

}  // namespace
