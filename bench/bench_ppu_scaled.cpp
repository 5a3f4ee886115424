// Composition at a scale and display capture on the busy 2D scene. At scale 4, engine A shows
// a direct-colour bitmap in front over a bank held as a capture at the scale, and a 3D layer
// with anti-aliased coverage over a third of the screen; both engines are composed at once on
// the worker pool. The capture is the machine's: 256 x 192 of engine A's screen with its 3D
// plane, made from the calling thread as the pass does.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <thread>

#include <tbb/parallel_invoke.h>

#include "guest/ram.hpp"
#include "present/capture.hpp"
#include "present/ppu_scaled.hpp"
#include "render3d/worker_pool.hpp"
#include "support/busy_2d.hpp"

namespace {

constexpr std::uint64_t scale = 4;

// The busy scene with engine A's BG0 showing 3D and its BG3 (priority 0) a 256 x 256
// direct-colour bitmap with identity parameters in bank B, mapped at 0x6020000.
km::MemoryBus scaled_bus() {
    km::MemoryBus bus = km::test::make_busy_2d_bus();
    km::bus_write_u8(bus, 0x4000241, 0x89);  // B: engine A backgrounds at 0x6020000
    const std::uint32_t dispcnt = km::bus_read(bus, 0x4000000, 4);
    km::bus_write(bus, 0x4000000, (dispcnt & ~7u) | 3 | 1u << 3, 4);
    km::bus_write(bus, 0x400000E, 0x84 | 8 << 8 | 1 << 14, 2);
    km::bus_write(bus, 0x4000030, 0x100, 2);
    km::bus_write(bus, 0x4000036, 0x100, 2);
    std::uint32_t seed = 99;
    for (std::uint32_t i = 0; i < 256 * 256; ++i) {
        seed = seed * 1103515245 + 12345;
        km::bus_write(bus, 0x6020000 + 2 * i, (seed >> 16) | (i % 7 != 0 ? 0x8000 : 0), 2);
    }
    return km::snapshot_bus(bus);
}

// Bank B's first 256 x 192 halfwords as a capture at the scale.
km::CaptureLayer bank_b_layer(const km::MemoryBus& bus) {
    km::CaptureLayer layer;
    layer.bank = 1;
    layer.width = 256;
    layer.slot = 1;
    const km::Bytes& bank = bus.vram.banks[1];
    for (std::uint64_t n = 0; n < km::screen_pixels; ++n)
        layer.signature.push_back(
            {2 * n, static_cast<std::uint16_t>(bank[2 * n] | bank[2 * n + 1] << 8)});
    layer.pixels.resize(km::screen_pixels * scale * scale);
    for (std::size_t i = 0; i < layer.pixels.size(); ++i)
        layer.pixels[i] = static_cast<std::uint16_t>(0x8000 | (i * 2654435761u >> 17));
    return layer;
}

// A disc over a third of the screen, its rim covered by halves.
km::Layer3d disc_layer() {
    const std::int64_t width = 256 * scale, height = 192 * scale;
    km::Layer3d layer;
    layer.pixels.assign(static_cast<std::size_t>(width * height), 0);
    layer.coverage = std::vector<std::uint8_t>(layer.pixels.size(), 0);
    const std::int64_t r2 = width * height / 3 * 7 / 22;  // area / pi
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const std::int64_t d2 =
                (x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2);
            if (d2 > r2) continue;
            const auto i = static_cast<std::size_t>(y * width + x);
            layer.pixels[i] = static_cast<std::uint16_t>(0x8000 | (x & 31) | (y & 31) << 10);
            (*layer.coverage)[i] = d2 > r2 - 2 * width ? 8 : 16;
        }
    }
    return layer;
}

void BM_BothScreensScaled4(benchmark::State& state) {
    const km::MemoryBus bus = scaled_bus();
    const km::CaptureLayer capture = bank_b_layer(bus);
    const km::Layer3d layer = disc_layer();
    km::ScaledInputs a;
    a.scale = scale;
    a.capture_layers = {&capture};
    a.use_layer_3d(layer);
    km::ScaledInputs b = a;
    b.colour_3d = {};
    b.coverage_3d.reset();
    std::vector<std::uint8_t> top, bottom;
    for (auto _ : state) {
        km::run_on_worker_pool([&] {
            // Into the storage of the frame before, as the program does.
            tbb::parallel_invoke(
                [&] { top = km::compose_screen_scaled(bus, 0, a, std::move(top)); },
                [&] { bottom = km::compose_screen_scaled(bus, 1, b, std::move(bottom)); });
        });
        benchmark::DoNotOptimize(top.data());
        benchmark::DoNotOptimize(bottom.data());
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["pool"] = static_cast<double>(km::worker_pool_size());
}
BENCHMARK(BM_BothScreensScaled4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DisplayCapture(benchmark::State& state) {
    km::MemoryBus bus = km::test::make_busy_2d_bus();
    const std::uint32_t dispcnt = km::bus_read(bus, 0x4000000, 4);
    km::bus_write(bus, 0x4000000, dispcnt | 1u << 3, 4);
    std::vector<std::uint16_t> plane(km::screen_pixels, 0);
    for (std::uint32_t i = 0; i < km::screen_pixels; i += 2) plane[i] = 0x801F;
    for (auto _ : state) {
        km::bus_write(bus, km::dispcapcnt_address, 0x80330000u, 4);  // 256 x 192 into bank D
        km::run_display_capture(bus, km::Plane3d(plane));
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_DisplayCapture)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
