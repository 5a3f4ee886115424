/*
 * Loads 32-bit little-endian ARM ELF executables into guest memory by copying each PT_LOAD
 * segment's file bytes to its address. run_guest_program runs such a program on a bare bus,
 * serving SWI 0 as the Linux system-call gateway with the call number in r7. It serves only write,
 * which appends the buffer to the captured output, and exit; any other call ends the run with a
 * failure. find_qemu_arm searches PATH for qemu-arm, and arm_elf_executable writes a one-segment
 * ELF of the kind load_arm_elf accepts.
 */
#include "support/guest_program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "guest/interp.hpp"
#include "guest/ram.hpp"

namespace km::test {
namespace {

// These helpers do no bounds checks of their own; load_arm_elf checks sizes before each read.
std::uint32_t get16(ByteSpan b, std::size_t at) {
    return b[at] | b[at + 1] << 8;
}
std::uint32_t get32(ByteSpan b, std::size_t at) {
    return get16(b, at) | get16(b, at + 2) << 16;
}

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

}  // namespace

std::optional<std::uint32_t> load_arm_elf(MemoryBus& bus, ByteSpan elf) {
    return load_arm_elf(elf, [&bus](std::uint32_t address, ByteSpan bytes) {
        bus_write_bytes(bus, address, bytes);
    });
}

std::optional<std::uint32_t> load_arm_elf(
    ByteSpan elf, const std::function<void(std::uint32_t address, ByteSpan bytes)>& place) {
    // Requires the whole 52-byte ELF32 header, the magic, the 32-bit class, little-endian data and
    // machine 40 (ARM).
    if (elf.size() < 52 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F' ||
        elf[4] != 1 || elf[5] != 1 || get16(elf, 18) != 40)
        return std::nullopt;
    const std::uint32_t phoff = get32(elf, 28);
    const std::uint32_t phentsize = get16(elf, 42), phnum = get16(elf, 44);
    for (std::uint32_t i = 0; i < phnum; ++i) {
        // Widened to size_t before adding, so a large phoff or phnum cannot wrap a 32-bit sum
        // before the bounds check.
        const std::size_t ph = phoff + std::size_t{i} * phentsize;
        if (ph + 32 > elf.size()) return std::nullopt;
        if (get32(elf, ph) != 1) continue;  // PT_LOAD
        const std::uint32_t offset = get32(elf, ph + 4), address = get32(elf, ph + 8);
        const std::uint32_t file_size = get32(elf, ph + 16), memory_size = get32(elf, ph + 20);
        // The file range and the memory range are summed in wider types so they cannot wrap. The
        // whole memory_size must lie in 0x2000000 to 0x2400000, yet only file_size bytes are
        // copied.
        if (std::size_t{offset} + file_size > elf.size()) return std::nullopt;
        if (address < 0x2000000 || std::uint64_t{address} + memory_size > 0x2400000)
            return std::nullopt;
        place(address, elf.subspan(offset, file_size));
    }
    return get32(elf, 24);
}

GuestProgramRun run_guest_program(ByteSpan elf, std::uint64_t limit) {
    GuestProgramRun run;
    MemoryBus bus = new_bare_bus();
    const auto entry = load_arm_elf(bus, elf);
    if (!entry) {
        run.failure = "not an ARM executable for main RAM";
        return run;
    }
    GuestCpu cpu;
    cpu.bus = &bus;
    cpu.r[13] = 0x23FF000;
    // The entry's low bit selects Thumb state and is cleared from the program counter: entry
    // 0x2000101 starts Thumb code at 0x2000100.
    cpu.r[15] = *entry & ~1u;
    cpu.thumb = *entry & 1;
    cpu.control = 0x1F;
    for (;;) {
        if (cpu.executed >= limit) {
            run.failure = "instruction limit reached";
            break;
        }
        // run_cpu gets only what remains of the budget, and `executed` keeps counting across
        // system calls. The check above therefore ends the run once the total reaches `limit`.
        const CpuExit exit = run_cpu(cpu, limit - cpu.executed);
        // Only a SWI stop with value 0 is a system call; any other stop or exit ends the run with
        // its description.
        if (!exit.is_stop(StopKind::Swi) || exit.value() != 0) {
            run.failure = exit.tag == CpuExit::Tag::Stop
                              ? "stopped with kind " + std::to_string(exit.first)
                              : format_cpu_exit(exit);
            break;
        }
        if (cpu.r[7] == 4) {  // write(fd, buffer, length)
            // Copies r2 bytes from the buffer at r1 whatever descriptor r0 names, and returns the
            // full length in r0 as the count written.
            for (std::uint32_t i = 0; i < cpu.r[2]; ++i)
                run.out.push_back(static_cast<char>(bus_read_u8(bus, cpu.r[1] + i)));
            cpu.r[0] = cpu.r[2];
        } else if (cpu.r[7] == 1) {  // exit(status)
            run.exit_code = static_cast<int>(cpu.r[0]);
            break;
        } else {
            run.failure = "unknown system call " + std::to_string(cpu.r[7]);
            break;
        }
    }
    run.executed = cpu.executed;
    return run;
}

std::string find_qemu_arm() {
    // Walks PATH's colon-separated entries in order, skipping empty ones, and returns the first
    // qemu-arm the process may execute. The last entry has no trailing colon, so npos ends the
    // walk.
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty()) continue;
        const std::string candidate = (std::filesystem::path(dir) / "qemu-arm").string();
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

Bytes arm_elf_executable(std::uint32_t base, ByteSpan image, std::uint32_t entry) {
    // The segment's bytes start at file offset 0x1000, matching the alignment written into the
    // program header. The bytes between the header tables and that offset stay zero.
    constexpr std::size_t kSegmentOffset = 0x1000;
    Bytes elf(kSegmentOffset + image.size(), 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    put16(elf, 16, 2);          // executable
    put16(elf, 18, 40);         // ARM
    put32(elf, 20, 1);          // version
    put32(elf, 24, entry);      // entry
    // The single program header follows the 52-byte file header directly, at bytes 52 to 83.
    put32(elf, 28, 52);         // program headers
    put32(elf, 36, 0x5000200);  // EABI version 5, soft float
    put16(elf, 40, 52);         // header size
    put16(elf, 42, 32);         // program header size
    put16(elf, 44, 1);          // one program header
    put16(elf, 46, 40);         // section header size
    put32(elf, 52, 1);          // loadable
    put32(elf, 56, kSegmentOffset);
    put32(elf, 60, base);
    put32(elf, 64, base);
    // File size and memory size are equal, so the loader has no tail to fill beyond the image.
    put32(elf, 68, static_cast<std::uint32_t>(image.size()));
    put32(elf, 72, static_cast<std::uint32_t>(image.size()));
    put32(elf, 76, 7);  // read, write, execute
    put32(elf, 80, 0x1000);
    std::copy(image.begin(), image.end(), elf.begin() + kSegmentOffset);
    return elf;
}

}  // namespace km::test
