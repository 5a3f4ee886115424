// Seeded random instruction sequences, run under the interpreter and under qemu-arm as an ARM946,
// must leave the same registers, flags and memory.
//
// Each generated program holds many short sequences, half ARM and half Thumb. A sequence loads
// r0-r12 from its own table, sets the flags, runs its random instructions, and stores r0-r12 and
// the CPSR in its own record. Loads and stores go to the sequence's own 256-byte window through a
// base register no instruction writes (r10 in ARM, r7 in Thumb). The program then writes every
// record and window to its standard output and exits.
//
// Left out, because the interpreter deliberately differs from the processor there (its own
// tests cover them): unaligned loads and stores, stores of the program counter, MRS (mode bits),
// the Q flag (masked from the CPSR), shifts by a register with the program counter as an
// operand; and the encodings the architecture leaves unpredictable.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/guest_program.hpp"
#include "support/run.hpp"

namespace km {
namespace {

using u32 = std::uint32_t;

constexpr u32 kBase = 0x2000000;
constexpr u32 kTables = kBase + 0x40000;     // 13 initial registers per sequence, 64 bytes apart
constexpr u32 kRecords = kTables + 0x10000;  // r0-r12 and the CPSR per sequence, 64 bytes apart
constexpr u32 kWindows = kTables + 0x20000;  // 256 bytes of data per sequence
constexpr u32 kSequences = 400;
constexpr u32 kUnits = 14;

class Generator {
  public:
    explicit Generator(u32 seed) : rng_(seed) {}

    u32 below(u32 n) { return static_cast<u32>(rng_() % n); }
    bool chance(u32 percent) { return below(100) < percent; }
    u32 word() { return static_cast<u32>(rng_()); }
    template <class T, std::size_t N>
    T pick(const T (&items)[N]) {
        return items[below(N)];
    }

    // ---- ARM ----

    static constexpr u32 kArmDest[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12};

    u32 arm_dest() { return pick(kArmDest); }
    u32 arm_source() { return below(13); }
    u32 condition() { return chance(55) ? 14 : below(14); }

    u32 data_processing() {
        const u32 op = below(16);
        const bool test = op >= 8 && op <= 11;
        const u32 s = test ? 1 : below(2);
        const u32 rd = test ? 0 : arm_dest();
        const bool moves = op == 13 || op == 15;
        u32 w = op << 21 | s << 20 | rd << 12;
        switch (below(3)) {
            case 0:  // rotated immediate
                w |= 1u << 25 | below(16) << 8 | below(256);
                w |= (moves ? 0 : (chance(8) ? 15 : arm_source())) << 16;
                break;
            case 1:  // register shifted by an immediate
                w |= below(32) << 7 | below(4) << 5 | (chance(5) ? 15 : arm_source());
                w |= (moves ? 0 : (chance(8) ? 15 : arm_source())) << 16;
                break;
            default:  // register shifted by a register
                w |= arm_source() << 8 | below(4) << 5 | 1u << 4 | arm_source();
                w |= (moves ? 0 : arm_source()) << 16;
                break;
        }
        return w;
    }

    u32 multiply() {
        const u32 rd = arm_dest(), accumulate = below(2);
        u32 rm = arm_source();
        while (rm == rd) rm = arm_source();
        return accumulate << 21 | below(2) << 20 | rd << 16 |
               (accumulate ? arm_source() : 0) << 12 | arm_source() << 8 | 0x90 | rm;
    }

    u32 multiply_long() {
        const u32 lo = arm_dest();
        u32 hi = arm_dest();
        while (hi == lo) hi = arm_dest();
        u32 rm = arm_source();
        while (rm == lo || rm == hi) rm = arm_source();
        return 1u << 23 | below(4) << 21 | below(2) << 20 | hi << 16 | lo << 12 |
               arm_source() << 8 | 0x90 | rm;
    }

