// The interpreter's stop rules, diagnostics and the cases where it deliberately differs from the
// processor (no Q flag, single register bank, guarded stores). Instructions are written as words.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "guest/interp.hpp"
#include "guest/ram.hpp"

namespace km {
namespace {

constexpr std::uint32_t kCode = 0x2000100;

struct Cpu {
    MemoryBus bus = new_bare_bus();
    GuestCpu cpu;

    Cpu() {
        cpu.bus = &bus;
        cpu.r[13] = 0x23FF000;
        cpu.r[14] = kReturnSentinel;
        cpu.control = 0x1F;
    }
    void arm(std::initializer_list<std::uint32_t> words, std::uint32_t at = kCode) {
        for (std::uint32_t w : words) {
            bus_write_u32(bus, at, w);
            at += 4;
        }
        cpu.r[15] = kCode;
        cpu.thumb = 0;
    }
    void thumb(std::initializer_list<std::uint16_t> halfwords) {
        std::uint32_t at = kCode;
        for (std::uint16_t h : halfwords) {
            bus_write_u16(bus, at, h);
            at += 2;
        }
        cpu.r[15] = kCode;
        cpu.thumb = 1;
    }
    CpuExit run(std::uint64_t budget = 1000) { return run_cpu(cpu, budget); }
};

constexpr std::uint32_t kNop = 0xE1A00000;     // MOV r0, r0
constexpr std::uint32_t kLoop = 0xEAFFFFFE;    // B .
constexpr std::uint32_t kReturn = 0xE12FFF1E;  // BX lr

TEST(InterpStops, ReturnSentinelStopsEvenFirstAndWithNoBudget) {
    Cpu m;
    m.cpu.r[15] = kReturnSentinel;
    EXPECT_TRUE(m.run(0).is_stop(StopKind::Returned));
    EXPECT_EQ(m.cpu.executed, 0u);

    m.arm({kNop, kReturn});
    EXPECT_EQ(m.run(0), CpuExit::budget_exhausted(kCode));
    EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
    EXPECT_EQ(m.cpu.executed, 2u);
}

TEST(InterpStops, BudgetCountsFromExecutedOnEntry) {
    Cpu m;
    m.arm({kNop, kNop, kNop, kReturn});
    m.cpu.executed = 100;
    EXPECT_EQ(m.run(2), CpuExit::budget_exhausted(kCode + 8));
    EXPECT_EQ(m.cpu.executed, 102u);
    EXPECT_TRUE(m.run(5).is_stop(StopKind::Returned));
    EXPECT_EQ(m.cpu.executed, 104u);
}

TEST(InterpStops, HookedTargetRunsItsFirstInstructionThenStopsWhenReachedAgain) {
    Cpu m;
    // 0: MOV r0, #0   4: ADD r0, r0, #1   8: CMP r0, #2   C: BNE 4 (back to ADD)   10: BX lr
    m.arm({0xE3A00000, 0xE2800001, 0xE3500002, 0x1AFFFFFC, kReturn});
    rehook(m.bus, kCode);
    rehook(m.bus, kCode + 0x10);
    EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Hooked, kCode + 0x10));
    EXPECT_EQ(m.cpu.r[0], 2u);
    // Resuming at the hooked address runs it.
    EXPECT_TRUE(m.run().is_stop(StopKind::Returned));

    // A hook outside main RAM (here ITCM) is found in the set.
    Cpu t;
    t.arm({0xE59FF000, kNop, 0x1FF8000});  // LDR pc, [pc]
    rehook(t.bus, 0x1FF8000);
    EXPECT_EQ(t.run(), CpuExit::stop(StopKind::Hooked, 0x1FF8000));
}

TEST(InterpStops, PendingInterruptStopsFromTheSecondInstructionUnlessMasked) {
    Cpu m;
    m.arm({kNop, kNop, kLoop});
    m.bus.irq_pending = 1;
    EXPECT_TRUE(m.run().is_stop(StopKind::InterruptPending));
    EXPECT_EQ(m.cpu.executed, 1u);
    EXPECT_EQ(m.cpu.r[15], kCode + 4);

    m.cpu.control = 0x92;  // I set
    EXPECT_EQ(m.run(50), CpuExit::budget_exhausted(kCode + 8));
}

