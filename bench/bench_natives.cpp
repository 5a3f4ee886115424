// The native lookup, asked on every guest call: time per lookup of an address with an entry or a
// name (hit) and of one with neither (miss).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "natives/lookup.hpp"
#include "natives/symbol_names.hpp"

namespace {

// A shuffled round of addresses, so that the branch predictor cannot learn the search.
std::vector<std::uint32_t> shuffled(std::vector<std::uint32_t> addresses) {
    std::mt19937 rng(7);
    std::ranges::shuffle(addresses, rng);
    return addresses;
}

std::vector<std::uint32_t> hits() {
    std::vector<std::uint32_t> out;
    for (const auto rows : {km::sdk_native_rows(), km::game_native_rows()})
        for (const km::NativeRow& row : rows) out.push_back(row.address);
    for (std::uint32_t a = 0x02000000; a < 0x02100000; a += 4)
        if (km::guest_symbol_name(a) &&
            km::lookup_native(a).kind == km::NativeEntry::Kind::NameOnly)
            out.push_back(a);
    return shuffled(out);
}

std::vector<std::uint32_t> misses() {
    std::mt19937 rng(11);
    std::vector<std::uint32_t> out;
    while (out.size() < 4096) {
        const std::uint32_t a = 0x02000000 + (rng() % 0x100000) * 4;
        if (km::lookup_native(a).name == "?") out.push_back(a);
    }
    return out;
}

template <class Lookup>
void run(benchmark::State& state, const std::vector<std::uint32_t>& addresses, Lookup lookup) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(addresses[i]));
        if (++i == addresses.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void lookup_hit(benchmark::State& state) {
    run(state, hits(), km::lookup_native);
}
void lookup_miss(benchmark::State& state) {
    run(state, misses(), km::lookup_native);
}
void sdk_lookup_miss(benchmark::State& state) {
    run(state, misses(), km::lookup_sdk_native);
}

BENCHMARK(lookup_hit);
BENCHMARK(lookup_miss);
BENCHMARK(sdk_lookup_miss);

}  // namespace
