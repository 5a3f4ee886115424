// kmdev's sound commands, with sox as an independent judge of the wave decoding and of the
// sequencer's pitch.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "support/engine_content.hpp"
#include "support/siren_tables.hpp"
#include "support/sound_build.hpp"
#include "support/temp_folder.hpp"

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
    EXPECT_EQ(bad.out, "not an KMTB table pack\n");
}

// An SDAT whose sequence 0 plays key `key` on a looped PCM16 sine of 64 samples at 16,744 Hz
// (261.625 Hz at its base key 60), and whose programs 1 and 2 are PSG and noise.
Data sine_sdat(u8 key) {
    Data sine;
    for (int i = 0; i < 64; ++i) {
        const auto v =
            static_cast<u16>(std::lround(std::sin(i * 2 * 3.141592653589793 / 64) * 12000));
        sine.push_back(static_cast<u8>(v));
        sine.push_back(static_cast<u8>(v >> 8));
    }
    test::RegionPlan pcm;
    test::RegionPlan psg;
    psg.wave = 3;
    test::RegionPlan noise;
    test::SdatPlan plan;
    // Note, velocity 127, 384 steps (4 s); track end.
    plan.files = {test::build_sseq(Data{key, 0x7F, 0x83, 0x00, 0xFF}),
                  test::build_sbnk({test::InstrumentPlan{1, {pcm}}, test::InstrumentPlan{2, {psg}},
                                    test::InstrumentPlan{3, {noise}}}),
                  test::build_swar({test::build_swav(1, true, 16744, 0, 32, sine)})};
    plan.sequences = {test::SdatSequencePlan{}};
    plan.banks = {test::SdatBankPlan{1, {0, 0xFFFF, 0xFFFF, 0xFFFF}}};
    plan.wave_archives = {2};
    return test::build_sdat(plan);
}

double rough_frequency(const std::string& sox_stat) {
    const auto at = sox_stat.find("Rough   frequency:");
    if (at == std::string::npos) return 0;
    return std::stod(sox_stat.substr(at + 18));
}

TEST(KmdevSeqRender, SineNotedNineKeysUpPlays440Hz) {
    write(scratch("sine.sdat"), sine_sdat(69));
    const fs::path out = scratch("sine.wav");
    ASSERT_EQ(
        run(kmdev("seq-render " + scratch("sine.sdat").string() + " 0 1.5 " + out.string())).status,
        0);
    const Exec stat = run("sox " + out.string() + " -n remix 1 stat 2>&1");
    ASSERT_EQ(stat.status, 0) << "sox is needed (scripts/test.sh installs it)";
    EXPECT_NEAR(rough_frequency(stat.out), 440.0, 4.4) << stat.out;

    // A stereo float file of 1.5 s at 32,768 Hz.
    const auto wav = read_file(out);
    ASSERT_TRUE(wav && wav->size() == 58 + 49152u * 8);
    EXPECT_EQ(load_u16(wav->data() + 20), 3);
    EXPECT_EQ(load_u16(wav->data() + 22), 2);
    EXPECT_EQ(load_u32(wav->data() + 24), 32768u);
    EXPECT_EQ(load_u32(wav->data() + 54), 49152u * 8);

    ASSERT_EQ(run(kmdev("seq-render " + scratch("sine.sdat").string() + " 0 0.5 " + out.string() +
                        " --rate 48000"))
                  .status,
              0);
    EXPECT_EQ(read_file(out)->size(), 58 + 24000u * 8);
}

TEST(KmdevSeqRender, RefusesBadArguments) {
    write(scratch("sine.sdat"), sine_sdat(60));
    const std::string sdat = scratch("sine.sdat").string();
    const std::string wav = scratch("bad.wav").string();
    const std::pair<std::string, std::string> cases[] = {
        {sdat + " 3 1 " + wav, "no sequence 3 in the archive\n"},
        {sdat + " x 1 " + wav, "SEQUENCE must be a number\n"},
        {sdat + " 0 -1 " + wav, "SECONDS must be a number of seconds\n"},
        {sdat + " 0 1 " + wav + " --rate 12", "HZ must be 1000 to 192000\n"},
        {sdat + " 0 1", "usage: kmdev seq-render SDAT SEQUENCE SECONDS OUT.wav [--rate HZ]\n"},
    };
    for (const auto& [args, error] : cases) {
        const Exec result = run(kmdev("seq-render " + args + " 2>&1"));
        EXPECT_NE(result.status, 0) << args;
        EXPECT_EQ(result.out, error) << args;
    }
    EXPECT_FALSE(fs::exists(wav));
}

