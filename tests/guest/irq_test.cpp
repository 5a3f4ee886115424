/*
 * Tests interrupt delivery, idle time jumps, thread-context save and load, and thread switching on
 * a guest core. GameOs builds a bare bus with static literals that point at the OS data in main
 * RAM. It assembles stub routines at the game's fixed addresses, sets the handler-table pointer,
 * IME and IE, then installs hooks. Tests that need assembled code skip when the ARM toolchain is
 * missing. Tests that call save_context_hook, load_context_hook or switch_threads directly use a
 * bare GuestCore and GuestCpu. two_threads lays out the thread list and thread contexts that the
 * switch tests share.
 */
#include <gtest/gtest.h>

#include "guest/interp.hpp"
#include "guest/irq.hpp"
#include "guest/runner.hpp"
#include "support/arm_assemble.hpp"

namespace km {
namespace {

// Expands to a bare if statement, so it must stand as a whole statement at the top of a test body;
// GTEST_SKIP returns from that body.
#define REQUIRE_TOOLCHAIN() \
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing"

// Where the synthetic game OS keeps its data (all in main RAM).
constexpr u32 alarm_queue = 0x2110000;   // the static literal at 0x2022018 points here
constexpr u32 resched_flag = 0x2110100;  // the static literal at 0x202046C points here
// Incremented by the VBlank handler stub; the tests read it to count the VBlanks that actually
// ran.
constexpr u32 vblank_count = 0x2110200;
// Incremented by the alarm handler stub at 0x2022098.
constexpr u32 alarm_marker = 0x2110204;
// Set to 1 by thread 2 in the two-thread test; thread 1 spins until it is nonzero.
constexpr u32 done_flag = 0x2110300;
// Its address is stored at 0x1FF8120, and slot 0 holds the VBlank handler.
constexpr u32 handler_table = 0x2112000;
constexpr u32 vblank_handler = 0x2001000;
// Thread records: offset 0 is the CPSR, register n sits at 4 + 4n, so offset 64 is the PC slot;
// +0x64 is the ready word and +0x68 the next link.
constexpr u32 thread1 = 0x2120000;
constexpr u32 thread2 = 0x2120100;

// Writes a little-endian 32-bit word through the bus, so I/O addresses take their register side
// effects.
void put(GuestCore& m, u32 address, u32 value) {
    bus_write_u32(m.bus, address, value);
}

// A machine with the game OS's fixed routines and data in place: the post-interrupt routine
// and the idle resume point return at once, the VBlank handler counts VBlanks (and on the
// second one makes thread 2 ready and requests a switch), the alarm handler leaves a marker.
struct GameOs {
    GuestCore m;
    DecliningHost host;

    // The static image spans 0x2000000 to 0x202FFFF, which covers both literal addresses.
    GameOs() {
        m.bus = new_bare_bus();
        Bytes image(0x30000, 0);
        // Stores the value little-endian at the image offset, e.g. 0x2022018 lands at image offset
        // 0x22018.
        auto literal = [&](u32 address, u32 value) {
            for (int i = 0; i < 4; ++i)
                image[address - 0x2000000 + i] = static_cast<u8>(value >> (8 * i));
        };
        literal(0x2022018, alarm_queue);
        literal(0x202046C, resched_flag);
        m.static_words = {std::make_shared<const Bytes>(std::move(image)), 0x2000000};
        // Without a toolchain no stubs are assembled and no hooks are installed; every test that
        // builds a GameOs skips in that case.
        if (!test::arm_toolchain_available()) return;
        // The post-interrupt routine and the idle resume point only need to return, so each is a
        // bare bx lr.
        load("bx lr", 0x2020858);
        load("bx lr", 0x20203AC);
        load(R"(
            ldr r0, =0x2110204
            ldr r1, [r0]
            add r1, r1, #1
            str r1, [r0]
            bx lr
        )",
             0x2022098);
        // On the second VBlank this writes 1 as a halfword to resched_flag and sets the word at
        // thread2 + 0x64, making thread 2 ready.
        load(R"(
            ldr r0, =0x2110200
            ldr r1, [r0]
            add r1, r1, #1
            str r1, [r0]
            cmp r1, #2
            bne 1f
            ldr r0, =0x2110100
            mov r1, #1
            strh r1, [r0]
            ldr r0, =0x2120164
            str r1, [r0]
        1:  bx lr
        )",
             vblank_handler);
        put(m, 0x1FF8120, handler_table);
        put(m, handler_table, vblank_handler);
        put(m, 0x4000208, 1);  // IME
        put(m, 0x4000210, 1);  // IE: VBlank
        // An empty list still hooks the fixed OS routines, including 0x2020C10, 0x2020C5C and
        // 0x2022940, as the Hooks test shows.
        install_hooks(m, {});
    }
    // ASSERT_TRUE in a void helper returns only from load; the calling test goes on and fails on
    // its later checks.
    void load(std::string_view source, u32 base) {
        auto bytes = test::assemble_arm(source, base);
        ASSERT_TRUE(bytes) << bytes.error().text;
        bus_write_bytes(m.bus, base, *bytes);
    }
    u32 word(u32 address) const { return bus_read_u32(m.bus, address); }
};

