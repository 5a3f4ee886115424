/*
 * Tests for the guest runner: calls into assembled ARM and Thumb code, the emulated BIOS calls,
 * instruction budgets, native hooks, and the shadow and check modes. Each test builds a Machine,
 * which bundles a GuestCore with a bare bus, a declining host and a FakeDirectory of natives. The
 * test assembles a routine into the bus, calls it through the runner, and inspects r0, memory at
 * `out`, and the core's fault list and counters. Natives only take effect once the directory names
 * them and, for game addresses, once the address is rehooked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "guest/runner.hpp"
#include "support/arm_assemble.hpp"
#include "support/lz_encode.hpp"

namespace km {
namespace {

// Skips the test when the ARM assembler is absent; it must come before any call to
// test::assemble_arm.
#define REQUIRE_TOOLCHAIN() \
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing"

// A test directory of natives: handlers by address, with names and result classes.
class FakeDirectory final : public NativeDirectory {
  public:
    // One directory entry; a Labelled entry may carry a null handler and still name a routine.
    struct Native {
        NativeHandler handler = nullptr;
        std::string name;
        ResultClass result_class = ResultClass::Value;
        NativeEntry::Kind kind = NativeEntry::Kind::Handler;
    };
    std::map<u32, Native> natives;
    std::vector<OverlayNative> overlays;

    // Unknown addresses yield a default NativeEntry; known ones all report the group "group".
    NativeEntry lookup_native(u32 address) const override {
        const auto it = natives.find(address);
        if (it == natives.end()) return {};
        return {it->second.kind, it->second.handler, "group", it->second.name,
                it->second.result_class};
    }
    // No SDK natives exist in these tests.
    std::optional<NativeEntry> lookup_sdk_native(u32) const override { return std::nullopt; }
    std::span<const OverlayNative> overlay_natives() const override { return overlays; }
};

// A bare machine with a program assembled at `base`.
struct Machine {
    GuestCore m;
    DecliningHost host;
    FakeDirectory directory;

    // The directory is a member, so the core points at storage that lives as long as the Machine.
    Machine() {
        m.bus = new_bare_bus();
        m.natives = &directory;
    }
    // Fails the calling test on an assembler error, so no partial bytes reach the bus.
    void load(std::string_view source, u32 base) {
        auto bytes = test::assemble_arm(source, base);
        ASSERT_TRUE(bytes) << bytes.error().text;
        bus_write_bytes(m.bus, base, *bytes);
    }
    // Returns the whole GuestResult; call_guest in other tests returns r0 alone.
    GuestResult call(u32 target, std::vector<GuestArg> args = {}) {
        return call_guest_full(m, host, target, args);
    }
    u32 word(u32 address) const { return bus_read_u32(m.bus, address); }
};

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    // Overwrites any existing value; the destructor unsets the name, so `name` must outlive the
    // object.
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

constexpr u32 code = 0x2000000;
constexpr u32 out = 0x2100000;  // where test routines leave what they saw

// Checks that the first four arguments go in r0..r3 and the rest sit on the stack from sp upward.
// An unknown argument still takes its slot.
TEST(Runner, ArgumentsInRegistersAndOnTheStack) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        ldr r12, =0x2100000
        str r0, [r12]
        str r3, [r12, #4]
        str sp, [r12, #8]
        ldr r0, [sp]
        ldr r1, [sp, #4]
        add r0, r0, r1
        bx lr
    )",
           code);
    std::vector<GuestArg> args;
    // Arguments 0x11, 0x22 ... 0x66; the fifth and sixth, 0x55 and 0x66, are the two stack words
    // the routine adds.
    for (u32 i = 1; i <= 6; ++i) args.push_back(GuestArg::known(i * 0x11));
    args[1] = GuestArg::unknown();
    EXPECT_EQ(t.call(code, args).r0, 0x55u + 0x66u);
    EXPECT_EQ(t.word(out), 0x11u);
    EXPECT_EQ(t.word(out + 4), 0x44u);
    // The routine saw sp at 0x27E3770, and the fifth argument is the first word there.
    EXPECT_EQ(t.word(out + 8), 0x27E3770u);
    EXPECT_EQ(t.word(0x27E3770), 0x55u);
    // Returning clears the call stack.
    EXPECT_TRUE(t.m.call_stack.empty());
    EXPECT_TRUE(t.m.faults.empty());
}

// The two-word buffer sits on the guest stack, and the words are copied back into args after the
// call. It is 8 bytes below the previous test's sp, so sp at entry equals the buffer's address.
TEST(Runner, WordBufferIsPassedByAddressAndReadBack) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        ldr r1, [r0, #4]
        add r1, r1, #1
        str r1, [r0, #4]
        str r0, [r0]
        mov r0, sp
        bx lr
    )",
           code);
    std::vector<GuestArg> args{GuestArg::word_buffer({std::nullopt, 41})};
    EXPECT_EQ(call_guest(t.m, t.host, code, args), 0x27E3768u);
    EXPECT_EQ(args[0].words, (std::vector<std::optional<u32>>{0x27E3768, 42}));
}

TEST(Runner, ThumbTargetAndStackStoreRefused) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        .thumb
        movs r0, #7
        bx lr
    )",
           code);
    // Bit 0 of the target selects Thumb state.
    EXPECT_EQ(t.call(code | 1).r0, 7u);

    // A stack pointer of 0x10 leaves the fifth argument's store at 0xc, which is outside the map.
    // The call returns 0 and records one fault, prefixed with the target address.
    t.m.native_sp = 0x10;
    std::vector<GuestArg> args(5, GuestArg::known(1));
    EXPECT_EQ(t.call(code | 1, args).r0, 0u);
    ASSERT_EQ(t.m.faults.size(), 1u);
    EXPECT_EQ(t.m.faults[0], "0x2000001: memory access at 0xc outside the memory map (pc 0x0)");
    EXPECT_TRUE(t.m.call_stack.empty());
}

// Thumb routine: r0, r1 as given, then SWI; r3 left at `out`.
constexpr const char* swi_routine = R"(
    .thumb
    swi {}
    ldr r2, =0x2100000
    str r3, [r2]
    bx lr
)";

struct DivCase {
    u32 n, d;
    u32 q, r, abs_q;
};

// SWI 9 divides r0 by r1, truncating toward zero; the remainder takes the dividend's sign (-7/2
// gives -3 rem -1, 7/-2 gives -3 rem 1). The overflowing 0x80000000 / -1 wraps to 0x80000000 with
// remainder 0.
TEST(Bios, Div) {
    REQUIRE_TOOLCHAIN();
    const DivCase cases[] = {
        {7, 2, 3, 1, 3},
        {static_cast<u32>(-7), 2, static_cast<u32>(-3), static_cast<u32>(-1), 3},
        {7, static_cast<u32>(-2), static_cast<u32>(-3), 1, 3},
        {0x80000000, 0xFFFFFFFF, 0x80000000, 0, 0x80000000},
    };
    Machine t;
    t.load(fmt::format(fmt::runtime(swi_routine), 9), code);
    for (const auto& c : cases) {
        const GuestResult r = t.call(code | 1, {GuestArg::known(c.n), GuestArg::known(c.d)});
        EXPECT_EQ(r.r0, c.q) << c.n << " / " << c.d;
        EXPECT_EQ(r.r1, c.r) << c.n << " / " << c.d;
        EXPECT_EQ(t.word(out), c.abs_q) << c.n << " / " << c.d;
    }
    EXPECT_TRUE(t.m.faults.empty());
}

// Each BIOS failure is recorded as a fault naming the call target and the SWI number in hex, and
// the call returns 0.
TEST(Bios, FailuresNameTheCall) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(fmt::format(fmt::runtime(swi_routine), 9), code);
    t.load(fmt::format(fmt::runtime(swi_routine), 0x10), code + 0x100);
    EXPECT_EQ(t.call(code | 1, {GuestArg::known(5), GuestArg::known(0)}).r0, 0u);
    EXPECT_EQ(t.call((code + 0x100) | 1).r0, 0u);
    EXPECT_EQ(t.m.faults,
              (std::vector<std::string>{"0x2000001: SWI 0x9: division by zero",
                                        "0x2000101: SWI 0x10: unhandled BIOS call 0x10"}));
}

// SWI 13 gives the floor of the square root: 15 gives 3, and both 0xFFFFFFFF and 0xFFFE0001 (65535
// squared) give 65535.
TEST(Bios, SquareRoot) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(fmt::format(fmt::runtime(swi_routine), 13), code);
    const std::pair<u32, u32> cases[] = {
        {0xFFFFFFFF, 65535}, {0, 0}, {16, 4}, {15, 3}, {0xFFFE0001, 65535}};
    for (auto [value, root] : cases) EXPECT_EQ(t.call(code | 1, {GuestArg::known(value)}).r0, root);
}

// Runs without the toolchain. integer_sqrt floors: 0xFFFFFFFE00000001 is 0xFFFFFFFF squared, so
// one below it gives 0xFFFFFFFE; (2^62)-1 gives 2^31-1.
TEST(Bios, IntegerSquareRootOf64BitValues) {
    const std::pair<u64, u32> cases[] = {
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
        {0xFFFFFFFE00000001, 0xFFFFFFFF},
        {0xFFFFFFFE00000000, 0xFFFFFFFE},
        {0x10000, 0x100},
        {0, 0},
        {1, 1},
        {3, 1},
        {(u64{1} << 62) - 1, 0x7FFFFFFF},
    };
    for (auto [value, root] : cases) EXPECT_EQ(integer_sqrt(value), root) << value;
}

struct CopyCase {
    const char* what;
    u32 number;
    u32 control;
    std::vector<u32> expected;  // the first words at the destination
};

// SWI 11 and 12 copy from r0 to r1 under the control word in r2. The low bits count units, bit 24
// fills with the first source unit, and bit 26 makes SWI 11 move words instead of halfwords. SWI
// 12 rounds its count up to whole 8-word blocks: 1 moves 8 words, and the fill of 9 writes 16.
TEST(Bios, CpuSetAndCpuFastSet) {
    REQUIRE_TOOLCHAIN();
    const CopyCase cases[] = {
        {"fast, count 1 moves 8 words", 12, 1, {1, 2, 3, 4, 5, 6, 7, 8, 0}},
        {"fast, count 0 moves nothing", 12, 0, {0, 0}},
        {"fast fill", 12, (1u << 24) | 9, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"32-bit copy of 3", 11, (1u << 26) | 3, {1, 2, 3, 0}},
        {"16-bit copy of 3", 11, 3, {1, 2, 0}},
        {"16-bit fill of 4", 11, (1u << 24) | 4, {0x00010001, 0x00010001, 0}},
        {"count 0", 11, 1u << 26, {0}},
    };
    for (const auto& c : cases) {
        Machine t;
        t.load(fmt::format(fmt::runtime(swi_routine), c.number), code);
        // Source words hold 1..32, so a moved word shows where it came from; the destination
        // starts zeroed.
        for (u32 i = 0; i < 32; ++i) bus_write_u32(t.m.bus, 0x2080000 + 4 * i, i + 1);
        t.call(code | 1, {GuestArg::known(0x2080000), GuestArg::known(0x2090000),
                          GuestArg::known(c.control)});
        EXPECT_TRUE(t.m.faults.empty()) << c.what;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(t.word(0x2090000 + 4 * static_cast<u32>(i)), c.expected[i])
                << c.what << " word " << i;
    }
}

// LZ77 decompression by SWI 17 and 18 must give the same bytes in main RAM, in VRAM reached
// through the bus, and at 0x2490000. The byte after the 300 decoded bytes must stay untouched.
TEST(Bios, Lz77IntoMainRamAndThroughTheBus) {
    REQUIRE_TOOLCHAIN();
    test::Data plain;
    for (int i = 0; i < 300; ++i) plain.push_back(static_cast<u8>(i % 7 == 0 ? i : 'a' + i % 3));
    const test::Data packed = test::lz10_encode(plain);
    for (u32 number : {17u, 18u}) {
        for (u32 destination : {0x2090000u, 0x6800000u, 0x2490000u}) {
            Machine t;
            // Bank A must be mapped at 0x6800000 before the call, or writes there are dropped.
            bus_write_u8(t.m.bus, 0x4000240, 0x80);  // bank A in the LCDC window
            t.load(fmt::format(fmt::runtime(swi_routine), number), code);
            bus_write_bytes(t.m.bus, 0x2080000, packed);
            t.call(code | 1, {GuestArg::known(0x2080000), GuestArg::known(destination)});
            EXPECT_TRUE(t.m.faults.empty());
            EXPECT_EQ(bus_read_bytes(t.m.bus, destination, plain.size()), plain)
                << std::hex << destination;
            EXPECT_EQ(bus_read_u8(t.m.bus, destination + 300), 0);
        }
    }
    // A stream that does not decode.
    Machine t;
    t.load(fmt::format(fmt::runtime(swi_routine), 17), code);
    // A header word followed by 64 0xFF bytes that the decoder rejects; the fault names SWI 0x11
    // (17).
    bus_write_u32(t.m.bus, 0x2080000, 0x00100010);
    bus_fill(t.m.bus, 0x2080004, 0xFF, 64);
    t.call(code | 1, {GuestArg::known(0x2080000), GuestArg::known(0x2090000)});
    EXPECT_EQ(t.m.faults, std::vector<std::string>{"0x2000001: SWI 0x11: bad LZ77 data"});
}

// Code that has already run must not be reused after the decompressor overwrites it. The second
// call at `destination` must see the new `mov r0, #2`.
TEST(Bios, Lz77OverCodeThatRanRunsTheNewCode) {
    REQUIRE_TOOLCHAIN();
    auto routine = [](u32 value) {
        // Two nops shift the mov, so the routine is longer than a single instruction.
        auto bytes = test::assemble_arm(fmt::format("nop\nnop\nmov r0, #{}\nbx lr", value), 0);
        EXPECT_TRUE(bytes.has_value());
        return bytes.value_or(test::Data{});
    };
    constexpr u32 destination = 0x2090000;
    Machine t;
    t.load(fmt::format(fmt::runtime(swi_routine), 17), code);
    bus_write_bytes(t.m.bus, destination, routine(1));
    EXPECT_EQ(t.call(destination).r0, 1u);
    bus_write_bytes(t.m.bus, 0x2080000, test::lz10_encode(routine(2)));
    t.call(code | 1, {GuestArg::known(0x2080000), GuestArg::known(destination)});
    EXPECT_EQ(t.call(destination).r0, 2u);
}

// A self-branch runs exactly instruction_limit instructions and then faults with the pc and the
// chain. The core then sets code_stopped, so later calls return 0 at once without adding a fault.
TEST(Runner, InstructionLimitEndsARunawayCall) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load("loop: b loop", code);
    t.m.instruction_limit = 100000;
    EXPECT_EQ(t.call(code).r0, 0u);
    EXPECT_EQ(t.m.faults,
              std::vector<std::string>{
                  "instruction budget exhausted (pc 0x2000000) [lr 0xfffffff0; chain 0x2000000]"});
    EXPECT_EQ(instructions_run(t.m), 100000u);
    // It would run out again: the game's code stops, and later calls return at once.
    EXPECT_TRUE(t.m.code_stopped);
    EXPECT_EQ(t.call(code).r0, 0u);
    EXPECT_EQ(t.m.faults.size(), 1u);
}

// The host's own calls in a stretch of its work share the stretch's guest time: the first that
// runs past it faults, and the game's code stops.
TEST(Runner, HostWorkBoundsTheHostsOwnCallsTogether) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        mov r0, #7
        bx lr
        .org 0x100
    loop:
        b loop
    )",
           code);
    // The budget matters only while a HostWork is alive. Creating one sets host_work_end to 50,000
    // instructions from now, here from zero.
    t.m.host_work_budget = 50'000;
    {
        const HostWork work(t.m);
        EXPECT_EQ(*t.m.host_work_end, 50'000u);
        // The short routine uses a few instructions of the stretch; the loop then uses the rest
        // and faults at the 50,000-instruction mark.
        EXPECT_EQ(t.call(code).r0, 7u);
        EXPECT_EQ(t.call(code + 0x100).r0, 0u);
    }
    EXPECT_EQ(t.m.faults, std::vector<std::string>{"instruction budget exhausted (pc 0x2000100) "
                                                   "[lr 0xfffffff0; chain 0x2000100]"});
    EXPECT_EQ(instructions_run(t.m), 50'000u);
    EXPECT_TRUE(t.m.code_stopped);
    // Leaving the scope clears the end mark.
    EXPECT_FALSE(t.m.host_work_end.has_value());

    // Outside a stretch the whole instruction limit holds.
    Machine free;
    // 65,536 passes of a three-instruction loop is about 196,000 instructions, far past the 50,000
    // budget, yet it completes.
    free.load("mov r0, #0\n1: add r0, r0, #1\ncmp r0, #0x10000\nbne 1b\nbx lr", code);
    free.m.host_work_budget = 50'000;
    EXPECT_EQ(free.call(code).r0, 0x10000u);
    EXPECT_TRUE(free.m.faults.empty());
}

// The fault text gives the faulting pc, the lr of the inner routine (0x200000c, after the blx),
// and the chain, which holds the host call's target 0x2000000.
TEST(Runner, MemoryFaultTextCarriesTheChain) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        push {lr}
        ldr r3, =0x2000100
        blx r3
        pop {pc}
        .org 0x100
        mov r1, #0x100
        str r0, [r1]
        bx lr
    )",
           code);
    EXPECT_EQ(t.call(code).r0, 0u);
    ASSERT_EQ(t.m.faults.size(), 1u);
    EXPECT_EQ(t.m.faults[0],
              "memory access at 0x100 outside the memory map (pc 0x2000108) [lr 0x200000c; chain "
              "0x2000000]");
}

TEST(Runner, AWildWriteLoopLeavesOneFault) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    // The I/O map records at most 16 distinct addresses above the memories.
    t.m.bus.io_map = IoMap(16);
    // Writes one byte to each of 40 addresses above the memories.
    t.load(R"(
        ldr r1, =0x8000000
        mov r2, #40
    1:  strb r2, [r1], #1
        subs r2, r2, #1
        bne 1b
        bx lr
    )",
           code);
    // The second call writes the same 40 addresses, but no second fault appears, so the report is
    // made once.
    t.call(code);
    t.call(code);
    ASSERT_EQ(t.m.faults.size(), 1u);
    EXPECT_EQ(t.m.faults[0],
              "the game wrote to more than 16 addresses outside its memories: writes to further "
              "addresses are dropped");
    // The 16th address, 0x800000F, got r2 = 40 - 15 = 25; the 17th write was dropped and reads 0.
    EXPECT_EQ(bus_read_u8(t.m.bus, 0x800000F), 25);
    EXPECT_EQ(bus_read_u8(t.m.bus, 0x8000010), 0);
}

TEST(GuestTime, VblankBudgets) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        mov r0, #1
        mov r0, #2
        mov r0, #3
        bx lr
    )",
           code);
    // Starting at the VBlank: the first run executes one instruction, then the VBlank request
    // is raised (and dropped, IME being off).
    t.m.ticks = t.m.next_vblank = 8753;
    EXPECT_EQ(t.call(code).r0, 3u);
    EXPECT_EQ(t.m.next_vblank, 2 * 8753u);
    EXPECT_EQ(t.m.bus.irq_pending, 0u);
    // Four instructions (three movs and bx) make up less than one tick, and all four stay in the
    // remainder.
    EXPECT_EQ(t.m.tick_remainder, 4u);
    // Inside an interrupt the VBlank never limits the run.
    t.m.in_irq = 1;
    t.m.ticks = t.m.next_vblank;
    EXPECT_EQ(t.call(code).r0, 3u);
    EXPECT_EQ(t.m.next_vblank, 2 * 8753u);
}

// Records the arguments of every call and returns their sum; sets r1_result when asked.
struct Recorder {
    // Static, so it is shared across tests; a test that relies on `second` must set or reset it
    // first.
    static inline std::vector<u32> seen;
    static inline std::optional<u32> second;
    // Takes values through arg_value, so stack arguments reach a native as ordinary arguments. It
    // sets r1_result for the runner to load into r1 and charges 850 instructions of guest time.
    static u32 handler(GuestCore& m, GuestHost&, std::span<GuestArg> args) {
        seen.clear();
        u32 sum = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            seen.push_back(arg_value(args, i));
            sum += arg_value(args, i);
        }
        m.r1_result = second;
        charge_instructions(m, 850);
        return sum;
    }
};

// The guest passes 1..4 in registers and 5..8 on the stack, then blx's to the Thumb address
// 0x2000201. The hook at 0x2000200 runs Recorder, whose sum of 36 comes back in r0. r1 gets the
// second word only when one is set; otherwise it keeps the caller's 2.
TEST(Hooks, NativeGetsEightKnownArgumentsAndReturnsLikeBxLr) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        push {r4, lr}
        sub sp, sp, #16
        mov r0, #5
        str r0, [sp]
        mov r0, #6
        str r0, [sp, #4]
        mov r0, #7
        str r0, [sp, #8]
        mov r0, #8
        str r0, [sp, #12]
        mov r0, #1
        mov r1, #2
        mov r2, #3
        mov r3, #4
        ldr r4, =0x2000201
        blx r4
        ldr r12, =0x2100000
        str r0, [r12]
        str r1, [r12, #4]
        add sp, sp, #16
        pop {r4, pc}
        .org 0x200
        .thumb
        movs r0, #0
        bx lr
    )",
           code);
    t.m.natives = &t.directory;
    t.directory.natives[0x2000200] = {Recorder::handler, "Thing_Sum"};
    // A new directory entry takes effect for game code only after the address is rehooked.
    rehook(t.m.bus, 0x2000200);
    for (const std::optional<u32> second : {std::optional<u32>{0x77}, std::optional<u32>{}}) {
        Recorder::second = second;
        t.call(code);
        EXPECT_EQ(Recorder::seen, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(t.word(out), 36u);
        EXPECT_EQ(t.word(out + 4), second.value_or(2));  // r1 untouched without a second word
        // The runner consumes r1_result, so it does not leak into the next call.
        EXPECT_FALSE(t.m.r1_result.has_value());
        EXPECT_EQ(t.m.native_depth, 0u);
        EXPECT_EQ(t.m.native_sp, 0x27E3778u);
    }
    EXPECT_TRUE(t.m.faults.empty());
    // A host call of the hooked address runs the native; unhooked game code still reaches its
    // own code when there is no native.
    EXPECT_EQ(t.call(0x2000200, {GuestArg::known(3), GuestArg::known(4)}).r0, 7u);
    t.directory.natives.clear();
    // With the directory empty, the hooked address falls through to the Thumb routine, which
    // returns 0.
    EXPECT_EQ(t.call(0x2000201).r0, 0u);
}

TEST(Hooks, StopAtEndsTheCall) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load(R"(
        mov r0, #9
        ldr r3, =0x2000100
        blx r3
        mov r0, #1
        bx lr
        .org 0x100
        mov r0, #2
        bx lr
    )",
           code);
    // When execution reaches stop_at, the whole call ends with r0 as it stood (9), and the call
    // stack is cleared.
    rehook(t.m.bus, 0x2000100);
    t.m.stop_at = 0x2000100;
    EXPECT_EQ(t.call(code).r0, 9u);
    EXPECT_TRUE(t.m.call_stack.empty());
}

TEST(CallGuest, LabelledRoutinesOfferedAndOverlayNatives) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    t.load("mov r0, #3\nbx lr", 0x217CA80);
    // A Labelled entry with no handler leaves the declining host to run the game's routine.
    t.directory.natives[0x217CA80] = {nullptr, "Ov06_Draw", ResultClass::Value,
                                      NativeEntry::Kind::Labelled};
    EXPECT_EQ(t.call(0x217CA80).r0, 3u);  // the declining host: game code

    t.directory.overlays.push_back({"Ov06_Draw", 6, 0x217CA80, Recorder::handler});
    // An overlay native applies only when its overlay is loaded and the address lies in the loaded
    // range.
    EXPECT_EQ(t.call(0x217CA80, {GuestArg::known(40)}).r0, 3u);  // overlay 6 not loaded
    t.m.loaded_overlays.push_back({6, 0x217C000, 0x2180000});
    // Clears Recorder state left by an earlier test.
    Recorder::second.reset();
    // Overlay 6 now covers 0x217C000..0x2180000, so Recorder runs and returns its single argument.
    EXPECT_EQ(t.call(0x217CA80, {GuestArg::known(40)}).r0, 40u);
}

u32 native_one(GuestCore&, GuestHost&, std::span<GuestArg>) {
    return 1;
}

// With a shadow table, each query native is also compared with the game's routine at its address,
// and the native's result is what the call returns. Each difference is counted and printed under
// KM_SHADOW=verbose; agreements are only counted.
TEST(ShadowMode, ComparesQueryNativesWithTheGamesRoutine) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    // The game's Flag_IsSet returns 0 against the native's 1, and Flag_GetValue returns 1 and
    // agrees. Nothing is loaded at 0x2000400.
    t.load("mov r0, #0\nbx lr", 0x2000200);
    t.load("mov r0, #1\nbx lr", 0x2000300);
    t.directory.natives[0x2000200] = {native_one, "Flag_IsSet"};
    t.directory.natives[0x2000300] = {native_one, "Flag_GetValue"};
    t.directory.natives[0x2000400] = {native_one, "Flag_GetCallHook"};
    t.m.shadow_table.emplace();
    t.m.passes = 3;
    ScopedEnv verbose("KM_SHADOW", "verbose");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(t.call(0x2000200, {GuestArg::known(0x1f), GuestArg::known(2)}).r0, 1u);
    t.call(0x2000300);
    t.call(0x2000400);
    // A call with a word buffer produces no line and leaves the count of differences at 6.
    t.call(0x2000200, {GuestArg::word_buffer({1})});
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string line =
        "shadow Flag_IsSet 0x2000200: native 0x1 game 0x0; args [1f, 2]; chain []\n";
    std::string six;
    for (int i = 0; i < 6; ++i) six += line;
    EXPECT_EQ(printed, six);

    const auto& table = *t.m.shadow_table;
    ASSERT_TRUE(table.contains("Flag_IsSet"));
    EXPECT_EQ(table.at("Flag_IsSet").differed, 6u);
    // Six differences keep five samples. The first holds the pass count 3, the native result 1 and
    // the game result 0.
    EXPECT_EQ(table.at("Flag_IsSet").samples.size(), 5u);
    EXPECT_EQ(table.at("Flag_IsSet").samples[0], (ShadowSample{3, 1, 0}));
    EXPECT_EQ(table.at("Flag_GetValue").agreed, 1u);
    EXPECT_FALSE(table.contains("Flag_GetCallHook"));
}

// Stores 1 where the game's routine stores 2, and charges 10 instructions, the same as the game's
// ten instructions.
u32 native_store_one(GuestCore& m, GuestHost&, std::span<GuestArg>) {
    bus_write_u32(m.bus, 0x2100000, 1);
    charge_instructions(m, 10);
    return 5;
}

// In check mode the hooked address runs both the game's routine and the native, logs and tallies
// where they differ, and keeps only the native's effects.
TEST(CheckMode, RunsBothWaysAndLeavesTheNativesState) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    // The game's routine stores 2 at 0x2100000 and a word on the native stack, and maps a VRAM
    // bank.
    t.load(R"(
        ldr r1, =0x2100000
        mov r0, #2
        str r0, [r1]
        ldr r1, =0x27E3700
        str r0, [r1]
        ldr r1, =0x4000240
        mov r0, #0x80
        strb r0, [r1]
        mov r0, #6
        bx lr
    )",
           0x2000200);
    t.directory.natives[0x2000200] = {native_store_one, "Thing_Store"};
    rehook(t.m.bus, 0x2000200);
    t.m.check_native = 0x2000200;
    ScopedEnv log("KM_CHECK_LOG", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.call(0x2000200).r0, 5u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "check 0x2000200: game 10 instructions, native 10\n");
    // The native's store stands, the game's native-stack word is gone, and bank A is unmapped
    // again.
    EXPECT_EQ(t.word(0x2100000), 1u);
    EXPECT_EQ(t.word(0x27E3700), 0u);
    EXPECT_EQ(t.m.bus.vram.owners[0].kind, BankKind::Off);
    // Guest time carries only the native's 10 instructions, not the game's 10 as well.
    EXPECT_EQ(t.m.ticks * 85 + t.m.tick_remainder, 10u);
    EXPECT_TRUE(is_hooked(t.m.bus, 0x2000200));
    EXPECT_EQ(t.m.checks_run, 1u);
    EXPECT_EQ(t.m.checks_agreed, 0u);
    // Each difference in state is tallied by region and size: the VRAM control byte and one byte
    // of the stored word. The native-stack word is not listed.
    const std::map<std::string, u64> expected = {{"(time) game instructions", 10},
                                                 {"(time) native charged", 10},
                                                 {"io at 0x4000240 (1 bytes)", 1},
                                                 {"main at 0x2100000 (1 bytes)", 1}};
    EXPECT_EQ(t.m.check_results, expected);

    // Two natives deep the check does not run.
    t.m.native_depth = 2;
    t.call(0x2000200);
    EXPECT_EQ(t.m.checks_run, 1u);
}

}  // namespace
}  // namespace km
