// The natives of the C library's and the compiler runtime's routines against those routines
// themselves (newlib's and libgcc's ARM builds), run in the interpreter on the same arguments.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "platform/files.hpp"
#include "support/guest_program.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;

constexpr u32 native_s32_div = 0x020333C8;
constexpr u32 native_ll_sdiv = 0x02033180;
constexpr u32 native_copy_bytes = 0x0202CAF0;
constexpr u32 native_memset = 0x0202CB10;
constexpr u32 native_strncmp = 0x0202F3FC;

// Both machines hold the same test data here; the library's image lies below it.
constexpr u32 area = 0x02200000;
constexpr u32 area_size = 0x1000;

// The order of library_calls.elf's table.
enum Routine { memcpy_routine, memset_routine, strncmp_routine, idivmod_routine, ldivmod_routine };

class LibraryOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = GUEST_PROGRAMS_DIR;
        // An empty GUEST_PROGRAMS_DIR means the library image was not built, so the whole suite is
        // skipped rather than failed.
        if (dir.empty()) GTEST_SKIP() << "arm-none-eabi-gcc missing: the library was not built";
        const auto elf = read_file(std::filesystem::path(dir) / "library_calls.elf");
        ASSERT_TRUE(elf) << elf.error().text;
        library_.bus = new_bare_bus();
        const auto table = test::load_arm_elf(library_.bus, *elf);
        ASSERT_TRUE(table);
        // The address load_arm_elf returns holds one word per Routine, in the enum's order; those
        // words are the entry points library() runs.
        for (u32 i = 0; i < routines_.size(); ++i)
            routines_[i] = bus_read_u32(library_.bus, *table + 4 * i);
    }

    // Wraps every word as a known argument and runs the library's routine on library_ with a
    // DecliningHost.
    GuestResult library(Routine routine, const std::vector<u32>& words) {
        std::vector<GuestArg> args;
        for (const u32 word : words) args.push_back(GuestArg::known(word));
        const GuestResult result = run_guest_call(library_, host_, routines_[routine], args);
        // The streamed message is evaluated only when the expectation fails, so faults.front() is
        // read only when faults is not empty.
        EXPECT_TRUE(library_.faults.empty()) << library_.faults.front();
        return result;
    }

    // The same bytes into the test area of both machines.
    void put_area(const Bytes& bytes) {
        // Both machines start each case from identical bytes, so any later difference in the area
        // comes from the two calls.
        bus_write_bytes(library_.bus, area, bytes);
        bus_write_bytes(natives_.bus, area, bytes);
    }
    // The whole 4096-byte area is compared, so a write outside the requested range shows up as
    // well.
    void expect_same_area() {
        EXPECT_EQ(bus_read_bytes(natives_.bus, area, area_size),
                  bus_read_bytes(library_.bus, area, area_size));
    }

    GuestCore library_;
    GuestMachine natives_ = new_bare_guest_machine();
    DecliningHost host_;
    std::array<u32, 5> routines_{};
    std::mt19937 rng_{17};
};

// Dividends and divisors: the awkward values, then random ones of every size.
std::vector<u64> division_operands(std::mt19937& rng, bool wide) {
    std::vector<u64> values{0, 1, 2, 3, 7, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, 0x7FFFFFFF};
    if (wide) {
        for (const u64 v : {u64{1} << 63, (u64{1} << 63) - 1, ~u64{0}, u64{1} << 40, u64{1} << 32})
            values.push_back(v);
    }
    // Each pass adds two values: a 64-bit random number shifted right by 0 to 63 bits, so every
    // size occurs, and its negation. From 9 fixed values the narrow list ends at 61 entries, and
    // from 14 the wide one ends at 60.
    while (values.size() < 60) {
        const u64 v = u64{rng()} << 32 | rng();
        values.push_back(v >> (rng() % 64));
        values.push_back(0 - (v >> (rng() % 64)));
    }
    return values;
}

