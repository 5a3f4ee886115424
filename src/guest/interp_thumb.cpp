// The Thumb instruction set: the decode table, one line per instruction form, and the handlers.
// The dispatch table (1024 entries, by bits 15-6) is derived from the lines at compile time.

#include <utility>

#include "guest/interp_exec.hpp"

namespace km::interp {
namespace {

// The kinds of handler a form line can name. execute picks its handler by this value at compile
// time, and specialised_bits says which index bits each kind is instantiated on.
enum class ThumbOp : u8 {
    ShiftImm,   // LSL, LSR, ASR by an immediate
    AddSubReg,  // ADD, SUB of a register
    AddSubImm,  // ADD, SUB of a 3-bit immediate
    Imm8,       // MOV, CMP, ADD, SUB with an 8-bit immediate
    Alu,        // the sixteen register ALU operations
    HiAdd,
    HiCmp,
    HiMov,
    Bx,
    Blx,
    LoadPc,      // LDR PC-relative
    RegOffset,   // loads and stores with a register offset
    ImmOffset,   // loads and stores with a 5-bit immediate offset
    SpRelative,  // STR, LDR SP-relative
    AddPcSp,     // ADD Rd, PC or SP
    AdjustSp,    // ADD SP, +- imm7
    Push,
    Pop,
    Stmia,
    Ldmia,
    CondBranch,
    Swi,
    Branch,
    BlxSuffix,
    BlPrefix,
    BlSuffix,
    Undefined,
};

using F = Form<ThumbOp>;
using enum ThumbOp;

// Fields: d Rd, m Rm or Rs, n Rn, i immediate, D M the high bits of Rd and Rm, R LR or PC in a
// register list, g register list, c condition, x ignored.
constexpr F thumb_forms[] = {
    {"00000iiiiimmmddd", "LSL", ShiftImm},    {"00001iiiiimmmddd", "LSR", ShiftImm},
    {"00010iiiiimmmddd", "ASR", ShiftImm},    {"0001100mmmnnnddd", "ADD", AddSubReg},
    {"0001101mmmnnnddd", "SUB", AddSubReg},   {"0001110iiinnnddd", "ADD", AddSubImm},
    {"0001111iiinnnddd", "SUB", AddSubImm},   {"00100dddiiiiiiii", "MOV", Imm8},
    {"00101nnniiiiiiii", "CMP", Imm8},        {"00110dddiiiiiiii", "ADD", Imm8},
    {"00111dddiiiiiiii", "SUB", Imm8},        {"0100000000mmmddd", "AND", Alu},
    {"0100000001mmmddd", "EOR", Alu},         {"0100000010mmmddd", "LSL", Alu},
    {"0100000011mmmddd", "LSR", Alu},         {"0100000100mmmddd", "ASR", Alu},
    {"0100000101mmmddd", "ADC", Alu},         {"0100000110mmmddd", "SBC", Alu},
    {"0100000111mmmddd", "ROR", Alu},         {"0100001000mmmddd", "TST", Alu},
    {"0100001001mmmddd", "NEG", Alu},         {"0100001010mmmddd", "CMP", Alu},
    {"0100001011mmmddd", "CMN", Alu},         {"0100001100mmmddd", "ORR", Alu},
    {"0100001101mmmddd", "MUL", Alu},         {"0100001110mmmddd", "BIC", Alu},
    {"0100001111mmmddd", "MVN", Alu},         {"01000100DMmmmddd", "ADD", HiAdd},
    {"01000101DMmmmddd", "CMP", HiCmp},       {"01000110DMmmmddd", "MOV", HiMov},
    {"010001110Mmmmxxx", "BX", Bx},           {"010001111Mmmmxxx", "BLX", Blx},
    {"01001dddiiiiiiii", "LDR", LoadPc},      {"0101000mmmnnnddd", "STR", RegOffset},
    {"0101001mmmnnnddd", "STRH", RegOffset},  {"0101010mmmnnnddd", "STRB", RegOffset},
    {"0101011mmmnnnddd", "LDRSB", RegOffset}, {"0101100mmmnnnddd", "LDR", RegOffset},
    {"0101101mmmnnnddd", "LDRH", RegOffset},  {"0101110mmmnnnddd", "LDRB", RegOffset},
    {"0101111mmmnnnddd", "LDRSH", RegOffset}, {"01100iiiiinnnddd", "STR", ImmOffset},
    {"01101iiiiinnnddd", "LDR", ImmOffset},   {"01110iiiiinnnddd", "STRB", ImmOffset},
    {"01111iiiiinnnddd", "LDRB", ImmOffset},  {"10000iiiiinnnddd", "STRH", ImmOffset},
    {"10001iiiiinnnddd", "LDRH", ImmOffset},  {"10010dddiiiiiiii", "STR", SpRelative},
    {"10011dddiiiiiiii", "LDR", SpRelative},  {"10100dddiiiiiiii", "ADD", AddPcSp},
    {"10101dddiiiiiiii", "ADD", AddPcSp},     {"101100000iiiiiii", "ADD", AdjustSp},
    {"101100001iiiiiii", "SUB", AdjustSp},    {"1011010Rgggggggg", "PUSH", Push},
    {"1011110Rgggggggg", "POP", Pop},         {"1011xxxxxxxxxxxx", "(miscellaneous)", Undefined},
    {"11000nnngggggggg", "STMIA", Stmia},     {"11001nnngggggggg", "LDMIA", Ldmia},
    {"1101cccciiiiiiii", "B", CondBranch},    {"11011110xxxxxxxx", "(undefined)", Undefined},
    {"11011111iiiiiiii", "SWI", Swi},         {"11100iiiiiiiiiii", "B", Branch},
    {"11101iiiiiiiiii0", "BLX", BlxSuffix},   {"11110iiiiiiiiiii", "BL", BlPrefix},
    {"11111iiiiiiiiiii", "BL", BlSuffix},
};

// Bits 15-6 of a halfword form the 10-bit dispatch index, so index = h >> 6 and there are 1024
// slots.
constexpr u32 kIndexMask = 0xFFC0;
// Holds one line number of thumb_forms per slot, as make_dispatch reads it. The lambda turns a
// slot back into the instruction bits it stands for, e.g. slot 0x2D0 into 0xB400.
constexpr auto thumb_decode =
    build_decode<1024>(thumb_forms, 16, kIndexMask, Undefined, [](u32 slot) { return slot << 6; });

// r15 holds the instruction's address + 2 while it executes; as an operand it reads + 4.
inline u32 treg(const GuestCpu& c, u32 n) {
    // r[15] holds address + 2, so an operand read adds 2 more. For an instruction at 0x100, r[15]
    // is 0x102 and treg returns 0x104.
    return c.r[n] + (n == 15 ? 2 : 0);
}
// Bit 0 of the target selects the state. 0x2001 stays in Thumb at 0x2000, while 0x2002 goes to ARM
// at 0x2000 because ARM targets clear bits 1-0.
inline void branch_exchange(GuestCpu& c, u32 target) {
    c.thumb = target & 1;
    c.r[15] = target & (c.thumb ? ~1u : ~3u);
}

// Reports r[15] - 2, the address of the halfword itself, and ends the run with kExit.
u32 unhandled(GuestCpu& c, Ctx& x, u32 h) {
    x.exit = CpuExit::unhandled(true, h, c.r[15] - 2);
    return kExit;
}
// Records r[15] as it stands while the instruction runs, together with the address as the handler
// computed it.
u32 fault(Ctx& x, u32 address) {
    x.exit = CpuExit::memory_fault(address, x.cpu.r[15]);
    return kExit;
}

// Slot carries h bits 12-6, and its bits 6-5 are h bits 12-11: 0 is LSL, 1 is LSR and 2 is ASR.
// carry is seeded with the current C flag and passed by reference to the shift.
template <u32 Slot>
u32 shift_immediate(GuestCpu& c, Ctx&, u32 h) {
    u32 carry = c.c;
    const u32 r = shift_by_immediate<(Slot >> 5) & 3>(c.r[(h >> 3) & 7], (h >> 6) & 31, carry);
    set_nzc(c, r, carry);
    c.r[h & 7] = r;
    return kContinue;
}

// Bit 3 of Slot is h bit 9, which separates ADD (0001100, 0001110) from SUB (0001101, 0001111). In
// the immediate form, bits 8-6 are the operand itself, 0 to 7, not a register number.
template <ThumbOp Op, u32 Slot>
u32 add_subtract(GuestCpu& c, Ctx&, u32 h) {
    constexpr bool subtract = ((Slot >> 3) & 1) != 0;
    const u32 a = c.r[(h >> 3) & 7];
    const u32 b = Op == AddSubImm ? (h >> 6) & 7 : c.r[(h >> 6) & 7];
    c.r[h & 7] = subtract ? sub_flags(c, a, b) : add_flags(c, a, b);
    return kContinue;
}

// Slot carries h bits 12-8: bits 12-11 select MOV, CMP, ADD or SUB, and bits 10-8 are Rd, which
// CMP uses as Rn. MOV sets only N and Z, and CMP keeps flags only.
template <u32 Slot>
u32 immediate8(GuestCpu& c, Ctx&, u32 h) {
    constexpr u32 op = (Slot >> 5) & 3;
    const u32 d = (h >> 8) & 7, imm = h & 0xFF;
    if constexpr (op == 0) {
        set_nz(c, imm);
        c.r[d] = imm;
    } else if constexpr (op == 1) {
        sub_flags(c, c.r[d], imm);
    } else if constexpr (op == 2) {
        c.r[d] = add_flags(c, c.r[d], imm);
    } else {
        c.r[d] = sub_flags(c, c.r[d], imm);
    }
    return kContinue;
}

template <u32 Slot>
u32 alu(GuestCpu& c, Ctx&, u32 h) {
    // Slot carries h bits 9-6, the ALU opcode in table order: 0 AND, 1 EOR, 2 LSL, 3 LSR, 4 ASR, 5
    // ADC, 6 SBC, 7 ROR, 8 TST, 9 NEG, 10 CMP, 11 CMN, 12 ORR, 13 MUL, 14 BIC, 15 MVN.
    constexpr u32 op = Slot & 15;
    const u32 d = h & 7;
    const u32 a = c.r[d], b = c.r[(h >> 3) & 7];
    if constexpr (op == 2 || op == 3 || op == 4 || op == 7) {  // shifts by a register
        // Maps the opcode to the shift type used by shift_by_immediate's numbering: LSL 0, LSR 1,
        // ASR 2, ROR 3. Only the low byte of Rs counts as the amount.
        constexpr u32 type = op == 2 ? 0 : op == 3 ? 1 : op == 4 ? 2 : 3;
        u32 carry = c.c;
        const u32 r = shift_by_register<type>(a, b & 0xFF, carry);
        set_nzc(c, r, carry);
        c.r[d] = r;
    } else if constexpr (op == 5) {
        // ADC and SBC pass the current C flag as the carry-in to the flag helpers.
        c.r[d] = add_flags(c, a, b, c.c);
    } else if constexpr (op == 6) {
        c.r[d] = sub_flags(c, a, b, c.c);
    } else if constexpr (op == 9) {
        // NEG is computed as 0 - Rm, so its flags are those of a subtraction.
        c.r[d] = sub_flags(c, 0, b);
    } else if constexpr (op == 10) {
        sub_flags(c, a, b);
    } else if constexpr (op == 11) {
        add_flags(c, a, b);
    } else {
        u32 r;
        // TST takes the AND path and differs only in skipping the write-back below.
        if constexpr (op == 0 || op == 8)
            r = a & b;
        else if constexpr (op == 1)
            r = a ^ b;
        else if constexpr (op == 12)
            r = a | b;
        else if constexpr (op == 13)
            r = a * b;
        else if constexpr (op == 14)
            r = a & ~b;
        else
            r = ~b;
        // The logical operations and MUL set only N and Z, leaving C and V as they were.
        set_nz(c, r);
        if constexpr (op != 8) c.r[d] = r;
    }
    return kContinue;
}

template <ThumbOp Op>
u32 high_register(GuestCpu& c, Ctx&, u32 h) {
    // Rd is bit 7 on top of bits 2-0. For 0x4687 that gives d = 8 | 7 = 15 and m = (0x4687 >> 3) &
    // 15 = 0, which is MOV PC, R0.
    const u32 d = ((h >> 4) & 8) | (h & 7);
    const u32 m = (h >> 3) & 15;
    if constexpr (Op == HiCmp) {
        // Both operands go through treg, so a PC operand compares as address + 4.
        sub_flags(c, treg(c, d), treg(c, m));
    } else {
        const u32 r = Op == HiAdd ? treg(c, d) + treg(c, m) : treg(c, m);
        // Writing r15 clears bit 0 and returns kJump. The state stays Thumb, unlike BX.
        if (d == 15) {
            c.r[15] = r & ~1u;
            return kJump;
        }
        c.r[d] = r;
    }
    return kContinue;
}

template <bool Link>
u32 branch_exchange_register(GuestCpu& c, Ctx&, u32 h) {
    // Rm is bits 6-3, so r8 to r15 are allowed and PC reads as address + 4. The target is read
    // before LR is written, so BLX LR branches to the old LR.
    const u32 target = treg(c, (h >> 3) & 15);
    // LR becomes the next instruction's address, address + 2, with bit 0 set so a later BX returns
    // in Thumb.
    if constexpr (Link) c.r[14] = c.r[15] | 1;
    branch_exchange(c, target);
    // Returns kExchange because the target may leave Thumb state.
    return kExchange;
}

[[gnu::always_inline]] inline u32 load_pc_relative(GuestCpu& c, Ctx& x, u32 h) {
    // The base is address + 4 rounded down to a word. At 0x102, r[15] is 0x104, so 0x106 & ~3 is
    // 0x104, and imm 3 gives 0x110.
    const u32 address = ((c.r[15] + 2) & ~3u) + (h & 0xFF) * 4;
    const Loaded v = load32(x.mem, address);
    if (!v.ok) return fault(x, address);
    c.r[(h >> 8) & 7] = v.value;
    return kContinue;
}

// The eight transfer kinds of the register-offset forms, by bits 11-9. Part of each handler
// that makes a transfer, never a call of its own.
template <u32 Kind>
[[gnu::always_inline]] inline u32 transfer(GuestCpu& c, Ctx& x, u32 d, u32 address) {
    const CpuMemory& m = x.mem;
    if constexpr (Kind == 0) {
        // Stores round the address down to the unit size, while a fault reports the unrounded
        // address.
        if (!store32(x, address & ~3u, c.r[d])) return fault(x, address);
    } else if constexpr (Kind == 1) {
        if (!store16(x, address & ~1u, c.r[d])) return fault(x, address);
    } else if constexpr (Kind == 2) {
        if (!store8(x, address, c.r[d])) return fault(x, address);
    }
    if constexpr (Kind <= 2) {
        // A store ends with stored(x)'s code rather than kContinue.
        return stored(x);
    } else {
        Loaded v;
        if constexpr (Kind == 4)
            v = load32(m, address & ~3u);
        else if constexpr (Kind == 5 || Kind == 7)
            v = load16(m, address & ~1u);
        else
            v = load8(m, address);
        if (!v.ok) return fault(x, address);
        // A word load from an unaligned address rotates the aligned word right by 8 bits per byte
        // of offset. At 0x1001, word 0xAABBCCDD becomes 0xDDAABBCC. Halfword loads are not
        // rotated. Kinds 3 and 7 sign-extend from 8 and 16 bits.
        if constexpr (Kind == 3)
            c.r[d] = sign_extend(v.value, 8);
        else if constexpr (Kind == 4)
            c.r[d] = rotr(v.value, 8 * (address & 3));
        else if constexpr (Kind == 7)
            c.r[d] = sign_extend(v.value, 16);
        else
            c.r[d] = v.value;
        return kContinue;
    }
}

template <u32 Slot>
[[gnu::always_inline]] inline u32 register_offset(GuestCpu& c, Ctx& x, u32 h) {
    // Slot carries h bits 11-6. Its bits 5-3 are h bits 11-9, the kind (0 STR, 1 STRH, 2 STRB, 3
    // LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH). The address is Rn + Rm.
    return transfer<(Slot >> 3) & 7>(c, x, h & 7, c.r[(h >> 3) & 7] + c.r[(h >> 6) & 7]);
}

template <u32 Slot>
[[gnu::always_inline]] inline u32 immediate_offset(GuestCpu& c, Ctx& x, u32 h) {
    // Every index bit is specialised here. The offset is scaled by the unit: words reach 0-124,
    // bytes 0-31 and halfwords 0-62.
    constexpr u32 top = Slot >> 5;  // bits 15-11
    const u32 imm = (h >> 6) & 31, base = c.r[(h >> 3) & 7], d = h & 7;
    if constexpr (top == 0b01100)
        return transfer<0>(c, x, d, base + imm * 4);
    else if constexpr (top == 0b01101)
        return transfer<4>(c, x, d, base + imm * 4);
    else if constexpr (top == 0b01110)
        return transfer<2>(c, x, d, base + imm);
    else if constexpr (top == 0b01111)
        return transfer<6>(c, x, d, base + imm);
    else if constexpr (top == 0b10000)
        return transfer<1>(c, x, d, base + imm * 2);
    else
        return transfer<5>(c, x, d, base + imm * 2);
}

template <u32 Slot>
[[gnu::always_inline]] inline u32 sp_relative(GuestCpu& c, Ctx& x, u32 h) {
    // Bit 5 of Slot is h bit 11, 1 for LDR. The offset is imm8 * 4, so 0-1020 from SP. Loads use
    // kind 4 and therefore rotate like any word load.
    constexpr bool load = ((Slot >> 5) & 1) != 0;
    return transfer < load ? 4 : 0 > (c, x, (h >> 8) & 7, c.r[13] + (h & 0xFF) * 4);
}

template <u32 Slot>
u32 add_pc_sp(GuestCpu& c, Ctx&, u32 h) {
    constexpr bool sp = ((Slot >> 5) & 1) != 0;
    // Bit 11 selects SP. The PC base is address + 4 rounded down to a word, as in the PC-relative
    // load. No flags change.
    const u32 base = sp ? c.r[13] : (c.r[15] + 2) & ~3u;
    c.r[(h >> 8) & 7] = base + (h & 0xFF) * 4;
    return kContinue;
}

template <u32 Slot>
u32 adjust_sp(GuestCpu& c, Ctx&, u32 h) {
    // Bit 1 of Slot is h bit 7, the sign. The amount is imm7 * 4, 0 to 508.
    constexpr bool subtract = ((Slot >> 1) & 1) != 0;
    const u32 amount = (h & 0x7F) * 4;
    c.r[13] = subtract ? c.r[13] - amount : c.r[13] + amount;
    return kContinue;
}

template <u32 Slot>
u32 push(GuestCpu& c, Ctx& x, u32 h) {
    // Bit 2 of Slot is h bit 8, which adds LR to the list.
    constexpr bool lr = ((Slot >> 2) & 1) != 0;
    u32 list = h & 0xFF;
    const u32 count = static_cast<u32>(std::popcount(list)) + (lr ? 1 : 0);
    // SP is lowered by the whole block before any store. The lowest-numbered register goes to the
    // lowest address and LR goes last. PUSH {r0, r2, lr} at SP 0x1000 sets SP to 0xFF4, then
    // stores r0 at 0xFF4, r2 at 0xFF8 and LR at 0xFFC.
    u32 address = c.r[13] - 4 * count;
    c.r[13] = address;
    while (list != 0) {
        // countr_zero takes the lowest set bit, and list &= list - 1 clears it, so registers go
        // out in ascending order.
        const u32 i = static_cast<u32>(std::countr_zero(list));
        list &= list - 1;
        if (!store32(x, address & ~3u, c.r[i])) return fault(x, address);
        address += 4;
    }
    if constexpr (lr) {
        if (!store32(x, address & ~3u, c.r[14])) return fault(x, address);
    }
    return stored(x);
}

template <u32 Slot>
[[gnu::always_inline]] inline u32 pop(GuestCpu& c, Ctx& x, u32 h) {
    // Bit 2 of Slot is h bit 8, which pops PC after the listed registers.
    constexpr bool pc = ((Slot >> 2) & 1) != 0;
    u32 list = h & 0xFF;
    u32 address = c.r[13];
    while (list != 0) {
        const u32 i = static_cast<u32>(std::countr_zero(list));
        list &= list - 1;
        const Loaded v = load32(x.mem, address & ~3u);
        if (!v.ok) return fault(x, address);
        c.r[i] = v.value;
        address += 4;
    }
    // PC comes from the word above the last register. SP is written only after every load has
    // succeeded, and bit 0 of the loaded value picks Thumb or ARM.
    if constexpr (pc) {
        const Loaded v = load32(x.mem, address & ~3u);
        if (!v.ok) return fault(x, address);
        c.r[13] = address + 4;
        branch_exchange(c, v.value);
        return kExchange;
    } else {
        c.r[13] = address;
        return kContinue;
    }
}

template <bool Load>
[[gnu::always_inline]] inline u32 block(GuestCpu& c, Ctx& x, u32 h) {
    // Rn is h bits 10-8. Addresses ascend from Rn, one word per set bit. An empty list moves
    // nothing and leaves Rn as it was.
    const u32 n = (h >> 8) & 7;
    u32 list = h & 0xFF;
    u32 address = c.r[n];
    if constexpr (Load) {
        while (list != 0) {
            const u32 i = static_cast<u32>(std::countr_zero(list));
            list &= list - 1;
            const Loaded v = load32(x.mem, address & ~3u);
            if (!v.ok) return fault(x, address);
            c.r[i] = v.value;
            address += 4;
        }
        // When Rn is in its own load list, the loaded value stands and there is no write-back.
        if (((h >> n) & 1) == 0) c.r[n] = address;
    } else {
        while (list != 0) {
            const u32 i = static_cast<u32>(std::countr_zero(list));
            list &= list - 1;
            if (!store32(x, address & ~3u, c.r[i])) return fault(x, address);
            address += 4;
        }
        // Stores read each register before Rn is written back, so a listed Rn is stored with its
        // original value.
        c.r[n] = address;
        return stored(x);
    }
    return kContinue;
}

template <u32 Slot>
u32 conditional_branch(GuestCpu& c, Ctx&, u32 h) {
    // Bits 5-2 of Slot are h bits 11-8, the condition code, so each condition gets its own
    // handler.
    if (!condition_passes<(Slot >> 2) & 15>(c)) return kContinue;
    // r[15] is address + 2, so the target is address + 4 + offset * 2. At 0x200 with imm 0xFE the
    // offset is -4, giving 0x202 + 2 - 4 = 0x200, a branch to itself.
    c.r[15] += 2 + (sign_extend(h & 0xFF, 8) << 1);
    return kJump;
}

u32 software_interrupt(GuestCpu&, Ctx& x, u32 h) {
    // The low byte of the instruction is passed as the stop's value, and the run ends with
    // kSwiStop.
    x.exit = CpuExit::stop(StopKind::Swi, h & 0xFF);
    return kSwiStop;
}

u32 branch(GuestCpu& c, Ctx&, u32 h) {
    // The 11-bit signed offset gives address + 4 + offset * 2, reaching about ±2 KB.
    c.r[15] += 2 + (sign_extend(h & 0x7FF, 11) << 1);
    return kJump;
}

u32 blx_suffix(GuestCpu& c, Ctx&, u32 h) {
    // Takes the upper part of the offset from LR, set by the preceding BL prefix, and adds bits
    // 10-1 times 2. It rounds to a word and continues in ARM state.
    const u32 target = (c.r[14] + ((h * 2) & 0xFFC)) & ~3u;
    c.r[14] = c.r[15] | 1;
    c.thumb = 0;
    c.r[15] = target;
    return kExchange;
}

u32 bl_prefix(GuestCpu& c, Ctx&, u32 h) {
    // LR = address + 4 + (signed field << 12). A prefix at 0x1000 with field 1 sets LR to 0x2004.
    c.r[14] = c.r[15] + 2 + (sign_extend(h & 0x7FF, 11) << 12);
    return kContinue;
}

u32 bl_suffix(GuestCpu& c, Ctx&, u32 h) {
    // Continuing that example, a suffix at 0x1002 with field 0x10 jumps to 0x2004 + 0x20 = 0x2024
    // and sets LR to 0x1004 | 1. This relies on LR still holding the prefix's value.
    const u32 target = c.r[14] + (h & 0x7FF) * 2;
    c.r[14] = c.r[15] | 1;
    c.r[15] = target;
    return kJump;
}

// Picks the handler at compile time from the line's op. Undefined, and any op without a branch of
// its own, ends in unhandled.
template <ThumbOp Op, u32 Slot>
[[gnu::always_inline]] inline u32 execute(GuestCpu& c, Ctx& x, u32 h) {
    if constexpr (Op == ShiftImm)
        return shift_immediate<Slot>(c, x, h);
    else if constexpr (Op == AddSubReg || Op == AddSubImm)
        return add_subtract<Op, Slot>(c, x, h);
    else if constexpr (Op == Imm8)
        return immediate8<Slot>(c, x, h);
    else if constexpr (Op == Alu)
        return alu<Slot>(c, x, h);
    else if constexpr (Op == HiAdd || Op == HiCmp || Op == HiMov)
        return high_register<Op>(c, x, h);
    else if constexpr (Op == Bx)
        return branch_exchange_register<false>(c, x, h);
    else if constexpr (Op == Blx)
        return branch_exchange_register<true>(c, x, h);
    else if constexpr (Op == LoadPc)
        return load_pc_relative(c, x, h);
    else if constexpr (Op == RegOffset)
        return register_offset<Slot>(c, x, h);
    else if constexpr (Op == ImmOffset)
        return immediate_offset<Slot>(c, x, h);
    else if constexpr (Op == SpRelative)
        return sp_relative<Slot>(c, x, h);
    else if constexpr (Op == AddPcSp)
        return add_pc_sp<Slot>(c, x, h);
    else if constexpr (Op == AdjustSp)
        return adjust_sp<Slot>(c, x, h);
    else if constexpr (Op == Push)
        return push<Slot>(c, x, h);
    else if constexpr (Op == Pop)
        return pop<Slot>(c, x, h);
    else if constexpr (Op == Stmia)
        return block<false>(c, x, h);
    else if constexpr (Op == Ldmia)
        return block<true>(c, x, h);
    else if constexpr (Op == CondBranch)
        return conditional_branch<Slot>(c, x, h);
    else if constexpr (Op == Swi)
        return software_interrupt(c, x, h);
    else if constexpr (Op == Branch)
        return branch(c, x, h);
    else if constexpr (Op == BlxSuffix)
        return blx_suffix(c, x, h);
    else if constexpr (Op == BlPrefix)
        return bl_prefix(c, x, h);
    else if constexpr (Op == BlSuffix)
        return bl_suffix(c, x, h);
    else
        return unhandled(c, x, h);
}

// The index bits each kind of handler is specialised on.
constexpr u32 specialised_bits(ThumbOp op) {
    // Masks are over the 10-bit index, so 0x07F means h bits 12-6. Slots that differ only outside
    // the mask share one instantiation. A wider mask turns more fields into constants but produces
    // more handler copies.
    switch (op) {
        case ShiftImm:
            return 0x07F;  // type, amount
        case Imm8:
            return 0x07C;  // operation, Rd
        case AddSubReg:
        case AddSubImm:
            return 0x00F;  // operation, Rm or the immediate
        case Alu:
            return 0x00F;
        case HiAdd:
        case HiCmp:
        case HiMov:
            return 0x003;  // the high bits of Rd and Rm
        case LoadPc:
        case Stmia:
        case Ldmia:
            return 0x01C;  // Rd or Rn
        case RegOffset:
            return 0x03F;  // kind, Rm
        case ImmOffset:
            return 0x3FF;  // kind, offset
        case SpRelative:
        case AddPcSp:
            return 0x03C;  // kind, Rd
        case AdjustSp:
            return 0x002;
        case Push:
        case Pop:
            return 0x004;
        case CondBranch:
            return 0x03C;
        // Zero means one handler per line, with every field read from h at run time.
        default:
            return 0;
    }
}

template <u32 Line, u32 Slot>
u32 decode_line(GuestCpu& c, Ctx& x, u32 h) {
    constexpr const F& form = thumb_forms[Line];
    constexpr Bits fixed = fixed_bits(form.pattern, 16);
    // Pattern bits fixed below bit 6 are not in the index, so they are checked at run time, e.g.
    // the BLX suffix's bit 0. Bits marked x are not fixed and are never checked.
    constexpr u32 outside = fixed.mask & ~kIndexMask;
    if constexpr (outside != 0) {
        if ((h & outside) != (fixed.value & outside)) return unhandled(c, x, h);
    }
    // The index bits this handler is specialised on are constants to it.
    constexpr u32 known = specialised_bits(form.op) << 6;
    // Slot equals the specialised bits of h >> 6, so h keeps its value. The compiler now sees
    // those fields as constants.
    h = (h & ~known) | (Slot << 6);
    return execute<form.op, Slot>(c, x, h);
}

template <std::size_t... I>
constexpr std::array<Handler, sizeof...(I)> make_dispatch(std::index_sequence<I...>) {
    return {
        &decode_line<thumb_decode[I], I & specialised_bits(thumb_forms[thumb_decode[I]].op)>...};
}

}  // namespace

// Indexed by h >> 6, one handler for each of the 1024 slots.
const std::array<Handler, 1024> thumb_dispatch = make_dispatch(std::make_index_sequence<1024>{});

namespace {

// Whether the handlers of a line use only the low registers and the flags, and always complete.
consteval bool registers_only(u32 line) {
    const F& form = thumb_forms[line];
    // Lines whose pattern fixes bits below the index can end in unhandled at run time, so they
    // never count.
    if ((fixed_bits(form.pattern, 16).mask & ~kIndexMask) != 0) return false;
    switch (form.op) {
        case ShiftImm:
        case AddSubReg:
        case AddSubImm:
        case Imm8:
        case Alu:
        case AdjustSp:
            return true;
        default:
            return false;
    }
}

template <std::size_t... I>
constexpr std::array<Threaded, sizeof...(I)> make_threaded(std::index_sequence<I...>) {
    // Pairs each slot's dispatch handler with its registers_only flag for the threaded form.
    return {&threaded<
        &decode_line<thumb_decode[I], I & specialised_bits(thumb_forms[thumb_decode[I]].op)>,
        registers_only(thumb_decode[I])>...};
}

// The same handlers as they run from the cache.
constexpr auto thumb_threaded = make_threaded(std::make_index_sequence<1024>{});

}  // namespace

DecodedOp decode_thumb(u32 h, u32 address) {
    std::optional<DecodedOp> local;
    // Conditional branches with condition below 14, and the unconditional B (bits 15-11 = 11100,
    // passed with 14, the always condition), are handed to local_branch_of. Their target is
    // address + 4 + offset * 2, computed from the instruction's address rather than r15.
    if ((h >> 12) == 0xD && ((h >> 8) & 15) < 14)
        local = local_branch_of((h >> 8) & 15, address,
                                address + 4 + (sign_extend(h & 0xFF, 8) << 1), 2);
    else if ((h >> 11) == 0x1C)
        local = local_branch_of(14, address, address + 4 + (sign_extend(h & 0x7FF, 11) << 1), 2);
    // When local_branch_of yields nothing, the halfword falls back to its threaded handler,
    // selected by h >> 6.
    if (local) return *local;
    return {thumb_threaded[h >> 6], h, 0};
}

}  // namespace km::interp