    u32 dsp_multiply() {
        const u32 op = below(4);
        u32 w = 1u << 24 | op << 21 | arm_source() << 8 | 0x80 | below(4) << 5 | arm_source();
        if (op == 2) {  // SMLALxy: distinct RdHi, RdLo
            const u32 lo = arm_dest();
            u32 hi = arm_dest();
            while (hi == lo) hi = arm_dest();
            return w | hi << 16 | lo << 12;
        }
        w |= arm_dest() << 16;
        if (op == 0 || (op == 1 && (w & 0x20) == 0)) w |= arm_source() << 12;
        return w;
    }

    u32 saturating() {
        return 1u << 24 | below(4) << 21 | arm_source() << 16 | arm_dest() << 12 | 0x50 |
               arm_source();
    }

    u32 count_leading_zeros() { return 0x016F0F10 | arm_dest() << 12 | arm_source(); }

    // Word or byte transfer at r10 + or - an aligned immediate.
    u32 transfer() {
        const u32 byte = below(2), load = below(2);
        const u32 offset = byte ? below(128) : below(32) * 4;
        const u32 rd = load ? arm_dest() : arm_source();
        return 1u << 26 | 1u << 24 | below(2) << 23 | byte << 22 | load << 20 | 10u << 16 |
               rd << 12 | offset;
    }

    // Halfword, signed and doubleword transfers at r10 + or - an aligned immediate.
    u32 extra_transfer() {
        const u32 kind = below(6);  // STRH, LDRH, LDRSB, LDRSH, LDRD, STRD
        static constexpr u32 load[] = {0, 1, 1, 1, 0, 0};
        static constexpr u32 sh[] = {1, 1, 2, 3, 2, 3};
        u32 offset, rd;
        if (kind >= 4) {
            offset = below(16) * 8;
            static constexpr u32 pairs[] = {0, 2, 4, 6, 8};
            rd = pick(pairs);
        } else {
            offset = kind == 2 ? below(128) : below(64) * 2;
            rd = load[kind] ? arm_dest() : arm_source();
        }
        return 1u << 24 | below(2) << 23 | 1u << 22 | load[kind] << 20 | 10u << 16 | rd << 12 |
               (offset & 0xF0) << 4 | 0x90 | sh[kind] << 5 | (offset & 15);
    }

    u32 block_transfer() {
        const u32 load = below(2);
        u32 list = 0;
        while (list == 0) {
            for (u32 r = 0; r < 13; ++r)
                if (r != 10 && chance(35)) list |= 1u << r;
            if (load == 0 && chance(20)) list |= 1u << 10;
        }
        return 1u << 27 | below(4) << 23 | load << 20 | 10u << 16 | list;
    }

    u32 swap() {
        u32 rd = arm_dest(), rm = arm_source();
        while (rm == 10) rm = arm_source();
        return 1u << 24 | below(2) << 22 | 10u << 16 | rd << 12 | 0x90 | rm;
    }

    u32 move_to_flags() {
        if (chance(50)) return 0x0328F200 | below(16);  // MSR CPSR_f, #imm
        return 0x0128F000 | arm_source();               // MSR CPSR_f, Rm
    }

    // One ARM unit: an instruction, or a conditional branch over the next few units.
    void arm_units(std::vector<u32>& out, u32 count) {
        while (count-- > 0) {
            const u32 kind = below(100);
            if (kind < 8 && count > 0) {
                const u32 skip = std::min(count, below(3));
                std::vector<u32> skipped;
                arm_units(skipped, skip);
                count -= skip;
                // B: target = address + 8 + imm * 4.
                const u32 imm = static_cast<u32>(static_cast<int>(skipped.size()) - 1) & 0xFFFFFF;
                out.push_back(condition() << 28 | 0x0A000000 | imm);
                out.insert(out.end(), skipped.begin(), skipped.end());
                continue;
            }
            u32 w;
            if (kind < 45)
                w = data_processing();
            else if (kind < 52)
                w = multiply();
            else if (kind < 57)
                w = multiply_long();
            else if (kind < 63)
                w = dsp_multiply();
            else if (kind < 67)
                w = saturating();
            else if (kind < 70)
                w = count_leading_zeros();
            else if (kind < 80)
                w = transfer();
            else if (kind < 88)
                w = extra_transfer();
            else if (kind < 93)
                w = block_transfer();
            else if (kind < 96)
                w = swap();
            else
                w = move_to_flags();
            out.push_back(condition() << 28 | w);
        }
    }