TEST(InterpStops, ThumbLongBranchSurvivesAStopBetweenItsHalves) {
    Cpu m;
    // BL from kCode to kCode + 0x1000: offset 0x1000 - 4 = 0xFFC.
    m.thumb({0xF000, 0xFFFE});
    m.bus.irq_pending = 1;
    EXPECT_TRUE(m.run().is_stop(StopKind::InterruptPending));
    m.bus.irq_pending = 0;
    EXPECT_EQ(m.run(1), CpuExit::budget_exhausted(kCode + 0x1000));
    EXPECT_EQ(m.cpu.r[14], (kCode + 4) | 1);
    EXPECT_EQ(m.cpu.thumb, 1);
}

TEST(InterpStops, SwiStopsOnlyWhenItsConditionPasses) {
    Cpu m;
    m.arm({0x0F0B0000, 0x0F0B0000});  // SWIEQ 0x0B0000 twice
    m.cpu.z = 0;
    m.cpu.executed = 0;
    EXPECT_EQ(m.run(1), CpuExit::budget_exhausted(kCode + 4));
    m.cpu.z = 1;
    EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Swi, 0x0B));
    EXPECT_EQ(m.cpu.r[15], kCode + 8);

    m.thumb({0xDF2A});
    EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Swi, 0x2A));
    EXPECT_EQ(m.cpu.r[15], kCode + 2);
}

TEST(InterpUnhandled, ExceptionReturnsAndUnknownForms) {
    struct Case {
        std::uint32_t word;
        bool thumb;
    };
    const Case cases[] = {
        {0xE1B0F00E, false},  // MOVS pc, lr
        {0xE25EF004, false},  // SUBS pc, lr, #4
        {0xE8FD8000, false},  // LDMIA sp!, {pc}^
        {0xE8CD0001, false},  // STMIA sp, {r0}^
        {0xF5D1F000, false},  // PLD [r1]
        {0xE1C110D0, false},  // LDRD r1, [r1] (odd Rd)
        {0xED910000, false},  // LDC
        {0xE7F000F0, false},  // permanently undefined
        {0xE1200070, false},  // BKPT
        {0xE16F0E11, false},  // CLZ with bits 11-8 not all set
        {0xDE00, true},       // B with condition 14
        {0xBE00, true},       // BKPT
        {0xE801, true},       // BLX suffix with bit 0 set
    };
    for (const Case& c : cases) {
        Cpu m;
        if (c.thumb)
            m.thumb({static_cast<std::uint16_t>(c.word)});
        else
            m.arm({c.word});
        EXPECT_EQ(m.run(), CpuExit::unhandled(c.thumb, c.word, kCode)) << std::hex << c.word;
        EXPECT_EQ(m.cpu.executed, 1u);
    }
}

TEST(InterpMemory, UnalignedLoadsRotateOrDropTheLowBit) {
    Cpu m;
    bus_write_u32(m.bus, 0x2000000, 0x44332211);
    m.arm({0xE5910000, 0xE1D120B0, kReturn});  // LDR r0, [r1]; LDRH r2, [r1]
    m.cpu.r[1] = 0x2000001;
    m.run();
    EXPECT_EQ(m.cpu.r[0], 0x11443322u);
    EXPECT_EQ(m.cpu.r[2], 0x2211u);
}

TEST(InterpMemory, RefusedStoreFaultsWithTheComputedAddress) {
    Cpu m;
    m.arm({0xE5C10000});  // STRB r0, [r1]
    m.cpu.r[1] = 0x00FFFFFF;
    EXPECT_EQ(m.run(), CpuExit::memory_fault(0x00FFFFFF, kCode + 4));

    m.thumb({0x7008});  // STRB r0, [r1, #0]
    EXPECT_EQ(m.run(), CpuExit::memory_fault(0x00FFFFFF, kCode + 2));

    // STRD whose second word is refused (it wraps to 0): the first stays stored.
    m.arm({0xE1C120FC});  // STRD r2, [r1, #12]
    m.cpu.r[1] = 0xFFFFFFF0;
    m.cpu.r[2] = 0xAABBCCDD;
    EXPECT_EQ(m.run(), CpuExit::memory_fault(0, kCode + 4));
    EXPECT_EQ(bus_read_u32(m.bus, 0xFFFFFFFC), 0xAABBCCDDu);

    // PUSH lowers SP before its refused store.
    m.thumb({0xB401});  // PUSH {r0}
    m.cpu.r[13] = 0x100;
    EXPECT_EQ(m.run(), CpuExit::memory_fault(0xFC, kCode + 2));
    EXPECT_EQ(m.cpu.r[13], 0xFCu);
}

