// kmdev's sound commands, with sox as an independent judge of the wave decoding and of the
// sequencer's pitch.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "sound/snd.hpp"
#include "support/engine_content.hpp"
#include "support/siren_tables.hpp"
#include "support/sound_build.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;

// Tests kmdev's sound commands by building inputs with the test builders, running kmdev through a
// shell, and comparing its output with sox's decoding or with exact bytes and messages. run
// captures only stdout and the pclose status, so each case that checks an error message adds 2>&1
// to its command. scratch puts every file in one folder under the build directory, where tests
// read back what they and kmdev wrote by name. read_s16 and float_wav_left turn the written files
// back into samples. Any test that calls sox fails when sox is not on PATH.
struct Exec {
    int status = -1;
    std::string out;
};

// Returns status -1 and no output when popen fails. Otherwise the status is pclose's wait status,
// not the bare exit code, so a failing exit shows up as a nonzero value shifted left by 8.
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

// Creating the folder on each call costs nothing once it exists, and it lets any test run first.
fs::path scratch(const std::string& name) {
    const fs::path dir = fs::path(TEST_BINARY_DIR) / "sound_tool";
    fs::create_directories(dir);
    return dir / name;
}

void write(const fs::path& path, const Data& bytes) {
    ASSERT_TRUE(write_file_whole(path, bytes).has_value());
}

// Reads little-endian signed 16-bit samples. A trailing odd byte is dropped, and a missing file
// gives an empty vector along with a failed expectation.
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

// The first 8 bytes of 0x77 are 16 nibbles of 7, each the largest positive step, which climb from
// 30,000 into the clamp by sample 15. The 16 bytes of 0xFF are 32 nibbles of 15, which fall into
// the lower clamp by sample 47.
TEST(KmdevWave, AdpcmMatchesSox) {
    // A rise into the upper clamp, a fall into the lower one, then noise.
    Data nibbles(8, 0x77);
    nibbles.insert(nibbles.end(), 16, 0xFF);
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) nibbles.push_back(static_cast<u8>(rng()));
    // With 8 + 16 + 400 = 416 bytes, this holds until the noise count is changed.
    ASSERT_EQ(nibbles.size() % 4, 0u);
    const i16 predictor = 30000;
    const u8 step_index = 60;

    // Four header bytes: the predictor low byte then high byte (30,000 gives 0x30, 0x75), the step
    // index, and a zero.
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
    // kmdev writes one sample per nibble, 832 for 416 bytes, while sox also emits the header
    // predictor, giving 833.
    ASSERT_EQ(theirs.size(), ours.size() + 1);
    EXPECT_EQ(theirs.front(), predictor);  // the block header's predictor, which sox emits first
    theirs.erase(theirs.begin());
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours[15], 32767);
    EXPECT_EQ(ours[47], -32768);
}

TEST(KmdevWave, Pcm8MatchesSox) {
    // The bytes 0 to 255 cover every signed 8-bit value once.
    Data pcm(256);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<u8>(i);
    write(scratch("pcm8.swav"), test::build_swav(0, false, 8000, 0, 0, pcm));
    write(scratch("pcm8.raw"), pcm);
    ASSERT_EQ(
        run(kmdev("wave " + scratch("pcm8.swav").string() + " " + scratch("pcm8_km.raw").string()))
            .status,
        0);
    // -D turns off dither, so sox's widening to 16 bits is exact and can be compared sample for
    // sample.
    ASSERT_EQ(
        run("sox -D -t raw -r 8000 -e signed-integer -b 8 -c 1 " + scratch("pcm8.raw").string() +
            " -t raw -e signed-integer -b 16 -L " + scratch("pcm8_sox.raw").string())
            .status,
        0);
    EXPECT_EQ(read_s16(scratch("pcm8_km.raw")), read_s16(scratch("pcm8_sox.raw")));
}

