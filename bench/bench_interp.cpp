// Guest instructions per second through run_cpu on compiled compute loops (a CRC-32 and a
// quicksort, built for ARM and for Thumb), each beside qemu-arm running the same program: every
// iteration runs the interpreter (timed) and then qemu-arm (timed apart, process start
// included), so that both see the same load on a shared machine. The counters give both rates
// and their ratio. The programs come from tests/guest/programs, built with arm-none-eabi-gcc.
//
// The same programs also run on the scene layer's stand-alone machine (run_arm, the same core
// over main RAM alone) up to their first system call, the write of their results.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "scene/arm.hpp"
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void interpreter(benchmark::State& state, const char* name) {
    const auto elf = load_program(state, name);
    if (!elf) return;
    const std::string qemu_arm = km::test::find_qemu_arm();
    const std::vector<std::string> qemu_args = {"-cpu", "arm946", program_path(name)};
    std::uint64_t executed = 0;
    double interpreter_seconds = 0, qemu_seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const auto run = km::test::run_guest_program(*elf, kLimit);
        interpreter_seconds += seconds_since(start);
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            return;
        }
        executed += run.executed;
        benchmark::DoNotOptimize(run.out.data());
        if (qemu_arm.empty()) continue;
        state.PauseTiming();
        const Clock::time_point qemu_start = Clock::now();
        const auto qemu = km::test::run_program(qemu_arm, qemu_args);
        qemu_seconds += seconds_since(qemu_start);
        state.ResumeTiming();
        if (qemu.exit_code != 0) {
            state.SkipWithError("qemu-arm failed");
            return;
        }
    }
    const double per_second = static_cast<double>(executed) / interpreter_seconds;
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kAvgIterations);
    state.counters["instructions_per_second"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
    if (qemu_seconds > 0) {
        const double qemu_per_second = static_cast<double>(executed) / qemu_seconds;
        state.counters["qemu_instructions_per_second"] = qemu_per_second;
        state.counters["ratio_to_qemu"] = per_second / qemu_per_second;
    }
}

// Builds the machine, loads the program and runs it, as run_guest_program does on a bare bus.
void standalone(benchmark::State& state, const char* name) {
    const auto elf = load_program(state, name);
    if (!elf) return;
    std::uint64_t executed = 0;
    for (auto _ : state) {
        km::scene::StandaloneArm arm = km::scene::new_standalone_arm();
        const auto entry =
            km::test::load_arm_elf(*elf, [&arm](std::uint32_t address, km::ByteSpan bytes) {
                if (!km::scene::arm_place(arm, address, bytes)) std::abort();
            });
        if (!entry) {
            state.SkipWithError("not an ARM executable for main RAM");
            return;
        }
        const km::scene::ArmExit exit = km::scene::run_arm(arm, *entry, {}, kLimit);
        if (exit.returned || exit.stop.tag != km::CpuExit::Tag::Unhandled) {
            state.SkipWithError(km::scene::format_arm_exit(exit).c_str());
            return;
        }
        executed += arm.cpu.executed;
        benchmark::DoNotOptimize(arm.ram.data());
    }
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kAvgIterations);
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

BENCHMARK_CAPTURE(standalone, crc32_arm, "crc32_arm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(standalone, crc32_thumb, "crc32_thumb")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(standalone, sort_arm, "sort_arm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(standalone, sort_thumb, "sort_thumb")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