// pending is the raw irq_pending mask, delivered the expected irq_count, and vblanks the expected
// value at vblank_count.
struct ServiceCase {
    const char* what;
    u32 ime, ie, pending;
    u64 delivered;
    u32 vblanks;
};

// In every case irq_pending must end at 0, whether a request was delivered or dropped. In the DMA
// 0 case the delivery is counted, but the VBlank handler in slot 0 does not run.
TEST(Interrupts, ServiceDeliversOrDropsEveryRequest) {
    REQUIRE_TOOLCHAIN();
    const ServiceCase cases[] = {
        {"VBlank delivered, DMA 0 dropped", 1, 1, 0x101, 1, 1},
        {"IME off drops everything", 0, 1, 0x101, 0, 0},
        {"IE without the bit", 1, 0x100, 0x1, 0, 0},
        {"slot 0 handler missing for DMA 0", 1, 0x101, 0x100, 1, 0},
        {"IME off with the geometry FIFO condition", 0, 0x200001, 0x1, 0, 0},
    };
    for (const auto& c : cases) {
        GameOs os;
        put(os.m, 0x4000208, c.ime);
        put(os.m, 0x4000210, c.ie);
        os.m.bus.irq_pending = c.pending;
        // The geometry FIFO condition is asserted exactly when the case enables IE bit 21, so IME
        // off must drop it too.
        os.m.bus.gx_fifo_irq = (c.ie >> 21 & 1) != 0;
        service_interrupts(os.m);
        EXPECT_EQ(os.m.bus.irq_pending, 0u) << c.what;
        EXPECT_EQ(os.m.irq_count, c.delivered) << c.what;
        EXPECT_EQ(os.word(vblank_count), c.vblanks) << c.what;
        EXPECT_TRUE(os.m.faults.empty()) << c.what;
        EXPECT_EQ(os.m.in_irq, 0u);
        // The native stack pointer must be back at its starting value after servicing.
        EXPECT_EQ(os.m.native_sp, 0x27E3778u);
    }
}

// Nothing clears gx_fifo_irq, so delivery repeats until it stops at 100000 and records one fault.
TEST(Interrupts, GeometryFifoConditionThatStaysAsserted) {
    REQUIRE_TOOLCHAIN();
    GameOs os;
    put(os.m, 0x4000210, 1u << 21);
    os.m.bus.gx_fifo_irq = true;
    service_interrupts(os.m);
    EXPECT_EQ(os.m.irq_count, 100000u);
    EXPECT_EQ(os.m.faults, std::vector<std::string>{"interrupt 0x200000 stays asserted"});
}

// A handler runs again at every interrupt: one that faults stops the game's code, so the fault
// is told once instead of at every VBlank.
TEST(Interrupts, AFaultingHandlerStopsTheGamesCode) {
    // The handler stores to 0x100, outside the map. It is serviced twice, yet faults holds one
    // entry because code_stopped halts later runs.
    REQUIRE_TOOLCHAIN();
    GameOs os;
    os.load("mov r0, #0x100\nstr r0, [r0]\nbx lr", vblank_handler);
    for (int i = 0; i < 2; ++i) {
        os.m.bus.irq_pending = 1;
        service_interrupts(os.m);
    }
    EXPECT_EQ(os.m.faults, std::vector<std::string>{
                               "memory access at 0x100 outside the memory map (pc 0x2001008) [lr "
                               "0xfffffff0; chain 0x2001000]"});
    EXPECT_TRUE(os.m.code_stopped);
}

// 0x92 is IRQ mode (0x12) with the IRQ-disable bit 7 set; the stack pointer must be the interrupt
// stack, not native_sp.
TEST(Interrupts, HandlerRunsInIrqModeOnTheInterruptStack) {
    REQUIRE_TOOLCHAIN();
    GameOs os;
    os.load(R"(
        ldr r0, =0x2110400
        str sp, [r0]
        mrs r1, cpsr
        str r1, [r0, #4]
        bx lr
    )",
            vblank_handler);
    os.m.bus.irq_pending = 1;
    service_interrupts(os.m);
    EXPECT_EQ(os.word(0x2110400), 0x27E3F78u);
    EXPECT_EQ(os.word(0x2110404) & 0xFF, 0x92u);
}