// ---- decoded instructions ----
//
// Code that has run once is decoded and cached; these runs go through the cache on purpose
// (every instruction after the second of a run comes from it).

constexpr std::uint32_t kItcmCode = 0x1FF8000;

void put_words(MemoryBus& bus, std::uint32_t at, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) {
        bus_write_u32(bus, at, w);
        at += 4;
    }
}
void put_halfwords(MemoryBus& bus, std::uint32_t at,
                   std::initializer_list<std::uint16_t> halfwords) {
    for (std::uint16_t h : halfwords) {
        bus_write_u16(bus, at, h);
        at += 2;
    }
}

constexpr std::uint32_t kMovR0_1 = 0xE3A00001, kMovR0_2 = 0xE3A00002;

TEST(InterpCodeCache, EveryWayOfWritingMemoryReachesCodeThatRan) {
    constexpr std::uint32_t kSource = 0x2300000;
    struct Path {
        const char* name;
        bool main_ram_only;
        std::uint32_t r0;  // after the routine runs again (it starts with 7)
        void (*write)(MemoryBus& bus, std::uint32_t at);
    };
    const Path paths[] = {
        {"word through the bus", false, 2,
         [](MemoryBus& b, std::uint32_t at) { bus_write_u32(b, at, kMovR0_2); }},
        {"bytes through the bus", false, 2,
         [](MemoryBus& b, std::uint32_t at) {
             for (std::uint32_t i = 0; i < 4; ++i)
                 bus_write_u8(b, at + i, static_cast<std::uint8_t>(kMovR0_2 >> (8 * i)));
         }},
        {"block through the bus", false, 2,
         [](MemoryBus& b, std::uint32_t at) {
             const Bytes bytes = {0x02, 0x00, 0xA0, 0xE3};
             bus_write_bytes(b, at, bytes);
         }},
        {"fill (ANDEQ r0, r0, r0)", false, 7,
         [](MemoryBus& b, std::uint32_t at) { bus_fill(b, at, 0, 4); }},
        {"native store", false, 2,
         [](MemoryBus& b, std::uint32_t at) { native_write_u32(b, at, kMovR0_2); }},
        {"halfword stores", false, 2,
         [](MemoryBus& b, std::uint32_t at) {
             cpu_write_u16(b, at, kMovR0_2 & 0xFFFF);
             cpu_write_u16(b, at + 2, kMovR0_2 >> 16);
         }},
        {"a mirror", false, 2,
         [](MemoryBus& b, std::uint32_t at) {
             bus_write_u32(b, at >= 0x2000000 ? at + 0x400000 : at & 0x7FFF, kMovR0_2);
         }},
        {"main RAM written directly and announced", true, 2,
         [](MemoryBus& b, std::uint32_t at) {
             std::memcpy(b.main_ram.data() + (at - 0x2000000), &kMovR0_2, 4);
             main_ram_written(b, at - 0x2000000, 4);
         }},
        {"DMA", false, 2,
         [](MemoryBus& b, std::uint32_t at) {
             bus_write_u32(b, kSource, kMovR0_2);
             bus_write_u32(b, 0x40000B0, kSource);
             bus_write_u32(b, 0x40000B4, at);
             bus_write_u32(b, 0x40000B8, 0x84000001);  // one word, now
         }},
        {"restore of a saved bus", false, 2,
         [](MemoryBus& b, std::uint32_t at) {
             BusClone saved = clone_bus(b);
             const bool itcm = at < 0x2000000;
             Bytes& region = itcm ? saved.itcm : saved.main_ram;
             std::memcpy(region.data() + (at - (itcm ? kItcmCode : 0x2000000)), &kMovR0_2, 4);
             restore_bus(b, saved);
         }},
    };
    for (std::uint32_t base : {kCode, kItcmCode}) {
        for (const Path& path : paths) {
            if (path.main_ram_only && base != kCode) continue;
            Cpu m;
            // MOV r0, #1 (patched); BX lr; and a loop around it so that it runs from the cache.
            put_words(m.bus, base, {kNop, kNop, kMovR0_1, kReturn});
            auto run = [&] {
                m.cpu.r[0] = 7;
                m.cpu.r[14] = kReturnSentinel;
                m.cpu.r[15] = base;
                m.cpu.thumb = 0;
                EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
                return m.cpu.r[0];
            };
            ASSERT_EQ(run(), 1u) << path.name;
            path.write(m.bus, base + 8);
            EXPECT_EQ(run(), path.r0) << path.name << " at " << std::hex << base;
        }
    }
}

