/*
 * Turns assembly text into flat guest bytes, and raw bytes back into a parsed listing, by running
 * the arm-none-eabi tools through the shell. Both directions work in a private temporary folder:
 * they write their input to files there and run a command that sends its output to a file. They
 * then read the result back and remove the folder whether or not the tools succeeded. Assembly
 * results are kept in a process-wide cache guarded by a mutex. Disassembly output is split into
 * lines and parsed with the tab-field helpers, keeping only instruction lines.
 */
#include "support/arm_assemble.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace km::test {

bool arm_toolchain_available() {
    return std::system("arm-none-eabi-as --version >/dev/null 2>&1") == 0 &&
           std::system("arm-none-eabi-ld --version >/dev/null 2>&1") == 0 &&
           std::system("arm-none-eabi-objcopy --version >/dev/null 2>&1") == 0 &&
           std::system("arm-none-eabi-objdump --version >/dev/null 2>&1") == 0;
}

namespace {

fs::path fresh_temp_dir() {
    // The process id keeps concurrent test programs apart, and the atomic counter keeps calls
    // within one program apart, so each call gets its own folder name.
    static std::atomic<int> counter{0};
    return fs::temp_directory_path() /
           fmt::format("km_arm_{}_{}", static_cast<long>(getpid()), counter++);
}

// Splits "text\tmore" at tabs.
std::vector<std::string> tab_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // This always yields at least one field. Adjacent tabs give an empty field, and the last
        // field runs to the end of the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    return text;
}

// " 2000000:\te3500eff \tcmp\tr0, #4080\t@ 0xff0"; nothing for any other line.
std::optional<DisassembledLine> listing_line(const std::string& line) {
    const std::vector<std::string> fields = tab_fields(line);
    // Headers and blank lines stop here, because an instruction line has an address ending in a
    // colon, a word and a mnemonic.
    if (fields.size() < 3 || !fields[0].ends_with(':')) return std::nullopt;
    DisassembledLine out;
    const std::string address = trimmed(fields[0].substr(0, fields[0].size() - 1));
    const std::string word = trimmed(fields[1]);
    // Only 8-digit words pass, so lines showing a 16-bit halfword are dropped.
    if (address.empty() || word.size() != 8) return std::nullopt;
    out.address = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
    out.word = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
    out.mnemonic = trimmed(fields[2]);
    for (std::size_t i = 3; i < fields.size(); ++i) {
        const std::string field = trimmed(fields[i]);
        if (field.starts_with("@ ")) {
            out.comment = field.substr(2);
        } else if (!field.empty()) {
            out.operands = field;
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> assemble_uncached(std::string_view source, std::uint32_t base) {
    const fs::path dir = fresh_temp_dir();
    std::error_code error;
    // Removes any leftover folder of the same name first. Only the create_directories outcome is
    // checked, because it resets error when it succeeds.
    fs::remove_all(dir, error);
    fs::create_directories(dir, error);
    if (error) return fail("{}: {}", dir.string(), error.message());
    const fs::path s = dir / "p.s", o = dir / "p.o", elf = dir / "p.elf", bin = dir / "p.bin",
                   log = dir / "log.txt";
    if (auto status = write_file_whole(s, fmt::format("\t.syntax unified\n\t.arm\n{}\n", source));
        !status)
        return std::unexpected(status.error());
    // Each tool runs only if the one before it succeeded. The first truncates the log and the
    // others append to it, so every message ends up in one file. Linking with text and entry at
    // base and copying out as binary yields the image starting at base.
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

}  // namespace

// Programs repeat across the cases of a test: each is assembled once per test program.
Result<std::vector<std::uint8_t>> assemble_arm(std::string_view source, std::uint32_t base) {
    static std::mutex lock;
    static std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> cache;
    std::pair<std::string, std::uint32_t> key{std::string(source), base};
    {
        // The lock covers only the lookup and the insertion, not the slow assembly. Two threads
        // may therefore assemble the same program at once, and emplace keeps whichever result
        // arrives first; failures are never cached, so they are retried.
        std::lock_guard guard(lock);
        if (const auto it = cache.find(key); it != cache.end()) return it->second;
    }
    auto bytes = assemble_uncached(source, base);
    if (bytes) {
        std::lock_guard guard(lock);
        cache.emplace(std::move(key), *bytes);
    }
    return bytes;
}

Result<std::vector<DisassembledLine>> disassemble_arm(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t base) {
    const fs::path dir = fresh_temp_dir();
    std::error_code error;
    fs::remove_all(dir, error);
    fs::create_directories(dir, error);
    if (error) return fail("{}: {}", dir.string(), error.message());
    const fs::path bin = dir / "p.bin", listing = dir / "p.txt";
    if (auto status = write_file_whole(bin, bytes); !status) return std::unexpected(status.error());
    // -b binary with -marm makes objdump read the raw bytes as ARM code. --adjust-vma shifts the
    // printed addresses so the first byte appears at base.
    const std::string command =
        fmt::format("arm-none-eabi-objdump -D -b binary -marm --adjust-vma={:#x} '{}' >'{}' 2>&1",
                    base, bin.string(), listing.string());
    const int status = std::system(command.c_str());
    // The listing is read even when objdump failed, so its output can go into the error.
    auto text = read_text_file(listing);
    fs::remove_all(dir, error);
    if (!text) return std::unexpected(text.error());
    if (status != 0) return fail("disassembly failed: {}", *text);

    std::vector<DisassembledLine> lines;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        if (auto line = listing_line(text->substr(start, end - start))) lines.push_back(*line);
        start = end + 1;
    }
    return lines;
}

}  // namespace km::test