// tick_base is added to the alarm's own due time, e.g. 1000 + 3000 gives 4000.
struct IdleCase {
    const char* what;
    u64 ticks;
    std::optional<u64> tick_base;
    std::optional<u64> alarm_due;  // the alarm's own words
    u64 ticks_after;
    u64 next_vblank_after;
    u32 alarms, vblanks;
};

// The VBlank falls every 8753 ticks: from tick 100 the first is due at 8753 and the next at 17506.
// An alarm due at 2^32 loses to that VBlank.
TEST(Idle, TimeJumpsToTheNextAlarmOrVblank) {
    REQUIRE_TOOLCHAIN();
    const IdleCase cases[] = {
        {"no alarm", 100, {}, {}, 8753, 17506, 0, 1},
        {"alarm before the VBlank", 100, {}, 5000, 5000, 8753, 1, 0},
        {"alarm with a tick base", 100, 1000, 3000, 4000, 8753, 1, 0},
        {"alarm already due: time never goes back", 6000, {}, 5000, 6000, 8753, 1, 0},
        // The alarm runs first; the VBlank then falls at the next instruction.
        {"alarm at the VBlank", 100, {}, 8753, 8753, 17506, 1, 1},
        {"alarm after the VBlank", 100, {}, 9000, 8753, 17506, 0, 1},
        {"alarm beyond 32 bits", 100, {}, u64{1} << 32, 8753, 17506, 0, 1},
    };
    for (const auto& c : cases) {
        GameOs os;
        // Calls the hooked idle routine at 0x2022940, then returns 5; a result of 5 proves control
        // came back after the idle.
        os.load(R"(
            push {lr}
            ldr r3, =0x2022940
            blx r3
            mov r0, #5
            pop {pc}
        )",
                0x2000000);
        os.m.ticks = c.ticks;
        os.m.tick_base = c.tick_base;
        if (c.alarm_due) {
            // The queue's word at +4 points to the alarm record; its due time is split low word at
            // +12, high word at +16.
            put(os.m, alarm_queue + 4, 0x2110500);
            put(os.m, 0x2110500 + 12, static_cast<u32>(*c.alarm_due));
            put(os.m, 0x2110500 + 16, static_cast<u32>(*c.alarm_due >> 32));
        }
        EXPECT_EQ(call_guest(os.m, os.host, 0x2000000, {}), 5u) << c.what;
        EXPECT_EQ(os.m.ticks, c.ticks_after) << c.what;
        EXPECT_EQ(os.m.next_vblank, c.next_vblank_after) << c.what;
        EXPECT_EQ(os.word(alarm_marker), c.alarms) << c.what;
        EXPECT_EQ(os.word(vblank_count), c.vblanks) << c.what;
        EXPECT_TRUE(os.m.faults.empty()) << c.what;
    }
}

