#pragma once
// Inside the interpreter: the execution context, guest memory access, the barrel shifter, flag
// arithmetic, and the machinery that turns instruction forms written as bit patterns into
// dispatch tables at compile time. Included by the interpreter's own sources only.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "guest/code_cache.hpp"
#include "guest/interp.hpp"

namespace km::interp {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// A value read from guest memory, or the memory's refusal. The machine's bus answers every
// address; a memory of main RAM alone refuses every other one.
struct Loaded {
    u32 value;
    bool ok;
};

// What the interpreter needs of guest memory. Main RAM and DTCM are read and written in place;
// every other address goes through `read` and `write`, which see aligned addresses for halfword
// and word accesses. `read` and `write` say when they refuse the access.
struct CpuMemory {
    u8* main_ram = nullptr;  // 4 MiB at 0x2000000
    u8* dtcm = nullptr;      // 16 KiB at `dtcm_base` (word accesses only take this path)
    // Where the DTCM window is; a memory without one puts it inside main RAM, where the window is
    // never looked at.
    u32 dtcm_base = 0x27E0000;
    const u8* decoded_pages = nullptr;  // per 1 KiB page of main RAM: whether code was decoded
    const std::uint64_t* hook_bitmap = nullptr;  // one bit per halfword of main RAM
    const std::uint32_t* irq_pending = nullptr;  // interrupt requests raised by the machine
    const bool* gx_fifo_irq = nullptr;           // geometry FIFO interrupt condition
    void* context = nullptr;
    // While the FIFO condition holds: whether the interrupt controller lets it through.
    bool (*gx_irq_enabled)(void* context) = nullptr;
    Loaded (*read)(void* context, std::uint32_t address, unsigned width) = nullptr;
    bool (*write)(void* context, std::uint32_t address, std::uint32_t value,
                  unsigned width) = nullptr;
    // Hooks outside main RAM; null when there are none.
    bool (*hooked)(void* context, std::uint32_t address) = nullptr;
};

// What a handler tells the loop.
enum Next : u32 {
    kContinue = 0,
    kExit = 1,      // stop now with ctx.exit (fault, unhandled instruction)
    kSwiStop = 2,   // the instruction completed; stop with ctx.exit after the bookkeeping
    kJump = 3,      // the instruction wrote r15; the state stays
    kExchange = 4,  // the instruction wrote r15 and may have changed the state
    // The instruction completed and set `recheck_interrupts`: the careful step runs next.
    kRecheck = 5,
    // Only from decoded instructions that are not instructions (a hook, the end of a page):
    // nothing ran, and the careful step takes over at this address.
    kCareful = 6,
    // Only from decoded instructions: the slice of the run ended before `Ctx::op` ran.
    kSliceEnd = 7,
};

struct Ctx {
    GuestCpu& cpu;
    CpuMemory mem;  // a copy: one load from here reaches main RAM
    CodeCache* code = nullptr;
    CpuExit exit{};
    // Set by whatever may change whether an interrupt stops the run: a store outside main RAM
    // and DTCM (the interrupt registers and requests live behind the bus) and MSR. A handler
    // that sets it returns kRecheck.
    bool recheck_interrupts = true;
    // Where a chain of decoded instructions stopped: the slot of the last instruction that ran
    // (of the one that did not run for kCareful and kSliceEnd), and what was left of the slice.
    DecodedOp* op = nullptr;
    u32 left = 0;
};

using Handler = u32 (*)(GuestCpu&, Ctx&, u32 word);
using Threaded = decltype(DecodedOp::run);

// A handler run from the cache. Each instruction hands on to the next slot directly (a tail
// call) while it completes normally and the slice allows; anything else goes back to the loop
// with the stopping point in the context. A slice is short, so that a chain stays shallow even
// where the compiler makes real calls of the tail calls.
//
// r15 is set for each instruction that runs, except for handlers that neither read it nor stop
// (`RegistersOnly`): whatever runs next sets it, and the loop sets it where a chain stops.
template <Handler H, bool RegistersOnly = false>
u32 threaded(GuestCpu& c, Ctx& x, DecodedOp* op, u32 left) {
    if (left == 0) [[unlikely]] {
        x.op = op;
        x.left = 0;
        return kSliceEnd;
    }
    if constexpr (!RegistersOnly) c.r[15] = op->r15;
    const u32 next = H(c, x, op->word);
    if constexpr (RegistersOnly) {
        if (next != kContinue) __builtin_unreachable();
    }
    if (next == kContinue) [[likely]]
        return op[1].run(c, x, op + 1, left - 1);
    x.op = op;
    x.left = left - 1;
    return next;
}

extern const std::array<Handler, 4096> arm_dispatch;    // by bits 27-20 and 7-4, condition passed
u32 arm_unconditional(GuestCpu& c, Ctx& x, u32 word);   // condition 0xF
extern const std::array<Handler, 1024> thumb_dispatch;  // by bits 15-6

inline u32 arm_index(u32 word) {
    return ((word >> 16) & 0xFF0) | ((word >> 4) & 15);
}

// The decoded forms of the instruction at `address`, for the cache (hooks aside; `r15` is left
// to the slot).
DecodedOp decode_arm(u32 word, u32 address);
DecodedOp decode_thumb(u32 halfword, u32 address);

// The decoded form of a branch from `address` to `target` under condition `cond` (14: always)
// when the target is in the same page, else nothing.
std::optional<DecodedOp> local_branch_of(u32 cond, u32 address, u32 target, u32 size);

// Cache slots that hold no decoded instruction: `decode_slot` stands in a slot not decoded yet
// (it decodes the instruction into the slot and runs it); `leave_decoded` marks a hooked address
// and the slot past a page's end, and returns kCareful.
template <bool Thumb>
u32 decode_slot(GuestCpu& cpu, Ctx& x, DecodedOp* op, u32 left);
u32 leave_decoded(GuestCpu& cpu, Ctx& x, DecodedOp* op, u32 left);

// ---- guest memory ----

inline constexpr u32 kMainRamBase = 0x2000000;
inline constexpr u32 kMainRamSize = 0x400000;
inline constexpr u32 kDtcmBase = 0x27E0000;
inline constexpr u32 kDtcmSize = 0x4000;

inline u32 ld16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
inline u32 ld32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// The ways out of the fast paths below, kept out of the handlers.
[[gnu::noinline, gnu::cold]] Loaded read_behind_bus(const CpuMemory& m, u32 a, u32 width);
[[gnu::noinline, gnu::cold]] bool write_behind_bus(Ctx& x, u32 a, u32 v, u32 width);
[[gnu::noinline, gnu::cold]] void forget_code(Ctx& x, u32 off, u32 width);

// Loads answer with the value or the refusal. Only the way out through the bus can refuse, so
// once inlined a handler tests `ok` on that way alone.
[[gnu::always_inline]] inline Loaded load8(const CpuMemory& m, u32 a) {
    const u32 off = a - kMainRamBase;
    if (off < kMainRamSize) [[likely]]
        return {m.main_ram[off], true};
    return read_behind_bus(m, a, 1);
}
[[gnu::always_inline]] inline Loaded load16(const CpuMemory& m, u32 a) {  // a even
    const u32 off = a - kMainRamBase;
    if (off <= kMainRamSize - 2) [[likely]]
        return {ld16(m.main_ram + off), true};
    return read_behind_bus(m, a, 2);
}
[[gnu::always_inline]] inline Loaded load32(const CpuMemory& m, u32 a) {  // a aligned
    const u32 off = a - kMainRamBase;
    if (off <= kMainRamSize - 4) [[likely]]
        return {ld32(m.main_ram + off), true};
    const u32 d = a - m.dtcm_base;
    if (d <= kDtcmSize - 4) return {ld32(m.dtcm + d), true};
    return read_behind_bus(m, a, 4);
}

// A store into main RAM drops the instructions decoded from the bytes it changed.
[[gnu::always_inline]] inline void main_ram_stored(Ctx& x, u32 off, u32 width) {
    if (x.mem.decoded_pages[off >> CodeCache::page_shift] != 0) [[unlikely]]
        forget_code(x, off, width);
}
[[gnu::always_inline]] inline bool store8(Ctx& x, u32 a, u32 v) {
    const u32 off = a - kMainRamBase;
    if (off < kMainRamSize) [[likely]] {
        x.mem.main_ram[off] = static_cast<u8>(v);
        main_ram_stored(x, off, 1);
        return true;
    }
    return write_behind_bus(x, a, v & 0xFF, 1);
}
[[gnu::always_inline]] inline bool store16(Ctx& x, u32 a, u32 v) {  // a even
    const u32 off = a - kMainRamBase;
    if (off <= kMainRamSize - 2) [[likely]] {
        const u16 h = static_cast<u16>(v);
        std::memcpy(x.mem.main_ram + off, &h, 2);
        main_ram_stored(x, off, 2);
        return true;
    }
    return write_behind_bus(x, a, v & 0xFFFF, 2);
}
[[gnu::always_inline]] inline bool store32(Ctx& x, u32 a, u32 v) {  // a aligned
    const u32 off = a - kMainRamBase;
    if (off <= kMainRamSize - 4) [[likely]] {
        std::memcpy(x.mem.main_ram + off, &v, 4);
        main_ram_stored(x, off, 4);
        return true;
    }
    const u32 d = a - x.mem.dtcm_base;
    if (d <= kDtcmSize - 4) {
        std::memcpy(x.mem.dtcm + d, &v, 4);
        return true;
    }
    return write_behind_bus(x, a, v, 4);
}
// What a handler that stored returns when it completed, and when it also wrote r15.
inline u32 stored(const Ctx& x) {
    return x.recheck_interrupts ? kRecheck : kContinue;
}
inline u32 stored_and_jumped(const Ctx& x) {
    return x.recheck_interrupts ? kRecheck : kJump;
}

// ---- helpers shared by both instruction sets ----

inline u32 rotr(u32 v, u32 amount) {
    return std::rotr(v, static_cast<int>(amount & 31));
}
inline u32 asr(u32 v, u32 amount) {
    return static_cast<u32>(static_cast<i32>(v) >> amount);
}  // amount < 32
inline u32 sign_extend(u32 v, unsigned bits) {
    const u32 m = 1u << (bits - 1);
    return (v ^ m) - m;
}

// The flags are kept as separate bytes and written with one byte store each (the interpreter's
// sources are built without SLP vectorisation, which would pack them into a computed word).
inline void set_nz(GuestCpu& c, u32 result) {
    c.n = static_cast<u8>(result >> 31);
    c.z = result == 0;
}
// N and Z from the result, C from the shifter; V kept.
inline void set_nzc(GuestCpu& c, u32 result, u32 carry) {
    set_nz(c, result);
    c.c = static_cast<u8>(carry);
}
// a + b and a - b with all four flags (for subtraction the carry is NOT borrow).
inline u32 add_flags(GuestCpu& c, u32 a, u32 b) {
    i32 r;
    c.v = __builtin_add_overflow(static_cast<i32>(a), static_cast<i32>(b), &r);
    c.c = a + b < a;
    set_nz(c, static_cast<u32>(r));
    return static_cast<u32>(r);
}
inline u32 sub_flags(GuestCpu& c, u32 a, u32 b) {
    i32 r;
    c.v = __builtin_sub_overflow(static_cast<i32>(a), static_cast<i32>(b), &r);
    c.c = a >= b;
    set_nz(c, static_cast<u32>(r));
    return static_cast<u32>(r);
}
// With a carry in (ADC, SBC, RSC).
inline u32 add_flags(GuestCpu& c, u32 a, u32 b, u32 carry_in) {
    const u64 wide = u64{a} + b + carry_in;
    const u32 r = static_cast<u32>(wide);
    set_nz(c, r);
    c.c = static_cast<u8>(wide >> 32);
    c.v = static_cast<u8>((~(a ^ b) & (a ^ r)) >> 31);
    return r;
}
// a - b - (1 - carry_in): the carry is NOT borrow.
inline u32 sub_flags(GuestCpu& c, u32 a, u32 b, u32 carry_in) {
    return add_flags(c, a, ~b, carry_in);
}

// Shifts by an immediate amount 0-31 (0 means 32 for LSR and ASR, RRX for ROR).
template <u32 Type>
inline u32 shift_by_immediate(u32 v, u32 amount, u32& carry) {
    if constexpr (Type == 0) {  // LSL
        if (amount == 0) return v;
        carry = (v >> (32 - amount)) & 1;
        return v << amount;
    } else if constexpr (Type == 1) {  // LSR
        if (amount == 0) {
            carry = v >> 31;
            return 0;
        }
        carry = (v >> (amount - 1)) & 1;
        return v >> amount;
    } else if constexpr (Type == 2) {  // ASR
        if (amount == 0) {
            carry = v >> 31;
            return asr(v, 31);
        }
        carry = (v >> (amount - 1)) & 1;
        return asr(v, amount);
    } else {  // ROR, RRX for 0
        if (amount == 0) {
            const u32 r = (carry << 31) | (v >> 1);
            carry = v & 1;
            return r;
        }
        const u32 r = rotr(v, amount);
        carry = r >> 31;
        return r;
    }
}

// Shifts by the low byte of a register (0-255).
template <u32 Type>
inline u32 shift_by_register(u32 v, u32 amount, u32& carry) {
    if (amount == 0) return v;
    if constexpr (Type == 0) {  // LSL
        if (amount < 32) {
            carry = (v >> (32 - amount)) & 1;
            return v << amount;
        }
        carry = amount == 32 ? (v & 1) : 0;
        return 0;
    } else if constexpr (Type == 1) {  // LSR
        if (amount < 32) {
            carry = (v >> (amount - 1)) & 1;
            return v >> amount;
        }
        carry = amount == 32 ? (v >> 31) : 0;
        return 0;
    } else if constexpr (Type == 2) {  // ASR
        if (amount < 32) {
            carry = (v >> (amount - 1)) & 1;
            return asr(v, amount);
        }
        carry = v >> 31;
        return asr(v, 31);
    } else {  // ROR
        const u32 r = rotr(v, amount);
        carry = r >> 31;
        return r;
    }
}

// Runtime form of the shifts (Thumb ALU shifts pick the type at compile time too; this serves
// places where it is only known at run time).
inline u32 shift_by_register(u32 type, u32 v, u32 amount, u32& carry) {
    switch (type) {
        case 0:
            return shift_by_register<0>(v, amount, carry);
        case 1:
            return shift_by_register<1>(v, amount, carry);
        case 2:
            return shift_by_register<2>(v, amount, carry);
        default:
            return shift_by_register<3>(v, amount, carry);
    }
}

// Condition `cond` (0-14) against the flags.
inline bool condition_passes(const GuestCpu& c, u32 cond) {
    // Bit (n z c v as a 4-bit number) of each entry tells whether the condition passes.
    static constexpr u16 table[16] = {
        0xF0F0,  // EQ  z
        0x0F0F,  // NE  !z
        0xCCCC,  // CS  c
        0x3333,  // CC  !c
        0xFF00,  // MI  n
        0x00FF,  // PL  !n
        0xAAAA,  // VS  v
        0x5555,  // VC  !v
        0x0C0C,  // HI  c && !z
        0xF3F3,  // LS  !c || z
        0xAA55,  // GE  n == v
        0x55AA,  // LT  n != v
        0x0A05,  // GT  !z && n == v
        0xF5FA,  // LE  z || n != v
        0xFFFF,  // AL
        0x0000,
    };
    const u32 flags = u32{c.n} << 3 | u32{c.z} << 2 | u32{c.c} << 1 | c.v;
    return (table[cond] >> flags) & 1;
}

// The same for a condition known when compiling.
template <u32 Cond>
inline bool condition_passes(const GuestCpu& c) {
    switch (Cond) {
        case 0:  // EQ
            return c.z;
        case 1:  // NE
            return !c.z;
        case 2:  // CS
            return c.c;
        case 3:  // CC
            return !c.c;
        case 4:  // MI
            return c.n;
        case 5:  // PL
            return !c.n;
        case 6:  // VS
            return c.v;
        case 7:  // VC
            return !c.v;
        case 8:  // HI
            return c.c && !c.z;
        case 9:  // LS
            return !c.c || c.z;
        case 10:  // GE
            return c.n == c.v;
        case 11:  // LT
            return c.n != c.v;
        case 12:  // GT
            return !c.z && c.n == c.v;
        case 13:  // LE
            return c.z || c.n != c.v;
        default:  // AL
            return true;
    }
}

// B, and B with a condition, whose target is in the same page as the branch: the slot's word
// holds the distance to the target in slots, and the chain goes on there directly (r15 is set by
// whatever runs next).
template <u32 Cond>
u32 local_branch(GuestCpu& c, Ctx& x, DecodedOp* op, u32 left) {
    if (left == 0) [[unlikely]] {
        x.op = op;
        x.left = 0;
        return kSliceEnd;
    }
    DecodedOp* next = op + 1;
    if (condition_passes<Cond>(c)) next = op + static_cast<i32>(op->word);
    return next->run(c, x, next, left - 1);
}

// ---- instruction forms as bit patterns ----
//
// A form is one line of the decode table: its bit pattern written most significant bit first,
// '0' and '1' for fixed bits and a letter for every bit of a field, and its mnemonic. Lines
// marked `undefined` claim a region of the encoding space for nothing: any word in it that no
// other line takes is an unhandled instruction.
//
// The dispatch index of an ARM word is bits 27-20 and 7-4; of a Thumb halfword bits 15-6. For
// every index value the table builder finds the lines whose fixed bits at the index positions
// agree with it. Exactly one line must be the most specific of them (its fixed bits include
// those of every other line there, with the same values), and every other line there must be an
// `undefined` one whenever the chosen line has fixed bits outside the index; an index value no
// line covers, or two lines that overlap without one containing the other, stop the build.

template <class Op>
struct Form {
    std::string_view pattern;
    std::string_view mnemonic;
    Op op;
};

struct Bits {
    u32 mask = 0;
    u32 value = 0;
};

consteval Bits fixed_bits(std::string_view pattern, std::size_t width) {
    if (pattern.size() != width) throw "an instruction pattern has the wrong number of bits";
    Bits b;
    for (std::size_t i = 0; i < width; ++i) {
        const u32 bit = 1u << (width - 1 - i);
        if (pattern[i] == '0' || pattern[i] == '1') {
            b.mask |= bit;
            if (pattern[i] == '1') b.value |= bit;
        }
    }
    return b;
}

// For every index value, the line that decodes it. `representative(i)` is a word whose index
// bits are i; `index_mask` selects the index bits of a word.
template <std::size_t Slots, std::size_t Lines, class Op, class Rep>
consteval std::array<u16, Slots> build_decode(const Form<Op> (&forms)[Lines], std::size_t width,
                                              u32 index_mask, Op undefined, Rep representative) {
    u32 mask[Lines], value[Lines], index_part[Lines];
    bool real[Lines];
    for (std::size_t i = 0; i < Lines; ++i) {
        const Bits b = fixed_bits(forms[i].pattern, width);
        mask[i] = b.mask;
        value[i] = b.value;
        index_part[i] = b.mask & index_mask;
        real[i] = forms[i].op != undefined;
    }
    std::array<u16, Slots> out{};
    for (std::size_t slot = 0; slot < Slots; ++slot) {
        const u32 word = representative(static_cast<u32>(slot));
        std::size_t chosen = Lines;
        bool others_undefined = true;
        for (std::size_t i = 0; i < Lines; ++i) {
            if ((word & index_part[i]) != (value[i] & index_mask)) continue;
            if (chosen == Lines) {
                chosen = i;
                continue;
            }
            const u32 cm = mask[chosen], cv = value[chosen];
            const bool i_in_c = (mask[i] & cm) == cm && (value[i] & cm) == cv;
            const bool c_in_i = (cm & mask[i]) == mask[i] && (cv & mask[i]) == value[i];
            if (i_in_c && !c_in_i) {
                others_undefined = others_undefined && !real[chosen];
                chosen = i;
            } else if (c_in_i && !i_in_c) {
                others_undefined = others_undefined && !real[i];
            } else {
                throw "two instruction forms overlap";
            }
        }
        if (chosen == Lines) throw "an instruction index is covered by no form";
        if ((mask[chosen] & ~index_mask) != 0 && !others_undefined)
            throw "a form with fixed bits outside the index hides another form";
        out[slot] = static_cast<u16>(chosen);
    }
    return out;
}

}  // namespace km::interp