TEST(KmdevWave, RefusesWhatIsNotAWave) {
    // Eleven zero bytes, too short to be accepted; the second call gives no paths at all.
    write(scratch("short.swav"), Data(11, 0));
    EXPECT_NE(run(kmdev("wave " + scratch("short.swav").string() + " " + scratch("x.raw").string() +
                        " 2>/dev/null"))
                  .status,
              0);
    EXPECT_NE(run(kmdev("wave 2>/dev/null")).status, 0);
}

// The left channel of a stereo float WAV file written by kmdev, times 32,768.
std::vector<double> float_wav_left(const fs::path& path) {
    // Samples start after the 58-byte header, and each frame is 8 bytes: a left float, then a
    // right one.
    const auto wav = read_file(path);
    EXPECT_TRUE(wav && wav->size() >= 58);
    std::vector<double> left;
    for (std::size_t at = 58; wav && at + 8 <= wav->size(); at += 8)
        left.push_back(std::bit_cast<float>(load_u32(wav->data() + at)) * 32768.0);
    return left;
}

TEST(KmdevChannelRender, OneShotAdpcmMatchesSox) {
    // A rise into the upper clamp, then a noisy tone encoded greedily, which stays above -32,768
    // (where sox clamps and the channel does not).
    Data nibbles(8, 0x77);
    // The encoder's starting state of 32,767 and index 88 is what the 16 rising nibbles should
    // leave: the index grows from 40 by 8 per nibble and stops at 88. The maximum check below
    // confirms the clamp is reached.
    std::mt19937 rng(11);
    i32 value = 32767, index = 88;
    // i counts decoded samples from 16, two per byte, so 4,000 bytes add 8,000 samples. The target
    // is a 28,000-amplitude sine plus noise of at most 2,000.
    for (int i = 16; i < 8016; i += 2) {
        u8 byte = 0;
        for (int half = 0; half < 2; ++half) {
            const double target = 28000 * std::sin((i + half) * 0.05) + (rng() % 4001) - 2000.0;
            u32 best = 0;
            double best_distance = 1e9;
            // Greedy search: each of the 16 nibbles is tried on a copy of the state, and the one
            // whose decoded value lands nearest the target wins.
            for (u32 nibble = 0; nibble < 16; ++nibble) {
                i32 v = value, x = index;
                ima_adpcm_step(v, x, nibble, -32768);
                if (std::abs(v - target) < best_distance) {
                    best = nibble;
                    best_distance = std::abs(v - target);
                }
            }
            // Only the chosen nibble advances the real state, keeping the encoder in step with any
            // decoder.
            ima_adpcm_step(value, index, best, -32768);
            // The first sample of each pair goes in the low nibble.
            byte |= static_cast<u8>(best << (4 * half));
        }
        nibbles.push_back(byte);
    }
    const i16 predictor = 1000;
    const u8 step_index = 40;
    Data data{static_cast<u8>(predictor & 0xFF), static_cast<u8>(predictor >> 8), step_index, 0};
    data.insert(data.end(), nibbles.begin(), nibbles.end());
    write(scratch("channel.adpcm"), data);
    write(scratch("channel_sox.wav"), test::build_ima_wav(predictor, step_index, nibbles, 53881));
    ASSERT_EQ(run("sox " + scratch("channel_sox.wav").string() +
                  " -t raw -e signed-integer -b 16 -L " + scratch("channel_sox.raw").string())
                  .status,
              0)
        << "sox is needed (scripts/test.sh installs it)";
    auto theirs = read_s16(scratch("channel_sox.raw"));
    // There are 4,008 bytes after the header, so 8,016 samples, plus sox's leading predictor.
    ASSERT_EQ(theirs.size(), 2 * nibbles.size() + 1);
    theirs.erase(theirs.begin());  // the header's predictor
    // Equality with sox only holds while nothing reaches -32,768, where the two clamps differ.
    ASSERT_GT(*std::min_element(theirs.begin(), theirs.end()), -32768);
    ASSERT_EQ(*std::max_element(theirs.begin(), theirs.end()), 32767);

    // Timer 311 at 53,881 Hz: one sample a frame. 0.2 s is 10,776 frames, past the 8,016 samples.
    const fs::path out = scratch("channel.wav");
    // Arguments: format 2, timer 311, output rate 53,881 Hz, and 104,731 ticks.
    ASSERT_EQ(run(kmdev("channel-render " + scratch("channel.adpcm").string() +
                        " 2 311 53881 104731 " + out.string()))
                  .status,
              0);
    const auto left = float_wav_left(out);
    ASSERT_EQ(left.size(), 10776u);
    // Exact float equality: each output sample is the decoded value over 32,768. Once the one-shot
    // ends, only silence follows.
    for (std::size_t i = 0; i < theirs.size(); ++i) ASSERT_EQ(left[i], theirs[i]) << i;
    for (std::size_t i = theirs.size(); i < left.size(); ++i) ASSERT_EQ(left[i], 0.0) << i;

    // On the right at pan 127 and half volume, looping over its second half.
    ASSERT_EQ(
        run(kmdev("channel-render " + scratch("channel.adpcm").string() + " 2 311 53881 " +
                  "104731 " + out.string() + " --pan 127 --shift 1 --repeat 1 --loop 502,501"))
            .status,
        0);
    // The data is 4 + 4,008 = 4,012 bytes, or 1,003 words. The loop start of 502 words is 2,008
    // bytes, 2,004 of them past the header, which is sample 4,008. Its length of 501 words is
    // 2,004 bytes, or 4,008 samples, so the loop runs to the end.
    const auto wav = read_file(out);
    ASSERT_TRUE(wav.has_value());
    for (std::size_t i = 0; i < 10776; ++i) {
        // After the first pass the index wraps within samples 4,008 to 8,015.
        const std::size_t sample = i < 8016 ? i : 4008 + (i - 8016) % 4008;
        // Pan 127 leaves the left channel silent.
        ASSERT_EQ(std::bit_cast<float>(load_u32(wav->data() + 58 + 8 * i)), 0.0f) << i;
        // Shift 1 halves the level, so the right sample is rescaled by 65,536 rather than 32,768.
        ASSERT_EQ(std::bit_cast<float>(load_u32(wav->data() + 62 + 8 * i)) * 65536.0,
                  theirs[sample])
            << i;
    }
}

