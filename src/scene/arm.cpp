/*
 * Backs the standalone ARM machine. A guest address becomes a RAM offset through one check, and
 * the typed reads and writes go through that check. run_arm loads the arguments, the stack
 * pointer, the return mark and the Thumb bit, then hands the CPU, RAM and code cache to the
 * interpreter. Every write, typed or through arm_place, also tells the code cache to forget the
 * written bytes, so a later run decodes what was placed rather than instructions cached earlier.
 */
#include "scene/arm.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace km::scene {
namespace {

// The offset of `width` bytes at `address` in the RAM, when they lie inside it.
std::optional<u32> ram_offset(u32 address, u32 width) {
    // An address below kArmRamBase wraps to a large unsigned offset, so one check on the offset
    // covers addresses on both sides of the RAM.
    const u32 offset = address - kArmRamBase;
    if (!fits(kArmRamSize, offset, width)) return std::nullopt;
    return offset;
}

template <class T>
std::optional<T> read_ram(const StandaloneArm& arm, u32 address) {
    const auto offset = ram_offset(address, sizeof(T));
    if (!offset) return std::nullopt;
    T value;
    std::memcpy(&value, arm.ram.data() + *offset, sizeof(T));
    return value;
}

template <class T>
bool write_ram(StandaloneArm& arm, u32 address, T value) {
    const auto offset = ram_offset(address, sizeof(T));
    if (!offset) return false;
    std::memcpy(arm.ram.data() + *offset, &value, sizeof(T));
    arm.code.forget_main_ram(*offset, sizeof(T));
    return true;
}

}  // namespace

StandaloneArm new_standalone_arm() {
    StandaloneArm arm;
    arm.ram.assign(kArmRamSize, 0);
    arm.cpu.control = 0x1F;
    return arm;
}

std::string format_arm_exit(const ArmExit& exit) {
    if (exit.returned) return fmt::format("returned {:#x}", exit.r0);
    return format_cpu_exit(exit.stop);
}

ArmExit run_arm(StandaloneArm& arm, u32 entry, std::span<const u32> args, u64 budget) {
    GuestCpu& cpu = arm.cpu;
    // A sixth or later argument is dropped.
    for (std::size_t i = 0; i < std::min<std::size_t>(args.size(), 4); ++i) cpu.r[i] = args[i];
    if (args.size() >= 5) {
        write_ram(arm, kArmFifthArgument, args[4]);
        // 0x23FDFFC is offset 0x3FDFFC, inside the RAM, and r13 points at it, so the routine finds
        // its fifth argument at [sp] as a stack-passed argument.
        cpu.r[13] = kArmFifthArgument;
    } else {
        cpu.r[13] = kArmStackTop;
    }
    cpu.r[14] = kReturnSentinel;
    cpu.thumb = entry & 1;
    cpu.r[15] = entry & ~1u;

    const CpuExit stop = run_cpu_in_ram(cpu, arm.ram, arm.code, budget);
    if (stop.is_stop(StopKind::Returned)) return {true, cpu.r[0], {}};
    if (stop.is_stop(StopKind::Swi))  // no BIOS: a software interrupt is not executed
        return {false, 0, CpuExit::unhandled(cpu.thumb != 0, stop.value(), stop.value())};
    return {false, 0, stop};
}

std::optional<u16> arm_read16(const StandaloneArm& arm, u32 address) {
    return read_ram<u16>(arm, address);
}
std::optional<u32> arm_read32(const StandaloneArm& arm, u32 address) {
    return read_ram<u32>(arm, address);
}
bool arm_write16(StandaloneArm& arm, u32 address, u16 value) {
    return write_ram(arm, address, value);
}
bool arm_write32(StandaloneArm& arm, u32 address, u32 value) {
    return write_ram(arm, address, value);
}

Status arm_place(StandaloneArm& arm, u32 address, ByteSpan bytes) {
    const u32 offset = address - kArmRamBase;
    if (!fits(kArmRamSize, offset, bytes.size())) {
        // The first byte outside: the first byte itself, or the one at the end of the RAM.
        const u32 outside = offset >= kArmRamSize ? address : kArmRamBase + kArmRamSize;
        return fail_text(format_cpu_exit(CpuExit::memory_fault(outside, 0)));
    }
    // An empty span leaves the RAM and the cache untouched, and memcpy never sees a possibly null
    // data pointer.
    if (bytes.empty()) return {};
    std::memcpy(arm.ram.data() + offset, bytes.data(), bytes.size());
    arm.code.forget_main_ram(offset, bytes.size());
    return {};
}

}  // namespace km::scene