TEST(InterpCodeCache, StoreIntoTheNextInstructionRunsTheNewOne) {
    // Each pass loads an instruction from a table, stores it over the instruction that follows
    // the store, and runs it: the second pass overwrites an instruction that already ran.
    constexpr std::uint32_t kTable = 0x2000400;
    {
        Cpu m;
        m.arm({
            0xE4942004,  // LDR r2, [r4], #4
            0xE50F2004,  // STR r2, [pc, #-4] (the next instruction)
            kNop,        // replaced
            0xE2555001,  // SUBS r5, r5, #1
            0x1AFFFFFA,  // BNE back to the LDR
            kReturn,
        });
        put_words(m.bus, kTable, {0xE2800001, 0xE2800010});  // ADD r0, r0, #1; ADD r0, r0, #16
        m.cpu.r[4] = kTable;
        m.cpu.r[5] = 2;
        EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
        EXPECT_EQ(m.cpu.r[0], 17u);
    }
    {
        Cpu m;
        m.thumb({
            0x8822,  // LDRH r2, [r4]
            0x3402,  // ADDS r4, #2
            0x8032,  // STRH r2, [r6] (r6: the next instruction)
            0x46C0,  // replaced
            0x3D01,  // SUBS r5, #1
            0xD1F9,  // BNE back to the LDRH
            0x4770,  // BX lr
        });
        put_halfwords(m.bus, kTable, {0x3001, 0x3010});  // ADDS r0, #1; ADDS r0, #16
        m.cpu.r[4] = kTable;
        m.cpu.r[5] = 2;
        m.cpu.r[6] = kCode + 6;
        EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
        EXPECT_EQ(m.cpu.r[0], 17u);
    }
}

TEST(InterpCodeCache, InterruptTestFollowsMsrAndStoresBehindTheBus) {
    // The store or MSR comes after two NOPs, where instructions run decoded.
    {
        Cpu m;
        m.arm({kNop, kNop, 0xE321F01F, kNop, kReturn});  // MSR CPSR_c, #0x1F (I clear)
        m.cpu.control = 0x92;
        m.bus.irq_pending = 1;
        EXPECT_TRUE(m.run().is_stop(StopKind::InterruptPending));
        EXPECT_EQ(m.cpu.executed, 3u);
        EXPECT_EQ(m.cpu.r[15], kCode + 12);
    }
    {
        Cpu m;
        bus_write_u32(m.bus, 0x40000B0, 0x2300000);  // DMA 0: one word, interrupt at the end
        bus_write_u32(m.bus, 0x40000B4, 0x2300100);
        m.arm({kNop, kNop, 0xE5801000, kNop, kReturn});  // STR r1, [r0]
        m.cpu.r[0] = 0x40000B8;
        m.cpu.r[1] = 0xC4000001;
        EXPECT_TRUE(m.run().is_stop(StopKind::InterruptPending));
        EXPECT_EQ(m.cpu.executed, 3u);
        EXPECT_EQ(m.bus.irq_pending, 1u << 8);
    }
}