TEST_F(LibraryOracle, DivisionMatchesTheRuntime) {
    for (const bool wide : {false, true}) {
        const auto values = division_operands(rng_, wide);
        for (const u64 n : values) {
            for (const u64 d : values) {
                // The narrow call passes only the low word of d, so a divisor is skipped when that
                // word is zero even if its high word is not.
                if ((wide ? d : static_cast<u32>(d)) == 0) continue;
                const auto lo = [](u64 v) { return static_cast<u32>(v); };
                const auto hi = [](u64 v) { return static_cast<u32>(v >> 32); };
                SCOPED_TRACE(fmt::format("{:#x} / {:#x}", wide ? n : lo(n), wide ? d : lo(d)));
                if (wide) {
                    const auto want = library(ldivmod_routine, {lo(n), hi(n), lo(d), hi(d)});
                    const auto got =
                        call_native(natives_, native_ll_sdiv, {lo(n), hi(n), lo(d), hi(d)});
                    // ASSERT stops at the first mismatch, so one wrong result is not repeated over
                    // thousands of pairs; SCOPED_TRACE names the operands.
                    ASSERT_EQ(got.r0, want.r0);
                    ASSERT_EQ(got.r1, want.r1);
                } else {
                    const auto want = library(idivmod_routine, {lo(n), lo(d)});
                    const auto got = call_native(natives_, native_s32_div, {lo(n), lo(d)});
                    ASSERT_EQ(got.r0, want.r0);
                    ASSERT_EQ(got.r1, want.r1);
                }
            }
        }
    }
}

TEST_F(LibraryOracle, CopiesAndFillsMatchTheCLibrary) {
    for (int trial = 0; trial < 300; ++trial) {
        Bytes bytes(area_size);
        for (u8& b : bytes) b = static_cast<u8>(rng_());
        put_area(bytes);
        const bool fill = trial % 2 == 1;
        // Every seventh trial copies or fills fewer than 16 bytes; the others use fewer than 1024.
        const u32 count = trial % 7 == 0 ? rng_() % 16 : rng_() % 1024;
        u32 src = 0, dst = 0;
        // Both offsets stay below area_size - count. Copies redraw them until the two ranges are
        // disjoint, while fills keep the first draw.
        do {
            src = rng_() % (area_size - count);
            dst = rng_() % (area_size - count);
        } while (!fill && src < dst + count && dst < src + count);  // copies do not overlap
        // Half the destinations through main RAM's mirror.
        const u32 dst_address = (trial / 2 % 2 == 0 ? area : area + main_ram_size) + dst;
        SCOPED_TRACE(fmt::format("trial {}: {:#x} <- {:#x}, {} bytes", trial, dst, src, count));
        if (fill) {
            const u32 value = rng_();
            const auto want = library(memset_routine, {dst_address, value, count});
            EXPECT_EQ(call_native(natives_, native_memset, {dst_address, value, count}).r0,
                      want.r0);
        } else {
            const auto want = library(memcpy_routine, {dst_address, area + src, count});
            EXPECT_EQ(call_native(natives_, native_copy_bytes, {dst_address, area + src, count}).r0,
                      want.r0);
        }
        expect_same_area();
        // Ends the trials at the first failure instead of reporting up to 300.
        if (HasFailure()) return;
    }
}

// Only the sign of r0 is compared, since strncmp fixes only whether its result is negative, zero
// or positive.
TEST_F(LibraryOracle, StrncmpHasTheSignOfTheCLibrary) {
    // 'a' appears three times so that matching bytes are likely; 0 ends a string early, and 0x80
    // and 0xFF order differently as signed and unsigned bytes.
    const u8 alphabet[] = {'a', 'b', 0, 0x80, 0xFF, 'a', 'a'};
    // Reads r0 as a signed word and maps it to -1, 0 or 1; 0xFFFFFF80, for example, gives -1.
    auto sign = [](u32 value) {
        return (static_cast<i32>(value) > 0) - (static_cast<i32>(value) < 0);
    };
    for (int trial = 0; trial < 500; ++trial) {
        Bytes bytes(64);
        // Two strings over a small alphabet with a long common start, so that they often agree.
        const u32 common = rng_() % 20;
        for (u32 i = 0; i < 32; ++i) {
            bytes[i] = alphabet[rng_() % std::size(alphabet)];
            bytes[32 + i] = i < common ? bytes[i] : alphabet[rng_() % std::size(alphabet)];
        }
        put_area(bytes);
        // n runs from 0 to 23, so zero-length compares and limits inside or past the common start
        // all occur. Both strings move by the same offset of 0 to 3 bytes.
        const u32 n = rng_() % 24;
        const u32 offset = rng_() % 4;
        const u32 s1 = area + offset, s2 = area + 32 + offset;
        const auto want = library(strncmp_routine, {s1, s2, n});
        const auto got = call_native(natives_, native_strncmp, {s1, s2, n});
        ASSERT_EQ(sign(got.r0), sign(want.r0)) << fmt::format("trial {}", trial);
    }
}

}  // namespace
}  // namespace km
