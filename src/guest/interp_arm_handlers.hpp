#pragma once
// Inside the ARM interpreter: the decode table, one line per instruction form, and the handlers.
// The dispatch tables (4096 entries, by bits 27-20 and 7-4) are derived from the lines at compile
// time; each entry is a handler specialised for the fixed bits of its index. The tables for each
// condition and operand assumption are built in sources of their own (interp_arm_*.cpp), so they
// compile side by side; everything here has internal linkage, as the handlers are inlined into
// the entries that use them.

#include <utility>

#include "guest/interp_exec.hpp"

namespace km::interp {
namespace {

enum class ArmOp : u8 {
    DpImmShift,  // data processing, register operand shifted by an immediate
    DpRegShift,  // data processing, register operand shifted by a register
    DpImm,       // data processing, rotated immediate operand
    Mul,         // MUL, MLA
    MulLong,     // UMULL, UMLAL, SMULL, SMLAL
    Swap,        // SWP, SWPB
    ExtraImm,    // halfword, signed byte and doubleword transfers, immediate offset
    ExtraReg,    // the same with a register offset
    Clz,
    Bx,
    BlxReg,
    Saturating,  // QADD, QSUB, QDADD, QDSUB
    DspMul,      // SMLAxy, SMLAWy, SMULWy, SMLALxy, SMULxy
    Mrs,
    MsrReg,
    MsrImm,
    TransferImm,  // LDR, STR, LDRB, STRB, immediate offset
    TransferReg,  // the same with a shifted register offset
    Block,        // LDM, STM
    Branch,       // B, BL
    CoprocNop,    // CDP, MCR: no coprocessor state is modelled
    Mrc,
    Swi,
    Undefined,
};

using F = Form<ArmOp>;
using enum ArmOp;

// Fields: c condition, S set flags, n Rn, d Rd, m Rm, s Rs, a accumulator, h RdHi, l RdLo,
// i immediate or shift amount, t shift type, r rotation, v immediate value, P U B W L the
// addressing bits, R SPSR, f s x c the field mask, y x operand halves, g register list,
// o coprocessor fields, x ignored.
constexpr F arm_forms[] = {
    // Data processing.
    {"cccc0000000Snnnnddddiiiiitt0mmmm", "AND", DpImmShift},
    {"cccc0000000Snnnnddddssss0tt1mmmm", "AND", DpRegShift},
    {"cccc0010000Snnnnddddrrrrvvvvvvvv", "AND", DpImm},
    {"cccc0000001Snnnnddddiiiiitt0mmmm", "EOR", DpImmShift},
    {"cccc0000001Snnnnddddssss0tt1mmmm", "EOR", DpRegShift},
    {"cccc0010001Snnnnddddrrrrvvvvvvvv", "EOR", DpImm},
    {"cccc0000010Snnnnddddiiiiitt0mmmm", "SUB", DpImmShift},
    {"cccc0000010Snnnnddddssss0tt1mmmm", "SUB", DpRegShift},
    {"cccc0010010Snnnnddddrrrrvvvvvvvv", "SUB", DpImm},
    {"cccc0000011Snnnnddddiiiiitt0mmmm", "RSB", DpImmShift},
    {"cccc0000011Snnnnddddssss0tt1mmmm", "RSB", DpRegShift},
    {"cccc0010011Snnnnddddrrrrvvvvvvvv", "RSB", DpImm},
    {"cccc0000100Snnnnddddiiiiitt0mmmm", "ADD", DpImmShift},
    {"cccc0000100Snnnnddddssss0tt1mmmm", "ADD", DpRegShift},
    {"cccc0010100Snnnnddddrrrrvvvvvvvv", "ADD", DpImm},
    {"cccc0000101Snnnnddddiiiiitt0mmmm", "ADC", DpImmShift},
    {"cccc0000101Snnnnddddssss0tt1mmmm", "ADC", DpRegShift},
    {"cccc0010101Snnnnddddrrrrvvvvvvvv", "ADC", DpImm},
    {"cccc0000110Snnnnddddiiiiitt0mmmm", "SBC", DpImmShift},
    {"cccc0000110Snnnnddddssss0tt1mmmm", "SBC", DpRegShift},
    {"cccc0010110Snnnnddddrrrrvvvvvvvv", "SBC", DpImm},
    {"cccc0000111Snnnnddddiiiiitt0mmmm", "RSC", DpImmShift},
    {"cccc0000111Snnnnddddssss0tt1mmmm", "RSC", DpRegShift},
    {"cccc0010111Snnnnddddrrrrvvvvvvvv", "RSC", DpImm},
    {"cccc00010001nnnnxxxxiiiiitt0mmmm", "TST", DpImmShift},
    {"cccc00010001nnnnxxxxssss0tt1mmmm", "TST", DpRegShift},
    {"cccc00110001nnnnxxxxrrrrvvvvvvvv", "TST", DpImm},
    {"cccc00010011nnnnxxxxiiiiitt0mmmm", "TEQ", DpImmShift},
    {"cccc00010011nnnnxxxxssss0tt1mmmm", "TEQ", DpRegShift},
    {"cccc00110011nnnnxxxxrrrrvvvvvvvv", "TEQ", DpImm},
    {"cccc00010101nnnnxxxxiiiiitt0mmmm", "CMP", DpImmShift},
    {"cccc00010101nnnnxxxxssss0tt1mmmm", "CMP", DpRegShift},
    {"cccc00110101nnnnxxxxrrrrvvvvvvvv", "CMP", DpImm},
    {"cccc00010111nnnnxxxxiiiiitt0mmmm", "CMN", DpImmShift},
    {"cccc00010111nnnnxxxxssss0tt1mmmm", "CMN", DpRegShift},
    {"cccc00110111nnnnxxxxrrrrvvvvvvvv", "CMN", DpImm},
    {"cccc0001100Snnnnddddiiiiitt0mmmm", "ORR", DpImmShift},
    {"cccc0001100Snnnnddddssss0tt1mmmm", "ORR", DpRegShift},
    {"cccc0011100Snnnnddddrrrrvvvvvvvv", "ORR", DpImm},
    {"cccc0001101Sxxxxddddiiiiitt0mmmm", "MOV", DpImmShift},
    {"cccc0001101Sxxxxddddssss0tt1mmmm", "MOV", DpRegShift},
    {"cccc0011101Sxxxxddddrrrrvvvvvvvv", "MOV", DpImm},
    {"cccc0001110Snnnnddddiiiiitt0mmmm", "BIC", DpImmShift},
    {"cccc0001110Snnnnddddssss0tt1mmmm", "BIC", DpRegShift},
    {"cccc0011110Snnnnddddrrrrvvvvvvvv", "BIC", DpImm},
    {"cccc0001111Sxxxxddddiiiiitt0mmmm", "MVN", DpImmShift},
    {"cccc0001111Sxxxxddddssss0tt1mmmm", "MVN", DpRegShift},
    {"cccc0011111Sxxxxddddrrrrvvvvvvvv", "MVN", DpImm},

    // Status register transfers, branch and exchange, CLZ, DSP additions.
    {"cccc00010R001111dddd000000000000", "MRS", Mrs},
    {"cccc00010R10fsxc111100000000mmmm", "MSR", MsrReg},
    {"cccc00110R10fsxc1111rrrrvvvvvvvv", "MSR", MsrImm},
    {"cccc00010010xxxxxxxxxxxx0001mmmm", "BX", Bx},
    {"cccc00010010xxxxxxxxxxxx0011mmmm", "BLX", BlxReg},
    {"cccc000101101111dddd11110001mmmm", "CLZ", Clz},
    {"cccc00010000nnnnddddxxxx0101mmmm", "QADD", Saturating},
    {"cccc00010010nnnnddddxxxx0101mmmm", "QSUB", Saturating},
    {"cccc00010100nnnnddddxxxx0101mmmm", "QDADD", Saturating},
    {"cccc00010110nnnnddddxxxx0101mmmm", "QDSUB", Saturating},
    {"cccc00010000ddddnnnnssss1yx0mmmm", "SMLAxy", DspMul},
    {"cccc00010010ddddnnnnssss1y00mmmm", "SMLAWy", DspMul},
    {"cccc00010010ddddxxxxssss1y10mmmm", "SMULWy", DspMul},
    {"cccc00010100hhhhllllssss1yx0mmmm", "SMLALxy", DspMul},
    {"cccc00010110ddddxxxxssss1yx0mmmm", "SMULxy", DspMul},
    {"cccc00010xx0xxxxxxxxxxxx0xxxxxxx", "(status and miscellaneous)", Undefined},
    {"cccc00010xx0xxxxxxxxxxxx1xx0xxxx", "(status and miscellaneous)", Undefined},
    {"cccc00110x00xxxxxxxxxxxxxxxxxxxx", "(move immediate to status)", Undefined},

    // Multiplies and swaps.
    {"cccc0000000Sddddxxxxssss1001mmmm", "MUL", Mul},
    {"cccc0000001Sddddaaaassss1001mmmm", "MLA", Mul},
    {"cccc0000100Shhhhllllssss1001mmmm", "UMULL", MulLong},
    {"cccc0000101Shhhhllllssss1001mmmm", "UMLAL", MulLong},
    {"cccc0000110Shhhhllllssss1001mmmm", "SMULL", MulLong},
    {"cccc0000111Shhhhllllssss1001mmmm", "SMLAL", MulLong},
    {"cccc00010000nnnndddd00001001mmmm", "SWP", Swap},
    {"cccc00010100nnnndddd00001001mmmm", "SWPB", Swap},
    {"cccc000001xxxxxxxxxxxxxx1001xxxx", "(multiply)", Undefined},
    {"cccc0001xxxxxxxxxxxxxxxx1001xxxx", "(swap)", Undefined},

    // Halfword, signed and doubleword transfers.
    {"cccc000PU1W0nnnnddddiiii1011iiii", "STRH", ExtraImm},
    {"cccc000PU0W0nnnnddddxxxx1011mmmm", "STRH", ExtraReg},
    {"cccc000PU1W0nnnnddddiiii1101iiii", "LDRD", ExtraImm},
    {"cccc000PU0W0nnnnddddxxxx1101mmmm", "LDRD", ExtraReg},
    {"cccc000PU1W0nnnnddddiiii1111iiii", "STRD", ExtraImm},
    {"cccc000PU0W0nnnnddddxxxx1111mmmm", "STRD", ExtraReg},
    {"cccc000PU1W1nnnnddddiiii1011iiii", "LDRH", ExtraImm},
    {"cccc000PU0W1nnnnddddxxxx1011mmmm", "LDRH", ExtraReg},
    {"cccc000PU1W1nnnnddddiiii1101iiii", "LDRSB", ExtraImm},
    {"cccc000PU0W1nnnnddddxxxx1101mmmm", "LDRSB", ExtraReg},
    {"cccc000PU1W1nnnnddddiiii1111iiii", "LDRSH", ExtraImm},
    {"cccc000PU0W1nnnnddddxxxx1111mmmm", "LDRSH", ExtraReg},

    // Word and byte transfers.
    {"cccc010PU0W0nnnnddddiiiiiiiiiiii", "STR", TransferImm},
    {"cccc010PU0W1nnnnddddiiiiiiiiiiii", "LDR", TransferImm},
    {"cccc010PU1W0nnnnddddiiiiiiiiiiii", "STRB", TransferImm},
    {"cccc010PU1W1nnnnddddiiiiiiiiiiii", "LDRB", TransferImm},
    {"cccc011PU0W0nnnnddddiiiiitt0mmmm", "STR", TransferReg},
    {"cccc011PU0W1nnnnddddiiiiitt0mmmm", "LDR", TransferReg},
    {"cccc011PU1W0nnnnddddiiiiitt0mmmm", "STRB", TransferReg},
    {"cccc011PU1W1nnnnddddiiiiitt0mmmm", "LDRB", TransferReg},
    {"cccc011xxxxxxxxxxxxxxxxxxxx1xxxx", "(media)", Undefined},

    // Block transfers.
    {"cccc100PU0W0nnnngggggggggggggggg", "STM", Block},
    {"cccc100PU0W1nnnngggggggggggggggg", "LDM", Block},
    {"cccc100xx1xxxxxxxxxxxxxxxxxxxxxx", "(user registers, exception return)", Undefined},

    // Branches, coprocessors, software interrupt.
    {"cccc1010iiiiiiiiiiiiiiiiiiiiiiii", "B", Branch},
    {"cccc1011iiiiiiiiiiiiiiiiiiiiiiii", "BL", Branch},
    {"cccc110xxxxxxxxxxxxxxxxxxxxxxxxx", "LDC/STC", Undefined},
    {"cccc1110ooooooooooooooooooo0oooo", "CDP", CoprocNop},
    {"cccc1110ooo0ooooooooooooooo1oooo", "MCR", CoprocNop},
    {"cccc1110ooo1ooooddddooooooo1oooo", "MRC", Mrc},
    {"cccc1111iiiiiiiiiiiiiiiiiiiiiiii", "SWI", Swi},
};

constexpr u32 kIndexMask = 0x0FF000F0;
constexpr auto arm_decode = build_decode<4096>(arm_forms, 32, kIndexMask, Undefined, [](u32 slot) {
    return (slot >> 4) << 20 | (slot & 15) << 4;
});

// ---- register access (r15 holds the instruction's address + 4 while it executes) ----

inline u32 reg8(const GuestCpu& c, u32 n) {
    return c.r[n] + (n == 15 ? 4 : 0);
}
inline u32 reg12(const GuestCpu& c, u32 n) {
    return c.r[n] + (n == 15 ? 8 : 0);
}
inline void set_reg(GuestCpu& c, u32 n, u32 v) {
    c.r[n] = n == 15 ? v & ~3u : v;
}
inline void branch_exchange(GuestCpu& c, u32 target) {
    c.thumb = target & 1;
    c.r[15] = target & (c.thumb ? ~1u : ~3u);
}

// What a handler may assume of its instruction beyond its index bits. The cache picks the
// narrowest that holds when it decodes an instruction; the careful step runs the `Any` handlers.
enum class Operands : u8 {
    Any,
    NoPc,       // no register field names r15, and a shift by an immediate is by 1-31
    NoPcPlain,  // no register field names r15, and the shifted register is not shifted (LSL #0)
};
using enum Operands;

// Register n as an operand (r15 reads the instruction's address + 12 in a shift by a register).
template <Operands V, bool ShiftByRegister = false>
inline u32 read(const GuestCpu& c, u32 n) {
    if constexpr (V != Any)
        return c.r[n];
    else if constexpr (ShiftByRegister)
        return reg12(c, n);
    else
        return reg8(c, n);
}
template <Operands V>
inline void write_reg(GuestCpu& c, u32 n, u32 v) {
    if constexpr (V == Any)
        set_reg(c, n, v);
    else
        c.r[n] = v;
}
// Whether a write to register n may have been a write to r15.
template <Operands V>
inline bool may_be_pc(u32 n) {
    return V == Any && n == 15;
}

// Bits 3-0 shifted by the immediate form of bits 11-5.
template <u32 Type, Operands V>
inline u32 shifted_register(const GuestCpu& c, u32 w, u32& carry) {
    if constexpr (V == NoPcPlain) {
        return c.r[w & 15];
    } else {
        const u32 amount = (w >> 7) & 31;
        if constexpr (V == NoPc) {
            if (amount == 0) __builtin_unreachable();
        }
        return shift_by_immediate<Type>(read<V>(c, w & 15), amount, carry);
    }
}

inline u32 unhandled(GuestCpu& c, Ctx& x, u32 w) {
    x.exit = CpuExit::unhandled(false, w, c.r[15] - 4);
    return kExit;
}
inline u32 fault(Ctx& x, u32 address) {
    x.exit = CpuExit::memory_fault(address, x.cpu.r[15]);
    return kExit;
}

// ---- handlers ----

template <ArmOp Op, u32 Slot, Operands V>
u32 data_processing(GuestCpu& c, Ctx& x, u32 w) {
    constexpr u32 opcode = (Slot >> 5) & 15;
    constexpr bool S = ((Slot >> 4) & 1) != 0;
    constexpr bool logical = opcode <= 1 || opcode == 8 || opcode == 9 || opcode >= 12;
    constexpr bool writes = opcode < 8 || opcode >= 12;
    const u32 rd = (w >> 12) & 15;
    if constexpr (S) {
        if (may_be_pc<V>(rd)) return unhandled(c, x, w);  // exception return
    }
    const u32 rn = (w >> 16) & 15;
    u32 carry = c.c;
    u32 a, b;
    if constexpr (Op == DpImm) {
        const u32 rotation = (w >> 7) & 0x1E;
        b = rotr(w & 0xFF, rotation);
        if (rotation != 0) carry = b >> 31;
        a = read<V>(c, rn);
    } else if constexpr (Op == DpImmShift) {
        b = shifted_register<(Slot >> 1) & 3, V>(c, w, carry);
        a = read<V>(c, rn);
    } else {
        b = shift_by_register<(Slot >> 1) & 3>(read<V, true>(c, w & 15), c.r[(w >> 8) & 15] & 0xFF,
                                               carry);
        a = read<V, true>(c, rn);
    }
    u32 r;
    if constexpr (opcode == 0 || opcode == 8)
        r = a & b;
    else if constexpr (opcode == 1 || opcode == 9)
        r = a ^ b;
    else if constexpr (opcode == 12)
        r = a | b;
    else if constexpr (opcode == 13)
        r = b;
    else if constexpr (opcode == 14)
        r = a & ~b;
    else if constexpr (opcode == 15)
        r = ~b;
    else if constexpr (opcode == 2 || opcode == 10)
        r = S ? sub_flags(c, a, b) : a - b;
    else if constexpr (opcode == 3)
        r = S ? sub_flags(c, b, a) : b - a;
    else if constexpr (opcode == 4 || opcode == 11)
        r = S ? add_flags(c, a, b) : a + b;
    else if constexpr (opcode == 5)
        r = S ? add_flags(c, a, b, c.c) : a + b + c.c;
    else if constexpr (opcode == 6)
        r = S ? sub_flags(c, a, b, c.c) : a - b - (1 - c.c);
    else
        r = S ? sub_flags(c, b, a, c.c) : b - a - (1 - c.c);
    if constexpr (S && logical) {
        set_nzc(c, r, carry);
    }
    if constexpr (writes) {
        write_reg<V>(c, rd, r);
        if (may_be_pc<V>(rd)) return kJump;
    }
    return kContinue;
}

template <u32 Slot>
u32 multiply(GuestCpu& c, Ctx&, u32 w) {
    constexpr bool accumulate = ((Slot >> 5) & 1) != 0;
    constexpr bool S = ((Slot >> 4) & 1) != 0;
    u32 r = c.r[w & 15] * c.r[(w >> 8) & 15];
    if constexpr (accumulate) r += c.r[(w >> 12) & 15];
    if constexpr (S) set_nz(c, r);
    set_reg(c, (w >> 16) & 15, r);
    return kContinue;
}

template <u32 Slot>
u32 multiply_long(GuestCpu& c, Ctx&, u32 w) {
    constexpr bool is_signed = ((Slot >> 6) & 1) != 0;
    constexpr bool accumulate = ((Slot >> 5) & 1) != 0;
    constexpr bool S = ((Slot >> 4) & 1) != 0;
    const u32 lo = (w >> 12) & 15, hi = (w >> 16) & 15;
    const u32 m = c.r[w & 15], s = c.r[(w >> 8) & 15];
    u64 r =
        is_signed ? static_cast<u64>(i64{static_cast<i32>(m)} * static_cast<i32>(s)) : u64{m} * s;
    if constexpr (accumulate) r += u64{c.r[hi]} << 32 | c.r[lo];
    if constexpr (S) {
        c.n = static_cast<u8>(r >> 63);
        c.z = r == 0;
    }
    set_reg(c, lo, static_cast<u32>(r));
    set_reg(c, hi, static_cast<u32>(r >> 32));
    return kContinue;
}

template <u32 Slot>
[[gnu::always_inline]] inline u32 swap(GuestCpu& c, Ctx& x, u32 w) {
    constexpr bool byte = ((Slot >> 6) & 1) != 0;
    const u32 address = c.r[(w >> 16) & 15];
    const u32 value = c.r[w & 15];
    Loaded old;
    if constexpr (byte) {
        old = load8(x.mem, address);
        if (!old.ok || !store8(x, address, value & 0xFF)) return fault(x, address);
    } else {
        old = load32(x.mem, address & ~3u);
        if (!old.ok || !store32(x, address & ~3u, value)) return fault(x, address);
        old.value = rotr(old.value, 8 * (address & 3));
    }
    set_reg(c, (w >> 12) & 15, old.value);
    return stored(x);
}

template <ArmOp Op, u32 Slot, Operands V>
[[gnu::always_inline]] inline u32 extra_transfer(GuestCpu& c, Ctx& x, u32 w) {
    constexpr bool P = ((Slot >> 8) & 1) != 0;
    constexpr bool U = ((Slot >> 7) & 1) != 0;
    constexpr bool W = ((Slot >> 5) & 1) != 0;
    constexpr bool L = ((Slot >> 4) & 1) != 0;
    constexpr u32 sh = (Slot >> 1) & 3;
    constexpr bool write_back = !P || W;
    const u32 rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    if constexpr (!L && sh != 1) {  // LDRD, STRD
        if ((rd & 1) != 0 || rd == 14) return unhandled(c, x, w);
    }
    const u32 offset = Op == ExtraImm ? ((w >> 4) & 0xF0) | (w & 15) : read<V>(c, w & 15);
    const u32 base = read<V>(c, rn);
    const u32 target = U ? base + offset : base - offset;
    const u32 address = P ? target : base;
    if constexpr (L) {
        Loaded v;
        if constexpr (sh == 2)
            v = load8(x.mem, address);
        else
            v = load16(x.mem, address & ~1u);
        if (!v.ok) return fault(x, address);
        if constexpr (write_back) write_reg<V>(c, rn, target);
        write_reg<V>(c, rd, sh == 1 ? v.value : sign_extend(v.value, sh == 2 ? 8 : 16));
    } else if constexpr (sh == 1) {  // STRH
        const u32 v = may_be_pc<V>(rd) ? c.r[15] + 8 : c.r[rd];
        if (!store16(x, address & ~1u, v)) return fault(x, address);
        if constexpr (write_back) write_reg<V>(c, rn, target);
    } else if constexpr (sh == 2) {  // LDRD
        const u32 a = address & ~3u;
        const Loaded v0 = load32(x.mem, a), v1 = load32(x.mem, a + 4);
        if (!v0.ok) return fault(x, address);
        if (!v1.ok) return fault(x, address + 4);
        if constexpr (write_back) write_reg<V>(c, rn, target);
        c.r[rd] = v0.value;
        c.r[rd + 1] = v1.value;
    } else {  // STRD
        const u32 a = address & ~3u;
        if (!store32(x, a, c.r[rd])) return fault(x, address);
        if (!store32(x, a + 4, c.r[rd + 1])) return fault(x, address + 4);
        if constexpr (write_back) write_reg<V>(c, rn, target);
    }
    return stored(x);
}

template <ArmOp Op, u32 Slot, Operands V>
[[gnu::always_inline]] inline u32 transfer(GuestCpu& c, Ctx& x, u32 w) {
    constexpr bool P = ((Slot >> 8) & 1) != 0;
    constexpr bool U = ((Slot >> 7) & 1) != 0;
    constexpr bool B = ((Slot >> 6) & 1) != 0;
    constexpr bool W = ((Slot >> 5) & 1) != 0;
    constexpr bool L = ((Slot >> 4) & 1) != 0;
    constexpr bool write_back = !P || W;
    const u32 rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    u32 offset;
    if constexpr (Op == TransferImm) {
        offset = w & 0xFFF;
    } else {
        u32 carry = c.c;
        offset = shifted_register<(Slot >> 1) & 3, V>(c, w, carry);
    }
    const u32 base = read<V>(c, rn);
    const u32 target = U ? base + offset : base - offset;
    const u32 address = P ? target : base;
    if constexpr (L) {
        Loaded loaded;
        if constexpr (B)
            loaded = load8(x.mem, address);
        else
            loaded = load32(x.mem, address & ~3u);
        if (!loaded.ok) return fault(x, address);
        const u32 v = B ? loaded.value : rotr(loaded.value, 8 * (address & 3));
        if constexpr (write_back) write_reg<V>(c, rn, target);
        if (may_be_pc<V>(rd)) {
            branch_exchange(c, v);
            return kExchange;
        }
        c.r[rd] = v;
        if constexpr (write_back) {
            if (may_be_pc<V>(rn)) return kJump;
        }
        return kContinue;
    } else {
        const u32 v = may_be_pc<V>(rd) ? c.r[15] + 8 : c.r[rd];
        const bool done = B ? store8(x, address, v & 0xFF) : store32(x, address & ~3u, v);
        if (!done) return fault(x, address);
        if constexpr (write_back) {
            write_reg<V>(c, rn, target);
            if (may_be_pc<V>(rn)) return stored_and_jumped(x);
        }
        return stored(x);
    }
}

template <u32 Slot, Operands V>
[[gnu::always_inline]] inline u32 block(GuestCpu& c, Ctx& x, u32 w) {
    constexpr bool P = ((Slot >> 8) & 1) != 0;
    constexpr bool U = ((Slot >> 7) & 1) != 0;
    constexpr bool W = ((Slot >> 5) & 1) != 0;
    constexpr bool L = ((Slot >> 4) & 1) != 0;
    const u32 rn = (w >> 16) & 15;
    u32 list = w & 0xFFFF;
    const u32 bytes = 4 * static_cast<u32>(std::popcount(list));
    const u32 base = read<V>(c, rn);
    u32 address = U ? (P ? base + 4 : base) : (P ? base - bytes : base - bytes + 4);
    const u32 final_base = U ? base + bytes : base - bytes;
    if constexpr (L) {
        if constexpr (W) write_reg<V>(c, rn, final_base);
        while (list != 0) {
            const u32 i = static_cast<u32>(std::countr_zero(list));
            list &= list - 1;
            const Loaded v = load32(x.mem, address & ~3u);
            if (!v.ok) return fault(x, address);
            if (i == 15)
                branch_exchange(c, v.value);
            else
                c.r[i] = v.value;
            address += 4;
        }
        if ((w & 0x8000) != 0) return kExchange;
        return W && may_be_pc<V>(rn) ? kJump : kContinue;
    } else {
        while (list != 0) {
            const u32 i = static_cast<u32>(std::countr_zero(list));
            list &= list - 1;
            const u32 v = i == 15 ? c.r[15] + 8 : c.r[i];
            if (!store32(x, address & ~3u, v)) return fault(x, address);
            address += 4;
        }
        if constexpr (W) {
            write_reg<V>(c, rn, final_base);
            if (may_be_pc<V>(rn)) return stored_and_jumped(x);
        }
        return stored(x);
    }
}

template <u32 Slot>
u32 branch(GuestCpu& c, Ctx&, u32 w) {
    constexpr bool link = ((Slot >> 8) & 1) != 0;
    const u32 target = c.r[15] + 4 + (sign_extend(w & 0xFFFFFF, 24) << 2);
    if constexpr (link) c.r[14] = c.r[15];
    c.r[15] = target;
    return kJump;
}

template <bool Link>
u32 branch_exchange_register(GuestCpu& c, Ctx&, u32 w) {
    const u32 target = reg8(c, w & 15);
    if constexpr (Link) c.r[14] = c.r[15];
    branch_exchange(c, target);
    return kExchange;
}

inline u32 count_leading_zeros(GuestCpu& c, Ctx&, u32 w) {
    set_reg(c, (w >> 12) & 15, static_cast<u32>(std::countl_zero(reg8(c, w & 15))));
    return kContinue;
}

inline i64 saturate(i64 v) {
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x80000000LL ? -0x80000000LL : v;
}

template <u32 Slot>
u32 saturating(GuestCpu& c, Ctx&, u32 w) {
    constexpr bool subtract = ((Slot >> 5) & 1) != 0;
    constexpr bool doubled = ((Slot >> 6) & 1) != 0;
    const i64 m = static_cast<i32>(reg8(c, w & 15));
    i64 n = static_cast<i32>(reg8(c, (w >> 16) & 15));
    if constexpr (doubled) n = saturate(2 * n);
    const i64 r = saturate(subtract ? m - n : m + n);
    set_reg(c, (w >> 12) & 15, static_cast<u32>(r));
    return kContinue;
}

inline i32 half(u32 v, bool top) {
    return top ? static_cast<i32>(v) >> 16 : static_cast<i32>(static_cast<std::int16_t>(v));
}

template <u32 Slot>
u32 dsp_multiply(GuestCpu& c, Ctx&, u32 w) {
    constexpr u32 kind = (Slot >> 5) & 3;
    constexpr bool xtop = ((Slot >> 1) & 1) != 0;
    constexpr bool ytop = ((Slot >> 2) & 1) != 0;
    const u32 rd = (w >> 16) & 15, rn = (w >> 12) & 15;
    const u32 m = reg8(c, w & 15), s = reg8(c, (w >> 8) & 15);
    if constexpr (kind == 1) {  // SMLAWy, SMULWy (bit 5 set)
        const u32 product = static_cast<u32>((i64{static_cast<i32>(m)} * half(s, ytop)) >> 16);
        set_reg(c, rd, xtop ? product : product + reg8(c, rn));
    } else {
        const i32 product = half(m, xtop) * half(s, ytop);
        if constexpr (kind == 0) {
            set_reg(c, rd, static_cast<u32>(product) + reg8(c, rn));
        } else if constexpr (kind == 2) {
            const u64 sum = (u64{c.r[rd]} << 32 | c.r[rn]) + static_cast<u64>(i64{product});
            set_reg(c, rn, static_cast<u32>(sum));
            set_reg(c, rd, static_cast<u32>(sum >> 32));
        } else {
            set_reg(c, rd, static_cast<u32>(product));
        }
    }
    return kContinue;
}

template <u32 Slot>
u32 move_from_status(GuestCpu& c, Ctx&, u32 w) {
    constexpr bool spsr = ((Slot >> 6) & 1) != 0;
    set_reg(c, (w >> 12) & 15, spsr ? 0 : c.cpsr());
    return kContinue;
}

template <ArmOp Op, u32 Slot>
u32 move_to_status(GuestCpu& c, Ctx& x, u32 w) {
    constexpr bool spsr = ((Slot >> 6) & 1) != 0;
    if constexpr (spsr) return kContinue;
    const u32 value = Op == MsrImm ? rotr(w & 0xFF, (w >> 7) & 0x1E) : reg8(c, w & 15);
    if ((w >> 19) & 1) {
        c.n = static_cast<u8>(value >> 31);
        c.z = (value >> 30) & 1;
        c.c = (value >> 29) & 1;
        c.v = (value >> 28) & 1;
    }
    if ((w >> 16) & 1) {
        c.control = static_cast<u8>(value & 0xDF);
        x.recheck_interrupts = true;
        return kRecheck;
    }
    return kContinue;
}

inline u32 coprocessor_read(GuestCpu& c, Ctx&, u32 w) {
    const u32 rd = (w >> 12) & 15;
    if (rd != 15) c.r[rd] = 0;
    return kContinue;
}

inline u32 software_interrupt(GuestCpu&, Ctx& x, u32 w) {
    x.exit = CpuExit::stop(StopKind::Swi, (w >> 16) & 0xFF);
    return kSwiStop;
}

template <ArmOp Op, u32 Slot, Operands V>
[[gnu::always_inline]] inline u32 execute(GuestCpu& c, Ctx& x, u32 w) {
    if constexpr (Op == DpImmShift || Op == DpRegShift || Op == DpImm)
        return data_processing<Op, Slot, V>(c, x, w);
    else if constexpr (Op == Mul)
        return multiply<Slot>(c, x, w);
    else if constexpr (Op == MulLong)
        return multiply_long<Slot>(c, x, w);
    else if constexpr (Op == Swap)
        return swap<Slot>(c, x, w);
    else if constexpr (Op == ExtraImm || Op == ExtraReg)
        return extra_transfer<Op, Slot, V>(c, x, w);
    else if constexpr (Op == Clz)
        return count_leading_zeros(c, x, w);
    else if constexpr (Op == Bx)
        return branch_exchange_register<false>(c, x, w);
    else if constexpr (Op == BlxReg)
        return branch_exchange_register<true>(c, x, w);
    else if constexpr (Op == Saturating)
        return saturating<Slot>(c, x, w);
    else if constexpr (Op == DspMul)
        return dsp_multiply<Slot>(c, x, w);
    else if constexpr (Op == Mrs)
        return move_from_status<Slot>(c, x, w);
    else if constexpr (Op == MsrReg || Op == MsrImm)
        return move_to_status<Op, Slot>(c, x, w);
    else if constexpr (Op == TransferImm || Op == TransferReg)
        return transfer<Op, Slot, V>(c, x, w);
    else if constexpr (Op == Block)
        return block<Slot, V>(c, x, w);
    else if constexpr (Op == Branch)
        return branch<Slot>(c, x, w);
    else if constexpr (Op == CoprocNop)
        return kContinue;
    else if constexpr (Op == Mrc)
        return coprocessor_read(c, x, w);
    else if constexpr (Op == Swi)
        return software_interrupt(c, x, w);
    else
        return unhandled(c, x, w);
}

// The index bits each kind of handler is specialised on; entries that differ only in other bits
// share one handler.
constexpr u32 specialised_bits(ArmOp op) {
    switch (op) {
        case DpImmShift:
        case DpRegShift:
            return 0x1F6;  // opcode, S, shift type
        case DpImm:
            return 0x1F0;
        case Mul:
            return 0x030;
        case MulLong:
            return 0x070;
        case Swap:
            return 0x040;
        case ExtraImm:
        case ExtraReg:
            return 0x1B6;  // P, U, W, L, SH
        case Saturating:
            return 0x060;
        case DspMul:
            return 0x066;
        case Mrs:
        case MsrReg:
        case MsrImm:
            return 0x040;
        case TransferImm:
            return 0x1F0;
        case TransferReg:
            return 0x1F6;
        case Block:
            return 0x1B0;
        case Branch:
            return 0x100;
        default:
            return 0;
    }
}

// Whether the handlers of a kind return kJump or kExchange whenever they write r15. The other
// kinds write it only when the instruction names it in bits 19-16 or 15-12.
constexpr bool reports_pc_writes(ArmOp op) {
    switch (op) {
        case Mul:
        case MulLong:
        case Swap:
        case ExtraImm:
        case ExtraReg:
        case Clz:
        case Saturating:
        case DspMul:
        case Mrs:
            return false;
        default:
            return true;
    }
}

// The operand assumptions a kind of handler makes use of: `v` where the kind has a use for it,
// else the nearest it has.
constexpr Operands usable(ArmOp op, Operands v) {
    switch (op) {
        case DpImmShift:
        case TransferReg:
            return v;
        case DpImm:
        case DpRegShift:
        case TransferImm:
        case ExtraImm:
        case ExtraReg:
        case Block:
            return v == Any ? Any : NoPc;
        default:
            return Any;
    }
}

// The narrowest operand assumption that holds for an instruction of kind `op`.
constexpr Operands operands_of(ArmOp op, u32 w) {
    const u32 rm = w & 15, rs = (w >> 8) & 15, rd = (w >> 12) & 15, rn = (w >> 16) & 15;
    bool pc = false;
    switch (op) {
        case DpRegShift:
            pc = rd == 15 || rn == 15 || rm == 15 || rs == 15;
            break;
        case DpImmShift:
        case TransferReg:
        case ExtraReg:
            pc = rd == 15 || rn == 15 || rm == 15;
            break;
        case DpImm:
        case TransferImm:
        case ExtraImm:
            pc = rd == 15 || rn == 15;
            break;
        case Block:
            pc = rn == 15;
            break;
        default:
            return Any;
    }
    if (pc) return Any;
    if (op == DpImmShift || op == TransferReg) {
        if (((w >> 7) & 31) != 0) return NoPc;
        return ((w >> 5) & 3) == 0 ? NoPcPlain : Any;
    }
    return NoPc;
}

// Conditional handlers test the condition first; the careful step tests it for the others.
template <u32 Line, u32 Slot, bool Conditional, Operands V>
u32 decode_line(GuestCpu& c, Ctx& x, u32 w) {
    if constexpr (Conditional) {
        if (!condition_passes(c, w >> 28)) return kContinue;
    }
    constexpr const F& form = arm_forms[Line];
    constexpr Bits fixed = fixed_bits(form.pattern, 32);
    constexpr u32 outside = fixed.mask & ~kIndexMask;
    if constexpr (outside != 0) {
        if ((w & outside) != (fixed.value & outside)) return unhandled(c, x, w);
    }
    return execute<form.op, Slot, V>(c, x, w);
}

template <bool Conditional, Operands V, std::size_t... I>
constexpr std::array<Handler, sizeof...(I)> make_dispatch(std::index_sequence<I...>) {
    return {&decode_line<arm_decode[I], I & specialised_bits(arm_forms[arm_decode[I]].op),
                         Conditional, usable(arm_forms[arm_decode[I]].op, V)>...};
}

template <bool Conditional, Operands V>
constexpr auto arm_handlers = make_dispatch<Conditional, V>(std::make_index_sequence<4096>{});

// Whether the handlers of an entry, given operands without r15, use only registers and the flags
// and always complete.
consteval bool registers_only(std::size_t index, Operands v) {
    const F& form = arm_forms[arm_decode[index]];
    if (v == Any || (fixed_bits(form.pattern, 32).mask & ~kIndexMask) != 0) return false;
    return form.op == DpImmShift || form.op == DpRegShift || form.op == DpImm;
}

// Entry `I` as it runs from the cache, or null where its kind has no use for the assumption `V`
// (the table of the wider assumption has the same handler).
template <std::size_t I, bool Conditional, Operands V>
consteval Threaded threaded_entry() {
    constexpr ArmOp op = arm_forms[arm_decode[I]].op;
    if constexpr (usable(op, V) != V) {
        return nullptr;
    } else {
        return &threaded<&decode_line<arm_decode[I], I & specialised_bits(op), Conditional, V>,
                         registers_only(I, V)>;
    }
}

template <bool Conditional, Operands V, std::size_t... I>
constexpr std::array<Threaded, sizeof...(I)> make_threaded(std::index_sequence<I...>) {
    return {threaded_entry<I, Conditional, V>()...};
}

// The handlers of a condition and an operand assumption as they run from the cache.
template <bool Conditional, Operands V>
constexpr std::array<Threaded, 4096> arm_threaded =
    make_threaded<Conditional, V>(std::make_index_sequence<4096>{});

// Runs an instruction whose kind does not report writes to r15 and that may write it.
template <bool Conditional>
u32 may_write_pc(GuestCpu& c, Ctx& x, u32 w) {
    const u32 next = arm_handlers<Conditional, Any>[arm_index(w)](c, x, w);
    return next == kContinue ? kJump : next;
}

}  // namespace

// The tables, by condition (`always`: the condition is 14 or tested by the caller; `tested`: the
// handler tests it) and operand assumption. An entry of the `no_pc` and `plain` tables is null
// where its kind makes no use of the assumption: the wider table's entry stands for it.
using ArmThreadedTable = std::array<Threaded, 4096>;
extern const ArmThreadedTable arm_threaded_always_any, arm_threaded_tested_any;
extern const ArmThreadedTable arm_threaded_always_no_pc, arm_threaded_tested_no_pc;
extern const ArmThreadedTable arm_threaded_always_plain, arm_threaded_tested_plain;
// Instructions whose kind does not report writes to r15 and that may write it.
extern const Threaded arm_may_write_pc_always, arm_may_write_pc_tested;

}  // namespace km::interp
