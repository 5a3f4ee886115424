/*
 * Tests the natives that take over the SDK's memory routines: halfword and byte copies, word
 * sends, fills, bzero, memset, strncmp and LZ decompression. Each case checks the bytes left in
 * guest memory, the r0 returned and the cost charged. Data lives in main RAM at `window`. The same
 * bytes reached through the mirror exercise the byte-wise path, and `low_address` exercises the
 * stores that guarded routines skip. Copies are checked against a reference loop that moves bytes
 * in ascending order, so overlapping copies must repeat data in the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "content/lz.hpp"
#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "support/lz_encode.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;

constexpr u32 cpu_copy16 = 0x0201E88C;
constexpr u32 cpu_clear16 = 0x0201E874;
constexpr u32 cpu_send32 = 0x0201E8D4;
constexpr u32 cpu_clear_fast = 0x0201E8EC;
constexpr u32 mem_copy_bytes = 0x0202CAF0;
constexpr u32 mem_set = 0x0202CB10;
constexpr u32 libc_bzero = 0x020307B8;
constexpr u32 libc_strncmp = 0x0202F3FC;
constexpr u32 uncompress_lz8 = 0x0201EF8C;

// Test data lives in main RAM at `window`; `mirror` reaches the same bytes through main RAM's
// mirror, which no fast path takes.
constexpr u32 window = 0x02100000;
constexpr u32 mirror = window + main_ram_size;
constexpr u32 low_address = 0x100;  // below 0x1000000: ITCM, refused by guarded stores

Bytes bytes_at(const GuestMachine& m, u32 address, u64 count) {
    return bus_read_bytes(m.bus, address, count);
}

// Over 600 trials, trial % 2 picks halfwords or bytes, trial / 2 % 3 == 0 sends the destination
// through the mirror, and trial / 6 % 2 picks an independent or a just-after-source destination.
TEST(SdkCopies, MatchAnAscendingLoopOnEveryPath) {
    GuestMachine m = new_bare_guest_machine();
    std::mt19937 rng(5);
    constexpr u32 size = 0x200;
    for (int trial = 0; trial < 600; ++trial) {
        Bytes expected(size);
        for (u8& b : expected) b = static_cast<u8>(rng());
        bus_write_bytes(m.bus, window, expected);

        const bool halfwords = trial % 2 == 1;
        const bool slow = trial / 2 % 3 == 0;  // destination through the mirror
        const u32 src = rng() % 256;
        // Half the copies start their destination just after their source: overlapping and
        // repeating.
        const u32 dst = trial / 6 % 2 == 0 ? rng() % 256 : std::min<u32>(src + rng() % 9, 255);
        const u32 count = rng() % 256;
        const u32 dst_address = (slow ? mirror : window) + dst;
        SCOPED_TRACE(fmt::format("trial {}: {} from {:#x} to {:#x}, {} bytes", trial,
                                 halfwords ? "halfwords" : "bytes", src, dst, count));

        test::NativeCall call;
        if (halfwords) {
            // The halfword copy takes (source, destination, count), while the byte copy below
            // takes (destination, source, count).
            call = call_native(m, cpu_copy16, {window + src, dst_address, count});
            // Both addresses drop bit 0, and the loop moves whole halfwords, so an odd count such
            // as 3 copies 4 bytes. The cost is 5 per halfword plus 3, and r0 is 0.
            const u32 s = src & ~1u, d = dst & ~1u;
            for (u32 i = 0; i < count; i += 2) {
                const u8 low = expected[s + i], high = expected[s + i + 1];
                expected[d + i] = low;
                expected[d + i + 1] = high;
            }
            EXPECT_EQ(call.r0, 0u);
            EXPECT_EQ(call.cost, 5 * ((count + 1) / 2) + 3);
        } else {
            call = call_native(m, mem_copy_bytes, {dst_address, window + src, count});
            // The ascending loop repeats data when the destination trails the source. With src 0,
            // dst 1 and count 3, byte 0 fills bytes 1 to 3.
            for (u32 k = 0; k < count; ++k) expected[dst + k] = expected[src + k];
            // The byte copy returns its destination and costs 4 per byte plus 3.
            EXPECT_EQ(call.r0, dst_address);
            EXPECT_EQ(call.cost, 4 * u64{count} + 3);
        }
        ASSERT_EQ(bytes_at(m, window, size), expected);
    }
}

TEST(SdkCopies, GuardedStoresAndOddAddresses) {
    GuestMachine m = new_bare_guest_machine();
    bus_write_bytes(m.bus, window, Bytes{1, 2, 3, 4, 5, 6});
    bus_fill(m.bus, low_address, 0xAA, 8);

    // Size 3 copies two halfwords; both addresses lose bit 0.
    auto call = call_native(m, cpu_copy16, {window + 1, window + 0x21, 3});
    EXPECT_EQ(bytes_at(m, window + 0x20, 6), (Bytes{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(call.cost, 13u);

    // Stores below 0x1000000 are skipped; the time is the same.
    call = call_native(m, cpu_copy16, {window, low_address, 3});
    EXPECT_EQ(call.cost, 13u);
    call = call_native(m, mem_copy_bytes, {low_address, window, 4});
    EXPECT_EQ(call.r0, low_address);
    // The skipped stores are still charged, 4 * 4 + 3 = 19, and r0 is still the destination.
    EXPECT_EQ(call.cost, 19u);
    EXPECT_EQ(bytes_at(m, low_address, 8), Bytes(8, 0xAA));

    // DTCM takes both.
    call_native(m, cpu_copy16, {window, dtcm_start, 6});
    call_native(m, mem_copy_bytes, {dtcm_start + 7, window, 3});
    // Byte 6 stays 0 between the six copied halfword bytes and the three bytes copied to
    // dtcm_start + 7.
    EXPECT_EQ(bytes_at(m, dtcm_start, 10), (Bytes{1, 2, 3, 4, 5, 6, 0, 1, 2, 3}));
}

// Words are read from ascending source addresses, and each one goes to the same destination, whose
// low bits are dropped (dst + 3 is read back at dst).
TEST(SdkCopies, SendPutsEveryWordAtOneAddress) {
    GuestMachine m = new_bare_guest_machine();
    for (u32 i = 0; i < 4; ++i) bus_write_u32(m.bus, window + 4 * i, 0x11111111 * (i + 1));
    constexpr u32 dst = window + 0x40;

    // 10 bytes round up to three words, costing 4 * 3 + 3, and the destination ends up holding the
    // last of them.
    auto call = call_native(m, cpu_send32, {window, dst + 3, 10});
    EXPECT_EQ(bus_read_u32(m.bus, dst), 0x33333333u);  // three words, the last one stays
    EXPECT_EQ(call.cost, 4 * 3 + 3u);
    call_native(m, cpu_send32, {window, mirror + 0x40, 16});
    EXPECT_EQ(bus_read_u32(m.bus, dst), 0x44444444u);

    // The cartridge data port hands out its reply, 0xFF past the end.
    m.bus.card_data = {1, 2, 3, 4, 5, 6};
    m.bus.card_pos = 0;
    // Of the two words read, only the second comes from the port, so it carries reply bytes 1 to
    // 4. The next word gets 5 and 6 and then 0xFF twice, which leaves card_pos at 8.
    call_native(m, cpu_send32, {card_data_port - 4, dst, 8});
    EXPECT_EQ(bus_read_u32(m.bus, dst), 0x04030201u);
    call_native(m, cpu_send32, {card_data_port, dst, 4});
    EXPECT_EQ(bus_read_u32(m.bus, dst), 0xFFFF0605u);
    EXPECT_EQ(m.bus.card_pos, 8u);

    // The end address compares as a signed number: past 0x7FFFFFFF nothing is sent.
    bus_write_u32(m.bus, dst, 0);
    // window + 0x80000000 is negative as a signed number, so the loop stores nothing, yet the cost
    // is still charged for all 0x20000000 words.
    call = call_native(m, cpu_send32, {window, dst, 0x80000000});
    EXPECT_EQ(bus_read_u32(m.bus, dst), 0u);
    EXPECT_EQ(call.cost, 4 * u64{0x20000000} + 3);
}

// Each row gives the arguments, the bytes expected at `at` over a background of 0xAA, the cost and
// the r0. The cpu routines take the value first and then the address. The clear16 row rounds its
// odd address down and writes three halfwords of 0x5678, and clear-fast from window + 2 starts at
// window and writes two whole words. memset uses only the low byte of 0x1FF and stores below
// 0x1000000, whereas clear-fast and bzero skip stores there but keep the same cost. bzero at
// address 0 costs 4 and returns 0.
TEST(SdkFills, StoreAndChargeByTheirRules) {
    struct Case {
        const char* name;
        u32 routine;
        std::vector<u32> args;
        u32 at;          // where the expected bytes are read
        Bytes expected;  // over a background of 0xAA
        u64 cost;
        u32 r0;
    };
    const Case cases[] = {
        {"clear16 of 5 bytes at an odd address",
         cpu_clear16,
         {0x12345678, window + 1, 5},
         window,
         {0x78, 0x56, 0x78, 0x56, 0x78, 0x56, 0xAA},
         15,
         0},
        {"clear-fast of 36 bytes",
         cpu_clear_fast,
         {0x11223344, window, 36},
         window + 32,
         {0x44, 0x33, 0x22, 0x11, 0xAA},
         21,
         0},
        {"clear-fast of 6 bytes from bit 1",
         cpu_clear_fast,
         {0x01020304, window + 2, 6},
         window,
         {4, 3, 2, 1, 4, 3, 2, 1, 0xAA},
         21,
         0},
        {"clear-fast of nothing", cpu_clear_fast, {0, window, 0}, window, {0xAA}, 15, 0},
        {"clear-fast below 0x1000000",
         cpu_clear_fast,
         {0, low_address, 8},
         low_address,
         Bytes(9, 0xAA),
         21,
         0},
        {"bzero of 10 bytes", libc_bzero, {window, 10}, window + 8, {0, 0, 0xAA}, 36, window},
        {"bzero of 0 bytes", libc_bzero, {window, 0}, window, {0xAA}, 4, window},
        {"bzero at 0", libc_bzero, {0, 10}, window, {0xAA}, 4, 0},
        {"bzero below 0x1000000",
         libc_bzero,
         {low_address, 10},
         low_address,
         Bytes(11, 0xAA),
         36,
         low_address},
        {"memset with the low byte",
         mem_set,
         {window, 0x1FF, 7},
         window + 5,
         {0xFF, 0xFF, 0xAA},
         0,
         window},
        {"memset below 0x1000000 stores",
         mem_set,
         {low_address, 0x5A, 2},
         low_address,
         {0x5A, 0x5A, 0xAA},
         0,
         low_address},
    };
    GuestMachine m = new_bare_guest_machine();
    for (const Case& c : cases) {
        // Main RAM rows run again through the mirror, which takes the byte-wise path.
        for (const bool through_mirror : {false, true}) {
            std::vector<u32> args = c.args;
            // bzero and memset pass the address first, and the cpu routines pass it second. The
            // unsigned difference is below 64 only inside the 64 bytes filled at `window`, so
            // low-address rows have no mirror run.
            const bool in_window = args.size() > 1 && (args[0] == window || args[1] - window < 64);
            if (through_mirror && !in_window) continue;
            SCOPED_TRACE(fmt::format("{}{}", c.name, through_mirror ? " (mirror)" : ""));
            if (through_mirror) {
                // The mirrored argument is the address, so its index follows the same argument
                // order.
                const std::size_t i = c.routine == libc_bzero || c.routine == mem_set ? 0 : 1;
                args[i] += main_ram_size;
            }
            // Both areas are refilled before every call, so no row sees an earlier row's stores.
            bus_fill(m.bus, window, 0xAA, 64);
            bus_fill(m.bus, low_address, 0xAA, 64);
            const auto call = call_native(m, c.routine, args);
            EXPECT_EQ(bytes_at(m, c.at, c.expected.size()), c.expected);
            EXPECT_EQ(call.cost, c.cost);
            // The direct run already checks r0, so the mirror run checks only the bytes and the
            // cost.
            if (!through_mirror) {
                EXPECT_EQ(call.r0, c.r0);
            }
        }
    }
}

// With fewer than three arguments the natives store nothing and the game's routine runs instead.
// Here that is the stub, whose r0 of 0x77 or 0x78 comes back.
TEST(SdkFills, WithoutThreeArgumentsTheGameRoutineRuns) {
    GuestMachine m = new_bare_guest_machine();
    test::put_return_stub(m.bus, mem_set, 0x77);
    test::put_return_stub(m.bus, mem_copy_bytes, 0x78);
    bus_fill(m.bus, window, 0xAA, 4);
    EXPECT_EQ(call_native(m, mem_set, {window, 0}).r0, 0x77u);
    EXPECT_EQ(call_native(m, mem_copy_bytes, {window, window + 4}).r0, 0x78u);
    EXPECT_EQ(bytes_at(m, window, 4), Bytes(4, 0xAA));
}

TEST(SdkStrncmp, ResultsAndCosts) {
    struct Case {
        const char* a;
        const char* b;
        u32 n;
        u32 r0;
        u64 cost;
    };
    // Each equal byte costs 9, and a differing or NUL byte costs 7, plus 4 overall. So a common
    // NUL after "ab" gives 7 + 18 + 4, and "abc" against "acc" gives 9 + 7.
    const Case cases[] = {
        {"hello", "hello", 3, 0, 31},                                       // n equal bytes: 9n + 4
        {"hello", "hello", 0, 0, 4},    {"abc", "acc", 5, 0xFFFFFFFF, 16},  // 'b' - 'c' as a u32
        {"ab", "ab", 5, 0, 7 + 18 + 4},                                     // a common NUL
        {"\x80", "\x01", 1, 0x7F, 7},  // bytes compare unsigned
        {"", "x", 4, 0u - 'x', 7},
    };
    GuestMachine m = new_bare_guest_machine();
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:?} {:?} {}", c.a, c.b, c.n));
        const std::string a = c.a, b = c.b;
        // Each string with its NUL.
        bus_write_bytes(m.bus, window, Bytes(a.c_str(), a.c_str() + a.size() + 1));
        bus_write_bytes(m.bus, window + 0x40, Bytes(b.c_str(), b.c_str() + b.size() + 1));
        const auto call = call_native(m, libc_strncmp, {window, window + 0x40, c.n});
        EXPECT_EQ(call.r0, c.r0);
        EXPECT_EQ(call.cost, c.cost);
    }
    // With only two arguments the result is 0 at a cost of 4, the same as n = 0.
    const auto short_call = call_native(m, libc_strncmp, {window, window + 0x40});
    EXPECT_EQ(short_call.r0, 0u);
    EXPECT_EQ(short_call.cost, 4u);
}

// --- LZ decompression -------------------------------------------------------------------------

constexpr u32 stream_at = 0x02200000;
constexpr u32 output_at = 0x02300000;

// Data from each test encoder is decoded natively and compared with lz_decompress. The 0xEE byte
// just past the output shows that nothing is written beyond the stated size.
TEST(SdkUncompressLz8, DecodesWhatTheEncodersMake) {
    GuestMachine m = new_bare_guest_machine();
    for (const bool extended : {false, true}) {
        // Runs and repeats long enough for every kind of reference.
        const test::Data plain = test::mixed_plain_data(4000, extended ? 2 : 3, 400);
        const test::Data stream = extended ? test::lz11_encode(plain) : test::lz10_encode(plain);
        const auto decoded = lz_decompress(stream);
        ASSERT_TRUE(decoded);
        bus_write_bytes(m.bus, stream_at, stream);
        // Main RAM (direct), its mirror and DTCM (byte by byte through the bus).
        for (const u32 dst : {output_at, output_at + main_ram_size, dtcm_start + 0x100}) {
            SCOPED_TRACE(fmt::format("{} into {:#x}", extended ? "0x11" : "0x10", dst));
            bus_fill(m.bus, dst, 0xEE, plain.size() + 16);
            const auto call = call_native(m, uncompress_lz8, {stream_at, dst});
            EXPECT_EQ(call.r0, 0u);
            EXPECT_EQ(bytes_at(m, dst, plain.size()), *decoded);
            EXPECT_EQ(bytes_at(m, dst + static_cast<u32>(plain.size()), 1), Bytes{0xEE});
        }
    }
}

// Header byte 0 gives the format and bytes 1 to 3 give the size, low byte first, and each flag
// byte marks its blocks from bit 7 down. In the plain format a reference 0xF0 0x00 copies (0xF +
// 3) = 18 bytes from 1 back, which is why the 4-byte output runs to 19. In the extended format, b0
// 0x20 copies 2 + 1 = 3 bytes, b0 below 0x10 adds 0x11 and b0 0x10 to 0x1F adds 0x111. Each cost
// is written as its sum: 6 + 4 and a final 5 appear in every case but size 0, which costs just 10.
// Each literal adds 12.
TEST(SdkUncompressLz8, ReferencesAndCosts) {
    struct Case {
        const char* name;
        Bytes stream;
        std::string output;  // what is written, past the size where the last reference runs on
        u64 cost;
    };
    const Case cases[] = {
        {"size 0", {0x10, 0, 0, 0, 0xFF, 'z'}, "", 10},
        {"nine literals: two flag bytes",
         {0x10, 9, 0, 0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i'},
         "abcdefghi",
         6 + 4 + 6 + 9 * 12 + 5},
        {"an overlapping reference repeats",
         {0x10, 7, 0, 0, 0x20, 'a', 'b', 0x20, 0x01},
         "abababa",
         6 + 4 + 2 * 12 + (5 * 5 + 11 + 8) + 5},
        {"the last reference passes the size",
         {0x10, 4, 0, 0, 0x40, 'x', 0xF0, 0x00},
         std::string(19, 'x'),
         6 + 4 + 12 + (5 * 18 + 11 + 8) + 5},
        {"extended, b0 from 0x20",
         {0x11, 4, 0, 0, 0x40, 'C', 0x20, 0x00},
         "CCCC",
         6 + 4 + 12 + (5 * 3 + 11 + 11) + 5},
        {"the same bytes in the plain format",
         {0x10, 4, 0, 0, 0x40, 'C', 0x20, 0x00},
         "CCCCCC",
         6 + 4 + 12 + (5 * 5 + 11 + 8) + 5},
        {"extended, b0 below 0x10",
         {0x11, 0x12, 0, 0, 0x40, 'B', 0x00, 0x00, 0x00},
         std::string(0x12, 'B'),
         6 + 4 + 12 + (5 * 0x11 + 11 + 18) + 5},
        {"extended, b0 0x10-0x1F",
         {0x11, 0x12, 0x01, 0, 0x40, 'A', 0x10, 0x00, 0x00, 0x00},
         std::string(0x112, 'A'),
         6 + 4 + 12 + (5 * 0x111 + 11 + 22) + 5},
    };
    GuestMachine m = new_bare_guest_machine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus_write_bytes(m.bus, stream_at, c.stream);
        // The expected bytes end with one 0xEE, so a decoder that writes past the last reference's
        // end fails the comparison.
        bus_fill(m.bus, output_at, 0xEE, 0x200);
        const auto call = call_native(m, uncompress_lz8, {stream_at, output_at});
        Bytes expected(c.output.begin(), c.output.end());
        expected.push_back(0xEE);
        EXPECT_EQ(bytes_at(m, output_at, expected.size()), expected);
        EXPECT_EQ(call.cost, c.cost);
    }
}

}  // namespace
}  // namespace km