TEST(InterpCodeCache, HookInsideCachedCodeFollowsUnhookAndRehook) {
    // r0 counts to 5 in a loop whose second instruction (X) increments r1.
    struct Case {
        const char* name;
        std::uint32_t base;
        bool thumb;
        std::uint32_t x;
    };
    const Case cases[] = {
        {"ARM in main RAM", kCode, false, kCode + 8},
        {"Thumb in main RAM", kCode, true, kCode + 4},
        {"ARM in the ITCM", kItcmCode, false, kItcmCode + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cpu m;
        if (c.thumb) {
            // MOVS r0, #0; ADDS r0, #1; ADDS r1, #1; CMP r0, #5; BNE back; BX lr
            put_halfwords(m.bus, c.base, {0x2000, 0x3001, 0x3101, 0x2805, 0xD1FB, 0x4770});
        } else {
            // MOV r0, #0; ADD r0, r0, #1; ADD r1, r1, #1; CMP r0, #5; BNE back; BX lr
            put_words(m.bus, c.base,
                      {0xE3A00000, 0xE2800001, 0xE2811001, 0xE3500005, 0x1AFFFFFB, kReturn});
        }
        auto start = [&] {
            m.cpu.r[0] = m.cpu.r[1] = 0;
            m.cpu.r[14] = kReturnSentinel;
            m.cpu.r[15] = c.base;
            m.cpu.thumb = c.thumb;
        };
        start();
        ASSERT_TRUE(m.run().is_stop(StopKind::Returned));  // now cached
        EXPECT_EQ(m.cpu.r[1], 5u);

        rehook(m.bus, c.x);
        start();
        EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Hooked, c.x));
        EXPECT_EQ(m.cpu.r[1], 0u);
        // Resuming there runs X, and the next pass stops again.
        EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Hooked, c.x));
        EXPECT_EQ(m.cpu.r[1], 1u);
        // A budget that ends at X: the hook is reported, not the budget.
        start();
        m.cpu.executed = 0;
        EXPECT_EQ(m.run(2), CpuExit::stop(StopKind::Hooked, c.x));

        unhook(m.bus, c.x);
        start();
        EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
        EXPECT_EQ(m.cpu.r[1], 5u);

        rehook(m.bus, c.x);
        start();
        EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Hooked, c.x));
        EXPECT_EQ(m.cpu.r[0], 1u);

        clear_hooks(m.bus);
        EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
        EXPECT_EQ(m.cpu.r[1], 5u);
    }
}

