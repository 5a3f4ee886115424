// Whole layers for the enhanced paths: one 512 x 512 text plane, all eight backgrounds extracted
// and keyed (as the plane engine does every GPU frame), and 128 sprites of 64 x 64 collected.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "guest/ram.hpp"
#include "present/layers.hpp"
#include "render3d/texture_key.hpp"
#include "render3d/worker_pool.hpp"

namespace {

using km::u32;

void w16(km::MemoryBus& bus, u32 address, u32 value) {
    km::bus_write(bus, address, value, 2);
}

// Both engines in BG mode 0 with four 64 x 64-tile text backgrounds each (BG3 with 256 colours),
// maps of random entries over 1024 random tiles, and 128 sprites of 64 x 64 on each engine.
km::MemoryBus& layers_bus() {
    static km::MemoryBus b = [] {
        km::MemoryBus bus = km::new_bare_bus();
        km::bus_write_u8(bus, 0x4000240, 0x81);  // A, B, D: engine A backgrounds
        km::bus_write_u8(bus, 0x4000241, 0x89);
        km::bus_write_u8(bus, 0x4000243, 0x99);
        km::bus_write_u8(bus, 0x4000242, 0x84);  // C: engine B backgrounds
        km::bus_write_u8(bus, 0x4000244, 0x82);  // E: engine A sprites
        km::bus_write_u8(bus, 0x4000249, 0x82);  // I: engine B sprites
        u32 seed = 12345;
        const auto next = [&] {
            seed = seed * 1103515245 + 12345;
            return seed >> 16;
        };
        for (u32 engine = 0; engine < 2; ++engine) {
            const u32 reg = engine == 0 ? 0x4000000 : 0x4001000;
            const u32 bg_vram = engine == 0 ? 0x6000000 : 0x6200000;
            const u32 obj_vram = engine == 0 ? 0x6400000 : 0x6600000;
            km::bus_write(bus, reg, 0x10000 | 0x0F00 | 0x1000 | 0x10, 4);
            // Maps at n * 0x2000 (four blocks each), characters at 0x10000 (16 KiB units: 4).
            for (u32 n = 0; n < 4; ++n) {
                const u32 colours_256 = n == 3 ? 0x80 : 0;
                w16(bus, reg + 0x08 + 2 * n, 4 << 2 | colours_256 | (4 * n) << 8 | 3 << 14);
                for (u32 i = 0; i < 0x1000; ++i)
                    w16(bus, bg_vram + n * 0x2000 + 2 * i,
                        next() % 1024 | (next() % 4) << 10 | (next() % 16) << 12);
            }
            for (u32 i = 0; i < 0x10000; ++i)
                km::bus_write_u8(bus, bg_vram + 0x10000 + i, static_cast<km::u8>(next()));
            for (u32 i = 0; i < 0x4000; ++i)
                km::bus_write_u8(bus, obj_vram + i, static_cast<km::u8>(next()));
            for (u32 i = 0; i < 512; ++i)
                w16(bus, 0x5000000 + 0x400 * engine + 2 * i, next() & 0x7FFF);
            for (u32 i = 0; i < 128; ++i) {
                const u32 oam = 0x7000000 + 0x400 * engine + 8 * i;
                w16(bus, oam, (next() % 192) | (i % 3 == 0 ? 0x2000 : 0));
                w16(bus, oam + 2, (next() % 512) | 3 << 14);  // 64 x 64
                w16(bus, oam + 4, (next() % 64) | (i % 16) << 12);
            }
        }
        return bus;
    }();
    return b;
}

void BM_ExtractPlane512OneCore(benchmark::State& state) {
    const km::MemoryBus& bus = layers_bus();
    tbb::task_arena one(1);
    for (auto _ : state)
        one.execute([&] { benchmark::DoNotOptimize(km::extract_bg_plane(bus, 0, 3)); });
}
BENCHMARK(BM_ExtractPlane512OneCore)->Unit(benchmark::kMicrosecond);

void BM_ExtractPlane512Pool(benchmark::State& state) {
    const km::MemoryBus& bus = layers_bus();
    km::run_on_worker_pool([&] {
        for (auto _ : state) benchmark::DoNotOptimize(km::extract_bg_plane(bus, 0, 3));
    });
}
BENCHMARK(BM_ExtractPlane512Pool)->Unit(benchmark::kMicrosecond);

// Extraction and the index keys of all eight backgrounds, one after another as the plane engine
// goes through them.
void BM_AllEightExtractedAndKeyed(benchmark::State& state) {
    const km::MemoryBus& bus = layers_bus();
    km::run_on_worker_pool([&] {
        for (auto _ : state)
            for (u32 slot = 0; slot < 8; ++slot) {
                benchmark::DoNotOptimize(km::extract_bg_plane(bus, slot / 4, slot % 4));
                benchmark::DoNotOptimize(km::plane_index_key(bus, slot / 4, slot % 4));
            }
    });
}
BENCHMARK(BM_AllEightExtractedAndKeyed)->Unit(benchmark::kMicrosecond);

// The same with FNV-1a over each picture's pixels added, the content key the plane engine
// computes from a plane.
void BM_AllEightExtractedAndPixelsHashed(benchmark::State& state) {
    const km::MemoryBus& bus = layers_bus();
    km::run_on_worker_pool([&] {
        for (auto _ : state)
            for (u32 slot = 0; slot < 8; ++slot) {
                const auto plane = km::extract_bg_plane(bus, slot / 4, slot % 4);
                benchmark::DoNotOptimize(
                    km::fnv1a64({reinterpret_cast<const km::u8*>(plane->pixels.data()),
                                 plane->pixels.size() * 2}));
                benchmark::DoNotOptimize(km::plane_index_key(bus, slot / 4, slot % 4));
            }
    });
}
BENCHMARK(BM_AllEightExtractedAndPixelsHashed)->Unit(benchmark::kMicrosecond);

void BM_CollectSprites128(benchmark::State& state) {
    const km::MemoryBus& bus = layers_bus();
    km::run_on_worker_pool([&] {
        for (auto _ : state) benchmark::DoNotOptimize(km::collect_sprites(bus, 0));
    });
}
BENCHMARK(BM_CollectSprites128)->Unit(benchmark::kMicrosecond);

}  // namespace