TEST(KmdevChannelRender, RefusesBadArguments) {
    write(scratch("pcm.bin"), Data(16, 0));
    const std::string data = scratch("pcm.bin").string();
    const std::string wav = scratch("refused.wav").string();
    // Each case must fail with exactly its message on stdout plus stderr. The missing-file case
    // has an empty message, so only its status is checked.
    const std::pair<std::string, std::string> cases[] = {
        {data + " 4 311 32768 1000 " + wav, "FORMAT must be 0 to 3\n"},
        {data + " 1 65536 32768 1000 " + wav, "TIMER must be 0 to 65535\n"},
        {data + " 1 311 999 1000 " + wav, "RATE must be 1000 to 192000\n"},
        {data + " 1 311 32768 -5 " + wav, "TICKS must be a number of ticks\n"},
        {data + " 1 311 192000 100000000000 " + wav, "TICKS is too long for a WAV file\n"},
        {data + " 1 311 32768 1000 " + wav + " --repeat 4", "R must be 0 to 3\n"},
        {data + " 1 311 32768 1000 " + wav + " --loop 1",
         "START,LENGTH must be words: START 0 to 65535, LENGTH 0 to 4194303\n"},
        {data + " 1 311 32768 1000 " + wav + " --loop 0,4194304",
         "START,LENGTH must be words: START 0 to 65535, LENGTH 0 to 4194303\n"},
        {data + " 1 311 32768 1000 " + wav + " --volume 128", "V must be 0 to 127\n"},
        {data + " 1 311 32768 1000 " + wav + " --shift 4", "S must be 0 to 3\n"},
        {data + " 1 311 32768 1000 " + wav + " --pan 200", "P must be 0 to 127\n"},
        {scratch("missing.bin").string() + " 1 311 32768 1000 " + wav, ""},
        {data + " 1 311 32768 1000",
         "usage: kmdev channel-render DATA FORMAT TIMER RATE TICKS OUT.wav [--repeat R] "
         "[--loop START,LENGTH] [--volume V] [--shift S] [--pan P]\n"},
    };
    for (const auto& [args, error] : cases) {
        const Exec result = run(kmdev("channel-render " + args + " 2>&1"));
        EXPECT_NE(result.status, 0) << args;
        if (!error.empty()) {
            EXPECT_EQ(result.out, error) << args;
        }
    }
    // 0x400001 bytes is one byte more than 4 MiB.
    write(scratch("big.bin"), Data(0x400001, 0));
    EXPECT_EQ(run(kmdev("channel-render " + scratch("big.bin").string() + " 1 311 32768 1000 " +
                        wav + " 2>&1"))
                  .out,
              "DATA does not fit in main RAM\n");
    // No refused run may leave an output file behind.
    EXPECT_FALSE(fs::exists(wav));
}

