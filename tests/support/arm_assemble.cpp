#include "support/arm_assemble.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace km::test {

bool arm_toolchain_available() {
    return std::system("arm-none-eabi-as --version >/dev/null 2>&1") == 0 &&
           std::system("arm-none-eabi-ld --version >/dev/null 2>&1") == 0 &&
           std::system("arm-none-eabi-objcopy --version >/dev/null 2>&1") == 0;
}

Result<std::vector<std::uint8_t>> assemble_arm(std::string_view source, std::uint32_t base) {
    static std::atomic<int> counter{0};
    const fs::path dir = fs::temp_directory_path() /
                         fmt::format("km_arm_{}_{}", static_cast<long>(getpid()), counter++);
    std::error_code error;
    fs::remove_all(dir, error);
    fs::create_directories(dir, error);
    if (error) return fail("{}: {}", dir.string(), error.message());
    const fs::path s = dir / "p.s", o = dir / "p.o", elf = dir / "p.elf", bin = dir / "p.bin",
                   log = dir / "log.txt";
    if (auto status = write_file_whole(s, fmt::format("\t.syntax unified\n\t.arm\n{}\n", source));
        !status)
        return std::unexpected(status.error());
    const std::string command = fmt::format(
        "arm-none-eabi-as -march=armv5te -o '{}' '{}' >'{}' 2>&1 && "
        "arm-none-eabi-ld -Ttext={:#x} -e {:#x} -o '{}' '{}' >>'{}' 2>&1 && "
        "arm-none-eabi-objcopy -O binary '{}' '{}' >>'{}' 2>&1",
        o.string(), s.string(), log.string(), base, base, elf.string(), o.string(), log.string(),
        elf.string(), bin.string(), log.string());
    if (std::system(command.c_str()) != 0) {
        auto text = read_text_file(log);
        fs::remove_all(dir, error);
        return fail("assembly failed: {}", text ? *text : std::string("no log"));
    }
    auto bytes = read_file(bin);
    fs::remove_all(dir, error);
    return bytes;
}

}  // namespace km::test