    // ---- Thumb ----

    u32 thumb_dest() { return below(7); }  // r0-r6
    u32 thumb_source() { return below(8); }
    u32 high_dest() {
        static constexpr u32 regs[] = {8, 9, 11, 12};
        return pick(regs);
    }

    void thumb_units(std::vector<std::uint16_t>& out, u32 count) {
        while (count-- > 0) {
            const u32 kind = below(100);
            u32 h;
            if (kind < 8 && count > 0) {
                const u32 skip = std::min(count, below(3));
                std::vector<std::uint16_t> skipped;
                thumb_units(skipped, skip);
                count -= skip;
                // B<cond>: target = address + 4 + imm * 2.
                const u32 imm = static_cast<u32>(static_cast<int>(skipped.size()) - 1) & 0xFF;
                out.push_back(static_cast<std::uint16_t>(0xD000 | below(14) << 8 | imm));
                out.insert(out.end(), skipped.begin(), skipped.end());
                continue;
            }
            if (kind < 18) {  // shift by an immediate
                h = below(3) << 11 | below(32) << 6 | thumb_source() << 3 | thumb_dest();
            } else if (kind < 28) {  // add, subtract: register or 3-bit immediate
                h = 0x1800 | below(4) << 9 | below(8) << 6 | thumb_source() << 3 | thumb_dest();
            } else if (kind < 38) {  // MOV, CMP, ADD, SUB with an 8-bit immediate
                h = 0x2000 | below(4) << 11 | thumb_dest() << 8 | below(256);
            } else if (kind < 62) {  // register operations
                h = 0x4000 | below(16) << 6 | thumb_source() << 3 | thumb_dest();
            } else if (kind < 70) {  // high registers: ADD, CMP, MOV, one operand high at least
                const u32 op = below(3);
                u32 rd = chance(50) ? high_dest() : thumb_dest();
                u32 rm = below(13);
                if (rd < 8 && rm < 8) rm = high_dest();
                h = 0x4400 | op << 8 | (rd & 8) << 4 | rm << 3 | (rd & 7);
            } else if (kind < 88) {         // loads and stores at r7 + an aligned immediate
                const u32 form = below(6);  // STR, LDR, STRB, LDRB, STRH, LDRH
                static constexpr u32 top[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
                const bool load = (form & 1) != 0;
                h = top[form] | below(32) << 6 | 7u << 3 | (load ? thumb_dest() : thumb_source());
            } else if (kind < 94) {     // STMIA / LDMIA through r6 = r7
                out.push_back(0x1C3E);  // ADDS r6, r7, #0
                u32 list = 0;
                while (list == 0) list = below(64);
                h = (chance(50) ? 0xC000 : 0xC800) | 6u << 8 | list;
            } else {  // MUL
                h = 0x4340 | thumb_source() << 3 | thumb_dest();
            }
            out.push_back(static_cast<std::uint16_t>(h));
        }
    }

  private:
    std::mt19937 rng_;
};

struct Program {
    std::vector<std::uint8_t> image;         // from kBase
    std::vector<std::vector<u32>> listings;  // each sequence's random part, for messages
    std::vector<bool> thumb;

