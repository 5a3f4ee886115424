// Reading and replaying a generated flow trace of 1,000,000 lines: frames in which the game raises
// the state depth, reads a non-zero state (its callee making a call and a load of its own, which
// the replay passes over) and lowers the depth again, as the native flow's frame asks for them.
// Counters: lines read per second, records replayed per second (one core).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "scene/flow_log.hpp"
#include "support/flow_code_fixture.hpp"

namespace {

constexpr std::size_t kLines = 1'000'000;

std::string generated_trace() {
    std::string text;
    std::size_t lines = 0;
    for (unsigned frame = 0; lines < kLines; ++frame) {
        text += fmt::format(
            "f {:x}\n"
            "c 2046a10 203dba4 0 0 0 0\n"
            "l 2100000 4 1\n"
            "r 2046a10 0\n"
            "c 2046a18 203dbd4 0 0 0 0\n"
            "c 203dbe0 2030000 {:x} 0 0 0\n"
            "r 203dbe0 3\n"
            "r 2046a18 {:x}\n"
            "c 2046a28 203dbbc 0 0 0 0\n"
            "s 2100000 4 0\n"
            "r 2046a28 0\n",
            frame, frame, 5 + frame % 3);
        lines += 11;
    }
    return text;
}

const std::string& trace_text() {
    static const std::string text = generated_trace();
    return text;
}

void parse(benchmark::State& state) {
    const std::string& text = trace_text();
    for (auto _ : state) {
        auto checker = km::scene::parse_trace(text);
        if (!checker) std::abort();
        benchmark::DoNotOptimize(checker->records().data());
    }
    state.counters["lines_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kLines), benchmark::Counter::kIsRate);
}
BENCHMARK(parse)->Unit(benchmark::kMillisecond)->UseRealTime();

void replay(benchmark::State& state) {
    const auto parsed = km::scene::parse_trace(trace_text());
    if (!parsed) std::abort();
    const km::FlowCode code = km::test::make_flow_code();
    std::size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        km::scene::TraceChecker checker = *parsed;
        state.ResumeTiming();
        if (checker.run_trace_frames(code) || checker.cursor() != checker.records().size()) {
            state.SkipWithError("the replay stopped before the end of the trace");
            return;
        }
        records += checker.records().size();
        benchmark::DoNotOptimize(checker.counts());
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(replay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
