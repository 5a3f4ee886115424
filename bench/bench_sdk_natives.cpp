// The system library's bulk memory natives on 64 KiB in main RAM, called by guest address as the
// guest-call entry calls them: copies, fills and LZ decompression (bytes of output).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "support/lz_encode.hpp"

namespace {

using km::u32;

// Every routine is given this length, and each benchmark reports that many bytes per call. For the
// decoders it is the size of the plain data, so the figure is bytes of output.
constexpr u32 size = 64 * 1024;
// The source, destination and stream addresses lie 1 MiB apart in main RAM, so no 64 KiB span
// reaches the next one.
constexpr u32 src = 0x02100000;
constexpr u32 dst = 0x02200000;
constexpr u32 stream_at = 0x02300000;

// The machine is built on the first call and then shared by every benchmark in the file. The
// random source bytes (seed 3) are written only once, and whatever a routine leaves at the
// destination stays for the next benchmark.
km::GuestMachine& machine() {
    static km::GuestMachine m = [] {
        km::GuestMachine fresh = km::new_bare_guest_machine();
        std::mt19937 rng(3);
        for (u32 i = 0; i < size; ++i)
            km::bus_write_u8(fresh.bus, src + i, static_cast<std::uint8_t>(rng()));
        return fresh;
    }();
    return m;
}

// Each word becomes a known guest argument, and the routine is called by its guest address on
// every iteration.
void run(benchmark::State& state, u32 routine, std::vector<u32> words) {
    km::GuestMachine& m = machine();
    std::vector<km::GuestArg> args;
    for (const u32 word : words) args.push_back(km::GuestArg::known(word));
    km::DecliningHost host;
    for (auto _ : state) benchmark::DoNotOptimize(km::call_guest(m, host, routine, args));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void mem_copy_bytes(benchmark::State& state) {
    run(state, 0x0202CAF0, {dst, src, size});
}
void mem_copy_bytes_overlapping(benchmark::State& state) {
    // The destination starts 3 bytes past the source, so the copy writes over source bytes it has
    // not yet read.
    run(state, 0x0202CAF0, {src + 3, src, size});
}
void cpu_copy16(benchmark::State& state) {
    // These routines take the source first and the destination second, the reverse of the byte
    // copy.
    run(state, 0x0201E88C, {src, dst, size});
}
void cpu_send32(benchmark::State& state) {
    run(state, 0x0201E8D4, {src, dst, size});
}
void mem_set(benchmark::State& state) {
    run(state, 0x0202CB10, {dst, 0x5A, size});
}
void libc_bzero(benchmark::State& state) {
    run(state, 0x020307B8, {dst, size});
}
void cpu_clear16(benchmark::State& state) {
    run(state, 0x0201E874, {0x1234, dst, size});
}
void cpu_clear_fast(benchmark::State& state) {
    run(state, 0x0201E8EC, {0x12345678, dst, size});
}
BENCHMARK(mem_copy_bytes);
BENCHMARK(mem_copy_bytes_overlapping);
BENCHMARK(cpu_copy16);
BENCHMARK(cpu_send32);
BENCHMARK(mem_set);
BENCHMARK(libc_bzero);
BENCHMARK(cpu_clear16);
BENCHMARK(cpu_clear_fast);

void uncompress_lz8(benchmark::State& state, bool extended) {
    // Both encodings go into the same routine at the same address with the same two arguments.
    const auto plain = km::test::mixed_plain_data(size, 1, 42);
    const auto stream = extended ? km::test::lz11_encode(plain) : km::test::lz10_encode(plain);
    km::bus_write_bytes(machine().bus, stream_at, stream);
    run(state, 0x0201EF8C, {stream_at, dst});
}
void uncompress_lz8_plain(benchmark::State& state) {
    uncompress_lz8(state, false);
}
void uncompress_lz8_extended(benchmark::State& state) {
    uncompress_lz8(state, true);
}
BENCHMARK(uncompress_lz8_plain);
BENCHMARK(uncompress_lz8_extended);

// The backward decoder works in place: every round puts the compressed span back first.
void uncompress_backward(benchmark::State& state) {
    km::GuestMachine& m = machine();
    // A seed whose whole span the encoder compresses (for others it stores most bytes as is).
    const auto plain = km::test::mixed_plain_data(size, 3, 18);
    const auto span = km::test::blz_encode(plain);
    // The only argument is the end of the compressed span, dst plus its length.
    std::vector<km::GuestArg> args{km::GuestArg::known(dst + static_cast<u32>(span.size()))};
    km::DecliningHost host;
    for (auto _ : state) {
        // Restoring the span is left out of the timing. Without it, every round after the first
        // would decode output that is already decoded.
        state.PauseTiming();
        km::bus_write_bytes(m.bus, dst, span);
        state.ResumeTiming();
        benchmark::DoNotOptimize(km::call_guest(m, host, 0x02000950, args));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(uncompress_backward);

}  // namespace
