// Writing the battery save (512 KiB) whole, as the game thread does every few seconds while the
// game saves: staged and renamed only, and with the staged file flushed to the disk before the
// rename and the folder after it, as the player's save is written.

#include <benchmark/benchmark.h>

#include "app/save_file.hpp"
#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace {

const km::Bytes image(std::size_t{512} << 10, 0x5A);

void battery_save_staged_only(benchmark::State& state) {
    const km::test::TempFolder folder;
    for (auto _ : state) {
        auto written = km::write_file_whole(folder / "kalimora.sav", image);
        if (!written) state.SkipWithError(written.error().text.c_str());
    }
}

void battery_save_to_disk(benchmark::State& state) {
    const km::test::TempFolder folder;
    const km::app::SaveFile file{folder / "kalimora.sav", {}};
    for (auto _ : state) {
        auto written = km::app::write_battery_save(file, image);
        if (!written) state.SkipWithError(written.error().text.c_str());
    }
}

BENCHMARK(battery_save_staged_only)->Unit(benchmark::kMillisecond);
BENCHMARK(battery_save_to_disk)->Unit(benchmark::kMillisecond);

}  // namespace
