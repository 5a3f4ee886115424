// The game thread's host side of a pass: the display copy of the bus taken into a message the
// main thread handed back, and the send on the frame channel, with a list of 2,048 quads. The
// main thread's side (take the message, hand the older one back) runs in the same loop. The
// counter "allocations" is per pass, in steady state.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/game_thread.hpp"
#include "app/shared_state.hpp"
#include "natives/machine.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replaced pair counts allocations and hands the memory to malloc and free; the compiler's
// new/delete matching does not see through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void BM_FrameHostSide2048Polygons(benchmark::State& state) {
    km::GuestMachine m = km::new_bare_guest_machine();
    for (km::u32 a = 0x4000000; a < 0x4000700; a += 4) km::bus_write_u32(m.bus, a, a);
    auto& polygons = m.bus.gx.list.polygons;
    polygons.resize(2048);
    for (auto& p : polygons) {
        for (int v = 0; v < 4; ++v) p.vertices.push_back(km::GxVertex{});
        p.polygon_attr = 0x1F0080;
    }
    auto [sender, receiver] = km::app::frame_channel();
    std::optional<km::FrameMessage> newest;
    auto pass = [&] {
        km::app::send_frame(m, sender);
        auto message = receiver.try_receive();
        if (newest) receiver.give_back(std::move(*newest));
        newest = std::move(message);
    };
    for (int i = 0; i < 4; ++i) pass();  // the buffers in circulation exist
    const long before = allocations.load();
    for (auto _ : state) pass();
    state.counters["allocations"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameHostSide2048Polygons)->Unit(benchmark::kMicrosecond);

}  // namespace