// The first save returns r0 = 0. Loading the same context resumes after the save with r0 = 1 and
// r1 = context + 4, restoring r4 = 0x44 and the stack pointer after the two-register push.
TEST(ThreadContexts, SaveThenLoadResumesAfterTheSave) {
    REQUIRE_TOOLCHAIN();
    GameOs os;
    // 0x2020C54: the instruction after the save in the game; here it returns to the caller.
    os.load("bx lr", 0x2020C54);
    os.load(R"(
        push {r4, lr}
        mov r4, #0x44
        ldr r0, =0x2110600
        ldr r3, =0x2020C10
        blx r3
        cmp r0, #0
        bne resumed
        mov r4, #0x55
        ldr r0, =0x2110600
        ldr r3, =0x2020C5C
        blx r3
    resumed:
        ldr r2, =0x2110700
        str r0, [r2]
        str r1, [r2, #4]
        str r4, [r2, #8]
        str sp, [r2, #12]
        pop {r4, pc}
    )",
            0x2000000);
    call_guest(os.m, os.host, 0x2000000, {});
    EXPECT_TRUE(os.m.faults.empty());
    EXPECT_EQ(os.word(0x2110700), 1u);
    EXPECT_EQ(os.word(0x2110704), 0x2110604u);
    EXPECT_EQ(os.word(0x2110708), 0x44u);  // registers as they were at the save
    EXPECT_EQ(os.word(0x211070C), 0x27E3778u - 8);
    // The PC slot holds 0x2020C54 + 4; loading subtracts the 4 and resumes at the bx lr.
    EXPECT_EQ(os.word(0x2110600 + 64), 0x2020C58u);
    EXPECT_EQ(os.word(0x2110600 + 68), 0x27E3778u - 8);
}

TEST(ThreadContexts, LoadAndSaveHooksOnACpu) {
    GuestCore m;
    m.bus = new_bare_bus();
    GuestCpu cpu;
    cpu.bus = &m.bus;
    cpu.r[0] = 0x2110600;
    cpu.r[13] = 0x2118000;
    // Saving clears the two low bits for ARM, so the PC becomes 0x2003000; the CPSR stores n as
    // bit 31 plus the control byte, giving 0x8000001F.
    cpu.r[14] = 0x2003002;  // an ARM return address with bit 1 set
    cpu.n = 1;
    cpu.control = 0x1F;
    save_context_hook(m, cpu);
    EXPECT_EQ(cpu.r[15], 0x2003000u);
    EXPECT_EQ(cpu.thumb, 0);
    EXPECT_EQ(cpu.r[0], 0u);
    EXPECT_EQ(read_thread_context(m.bus, 0x2110600).cpsr, 0x8000001Fu);

    // A Thumb context: the resume address loses bit 0 only.
    put(m, 0x2110800, 0x6000003F);
    // The CPSR sets T (bit 5), Z and C (bits 30 and 29); the PC 0x2004007 loses bit 0 and then the
    // 4, giving 0x2004002.
    put(m, 0x2110800 + 64, 0x2004007);
    cpu.r[0] = 0x2110800;
    // The load still completes at nesting depth 1, but it records a fault.
    m.native_depth = 1;
    load_context_hook(m, cpu);
    EXPECT_EQ(cpu.r[15], 0x2004002u);
    EXPECT_EQ(cpu.thumb, 1);
    EXPECT_EQ(cpu.z, 1);
    EXPECT_EQ(cpu.c, 1);
    EXPECT_EQ(cpu.n, 0);
    EXPECT_EQ(cpu.control, 0x1F);
    EXPECT_EQ(m.faults, std::vector<std::string>{"thread switch inside a nested call (depth 1)"});
}

// Sets up the two threads of the switch tests: thread 1 current, list thread 2 -> thread 1.
void two_threads(GuestCore& m) {
    // 0x2135998 points to 0x21359B0, which holds the current thread; the list head follows at
    // 0x21359B4.
    put(m, 0x2135998, 0x21359B0);
    put(m, 0x21359B0, thread1);
    put(m, 0x21359B4, thread2);
    put(m, thread2 + 0x68, thread1);
    put(m, thread1 + 0x64, 1);
    // Thread 2 starts at 0x2002000 in system mode on its own stack.
    put(m, thread2, 0x1F);
    put(m, thread2 + 4 + 4 * 13, 0x2118000);
    // A stored PC is the resume address plus 4, matching what load_context_hook subtracts.
    put(m, thread2 + 64, 0x2002000 + 4);
}

// lock is written to 0x2135994 and depth to native_depth; flag_after is the expected resched_flag.
struct SwitchCase {
    const char* what;
    u32 flag, lock, depth, thread2_ready;
    bool switched;
    u32 flag_after;
};

// The flag is cleared when a switch happens or when there is no other ready thread to switch to; a
// lock or native depth keeps it pending.
TEST(ThreadSwitch, Conditions) {
    const SwitchCase cases[] = {
        {"requested", 1, 0, 0, 1, true, 0},
        {"no request", 0, 0, 0, 1, false, 0},
        {"locked: the request stays", 1, 1, 0, 1, false, 1},
        {"inside a native", 1, 0, 1, 1, false, 1},
        {"current thread is the first ready one", 1, 0, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        GuestCore m;
        m.bus = new_bare_bus();
        // The four bytes form the little-endian literal 0x02110100, which is resched_flag, at
        // 0x202046C.
        m.static_words = {std::make_shared<const Bytes>(Bytes{0x00, 0x01, 0x11, 0x02}), 0x202046C};
        two_threads(m);
        bus_write_u16(m.bus, resched_flag, static_cast<u16>(c.flag));
        put(m, 0x2135994, c.lock);
        put(m, thread2 + 0x64, c.thread2_ready);
        m.native_depth = c.depth;
        GuestCpu cpu;
        cpu.bus = &m.bus;
        cpu.r[15] = 0x2000010;
        cpu.r[5] = 0x55;
        cpu.thumb = 1;
        switch_threads(m, cpu);
        EXPECT_EQ(bus_read_u16(m.bus, resched_flag), c.flag_after) << c.what;
        EXPECT_EQ(cpu.r[15] == 0x2002000, c.switched) << c.what;
        if (c.switched) {
            EXPECT_EQ(bus_read_u32(m.bus, 0x21359B0), thread2) << c.what;
            EXPECT_EQ(bus_read_u32(m.bus, thread1 + 4 + 4 * 5), 0x55u) << c.what;
            // Saved PC for Thumb: 0x2000010 + 4 with bit 0 set, i.e. 0x2000015.
            EXPECT_EQ(bus_read_u32(m.bus, thread1 + 64), 0x2000015u) << c.what;
            EXPECT_EQ(cpu.r[13], 0x2118000u) << c.what;
            EXPECT_EQ(cpu.thumb, 0) << c.what;
        }
    }
}

// Neither thread is ready and the links loop, so the walk stops after 65536 links with a fault and
// leaves the PC unchanged.
TEST(ThreadSwitch, CyclicThreadListEndsInAFault) {
    GuestCore m;
    m.bus = new_bare_bus();
    m.static_words = {std::make_shared<const Bytes>(Bytes{0x00, 0x01, 0x11, 0x02}), 0x202046C};
    two_threads(m);
    put(m, thread1 + 0x64, 0);
    put(m, thread1 + 0x68, thread2);  // thread 2 -> thread 1 -> thread 2 ...
    bus_write_u16(m.bus, resched_flag, 1);
    GuestCpu cpu;
    cpu.bus = &m.bus;
    cpu.r[15] = 0x2000010;
    switch_threads(m, cpu);
    EXPECT_EQ(cpu.r[15], 0x2000010u);
    EXPECT_EQ(m.faults, std::vector<std::string>{"thread list does not end within 65536 links"});
}

// Thread 1 idles to the first VBlank at 8753 and the second at 17506. The second VBlank requests
// the switch to thread 2, which marks done and loads thread 1 back. Thread 1 then returns the
// count 2, and next_vblank ends at 3 × 8753.
TEST(ThreadSwitch, TwoThreadsAVblankHandlerAndTheIdleLoop) {
    REQUIRE_TOOLCHAIN();
    GameOs os;
    two_threads(os.m);
    // Thread 1: idle once, then spin until thread 2 says it is done; return the VBlank count.
    os.load(R"(
        push {r4, lr}
        ldr r3, =0x2022940
        blx r3
        ldr r4, =0x2110300
    spin:
        ldr r0, [r4]
        cmp r0, #0
        beq spin
        ldr r0, =0x2110200
        ldr r0, [r0]
        pop {r4, pc}
    )",
            0x2000000);
    // Thread 2: mark done, stop being ready, make thread 1 current and load its context.
    os.load(R"(
        ldr r0, =0x2110300
        mov r1, #1
        str r1, [r0]
        ldr r0, =0x2120164
        mov r1, #0
        str r1, [r0]
        ldr r0, =0x21359B0
        ldr r1, =0x2120000
        str r1, [r0]
        ldr r0, =0x2120000
        ldr r3, =0x2020C5C
        blx r3
    )",
            0x2002000);
    EXPECT_EQ(call_guest(os.m, os.host, 0x2000000, {}), 2u);
    EXPECT_TRUE(os.m.faults.empty()) << os.m.faults.front();
    EXPECT_EQ(os.m.irq_count, 2u);
    EXPECT_EQ(os.word(done_flag), 1u);
    EXPECT_EQ(os.word(0x21359B0), thread1);
    EXPECT_GE(os.m.ticks, 17506u);
    EXPECT_LT(os.m.ticks, 17506u + 10);
    EXPECT_EQ(os.m.next_vblank, 26259u);
    EXPECT_EQ(bus_read_u16(os.m.bus, resched_flag), 0u);
}

// List entries drop bit 0, so 0x2001235 hooks 0x2001234. The earlier rehook at 0x2000500 must not
// survive install_hooks.
TEST(Hooks, InstallHooks) {
    GuestCore m;
    m.bus = new_bare_bus();
    rehook(m.bus, 0x2000500);
    const u32 list[] = {0x2001235, 0x1FF8001};
    install_hooks(m, list);
    for (u32 a : {0x2001234u, 0x1FF8000u, 0x2020C10u, 0x2020C5Cu, 0x2022940u})
        EXPECT_TRUE(is_hooked(m.bus, a)) << std::hex << a;
    EXPECT_FALSE(is_hooked(m.bus, 0x2000500));
}

}  // namespace
}  // namespace km