TEST(KmdevSdatInfo, ListsCountsAndSequences) {
    test::SdatPlan plan;
    plan.files = {test::build_sseq(Data{0xFF}), test::build_sbnk({})};
    test::SdatSequencePlan seq;
    seq.bank = 4;
    // The empty slot 1 is left out of the sequence count and the listing. Sequence 2 has no name,
    // so it prints as "-".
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

    // Three bytes, too short for the magic.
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
    // Three frames at 320 samples each. The trailing byte adds none.
    EXPECT_EQ(read_s16(scratch("clip.raw")).size(), 3 * 320u);

    // 8,000 is not one of the two bandwidths the command accepts.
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

// An SDAT whose sequence 0 plays key `key` on a looped PCM16 sine of 64 samples at 16,744 Hz
// (261.625 Hz at its base key 60), and whose programs 1 and 2 are PSG and noise.
Data sine_sdat(u8 key) {
    test::RegionPlan pcm;
    test::RegionPlan psg;
    psg.wave = 3;
    test::RegionPlan noise;
    test::SdatPlan plan;
    // Note, velocity 127, 384 steps (4 s); track end.
    plan.files = {test::build_sseq(Data{key, 0x7F, 0x83, 0x00, 0xFF}),
                  test::build_sbnk({test::InstrumentPlan{1, {pcm}}, test::InstrumentPlan{2, {psg}},
                                    test::InstrumentPlan{3, {noise}}}),
                  test::build_swar({test::build_sine_swav()})};
    plan.sequences = {test::SdatSequencePlan{}};
    // The bank is file 1. Its first wave archive slot is archive 0, which is file 2, the sine's
    // SWAR. The other slots hold 0xFFFF.
    plan.banks = {test::SdatBankPlan{1, {0, 0xFFFF, 0xFFFF, 0xFFFF}}};
    plan.wave_archives = {2};
    return test::build_sdat(plan);
}

double rough_frequency(const std::string& sox_stat) {
    // The label is 18 characters long, and stod skips the spaces after it. Returning 0 makes a
    // missing label fail the EXPECT_NEAR and print the stat text.
    const auto at = sox_stat.find("Rough   frequency:");
    if (at == std::string::npos) return 0;
    return std::stod(sox_stat.substr(at + 18));
}

TEST(KmdevSeqRender, SineNotedNineKeysUpPlays440Hz) {
    // Key 69 is nine semitones above the base key 60: 261.625 × 2^(9/12) ≈ 440 Hz. The tolerance
    // of 4.4 is 1%.
    write(scratch("sine.sdat"), sine_sdat(69));
    const fs::path out = scratch("sine.wav");
    ASSERT_EQ(
        run(kmdev("seq-render " + scratch("sine.sdat").string() + " 0 1.5 " + out.string())).status,
        0);
    // remix 1 analyses the left channel only. stat writes to stderr, hence 2>&1.
    const Exec stat = run("sox " + out.string() + " -n remix 1 stat 2>&1");
    ASSERT_EQ(stat.status, 0) << "sox is needed (scripts/test.sh installs it)";
    EXPECT_NEAR(rough_frequency(stat.out), 440.0, 4.4) << stat.out;

    // A stereo float file of 1.5 s at 32,768 Hz.
    const auto wav = read_file(out);
    // 1.5 s at 32,768 Hz is 49,152 frames of 8 bytes, after a 58-byte header.
    ASSERT_TRUE(wav && wav->size() == 58 + 49152u * 8);
    // Format tag 3 is IEEE float, with 2 channels. The data chunk size sits at offset 54.
    EXPECT_EQ(load_u16(wav->data() + 20), 3);
    EXPECT_EQ(load_u16(wav->data() + 22), 2);
    EXPECT_EQ(load_u32(wav->data() + 24), 32768u);
    EXPECT_EQ(load_u32(wav->data() + 54), 49152u * 8);

    ASSERT_EQ(run(kmdev("seq-render " + scratch("sine.sdat").string() + " 0 0.5 " + out.string() +
                        " --rate 48000"))
                  .status,
              0);
    // 0.5 s at 48,000 Hz is 24,000 frames.
    EXPECT_EQ(read_file(out)->size(), 58 + 24000u * 8);
}

// A main-RAM image holding an SSEQ that plays `key` on a bank of the sine (at
// 0x2100000, 0x2110000, 0x2120000) and, at 0x2001000, a list: MASTER_VOLUME 127, then START_SEQ
// on player 0.
Data snd_lists_ram(u8 key) {
    // Index 0 of the image is address 0x2000000, so offset 0x100000 is 0x2100000.
    Data ram(0x130000, 0);
    const auto place = [&](std::size_t at, const Data& bytes) {
        std::copy(bytes.begin(), bytes.end(), ram.begin() + static_cast<std::ptrdiff_t>(at));
    };
    Data bank = test::build_sbnk({test::InstrumentPlan{1, {test::RegionPlan{}}}});
    // The bank refers to its wave archive by absolute address, here the SWAR placed at 0x2120000.
    test::put_u32(bank, 24, 0x2120000);  // wave archive link 0
    place(0x100000, test::build_sseq(Data{key, 0x7F, 0x83, 0x00, 0xFF}));
    place(0x110000, bank);
    place(0x120000, test::build_swar({test::build_sine_swav()}));
    // Two records of next, id and four arguments: MASTER_VOLUME 127, then START_SEQ.
    const std::uint32_t records[2][6] = {{0x2001018, 23, 127, 0, 0, 0},
                                         {0, 0, 0, 0x2100000 + 28, 0, 0x2110000}};
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t k = 0; k < 6; ++k)
            test::put_u32(ram, 0x1000 + 24 * r + 4 * k, records[r][k]);
    }
    return ram;
}

