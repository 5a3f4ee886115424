// The profile's costs outside the interpreter: closing a segment (every overlay load and unload
// with the profile on scans all counters) and turning segments into the report's rows and CSV at
// the end of a run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "guest/profile.hpp"

namespace {

// Every 16th halfword of the first 2 MiB of main RAM counted once: 65,536 addresses.
void close_segment(benchmark::State& state) {
    km::GuestCore m;
    m.profile_counters.assign(km::kCounterCount, 0);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < 0x100000; i += 16) m.profile_counters[i] = 1;
        m.profile_segments.clear();
        state.ResumeTiming();
        km::close_profile_segment(m);
        benchmark::DoNotOptimize(m.profile_segments.data());
    }
}
BENCHMARK(close_segment)->Unit(benchmark::kMillisecond);

// Ten segments of 65,536 addresses each against 8,000 static labels.
void report_rows(benchmark::State& state) {
    std::string labels;
    for (unsigned i = 0; i < 8000; ++i)
        labels += fmt::format("static,{:x},f{},x,src.c\n", 0x2000000 + 0x40 * i, i);
    const km::LabelMap map = km::parse_labels(labels);
    std::vector<km::ProfileSegment> segments(10);
    for (unsigned s = 0; s < segments.size(); ++s) {
        segments[s].overlays.push_back({s, 0x2100000, 0x2110000});
        for (unsigned i = 0; i < 65536; ++i)
            segments[s].counts.push_back({0x2000000 + 8 * i, i + s});
    }
    for (auto _ : state) {
        const auto rows = km::profile_rows(segments, map);
        const std::string csv = km::profile_csv(rows);
        benchmark::DoNotOptimize(csv.data());
    }
}
BENCHMARK(report_rows)->Unit(benchmark::kMillisecond);

}  // namespace
