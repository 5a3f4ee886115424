#pragma once
// The lookup index, built at compile time: native rows ascending by address, and the union of
// tables in which an earlier table wins an address over a later one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "guest/native_entry.hpp"

namespace km {

struct NativeRow {
    std::uint32_t address = 0;
    NativeEntry entry;
};

template <std::size_t N>
constexpr std::array<NativeRow, N> sorted_rows(std::array<NativeRow, N> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const NativeRow& a, const NativeRow& b) { return a.address < b.address; });
    return rows;
}

constexpr bool strictly_ascending(std::span<const NativeRow> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i - 1].address >= rows[i].address) return false;
    return true;
}

// The number of distinct addresses of two ascending tables.
constexpr std::size_t union_size(std::span<const NativeRow> first,
                                 std::span<const NativeRow> second) {
    std::size_t i = 0, j = 0, n = 0;
    while (i < first.size() || j < second.size()) {
        if (j == second.size() || (i < first.size() && first[i].address < second[j].address)) {
            ++i;
        } else if (i == first.size() || second[j].address < first[i].address) {
            ++j;
        } else {
            ++i;
            ++j;
        }
        ++n;
    }
    return n;
}

// The union of two ascending tables, ascending. Where both hold an address, `first`'s row is kept.
// N is union_size(first, second).
template <std::size_t N>
constexpr std::array<NativeRow, N> merge_rows(std::span<const NativeRow> first,
                                              std::span<const NativeRow> second) {
    std::array<NativeRow, N> out{};
    std::size_t i = 0, j = 0, n = 0;
    while (n < N) {
        if (j == second.size() || (i < first.size() && first[i].address <= second[j].address)) {
            if (j < second.size() && first[i].address == second[j].address) ++j;
            out[n++] = first[i++];
        } else {
            out[n++] = second[j++];
        }
    }
    return out;
}

// Addresses and entries in two arrays, so that the search runs over the packed addresses alone.
template <std::size_t N>
struct NativeIndex {
    std::array<std::uint32_t, N> addresses{};
    std::array<NativeEntry, N> entries{};

    // A binary search whose steps are conditional moves rather than branches: the addresses the
    // guest calls follow no pattern the branch predictor could learn.
    constexpr const NativeEntry* find(std::uint32_t address) const {
        if constexpr (N == 0) {
            return nullptr;
        } else {
            std::size_t base = 0, n = N;
            while (n > 1) {
                const std::size_t half = n / 2;
                base = addresses[base + half] <= address ? base + half : base;
                n -= half;
            }
            return addresses[base] == address ? &entries[base] : nullptr;
        }
    }
};

template <std::size_t N>
constexpr NativeIndex<N> make_index(const std::array<NativeRow, N>& rows) {
    NativeIndex<N> index;
    for (std::size_t i = 0; i < N; ++i) {
        index.addresses[i] = rows[i].address;
        index.entries[i] = rows[i].entry;
    }
    return index;
}

}  // namespace km
