// The scene player's per-frame CPU work on the scene fixture's heroine scene, on one core (a
// task arena of one thread), timed by the calling thread's CPU time.
//
// step: 2,400 game frames of the scene (600 updates: the fade-in, voice, motions and text, then
// the ended scene's eyes and motion) from a new player, each step timed on its own. An update
// that shows a motion for the first time loads and prepares it, and one that starts a voice clip
// for the first time decodes it; those steps are reported apart ("first_use_*", per scene);
// "update_p99_us" is the 99th percentile of the other updates of 20 scenes and "frame_p99_us"
// that of the frames that are no update.
//
// compose_frame: the scene at 1 s, the heroine dressed in the fixture's outfit (block 1, her
// nine parts), composed again and again at 1080 x 1920 with the look "clean" (no tessellation;
// the subtitle is drawn once, then cached) and, for reference, "soft-s" (tessellation level 4).
//
// cover_resample from 192 x 256 (the backdrop's view turned upright) to 1080 x 1920, and
// draw_subtitle at 1080 x 1920 (the box, a name tag and two lines of text).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>

#include <tbb/task_arena.h>

#include "content/font.hpp"
#include "platform/files.hpp"
#include "scene/player.hpp"
#include "scene/subtitle.hpp"
#include "support/event_scripts.hpp"
#include "support/scene_fixture.hpp"
#include "support/temp_folder.hpp"
#include "support/thread_time.hpp"

namespace {

using namespace km;
using namespace km::scene;

// The scene fixture, written once for the program.
const std::filesystem::path& fixture() {
    static const test::TempFolder folder;
    static const std::filesystem::path content = [] {
        const std::filesystem::path path = folder / "scene";
        test::write_scene_fixture(path);
        return path;
    }();
    return content;
}

Result<ScenePlayer> fixture_player(std::string look) {
    const HeroineConfig config{.model_prefixes = {"a", "b", "c"}};
    return ScenePlayer::create(fixture(), test::heroine_scene_event, {.look = std::move(look)},
                               config);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

void step(benchmark::State& state) {
    constexpr int frames = 2400;
    tbb::task_arena arena(1);
    std::vector<double> updates, others, first_uses;
    for (auto _ : state) {
        auto player = fixture_player("soft-s");
        if (!player) {
            state.SkipWithError(player.error().text.c_str());
            return;
        }
        std::set<std::string> seen;
        std::set<u32> voices;
        std::size_t logged = 0;
        arena.execute([&] {
            for (int f = 0; f < frames; ++f) {
                const u64 before = player->scene.update;
                const double start = test::thread_cpu_seconds();
                player->step();
                const double us = (test::thread_cpu_seconds() - start) * 1e6;
                if (player->scene.update == before) {
                    others.push_back(us);
                    continue;
                }
                bool first = false;
                for (const MotionChannel& channel : player->current_inputs->channels)
                    first |= seen.insert(channel.stem).second;
                // A voice's start decodes its clip the first time.
                if (player->effect_log.size() != logged) {
                    const auto& entry = player->effect_log.back().entry;
                    if (const auto* voice = std::get_if<SceneEvent::VoiceStart>(&entry))
                        first |= voices.insert(voice->clip).second;
                    logged = player->effect_log.size();
                }
                (first ? first_uses : updates).push_back(us);
            }
        });
    }
    state.counters["update_p99_us"] = percentile(updates, 0.99);
    state.counters["update_max_us"] = percentile(updates, 1.0);
    state.counters["update_p50_us"] = percentile(updates, 0.5);
    state.counters["frame_p99_us"] = percentile(others, 0.99);
    state.counters["first_uses"] =
        static_cast<double>(first_uses.size()) / static_cast<double>(state.iterations());
    state.counters["first_use_max_us"] = percentile(first_uses, 1.0);
}
BENCHMARK(step)->Unit(benchmark::kMillisecond)->Iterations(20);

void compose_frame(benchmark::State& state, const std::string& look) {
    auto player = fixture_player(look);
    if (!player) {
        state.SkipWithError(player.error().text.c_str());
        return;
    }
    player->advance(1.0);
    player->current_inputs->block = 1;
    tbb::task_arena arena(1);
    std::size_t vertices = 0;
    arena.execute([&] {
        for (auto _ : state) {
            auto frame = player->compose_frame(1080, 1920, 0.5);
            if (!frame) {
                state.SkipWithError(frame.error().text.c_str());
                break;
            }
            vertices = frame->draw_list.vertices.size();
            benchmark::DoNotOptimize(frame);
        }
    });
    state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK_CAPTURE(compose_frame, clean, std::string("clean"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compose_frame, soft_s, std::string("soft-s"))->Unit(benchmark::kMillisecond);

void cover_resample_backdrop(benchmark::State& state) {
    RgbaImage source{192, 256, Bytes(192 * 256 * 4)};
    std::mt19937 random(7);
    for (u8& v : source.pixels) v = static_cast<u8>(random());
    for (auto _ : state) {
        RgbaImage cover = cover_resample(source, 1080, 1920);
        benchmark::DoNotOptimize(cover.pixels.data());
    }
}
BENCHMARK(cover_resample_backdrop)->Unit(benchmark::kMillisecond);

void draw_subtitle_portrait(benchmark::State& state) {
    const auto file = read_file(fixture() / subtitle_font_path);
    const auto font = file ? load_nftr(*file) : Result<Font>(fail("{}", file.error().text));
    if (!font) {
        state.SkipWithError(font.error().text.c_str());
        return;
    }
    RgbaImage image{1080, 1920, Bytes(1080u * 1920 * 4)};
    const std::string text = "Good morning. The weather is fine\ntoday, isn't it?";
    for (auto _ : state) {
        const bool drawn = draw_subtitle(image, "Mio", text, text.size(), *font);
        benchmark::DoNotOptimize(drawn);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(draw_subtitle_portrait)->Unit(benchmark::kMillisecond);

}  // namespace
