// The stand-alone engine audio player's output at 48,000 frames a second with music, an ambient
// loop and a voice clip playing, engine updates included, in buffers of 1,024 frames as a live
// stream asks for them. Real time is 48,000 frames a second.

#include <benchmark/benchmark.h>

#include <vector>

#include "sound/audio.hpp"
#include "support/engine_content.hpp"
#include "support/temp_folder.hpp"

namespace {

void render_music_ambient_voice(benchmark::State& state) {
    constexpr std::size_t frames = 1024;
    const km::test::TempFolder content;
    km::test::write_engine_content(content.path());
    auto audio = km::load_engine_audio(content.path(), 48000);
    if (!audio) {
        state.SkipWithError(audio.error().text.c_str());
        return;
    }
    km::play_bgm(*audio, 1, true, 30, 0, 0);
    km::play_ambient(*audio, 0, 1, 30);
    std::vector<float> buffer(2 * frames);
    std::size_t rendered = 0;
    for (auto _ : state) {
        // A clip lasts 60 ms; a new one starts every 100 ms.
        if (rendered % 4800 < frames) km::play_voice(*audio, 0);
        km::render_engine_audio(*audio, buffer);
        benchmark::DoNotOptimize(buffer.data());
        rendered += frames;
    }
    const double seconds = static_cast<double>(state.iterations()) * frames / 48000.0;
    state.counters["x real time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(render_music_ambient_voice);

}  // namespace
