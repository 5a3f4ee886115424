// Guest instructions per second through run_cpu on compiled compute loops (a CRC-32 and a
// quicksort, built for ARM and for Thumb), and the same programs under qemu-arm as a reference.
// The programs come from tests/guest/programs, built with arm-none-eabi-gcc.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "support/guest_program.hpp"
#include "support/run.hpp"

namespace {

std::string program_path(const char* name) {
    return (std::filesystem::path(GUEST_PROGRAMS_DIR) / (std::string(name) + "_bench.elf"))
        .string();
}

std::optional<km::Bytes> load_program(benchmark::State& state, const char* name) {
    if (std::string(GUEST_PROGRAMS_DIR).empty()) {
        state.SkipWithError("guest programs not built (arm-none-eabi-gcc missing)");
        return std::nullopt;
    }
    auto elf = km::read_file(program_path(name));
    if (!elf) {
        state.SkipWithError(elf.error().text.c_str());
        return std::nullopt;
    }
    return std::move(*elf);
}

constexpr std::uint64_t kLimit = 20'000'000'000ull;

void interpreter(benchmark::State& state, const char* name) {
    const auto elf = load_program(state, name);
    if (!elf) return;
    std::uint64_t executed = 0;
    for (auto _ : state) {
        const auto run = km::test::run_guest_program(*elf, kLimit);
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            return;
        }
        executed += run.executed;
        benchmark::DoNotOptimize(run.out.data());
    }
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kAvgIterations);
    state.counters["instructions_per_second"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}

void qemu(benchmark::State& state, const char* name) {
    const auto elf = load_program(state, name);
    if (!elf) return;
    const std::string qemu_arm = km::test::find_qemu_arm();
    if (qemu_arm.empty()) {
        state.SkipWithError("qemu-arm not found");
        return;
    }
    // qemu runs the same instructions; count them once with the interpreter.
    const std::uint64_t per_run = km::test::run_guest_program(*elf, kLimit).executed;
    std::uint64_t executed = 0;
    for (auto _ : state) {
        const auto run = km::test::run_program(qemu_arm, {"-cpu", "arm946", program_path(name)});
        if (run.exit_code != 0) {
            state.SkipWithError("qemu-arm failed");
            return;
        }
        executed += per_run;
    }
    state.counters["instructions_per_second"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(interpreter, crc32_arm, "crc32_arm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(interpreter, crc32_thumb, "crc32_thumb")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(interpreter, sort_arm, "sort_arm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(interpreter, sort_thumb, "sort_thumb")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(qemu, crc32_arm, "crc32_arm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(qemu, crc32_thumb, "crc32_thumb")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(qemu, sort_arm, "sort_arm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(qemu, sort_thumb, "sort_thumb")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
