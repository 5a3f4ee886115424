// Extraction of a synthetic 128 MiB dump (about 5,000 files, a few hundred archives with
// compressed entries) and random 4 KiB cartridge reads from the extracted folder. The peak
// memory of an extraction is measured in a separate `kmdev extract` process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "content/extract.hpp"
#include "content/game_fs.hpp"
#include "platform/files.hpp"
#include "support/archive_writer.hpp"
#include "support/cartridge.hpp"

// The process's own environment, handed to posix_spawn so the child runs with it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using km::test::ArchiveEntry;
using km::test::Data;

constexpr std::size_t dump_size = 128u << 20;

const km::test::Cartridge& cartridge() {
    // Built once on first use and shared by both benchmarks; the fixed seeds make every run's dump
    // identical.
    static const km::test::Cartridge cart = [] {
        km::test::CartridgeBuilder builder;
        builder.compressed_arm9(true);
        for (std::uint32_t i = 0; i < 20; ++i)
            builder.overlay({.id = i, .bytes = km::test::pattern_bytes(0x4000, i)});
        std::mt19937 rng(7);
        // 300 archives of 16 entries (a quarter compressed), then plain files up to ~5,000.
        for (int a = 0; a < 300; ++a) {
            std::vector<ArchiveEntry> entries;
            for (int e = 0; e < 16; ++e) {
                // Entries of 2,048 to 10,239 bytes, their first four bytes overwritten with
                // "RGCN"; entries with e a multiple of 4 (four of sixteen) are Lz10-packed.
                // Archives go 50 to a folder, a0 to a49 in arc/0.
                Data data = km::test::pattern_bytes(2048 + rng() % 8192, rng());
                std::copy_n("RGCN", 4, data.begin());
                entries.push_back(
                    {fmt::format("e{}", e), std::move(data),
                     e % 4 == 0 ? ArchiveEntry::Packing::Lz10 : ArchiveEntry::Packing::Stored});
            }
            builder.file(fmt::format("arc/{}/a{}.bin", a / 50, a),
                         km::test::write_archive(entries));
        }
        const std::size_t plain_files = 4700;
        // Room for the plain files: 134,217,728 minus 31,200,000 set aside for the 4,800 archive
        // entries at 6,500 bytes each, minus 2,359,296, is 100,658,432 bytes, 21,416 a file; each
        // file is then 20,392 to 21,415 bytes.
        const std::size_t room = dump_size - 300 * 16 * 6500 - 2 * 0x120000;
        for (std::size_t f = 0; f < plain_files; ++f) {
            const std::size_t size = room / plain_files - 0x400 + rng() % 0x400;
            builder.file(fmt::format("data/{}/f{}.bin", f % 40, f),
                         Data(size, static_cast<std::uint8_t>(f)));
        }
        builder.pad_to(dump_size);
        return builder.build();
    }();
    return cart;
}

// Named after this process's id, so concurrent runs do not share it; each benchmark removes it
// when done.
fs::path scratch() {
    const fs::path path =
        fs::temp_directory_path() / ("km_bench_extract_" + std::to_string(getpid()));
    fs::create_directories(path);
    return path;
}

void BM_Extract(benchmark::State& state) {
    const auto& cart = cartridge();
    const fs::path dir = scratch();
    for (auto _ : state) {
        // Every iteration extracts over the previous iteration's output in the same folder.
        const auto extracted = km::extract_game(cart.rom, dir / "content", nullptr);
        if (!extracted) state.SkipWithError(extracted.error().display().c_str());
    }
    state.counters["dump_MiB"] = static_cast<double>(cart.rom.size()) / (1 << 20);
    state.counters["files"] = static_cast<double>(cart.files.size());
    // Peak memory of the same extraction in its own process.
    const fs::path dump = dir / "game.nds";
    (void)km::write_file_whole(dump, cart.rom);
    const std::string program = KMDEV_PATH, command = "extract", dump_arg = dump.string(),
                      dest = (dir / "content2").string();
    // posix_spawn takes non-const char pointers, hence the casts; the strings behind them live
    // until the child has been spawned.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str()),
                    const_cast<char*>(dump_arg.c_str()), const_cast<char*>(dest.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error, descriptor 2, goes to /dev/null, keeping its messages out of the
    // benchmark output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
        // The child's own high-water mark, read while it runs: the resource usage reported at
        // its end would include the memory of this process, which it shared until its exec.
        double peak_kib = 0;
        int status = 0;
        // Polled every 2 ms until the child is reaped; VmHWM is in kB, and stod reads the number
        // after the label, skipping the spaces and stopping at the unit. The largest value seen is
        // kept, and if the child ends before the first read the counter stays 0.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(proc, line))
                if (line.starts_with("VmHWM:"))
                    peak_kib = std::max(peak_kib, std::stod(line.substr(6)));
            usleep(2000);
        }
        state.counters["kmdev_peak_MiB"] = peak_kib / 1024;
    }
    posix_spawn_file_actions_destroy(&actions);
    fs::remove_all(dir);
}
// Three iterations only, each a full extraction of the 128 MiB dump.
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RandomRomReads(benchmark::State& state) {
    const auto& cart = cartridge();
    const fs::path dir = scratch();
    if (!km::extract_game(cart.rom, dir / "content", nullptr))
        state.SkipWithError("extraction failed");
    km::GameFs game_fs = km::open_game_fs(dir / "content");
    std::mt19937 rng(3);
    // Offsets are drawn below the used size minus one read, so every 4 KiB read ends inside the
    // used part of the ROM.
    const std::uint32_t end = cart.layout.used_size - 0x1000;
    for (auto _ : state) {
        const std::uint32_t offset = rng() % end;
        benchmark::DoNotOptimize(km::read_rom_bytes(game_fs, offset, 0x1000));
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_RandomRomReads)->Iterations(10000)->UseRealTime();

}  // namespace
