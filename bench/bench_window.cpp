// The window's redraw of a fixture frame: the frame rendered on the CPU at the resolution, the
// canvas, the upload and the present, on an X display (a virtual one when there is none) with
// the machine's Vulkan driver. Reported as frames a second.

#include <benchmark/benchmark.h>

#include "app/fixture_game.hpp"
#include "app/window.hpp"
#include "present/prepare.hpp"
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
        if (auto made = km::app::handle_resume(window, r, 0, host); !made) {
            state.SkipWithError(made.error().text.c_str());
            return;
        }
        km::RendererState renderer = km::new_renderer_state(r, false);
        km::FrameMessage message{km::snapshot_bus(game.bus()), 0, 0};
        km::prepare_frame(renderer, message.snapshot, 0, 0);
        window.newest_frame = std::move(message);
        km::app::SharedState shared;
        for (auto _ : state) {
            km::app::redraw(window, renderer, shared, std::nullopt, 0);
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
BENCHMARK(BM_WindowRedraw)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
