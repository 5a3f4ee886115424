// The audio thread's work per buffer: the output callback draining the game's queue into one
// buffer of SDL's default size at 48 kHz (4,096 frames, 85 ms of sound), and the microphone
// callback turning one buffer of stereo 16-bit input into mono samples.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/audio.hpp"

namespace {

constexpr std::size_t buffer_frames = 4096;

void BM_OutputCallback(benchmark::State& bench) {
    const auto channels = static_cast<km::u32>(bench.range(0));
    auto queue = std::make_shared<km::AudioQueue>();
    auto volume = std::make_shared<km::app::SharedVolume>(70);
    km::app::AudioOutputState state =
        km::app::new_audio_output_state(queue, volume, km::app::audio_target(150, 48000), channels);
    const std::vector<float> feed(2 * buffer_frames, 0.25f);
    std::vector<float> buffer(channels * buffer_frames);
    queue->append(feed, km::audio_queue_cap(48000));
    queue->append(feed, km::audio_queue_cap(48000));
    for (auto _ : bench) {
        queue->append(feed, km::audio_queue_cap(48000));
        km::app::audio_output_callback(state, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(buffer_frames));
}
BENCHMARK(BM_OutputCallback)->Arg(2)->Arg(1)->Arg(6);

void BM_MicrophoneCallback(benchmark::State& bench) {
    const km::app::MicInputState state{std::make_shared<km::AudioQueue>(), 48000, 2};
    const std::vector<std::int16_t> input(2 * buffer_frames, 1234);
    for (auto _ : bench) {
        km::app::microphone_callback(state, input);
        benchmark::ClobberMemory();
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(buffer_frames));
}
BENCHMARK(BM_MicrophoneCallback);

}  // namespace