TEST(KmdevEngineRender, MusicForAHundredAndTwentyUpdates) {
    test::TempFolder content;
    test::write_engine_content(content.path());
    test::write_test_file(content / "events.txt", "0 music 1\n");
    const fs::path out = content / "music.wav";
    ASSERT_EQ(run(kmdev("engine-render " + content.path().string() + " " +
                        (content / "events.txt").string() + " 120 " + out.string()))
                  .status,
              0);
    // floor(120 * 48,000 / 59.8261) = 96,279 rendered frames and two silent ones.
    const Exec frames = run("sox --i -s " + out.string());
    ASSERT_EQ(frames.status, 0) << "sox is needed (scripts/test.sh installs it)";
    EXPECT_EQ(frames.out, "96281\n");
    const auto wav = read_file(out);
    ASSERT_TRUE(wav && wav->size() == 58 + 96281u * 8);
    EXPECT_EQ(load_u16(wav->data() + 20), 3);
    EXPECT_EQ(load_u16(wav->data() + 22), 2);
    EXPECT_EQ(load_u32(wav->data() + 24), 48000u);
    const Exec stat = run("sox " + out.string() + " -n remix 1 stat 2>&1");
    EXPECT_NEAR(rough_frequency(stat.out), 261.6, 5) << stat.out;

    // Every kind of line, blank lines between.
    test::write_test_file(content / "all.txt",
                          "0 music 1000 30\n\n3 se 0 0\n  4 ambient 0 1 10\n5 voice 0\n"
                          "0x10 stop-seq 20\n16 stop-ambient 0\n");
    EXPECT_EQ(run(kmdev("engine-render " + content.path().string() + " " +
                        (content / "all.txt").string() + " 30 " + out.string()))
                  .status,
              0);
}

TEST(KmdevEngineRender, RefusesBadInput) {
    test::TempFolder content;
    test::write_engine_content(content.path());
    test::TempFolder empty;
    const std::string folder = content.path().string();
    const std::string wav = (content / "bad.wav").string();
    const std::pair<std::string, std::string> events[] = {
        {"0 musik 1", "EVENTS line 1: unknown effect musik\n"},
        {"\nx music 1", "EVENTS line 2: expected UPDATE KIND ...\n"},
        {"0 music", "EVENTS line 1: expected UPDATE music ID [FADE]\n"},
        {"0 music 1 2 3", "EVENTS line 1: expected UPDATE music ID [FADE]\n"},
        {"0 se 1", "EVENTS line 1: expected UPDATE se ARCHIVE INDEX\n"},
        {"0 ambient 1 2 x", "EVENTS line 1: expected UPDATE ambient ARCHIVE INDEX FADE\n"},
        {"5 voice 1\n4 voice 2", "EVENTS line 2: the updates must not decrease\n"},
    };
    for (const auto& [text, error] : events) {
        test::write_test_file(content / "events.txt", text);
        const Exec result = run(kmdev("engine-render " + folder + " " +
                                      (content / "events.txt").string() + " 10 " + wav + " 2>&1"));
        EXPECT_NE(result.status, 0) << text;
        EXPECT_EQ(result.out, error) << text;
    }
    const std::string events_file = (content / "events.txt").string();
    const std::pair<std::string, std::string> cases[] = {
        {empty.path().string() + " " + events_file + " 10 " + wav,
         "assets/sys/sound_data.sdat: No such file or directory\n"},
        {folder + " " + events_file + " ten " + wav, "UPDATES must be a number\n"},
        {folder + " " + events_file + " 9999999999 " + wav, "UPDATES is too long for a WAV file\n"},
        {folder + " " + events_file + " 10",
         "usage: kmdev engine-render CONTENT EVENTS UPDATES OUT.wav\n"},
    };
    for (const auto& [args, error] : cases) {
        const Exec result = run(kmdev("engine-render " + args + " 2>&1"));
        EXPECT_EQ(result.status >> 8, 1) << args;
        EXPECT_EQ(result.out, error) << args;
    }
    EXPECT_FALSE(fs::exists(wav));
}

}  // namespace
}  // namespace km
