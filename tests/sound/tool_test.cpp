// kmdev's sound commands, with sox as an independent judge of the wave decoding.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "support/siren_tables.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;

struct Exec {
    int status = -1;
    std::string out;
};

Exec run(const std::string& command) {
    Exec result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

fs::path scratch(const std::string& name) {
    const fs::path dir = fs::path(TEST_BINARY_DIR) / "sound_tool";
    fs::create_directories(dir);
    return dir / name;
}

void write(const fs::path& path, const Data& bytes) {
    ASSERT_TRUE(write_file_whole(path, bytes).has_value());
}

std::vector<i16> read_s16(const fs::path& path) {
    const auto bytes = read_file(path);
    EXPECT_TRUE(bytes.has_value());
    std::vector<i16> samples;
    for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2)
        samples.push_back(static_cast<i16>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
    return samples;
}

std::string kmdev(const std::string& args) {
    return std::string(KMDEV_PATH) + " " + args;
}

TEST(KmdevWave, AdpcmMatchesSox) {
    // A rise into the upper clamp, a fall into the lower one, then noise.
    Data nibbles(8, 0x77);
    nibbles.insert(nibbles.end(), 16, 0xFF);
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) nibbles.push_back(static_cast<u8>(rng()));
    ASSERT_EQ(nibbles.size() % 4, 0u);
    const i16 predictor = 30000;
    const u8 step_index = 60;

    Data data{static_cast<u8>(predictor & 0xFF), static_cast<u8>(predictor >> 8), step_index, 0};
    data.insert(data.end(), nibbles.begin(), nibbles.end());
    write(scratch("adpcm.swav"), test::build_swav(2, false, 16000, 0, 0, data));
    write(scratch("adpcm.wav"), test::build_ima_wav(predictor, step_index, nibbles, 16000));

    ASSERT_EQ(run(kmdev("wave " + scratch("adpcm.swav").string() + " " +
                        scratch("adpcm_km.raw").string()))
                  .status,
              0);
    ASSERT_EQ(run("sox " + scratch("adpcm.wav").string() + " -t raw -e signed-integer -b 16 -L " +
                  scratch("adpcm_sox.raw").string())
                  .status,
              0)
        << "sox is needed (scripts/test.sh installs it)";
    const auto ours = read_s16(scratch("adpcm_km.raw"));
    auto theirs = read_s16(scratch("adpcm_sox.raw"));
    ASSERT_EQ(theirs.size(), ours.size() + 1);
    EXPECT_EQ(theirs.front(), predictor);  // the block header's predictor, which sox emits first
    theirs.erase(theirs.begin());
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours[15], 32767);
    EXPECT_EQ(ours[47], -32768);
}

TEST(KmdevWave, Pcm8MatchesSox) {
    Data pcm(256);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<u8>(i);
    write(scratch("pcm8.swav"), test::build_swav(0, false, 8000, 0, 0, pcm));
    write(scratch("pcm8.raw"), pcm);
    ASSERT_EQ(
        run(kmdev("wave " + scratch("pcm8.swav").string() + " " + scratch("pcm8_km.raw").string()))
            .status,
        0);
    ASSERT_EQ(
        run("sox -D -t raw -r 8000 -e signed-integer -b 8 -c 1 " + scratch("pcm8.raw").string() +
            " -t raw -e signed-integer -b 16 -L " + scratch("pcm8_sox.raw").string())
            .status,
        0);
    EXPECT_EQ(read_s16(scratch("pcm8_km.raw")), read_s16(scratch("pcm8_sox.raw")));
}

TEST(KmdevWave, RefusesWhatIsNotAWave) {
    write(scratch("short.swav"), Data(11, 0));
    EXPECT_NE(run(kmdev("wave " + scratch("short.swav").string() + " " + scratch("x.raw").string() +
                        " 2>/dev/null"))
                  .status,
              0);
    EXPECT_NE(run(kmdev("wave 2>/dev/null")).status, 0);
}

TEST(KmdevSdatInfo, ListsCountsAndSequences) {
    test::SdatPlan plan;
    plan.files = {test::build_sseq(Data{0xFF}), test::build_sbnk({})};
    test::SdatSequencePlan seq;
    seq.bank = 4;
    plan.sequences = {seq, std::nullopt, seq};
    plan.sequences[2]->bank = 0;
    plan.sequence_names = {"SEQ_OPENING", std::nullopt, std::nullopt};
    plan.banks = {test::SdatBankPlan{1, {}}};
    plan.players = {test::SdatPlayerPlan{}};
    write(scratch("info.sdat"), test::build_sdat(plan));
    const Exec result = run(kmdev("sdat-info " + scratch("info.sdat").string()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "files: 2\n"
              "sequences: 2\n"
              "sequence archives: 0\n"
              "banks: 1\n"
              "wave archives: 0\n"
              "players: 1\n"
              "sequence 0: SEQ_OPENING bank 4\n"
              "sequence 2: - bank 0\n");

    write(scratch("bad.sdat"), Data{'S', 'D', 'A'});
    const Exec bad = run(kmdev("sdat-info " + scratch("bad.sdat").string() + " 2>&1"));
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.out, "not an SDAT\n");
}

TEST(KmdevSiren, DecodesAClipAndCountsErrorFrames) {
    write(scratch("tables.pack"), test::build_table_pack(test::synthetic_pieces()));
    // Three 40-byte frames at 16,000 bit/s: the second holds a zero among its unused bits.
    Data clip;
    for (int frame = 0; frame < 3; ++frame) {
        Data bytes(40, 0xFF);
        // Words 0x5000, 0x03FF: power index 3 (01010), 13 steps that keep it, rate control 0.
        bytes[0] = 0x00;
        bytes[1] = 0x50;
        bytes[3] = 0x03;
        if (frame == 1) bytes[38] = 0xFE;
        clip.insert(clip.end(), bytes.begin(), bytes.end());
    }
    clip.push_back(0x12);  // a partial frame, ignored
    write(scratch("clip.bin"), clip);
    const Exec result =
        run(kmdev("siren " + scratch("tables.pack").string() + " 16000 7000 " +
                  scratch("clip.bin").string() + " " + scratch("clip.raw").string()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "1\n");
    EXPECT_EQ(read_s16(scratch("clip.raw")).size(), 3 * 320u);

    const Exec wrong =
        run(kmdev("siren " + scratch("tables.pack").string() + " 16000 8000 " +
                  scratch("clip.bin").string() + " " + scratch("clip.raw").string() + " 2>&1"));
    EXPECT_NE(wrong.status, 0);
    EXPECT_EQ(wrong.out, "BANDWIDTH must be 7000 or 14000\n");
    write(scratch("bad.pack"), Data{'K', 'M', 'T'});
    const Exec bad =
        run(kmdev("siren " + scratch("bad.pack").string() + " 16000 7000 " +
                  scratch("clip.bin").string() + " " + scratch("clip.raw").string() + " 2>&1"));
    EXPECT_EQ(bad.out, "not a KMTB table pack\n");
}

}  // namespace
}  // namespace km
