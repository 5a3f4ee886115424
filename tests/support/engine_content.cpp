#include "support/engine_content.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "support/siren_tables.hpp"
#include "support/sound_build.hpp"
#include "support/temp_folder.hpp"

namespace km::test {
namespace {

void write(const std::filesystem::path& path, const Data& bytes) {
    write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// An endless note of `key`, then a wait that loops.
Data endless_note(std::uint8_t key, std::uint32_t at) {
    const auto loop = static_cast<std::uint8_t>(at + 5);
    return {0xC7, 0x00, key, 0x7F, 0x00, 0x80, 0x7F, 0x94, loop, 0x00, 0x00};
}

Data sound_data() {
    Data sine;
    for (int i = 0; i < 64; ++i) {
        const auto v = static_cast<std::uint16_t>(
            std::lround(std::sin(i * 2 * std::numbers::pi / 64) * 12000));
        append_u16(sine, v);
    }
    SdatPlan plan;
    // Files: 0-2 the music, 3 the sequence archive, 4 the bank, 5 the wave archive.
    plan.files = {build_sseq(endless_note(60, 0)), build_sseq(endless_note(64, 0)),
                  build_sseq(endless_note(67, 0))};
    // Entry 0: a note of 48 steps and the track's end; entry 1 at 4: an endless note.
    Data archive_data = {0x48, 0x7F, 0x30, 0xFF};
    const Data ambient = endless_note(72, 4);
    archive_data.insert(archive_data.end(), ambient.begin(), ambient.end());
    plan.files.push_back(
        build_ssar({{0, 0, 127, 64, 64, 0}, {4, 0, 127, 64, 64, 2}}, archive_data));
    plan.files.push_back(build_sbnk({InstrumentPlan{1, {RegionPlan{}}}}));
    plan.files.push_back(build_swar({build_swav(1, true, 16744, 0, 32, sine)}));

    SdatSequencePlan music;
    music.volume = 127;
    music.player = 1;
    plan.sequences.resize(1001);
    for (const auto& [id, file] : {std::pair{1, 0}, {2, 1}, {1000, 2}}) {
        plan.sequences[static_cast<std::size_t>(id)] = music;
        plan.sequences[static_cast<std::size_t>(id)]->file_word = static_cast<std::uint32_t>(file);
    }
    plan.sequence_archives = {3};
    plan.banks = {SdatBankPlan{4, {0, 0xFFFF, 0xFFFF, 0xFFFF}}};
    plan.wave_archives = {5};
    plan.players = {SdatPlayerPlan{1, 0xFFFF}, SdatPlayerPlan{1, 0xFFFF},
                    SdatPlayerPlan{1, 0xFFFF}};
    return build_sdat(plan);
}

// A 40-byte frame: region power index 3 kept by every region, the rest ones.
Data voice_frame() {
    Data frame(40, 0xFF);
    frame[0] = 0x00;
    frame[1] = 0x50;
    frame[3] = 0x03;
    return frame;
}

}  // namespace

void write_engine_content(const std::filesystem::path& folder) {
    write(folder / "assets/sys/sound_data.sdat", sound_data());
    write(folder / "engine/g7221.pack", build_table_pack(synthetic_pieces()));
    write_test_file(folder / "engine/bgm_tables.json",
                    R"({"by_mode": [1, 2, 257, 0], "by_slot": [1, 1, 1, 2], "stage": [3]})");
    Data clips;
    for (int i = 0; i < 5; ++i) {
        const Data frame = voice_frame();
        clips.insert(clips.end(), frame.begin(), frame.end());
    }
    write(folder / "assets/sys/Siren14Voice.spp", clips);
    // Starts and lengths in sixteenths of a byte; the low four bits are dropped.
    Data table;
    for (const auto& [start, length] : {std::pair{0u, 120u}, {120u, 80u}, {160u, 41u}}) {
        append_u32(table, start << 4 | 0xF);
        append_u32(table, length << 4 | 0x7);
    }
    write(folder / "assets/sys/Siren14Voice.vtb", table);
}

}  // namespace km::test