TEST(KmdevSndLists, ListsPlayTheirSequence) {
    write(scratch("snd.ram"), snd_lists_ram(69));
    const fs::path out = scratch("snd.wav");
    const fs::path log = scratch("snd.log");
    const Exec result =
        run("KM_SND_LOG=1 " + kmdev("snd-lists " + scratch("snd.ram").string() + " 2001000 --wav " +
                                    out.string() + " 2>" + log.string()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "START_SEQ 1, MASTER_VOLUME 1\n");
    const auto log_text = read_file(log);
    ASSERT_TRUE(log_text.has_value());
    EXPECT_EQ(std::string(log_text->begin(), log_text->end()),
              "snd f0 t0 MASTER_VOLUME [7f, 0, 0, 0]\n"
              "snd f0 t0 START_SEQ [0, 210001c, 0, 2110000]\n");

    const Exec stat = run("sox " + out.string() + " -n remix 1 stat 2>&1");
    ASSERT_EQ(stat.status, 0) << "sox is needed (scripts/test.sh installs it)";
    EXPECT_NEAR(rough_frequency(stat.out), 440.0, 4.4) << stat.out;
    // One second and a tick at 32,768 Hz.
    EXPECT_EQ(read_file(out)->size(), 58 + 32768u * 8);

    // Without the log, with another length and without sound; lists given as 0x... too.
    const Exec quiet = run(
        kmdev("snd-lists " + scratch("snd.ram").string() + " 0x2001000 2001018 --ticks 8000 2>&1"));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "START_SEQ 2, MASTER_VOLUME 1\n");
}

