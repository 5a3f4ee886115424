// The window's redraw of a fixture frame: the frame rendered on the CPU at the resolution, the
// canvas, the upload and the present, on an X display (a virtual one when there is none) with
// the machine's Vulkan driver. Reported as frames a second.

#include <benchmark/benchmark.h>

#include "app/fixture_game.hpp"
#include "app/window.hpp"
#include "present/prepare.hpp"
#include "render3d/worker_pool.hpp"
#include "support/x_display.hpp"

namespace {

struct NoHost : km::app::WindowHost {
    void build_menu() override {}
    void shut_down_game() override {}
    void update_lid(bool) override {}
};

void BM_WindowRedraw(benchmark::State& state) {
    const auto r = static_cast<std::uint64_t>(state.range(0));
    if (auto problem = km::test::ensure_x_display()) {
        state.SkipWithError(problem->c_str());
        return;
    }
    km::test::FixtureGame game;
    if (!game.error().empty()) {
        state.SkipWithError(game.error().c_str());
        return;
    }
    km::app::boot_machine(game.machine());
    for (int i = 0; i < 120; ++i) km::app::run_pass(game.game());

    SDL_InitSubSystem(SDL_INIT_VIDEO);
    {
        km::app::WindowState window;
        window.window_scale = 2;
        NoHost host;
        if (auto made = km::app::create_window(window, r, 0, host); !made) {
            state.SkipWithError(made.error().text.c_str());
            return;
        }
        km::RendererState renderer = km::new_renderer_state(r, false);
        km::FrameMessage message{km::snapshot_bus(game.bus()), 0, 0};
        km::prepare_frame(renderer, message.snapshot, 0, 0);
        window.newest_frame = std::move(message);
        km::app::SharedState shared;
        const bool with_passes = state.range(1) != 0;
        for (auto _ : state) {
            if (with_passes) {
                // One frame of the whole program, one thread after the other: the pass, its
                // snapshot, the frame's preparation and the redraw.
                km::app::run_pass(game.game());
                km::snapshot_bus_into(game.bus(), window.newest_frame->snapshot);
                km::run_on_worker_pool(
                    [&] { km::prepare_frame(renderer, window.newest_frame->snapshot, 0, 0); });
            }
            km::app::draw_frame(window, renderer, shared, 0, {}, std::chrono::steady_clock::now());
            SDL_PumpEvents();
        }
        state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
        window.gpu.reset();
        window.surface = {};
        window.window.reset();
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
// Arguments: the resolution; 1 to run a pass and prepare its frame before every redraw.
BENCHMARK(BM_WindowRedraw)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
