#pragma once
// Bare ARM guest programs for the interpreter's tests and benchmark: loading a 32-bit ARM ELF
// executable into a bare bus, running it under the interpreter with its Linux write and exit
// system calls served, finding qemu-arm to run the same file, and writing an ELF executable of
// generated code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "content/bytes.hpp"

namespace km {
struct MemoryBus;
}

namespace km::test {

// Places the loadable segments of an ELF executable in guest memory; its entry address, or
// nothing when the file is not a 32-bit little-endian ARM executable that fits in main RAM.
std::optional<std::uint32_t> load_arm_elf(MemoryBus& bus, ByteSpan elf);
// The same for another memory: `place` copies a segment's bytes to its guest address.
std::optional<std::uint32_t> load_arm_elf(
    ByteSpan elf, const std::function<void(std::uint32_t address, ByteSpan bytes)>& place);

struct GuestProgramRun {
    std::string out;      // what the program wrote to its standard output
    int exit_code = -1;   // its exit status, -1 when it did not exit
    std::string failure;  // why the run ended otherwise
    std::uint64_t executed = 0;
};

// Runs an ELF executable under the interpreter on a bare bus for at most `limit` instructions.
GuestProgramRun run_guest_program(ByteSpan elf, std::uint64_t limit);

// The qemu-arm program found on PATH, or empty.
std::string find_qemu_arm();

// An ELF executable with one loadable, writable and executable segment holding `image` at
// `base`, starting at `entry`.
Bytes arm_elf_executable(std::uint32_t base, ByteSpan image, std::uint32_t entry);

}  // namespace km::test