    void put32(u32 address, u32 v) {
        const u32 at = address - kBase;
        if (image.size() < at + 4) image.resize(at + 4, 0);
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void put16(u32 address, u32 v) {
        const u32 at = address - kBase;
        if (image.size() < at + 2) image.resize(at + 2, 0);
        image[at] = static_cast<std::uint8_t>(v);
        image[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
};

// Writes a program: ARM words and Thumb halfwords from kBase on.
struct Emitter {
    Program& p;
    u32 pc = kBase;

    void arm(u32 w) {
        p.put32(pc, w);
        pc += 4;
    }
    void thumb(std::uint16_t h) {
        p.put16(pc, h);
        pc += 2;
    }
    // lr = value, by a literal word jumped over.
    void load_lr(u32 value) {
        arm(0xE59FE000);  // LDR lr, [pc]
        arm(0xEA000000);  // B over the literal
        arm(value);
    }
    // BL (ARM target) or BLX (Thumb target) to a word-aligned address.
    void call(u32 target, bool thumb_target) {
        const u32 offset = ((target - (pc + 8)) >> 2) & 0xFFFFFF;
        arm((thumb_target ? 0xFA000000 : 0xEB000000) | offset);
    }
    // Stores r0-r12 and the CPSR at `address`.
    void save_state(u32 address) {
        load_lr(address);
        arm(0xE88E1FFF);  // STMIA lr, {r0-r12}
        arm(0xE10F0000);  // MRS r0, CPSR
        arm(0xE58E0034);  // STR r0, [lr, #52]
    }
    // write(1, records, n * 64); write(1, windows, n * 256); exit(0)
    void finish() {
        auto syscall_write = [&](u32 address, u32 length) {
            load_lr(address);
            arm(0xE1A0100E);  // MOV r1, lr
            load_lr(length);
            arm(0xE1A0200E);  // MOV r2, lr
            arm(0xE3A00001);  // MOV r0, #1
            arm(0xE3A07004);  // MOV r7, #4
            arm(0xEF000000);  // SVC #0
        };
        syscall_write(kRecords, kSequences * 64);
        syscall_write(kWindows, kSequences * 256);
        arm(0xE3A00000);  // MOV r0, #0
        arm(0xE3A07001);  // MOV r7, #1
        arm(0xEF000000);  // SVC #0
    }
};

// Sequence i's initial registers (r10, and r7 for Thumb, pointing into its window) and its
// window's data.
void put_registers_and_window(Generator& g, Program& p, u32 i, bool thumb) {
    const u32 table = kTables + i * 64, window = kWindows + i * 256;
    for (u32 r = 0; r < 13; ++r) {
        u32 v = g.word();
        static constexpr u32 amounts[] = {0, 1, 31, 32, 33, 64, 255, 256};
        static constexpr u32 edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        if (r == 11 || r == 12 || g.chance(30))  // shift amounts
            v = g.chance(50) ? g.pick(amounts) : g.below(70);
        else if (g.chance(10))
            v = g.pick(edges);
        p.put32(table + r * 4, v);
    }
    p.put32(table + 10 * 4, window + 128);
    if (thumb) p.put32(table + 7 * 4, window + 128);
    for (u32 k = 0; k < 256; k += 4) p.put32(window + k, g.word());
}

// The program of one seed.
Program generate(u32 seed) {
    Generator g(seed);
    Program p;
    Emitter e{p};
    for (u32 i = 0; i < kSequences; ++i) {
        const bool thumb = i % 2 == 1;
        put_registers_and_window(g, p, i, thumb);
        e.load_lr(kTables + i * 64);
        e.arm(0xE89E1FFF);                // LDMIA lr, {r0-r12}
        e.arm(0xE328F200 | g.below(16));  // MSR CPSR_f, #flags
        std::vector<u32> listing;
        if (!thumb) {
            g.arm_units(listing, kUnits);
            for (u32 w : listing) e.arm(w);
        } else {
            e.arm(0xE28FE001);  // ADD lr, pc, #1
            e.arm(0xE12FFF1E);  // BX lr
            std::vector<std::uint16_t> halves;
            g.thumb_units(halves, kUnits);
            for (std::uint16_t h : halves) {
                e.thumb(h);
                listing.push_back(h);
            }
            if (e.pc % 4 != 0) e.thumb(0x46C0);  // MOV r8, r8
            e.thumb(0x4778);                     // BX pc
            e.thumb(0x46C0);
        }
        e.save_state(kRecords + i * 64);
        p.listings.push_back(std::move(listing));
        p.thumb.push_back(thumb);
    }
    e.finish();
    EXPECT_LT(e.pc, kTables);
    return p;
}

// Self-modifying code. Sequence i owns a routine of 13 words at kRoutines + i * 64, ARM or
// Thumb, of random units ending in a return. The sequence loads its registers, calls the
// routine, saves its state, replaces the routine with a second one of the same size (half the
// sequences by a block store from the sequence's own code, half by a copy loop, Thumb ones
// halfword by halfword), restores its state and calls the new routine. The routines lie in
// pages of their own, away from the code that writes them.
constexpr u32 kRoutines = kBase + 0x30000;
constexpr u32 kPatches = kTables + 0x40000;  // the second routines, 64 bytes apart
constexpr u32 kScratch = kTables + 0x50000;  // state saved across the replacement
constexpr u32 kRoutineWords = 13;

// A routine of random units and a return, padded to kRoutineWords words; its listing.
std::vector<u32> routine(Generator& g, bool thumb, Program& p, u32 address) {
    std::vector<u32> listing;
    if (!thumb) {
        g.arm_units(listing, kRoutineWords - 1);
        for (u32 k = 0; k < listing.size(); ++k) p.put32(address + 4 * k, listing[k]);
        p.put32(address + 4 * (kRoutineWords - 1), 0xE12FFF1E);  // BX lr
        return listing;
    }
    std::vector<std::uint16_t> halves;
    g.thumb_units(halves, 10);  // at most 20 halfwords
    u32 at = address;
    for (std::uint16_t h : halves) {
        p.put16(at, h);
        at += 2;
        listing.push_back(h);
    }
    p.put16(at, 0x4770);                                                           // BX lr
    for (at += 2; at < address + 4 * kRoutineWords; at += 2) p.put16(at, 0x46C0);  // MOV r8, r8
    return listing;
}

Program generate_self_modifying(u32 seed) {
    Generator g(seed);
    Program p;
    Emitter e{p};
    for (u32 i = 0; i < kSequences; ++i) {
        const bool thumb = i % 2 == 1, by_copy = i % 4 >= 2;
        const u32 code = kRoutines + i * 64, patch = kPatches + i * 64, scratch = kScratch + i * 64;
        put_registers_and_window(g, p, i, thumb);
        std::vector<u32> listing = routine(g, thumb, p, code);
        const std::vector<u32> second = routine(g, thumb, p, patch);
        listing.insert(listing.end(), second.begin(), second.end());

        e.load_lr(kTables + i * 64);
        e.arm(0xE89E1FFF);                // LDMIA lr, {r0-r12}
        e.arm(0xE328F200 | g.below(16));  // MSR CPSR_f, #flags
        e.call(code, thumb);
        e.save_state(scratch);
        if (!by_copy) {
            e.load_lr(patch);
            e.arm(0xE89E1FFF);  // LDMIA lr, {r0-r12}
            e.load_lr(code);
            e.arm(0xE88E1FFF);  // STMIA lr, {r0-r12}
        } else {
            e.load_lr(patch);
            e.arm(0xE1A0000E);  // MOV r0, lr
            e.load_lr(code);
            e.arm(0xE1A0100E);  // MOV r1, lr
            if (!thumb) {
                e.arm(0xE3A0200D);  // MOV r2, #13
                e.arm(0xE4903004);  // LDR r3, [r0], #4
                e.arm(0xE4813004);  // STR r3, [r1], #4
            } else {
                e.arm(0xE3A0201A);  // MOV r2, #26
                e.arm(0xE0D030B2);  // LDRH r3, [r0], #2
                e.arm(0xE0C130B2);  // STRH r3, [r1], #2
            }
            e.arm(0xE2522001);  // SUBS r2, r2, #1
            e.arm(0x1AFFFFFB);  // BNE back to the load
        }
        e.load_lr(scratch);
        e.arm(0xE59E0034);  // LDR r0, [lr, #52]
        e.arm(0xE128F000);  // MSR CPSR_f, r0
        e.arm(0xE89E1FFF);  // LDMIA lr, {r0-r12}
        e.call(code, thumb);
        e.save_state(kRecords + i * 64);
        p.listings.push_back(std::move(listing));
        p.thumb.push_back(thumb);
    }
    p.put32(kScratch + kSequences * 64 - 4, 0);  // the scratch area is part of the image
    e.finish();
    EXPECT_LT(e.pc, kRoutines);
    return p;
}

// The CPSR words hold the mode bits and the Q flag, which the interpreter does not model.
std::string mask_status(std::string out) {
    for (u32 i = 0; i < kSequences && (i + 1) * 64 <= out.size(); ++i) {
        out[i * 64 + 52] = 0;
        out[i * 64 + 53] = 0;
        out[i * 64 + 54] = 0;
        out[i * 64 + 55] = static_cast<char>(out[i * 64 + 55] & 0xF0);
    }
    return out;
}

std::string explain(const Program& p, u32 seed, const std::string& ours,
                    const std::string& theirs) {
    std::size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    const u32 sequence = at < kSequences * 64 ? static_cast<u32>(at / 64)
                                              : static_cast<u32>((at - kSequences * 64) / 256);
    std::string text = "seed " + std::to_string(seed) + ", sequence " + std::to_string(sequence) +
                       (at < kSequences * 64 ? " (registers)" : " (memory)") +
                       (p.thumb[sequence] ? ", Thumb:" : ", ARM:");
    char buffer[16];
    for (u32 w : p.listings[sequence]) {
        std::snprintf(buffer, sizeof buffer, p.thumb[sequence] ? " %04x" : " %08x", w);
        text += buffer;
    }
    if (at < kSequences * 64) {
        auto dump = [&](const std::string& s) {
            std::string line;
            for (u32 k = 0; k < 56; k += 4) {
                u32 v = 0;
                for (int b = 3; b >= 0; --b)
                    v = v << 8 | static_cast<std::uint8_t>(s[sequence * 64 + k + b]);
                std::snprintf(buffer, sizeof buffer, " %08x", v);
                line += buffer;
            }
            return line;
        };
        text += "\n ours (r0-r12, cpsr):" + dump(ours) + "\n qemu (r0-r12, cpsr):" + dump(theirs);
    }
    return text;
}

// Writes the program of a seed as an executable and compares its output under both.
void expect_same_as_qemu(const std::string& qemu, const std::string& name, u32 seed,
                         const Program& p) {
    const std::filesystem::path dir = std::filesystem::path(TEST_BINARY_DIR) / "interp_random";
    std::filesystem::create_directories(dir);
    const Bytes elf = test::arm_elf_executable(kBase, p.image, kBase);
    const std::filesystem::path path = dir / (name + std::to_string(seed) + ".elf");
    ASSERT_TRUE(write_file_whole(path, elf).has_value());
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const test::GuestProgramRun ours = test::run_guest_program(elf, 10'000'000);
    ASSERT_EQ(ours.failure, "") << "seed " << seed;
    const test::RunResult theirs = test::run_program(qemu, {"-cpu", "arm946", path.string()});
    ASSERT_EQ(theirs.exit_code, 0) << "seed " << seed << ": " << theirs.err;
    ASSERT_EQ(theirs.out.size(), kSequences * (64 + 256));
    const std::string a = mask_status(ours.out), b = mask_status(theirs.out);
    EXPECT_TRUE(a == b) << explain(p, seed, a, b);
}

TEST(InterpRandomSequences, AgreeWithQemu) {
    const std::string qemu = test::find_qemu_arm();
    if (qemu.empty()) GTEST_SKIP() << "qemu-arm not found: install qemu-user (scripts/packages.sh)";
    for (u32 seed : {1u, 2u, 3u, 4u, 5u, 6u})
        expect_same_as_qemu(qemu, "seed", seed, generate(seed));
}

// Routines that ran are overwritten, by stores and by a copy loop, and run again: the second
// run must be the new code in both states.
TEST(InterpRandomSequences, RewrittenRoutinesAgreeWithQemu) {
    const std::string qemu = test::find_qemu_arm();
    if (qemu.empty()) GTEST_SKIP() << "qemu-arm not found: install qemu-user (scripts/packages.sh)";
    for (u32 seed : {11u, 12u, 13u})
        expect_same_as_qemu(qemu, "rewritten", seed, generate_self_modifying(seed));
}

}  // namespace
}  // namespace km
