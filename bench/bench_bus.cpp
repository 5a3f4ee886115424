// Memory bus throughput: the interpreter's word accesses to main RAM and DTCM, byte and word
// accesses to mapped VRAM, and the display copy taken after every pass.

#include <benchmark/benchmark.h>

#include "guest/ram.hpp"

namespace {

using km::u32;

// One bus shared by every benchmark in this file, built once on first call by the lambda (a
// function-local static); whatever one benchmark writes into it is still there for the next.
km::MemoryBus& bus() {
    static km::MemoryBus b = [] {
        km::MemoryBus bus = km::new_bare_bus();
        // The VRAM benchmarks below rely on these three writes having been made before any of them
        // runs.
        km::bus_write_u8(bus, 0x4000240, 0x81);  // A at 0x6000000
        km::bus_write_u8(bus, 0x4000241, 0x89);  // B at 0x6020000
        km::bus_write_u8(bus, 0x4000244, 0x80);  // E in the LCDC window
        return bus;
    }();
    return b;
}

void BM_MainRamRead32(benchmark::State& state) {
    auto& b = bus();
    u32 sum = 0;
    for (auto _ : state) {
        // 0x2000000 to 0x2010000 in steps of 4 is 64 KiB, 0x4000 words, the item count reported
        // below; accumulating into sum keeps every read live.
        for (u32 a = 0x2000000; a < 0x2010000; a += 4) sum += km::cpu_read_u32(b, a);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 0x4000);
}
BENCHMARK(BM_MainRamRead32);

void BM_MainRamWrite32(benchmark::State& state) {
    auto& b = bus();
    u32 v = 0;
    for (auto _ : state) {
        for (u32 a = 0x2000000; a < 0x2010000; a += 4)
            benchmark::DoNotOptimize(km::cpu_write_u32(b, a, v++));
    }
    state.SetItemsProcessed(state.iterations() * 0x4000);
}
BENCHMARK(BM_MainRamWrite32);

void BM_DtcmReadWrite32(benchmark::State& state) {
    auto& b = bus();
    u32 v = 0;
    for (auto _ : state) {
        // 16 KiB from 0x27E0000 in steps of 4 is 0x1000 addresses, each written and read back,
        // hence 0x1000 * 2 items; v carries each read into the next value written.
        for (u32 a = 0x27E0000; a < 0x27E4000; a += 4) {
            benchmark::DoNotOptimize(km::cpu_write_u32(b, a, v));
            v += km::cpu_read_u32(b, a);
        }
    }
    state.SetItemsProcessed(state.iterations() * 0x1000 * 2);
}
BENCHMARK(BM_DtcmReadWrite32);

void BM_VramRead8(benchmark::State& state) {
    auto& b = bus();
    u32 sum = 0;
    for (auto _ : state) {
        for (u32 a = 0x6000000; a < 0x6004000; ++a) sum += km::bus_read_u8(b, a);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 0x4000);
}
BENCHMARK(BM_VramRead8);

void BM_VramWrite8(benchmark::State& state) {
    auto& b = bus();
    for (auto _ : state) {
        // Each byte gets the low 8 bits of its own address, 0x4000 bytes a pass.
        for (u32 a = 0x6880000; a < 0x6884000; ++a) km::bus_write_u8(b, a, static_cast<km::u8>(a));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 0x4000);
}
BENCHMARK(BM_VramWrite8);

void BM_VramReadWrite32(benchmark::State& state) {
    auto& b = bus();
    u32 v = 0;
    for (auto _ : state) {
        // The same write-then-read pattern as the DTCM loop, over 16 KiB of the window the setup
        // maps bank B at.
        for (u32 a = 0x6020000; a < 0x6024000; a += 4) {
            benchmark::DoNotOptimize(km::cpu_write_u32(b, a, v));
            v += km::cpu_read_u32(b, a);
        }
    }
    state.SetItemsProcessed(state.iterations() * 0x1000 * 2);
}
BENCHMARK(BM_VramReadWrite32);

// The copy made after every pass, with a list of 2,048 quads.
void BM_SnapshotBus2048Polygons(benchmark::State& state) {
    // A fresh bus, not the shared one, so the 2,048 polygons stay out of the other benchmarks;
    // each word from 0x4000000 to 0x4000700 holds its own address, so the copied registers are not
    // all zero.
    km::MemoryBus live = km::new_bare_bus();
    for (u32 a = 0x4000000; a < 0x4000700; a += 4) km::bus_write_u32(live, a, a);
    auto& polygons = live.gx.list.polygons;
    polygons.resize(2048);
    for (auto& p : polygons) {
        for (int v = 0; v < 4; ++v) p.vertices.push_back(km::GxVertex{});
        p.polygon_attr = 0x1F0080;
    }
    for (auto _ : state) {
        // Each iteration takes a full snapshot of the populated bus, its 2,048 four-vertex
        // polygons included.
        km::MemoryBus copy = km::snapshot_bus(live);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SnapshotBus2048Polygons)->Unit(benchmark::kMicrosecond);

}  // namespace