TEST(InterpCodeCache, LoopsStopWhereSingleStepsStopAndAtHookedBranchTargets) {
    // r0 counts to 200 in a loop of three instructions (L: add; compare; branch back to L), long
    // enough for several of the cache's slices; the loop lies inside a page or its branch back
    // crosses into the page before.
    struct Case {
        const char* name;
        std::uint32_t base;
        bool thumb;
    };
    const Case cases[] = {
        {"ARM within a page", kCode, false},
        {"ARM across pages", 0x2000800 - 8, false},
        {"Thumb within a page", kCode, true},
        {"Thumb across pages", 0x2000800 - 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t size = c.thumb ? 2 : 4;
        const std::uint32_t loop = c.base + size;
        auto load = [&](Cpu& m) {
            if (c.thumb) {  // MOVS r0, #0; L: ADDS r0, #1; CMP r0, #200; BNE L; BX lr
                put_halfwords(m.bus, c.base, {0x2000, 0x3001, 0x28C8, 0xD1FC, 0x4770});
            } else {  // MOV r0, #0; L: ADD r0, r0, #1; CMP r0, #200; BNE L; BX lr
                put_words(m.bus, c.base, {0xE3A00000, 0xE2800001, 0xE35000C8, 0x1AFFFFFC, kReturn});
            }
            m.cpu.r[0] = 0;
            m.cpu.r[14] = kReturnSentinel;
            m.cpu.r[15] = c.base;
            m.cpu.thumb = c.thumb;
            m.cpu.n = m.cpu.z = m.cpu.c = m.cpu.v = 0;
        };
        // The reference: one instruction per run.
        Cpu single;
        load(single);
        std::vector<GuestCpu> steps;
        while (single.cpu.r[15] != kReturnSentinel) {
            const CpuExit exit = single.run(1);
            steps.push_back(single.cpu);
            if (steps.back().r[15] == kReturnSentinel) break;
            ASSERT_EQ(exit, CpuExit::budget_exhausted(single.cpu.r[15]));
        }
        ASSERT_EQ(steps.size(), 2u + 3 * 200);
        for (std::uint64_t budget : {2, 3, 4, 255, 256, 257, 258, 512, 513, 600, 601}) {
            Cpu m;
            load(m);
            ASSERT_TRUE(m.run().is_stop(StopKind::Returned));  // now cached
            load(m);
            m.cpu.executed = 0;
            const GuestCpu& want = steps[budget - 1];
            EXPECT_EQ(m.run(budget), CpuExit::budget_exhausted(want.r[15])) << budget;
            EXPECT_EQ(m.cpu.executed, budget);
            EXPECT_EQ(m.cpu.r, want.r) << budget;
            EXPECT_EQ(m.cpu.cpsr(), want.cpsr()) << budget;
        }
        // A hook at the branch target stops each pass there.
        Cpu m;
        load(m);
        ASSERT_TRUE(m.run().is_stop(StopKind::Returned));
        load(m);
        rehook(m.bus, loop);
        for (std::uint32_t passes = 0; passes < 3; ++passes) {
            EXPECT_EQ(m.run(), CpuExit::stop(StopKind::Hooked, loop));
            EXPECT_EQ(m.cpu.r[0], passes);
        }
    }
}

TEST(InterpStatus, CpsrWordHasNoQFlagAndOneBank) {
    Cpu m;
    // MRS r0, CPSR; MRS r1, SPSR; QADD r2, r3, r4; MRS r5, CPSR; MSR CPSR_c, #0x92; BX lr
    m.arm({0xE10F0000, 0xE14F1000, 0xE1042053, 0xE10F5000, 0xE321F092, kReturn});
    m.cpu.n = m.cpu.z = m.cpu.c = m.cpu.v = 1;
    m.cpu.r[1] = 77;
    m.cpu.r[3] = 0x7FFFFFFF;
    m.cpu.r[4] = 1;
    EXPECT_TRUE(m.run().is_stop(StopKind::Returned));
    EXPECT_EQ(m.cpu.r[0], 0xF000001Fu);
    EXPECT_EQ(m.cpu.r[1], 0u);
    EXPECT_EQ(m.cpu.r[2], 0x7FFFFFFFu);
    EXPECT_EQ(m.cpu.r[5], 0xF000001Fu);
    EXPECT_EQ(m.cpu.control, 0x92);
    EXPECT_EQ(m.cpu.cpsr(), 0xF0000092u);

    // MSR of the flags field with bit 5 set leaves the state alone.
    m.arm({0xE328F20F, 0xE321F03F, kReturn});  // MSR CPSR_f, #0xF0000000; MSR CPSR_c, #0x3F
    m.cpu.n = m.cpu.z = m.cpu.c = m.cpu.v = 0;
    m.run();
    EXPECT_EQ(m.cpu.cpsr(), 0xF000001Fu);
    EXPECT_EQ(m.cpu.thumb, 0);
}

TEST(InterpArithmetic, CountLeadingZeros) {
    for (auto [in, out] : {std::pair{0u, 32u}, {1u, 31u}, {0x80000000u, 0u}, {0x00010000u, 15u}}) {
        Cpu m;
        m.arm({0xE16F0F11, kReturn});  // CLZ r0, r1
        m.cpu.r[1] = in;
        m.run();
        EXPECT_EQ(m.cpu.r[0], out) << in;
    }
}

TEST(InterpArithmetic, RegisterShiftsPastTheWidth) {
    struct Case {
        std::uint32_t word;  // MOVS r0, r1, <shift> r2
        std::uint32_t value, amount, carry_in;
        std::uint32_t result, carry;
    };
    const Case cases[] = {
        {0xE1B00211, 0x80000001, 0, 1, 0x80000001, 1},   // LSL by 0: value and carry kept
        {0xE1B00211, 0x80000001, 1, 0, 0x00000002, 1},   // LSL by 1
        {0xE1B00211, 0x80000001, 32, 0, 0, 1},           // LSL by 32: carry = bit 0
        {0xE1B00211, 0xFFFFFFFF, 33, 1, 0, 0},           // LSL by 33
        {0xE1B00211, 0xFFFFFFFF, 0x120, 1, 0, 1},        // only the low byte counts (0x20)
        {0xE1B00231, 0x80000000, 32, 0, 0, 1},           // LSR by 32: carry = bit 31
        {0xE1B00231, 0x80000000, 200, 1, 0, 0},          // LSR by 200
        {0xE1B00251, 0x80000000, 40, 0, 0xFFFFFFFF, 1},  // ASR by 40: the sign
        {0xE1B00251, 0x7FFFFFFF, 32, 1, 0, 0},           // ASR by 32 of a positive value
        {0xE1B00271, 0x80000001, 32, 0, 0x80000001, 1},  // ROR by 32: carry = bit 31
        {0xE1B00271, 0x00000001, 64, 1, 0x00000001, 0},  // ROR by 64
        {0xE1B00271, 0x00000003, 33, 0, 0x80000001, 1},  // ROR by 33 = ROR by 1
    };
    for (const Case& c : cases) {
        Cpu m;
        m.arm({c.word, kReturn});
        m.cpu.r[1] = c.value;
        m.cpu.r[2] = c.amount;
        m.cpu.c = static_cast<std::uint8_t>(c.carry_in);
        m.run();
        EXPECT_EQ(m.cpu.r[0], c.result) << std::hex << c.word << " by " << c.amount;
        EXPECT_EQ(m.cpu.c, c.carry) << std::hex << c.word << " by " << c.amount;
    }
}

TEST(InterpDiagnostics, CountersSaturateAndCoverMainRamAndItcm) {
    Cpu m;
    std::vector<std::uint32_t> counters(kCounterCount, 0);
    counters[(kCode - 0x2000000) / 2] = 0xFFFFFFFE;
    m.cpu.counters = counters;
    m.arm({kNop, 0xE3A0F47F});  // MOV pc, #0x7F000000 (outside both windows)
    m.run(2);
    m.arm({kNop});
    m.run(1);
    EXPECT_EQ(counters[(kCode - 0x2000000) / 2], 0xFFFFFFFFu);
    EXPECT_EQ(counters[(kCode + 4 - 0x2000000) / 2], 1u);

    // ITCM code at 0x1FF8010.
    const std::uint32_t itcm_code = 0x1FF8010;
    bus_write_u32(m.bus, itcm_code, kNop);
    m.cpu.r[15] = itcm_code;
    m.run(1);
    EXPECT_EQ(counters[0x200000 + 8], 1u);
}

TEST(InterpDiagnostics, TraceWindowOpensOnceAndClosesForGood) {
    Cpu m;
    // 0: MOV r0, #1   4: ADD r0, r0, #1   8: B 4
    m.arm({0xE3A00001, 0xE2800001, 0xEAFFFFFD});
    m.cpu.trace_on = 1;
    m.cpu.trace_start = kCode + 4;
    m.cpu.trace_stop = kCode + 8;
    m.run(1);
    EXPECT_FALSE(m.cpu.trace.has_value());
    m.run(1);  // the ADD opens the window and is recorded
    ASSERT_TRUE(m.cpu.trace.has_value());
    ASSERT_EQ(m.cpu.trace->size(), 1u);
    EXPECT_EQ((*m.cpu.trace)[0].pc, kCode + 4);
    EXPECT_EQ((*m.cpu.trace)[0].r[0], 2u);
    EXPECT_EQ((*m.cpu.trace)[0].r[15], kCode + 8);
    m.run(20);  // the B closes it; the ADDs that follow are not recorded
    EXPECT_EQ(m.cpu.trace_stopped, 1);
    EXPECT_EQ(m.cpu.trace->size(), 1u);
}

TEST(InterpDiagnostics, TraceHoldsAtMostThreeMillionRows) {
    Cpu m;
    m.arm({kLoop});
    m.cpu.trace_on = 1;
    m.cpu.trace_start = kCode;
    m.cpu.trace_stop = 0;
    m.run(kTraceLimit + 5);
    ASSERT_TRUE(m.cpu.trace.has_value());
    EXPECT_EQ(m.cpu.trace->size(), kTraceLimit);
    EXPECT_EQ(m.cpu.executed, kTraceLimit + 5);
}

TEST(InterpExitText, EveryExitHasItsText) {
    EXPECT_EQ(format_cpu_exit(CpuExit::memory_fault(0xFFFFFF, 0x2000104)),
              "memory access at 0xffffff outside the memory map (pc 0x2000104)");
    EXPECT_EQ(format_cpu_exit(CpuExit::unhandled(false, 0xE1B0F00E, 0x2000100)),
              "unhandled ARM instruction 0xe1b0f00e at 0x2000100");
    EXPECT_EQ(format_cpu_exit(CpuExit::unhandled(true, 0xDE00, 0x2000100)),
              "unhandled Thumb instruction 0xde00 at 0x2000100");
    EXPECT_EQ(format_cpu_exit(CpuExit::budget_exhausted(0x2000108)),
              "instruction budget exhausted (pc 0x2000108)");
}

}  // namespace
}  // namespace km