TEST(KmdevSndLists, RefusesBadArguments) {
    // A 64-byte image is enough for argument errors. 0x400001 bytes is one byte past 4 MiB.
    write(scratch("small.ram"), Data(64, 0));
    write(scratch("huge.ram"), Data(0x400001, 0));
    const std::string ram = scratch("small.ram").string();
    const std::pair<std::string, std::string> cases[] = {
        {ram + " 20010z0", "LIST must be a hexadecimal address\n"},
        {ram + " 2001000 --ticks x", "N must be a number of ticks\n"},
        {ram + " 2001000 --ticks 1000000000000000 --wav x.wav", "N is too long for a WAV file\n"},
        {scratch("huge.ram").string() + " 2001000", "RAM.bin does not fit in main RAM\n"},
        {ram, "usage: kmdev snd-lists RAM.bin LIST... [--ticks N] [--wav OUT.wav]\n"},
        {ram + " 2001000 --wav",
         "usage: kmdev snd-lists RAM.bin LIST... [--ticks N] [--wav OUT.wav]\n"},
    };
    for (const auto& [args, error] : cases) {
        const Exec result = run(kmdev("snd-lists " + args + " 2>&1"));
        EXPECT_NE(result.status, 0) << args;
        EXPECT_EQ(result.out, error) << args;
    }
}

TEST(KmdevSeqRender, RefusesBadArguments) {
    // With key 60 the sine plays at its base pitch.
    write(scratch("sine60.sdat"), sine_sdat(60));
    const std::string sdat = scratch("sine60.sdat").string();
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
    // None of the refused runs may create the output file.
    EXPECT_FALSE(fs::exists(wav));
}

TEST(KmdevEngineRender, MusicForAHundredAndTwentyUpdates) {
    test::TempFolder content;
    test::write_engine_content(content.path());
    // One event line: at update 0, music 1.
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
    // Every file of the engine's sound present, the sound archive cut short.
    test::TempFolder damaged;
    test::write_engine_content(damaged.path());
    test::write_test_file(damaged / "assets/sys/sound_data.sdat", "SDAT" + std::string(16, '\0'));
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
    // The empty folder lacks the archive. The damaged one's 20-byte archive runs out at offset
    // 0x18.
    const std::pair<std::string, std::string> cases[] = {
        {empty.path().string() + " " + events_file + " 10 " + wav,
         "assets/sys/sound_data.sdat: No such file or directory\n"},
        {damaged.path().string() + " " + events_file + " 10 " + wav,
         "assets/sys/sound_data.sdat: read past end at 0x18\n"},
        {folder + " " + events_file + " ten " + wav, "UPDATES must be a number\n"},
        {folder + " " + events_file + " 9999999999 " + wav, "UPDATES is too long for a WAV file\n"},
        {folder + " " + events_file + " 10",
         "usage: kmdev engine-render CONTENT EVENTS UPDATES OUT.wav\n"},
    };
    for (const auto& [args, error] : cases) {
        const Exec result = run(kmdev("engine-render " + args + " 2>&1"));
        // Shifting out the low byte of the wait status leaves the exit code, which must be exactly
        // 1.
        EXPECT_EQ(result.status >> 8, 1) << args;
        EXPECT_EQ(result.out, error) << args;
    }
    EXPECT_FALSE(fs::exists(wav));
}

}  // namespace
}  // namespace km
