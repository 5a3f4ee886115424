// The ARM instruction set: decoding an instruction for the cache. The decode table and the
// handlers are in interp_arm_handlers.hpp, their tables in interp_arm_*.cpp.

#include <utility>

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {
namespace {

// B and BL with their condition known when compiling: branches are the commonest conditional
// instructions.
template <u32 Cond, bool Link>
u32 conditional_branch(GuestCpu& c, Ctx& x, u32 w) {
    if (!condition_passes<Cond>(c)) return kContinue;
    // Slot 0x100 sets bit 8, which branch reads as the link flag, so the link case is fixed at
    // compile time; Slot 0 gives a plain B.
    return branch < Link ? 0x100 : 0 > (c, x, w);
}

template <bool Link, std::size_t... Cond>
constexpr std::array<Handler, 15> make_conditional_branches(std::index_sequence<Cond...>) {
    return {&conditional_branch<Cond, Link>...};
}
// The table is indexed [link][condition]. It holds only conditions 0-14, because condition 15
// never reaches it: decode_arm sends it to arm_unconditional.
constexpr std::array<std::array<Handler, 15>, 2> conditional_branches = {
    make_conditional_branches<false>(std::make_index_sequence<15>{}),
    make_conditional_branches<true>(std::make_index_sequence<15>{}),
};

template <bool Link, std::size_t... Cond>
constexpr std::array<Threaded, 15> make_threaded_branches(std::index_sequence<Cond...>) {
    return {&threaded<conditional_branches[Link][Cond]>...};
}
constexpr std::array<std::array<Threaded, 15>, 2> threaded_branches = {
    make_threaded_branches<false>(std::make_index_sequence<15>{}),
    make_threaded_branches<true>(std::make_index_sequence<15>{}),
};

template <std::size_t... I>
constexpr std::array<ArmOp, sizeof...(I)> make_kinds(std::index_sequence<I...>) {
    return {arm_forms[arm_decode[I]].op...};
}
// This maps each of the 4096 index values to the kind of its decode line, so decode_arm finds the
// kind with a single lookup.
constexpr auto arm_kinds = make_kinds(std::make_index_sequence<4096>{});

// The entry of the narrowest table that has one.
Threaded threaded_entry(u32 i, bool conditional, Operands v) {
    // A null entry means the kind makes no use of the narrower assumption, so the lookup widens:
    // plain, then no_pc, then any.
    if (v == NoPcPlain) {
        const Threaded t = (conditional ? arm_threaded_tested_plain : arm_threaded_always_plain)[i];
        if (t != nullptr) return t;
        v = NoPc;
    }
    if (v == NoPc) {
        const Threaded t = (conditional ? arm_threaded_tested_no_pc : arm_threaded_always_no_pc)[i];
        if (t != nullptr) return t;
    }
    return (conditional ? arm_threaded_tested_any : arm_threaded_always_any)[i];
}

}  // namespace

DecodedOp decode_arm(u32 w, u32 address) {
    const u32 cond = w >> 28;
    // In condition 15, arm_unconditional handles only BLX with an immediate.
    if (cond == 15) return {&threaded<&arm_unconditional>, w, 0};
    const u32 i = arm_index(w);
    const bool conditional = cond != 14;
    const ArmOp kind = arm_kinds[i];
    if (kind == Branch) {
        const bool link = ((w >> 24) & 1) != 0;
        if (!link) {
            // For example, a B at 0x2000100 with offset field 0xFFFFFE gives -2, shifted to -8, so
            // the target is 0x2000100 + 8 - 8, the branch itself. BL is left out here because it
            // must write r14.
            const u32 target = address + 8 + (sign_extend(w & 0xFFFFFF, 24) << 2);
            if (auto local = local_branch_of(cond, address, target, 4)) return *local;
        }
        return {threaded_branches[link][cond], w, 0};
    }
    // may_write_pc turns kContinue into kJump, so a write to r15 by these kinds still ends
    // straight-line running.
    if (!reports_pc_writes(kind) && (((w >> 12) & 15) == 15 || ((w >> 16) & 15) == 15))
        return {conditional ? arm_may_write_pc_tested : arm_may_write_pc_always, w, 0};
    return {threaded_entry(i, conditional, operands_of(kind, w)), w, 0};
}

u32 arm_unconditional(GuestCpu& c, Ctx& x, u32 w) {
    if (((w >> 25) & 7) != 5) return unhandled(c, x, w);  // only BLX with an immediate
    // r15 already holds the address + 4, so adding 4 makes the base the address + 8. Bit 24 (H)
    // adds 2, so H=1 with offset 0 targets the address + 10.
    const u32 target = c.r[15] + 4 + (sign_extend(w & 0xFFFFFF, 24) << 2) + ((w >> 23) & 2);
    // r14 gets the address of the instruction after this BLX.
    c.r[14] = c.r[15];
    c.thumb = 1;
    c.r[15] = target;
    return kExchange;
}

}  // namespace km::interp
