/*
 * Builds bank and wave images with the test builders and checks the parsers against them. Bank
 * parsing must fail with the offset of its first out-of-range read, map instrument types to their
 * variants, and let find_region pick a region by program and key. The IMA-ADPCM decoders are
 * checked for nibble order, carried state and clamping. parse_wave is checked for sample counts,
 * loop points in samples, and refusing byte ranges that do not hold a record.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sound/snd.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;
using test::InstrumentPlan;
using test::RegionPlan;

// The plan's fields are derived from the wave number. For example, region(12) gets archive 0 and
// base key 52, which appear in the Region checked for instrument 1.
RegionPlan region(u16 wave, u8 kind = 1) {
    RegionPlan r;
    r.wave = wave;
    r.archive = static_cast<u16>(wave % 4);
    r.base_key = static_cast<u8>(40 + wave);
    r.kind = kind;
    return r;
}

TEST(Bank, ShortOrTruncatedImagesFailAtTheFirstMissingRead) {
    const Data full =
        test::build_sbnk({InstrumentPlan{1, {region(7)}}, InstrumentPlan{1, {region(8)}}});
    struct Case {
        std::size_t length;
        const char* error;
    };
    // Each case cuts the full image to a length and expects the offset the parser names in its
    // error. Lengths 0 and 0x3B both stop at the same read.
    const Case cases[] = {
        {0, "read past end at 0x38"},        {0x3B, "read past end at 0x38"},
        {0x3F, "read past end at 0x3c"},      // the first instrument record
        {0x40, "read past end at 0x44"},      // the first instrument's data
        {0x44 + 9, "read past end at 0x4d"},  // its pan byte
        {0x4E, "read past end at 0x50"},      // the second instrument's data
    };
    for (const auto& c : cases) {
        const auto bank = parse_bank(ByteSpan(full).first(c.length));
        ASSERT_FALSE(bank.has_value()) << c.length;
        EXPECT_EQ(bank.error().text, c.error) << c.length;
    }
    // An instrument record pointing past the end fails the same way.
    Data wild = full;
    // This rewrites the first instrument record with type 1 in its low byte and offset 0x9000
    // above it, so the failing read is named at that offset.
    test::put_u32(wild, 0x3C, 0x01 | (0x9000 << 8));
    EXPECT_EQ(parse_bank(wild).error().text, "read past end at 0x9000");

    const auto empty = parse_bank(test::build_sbnk({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->instruments.empty());
    EXPECT_EQ(find_region(*empty, 0, 60), std::nullopt);
}

TEST(Bank, InstrumentKindsAndRegionLookup) {
    // A drum set maps keys low_key to high_key onto its regions in order. The reversed plan, whose
    // low key is above its high key, answers no key at all.
    InstrumentPlan drums{0x10, {region(1, 2), region(2, 3), region(3, 1)}};
    drums.low_key = 36;
    drums.high_key = 38;
    InstrumentPlan reversed{0x10, {region(4)}};
    reversed.low_key = 50;
    reversed.high_key = 40;
    InstrumentPlan split{0x11, {region(5), region(6), region(7)}};
    // In each split plan here, the bounds kept have as many entries as the plan has regions: {40,
    // 80, 127} for three regions, and {40, 80} or {0, 30} for two.
    split.bounds = {40, 80, 127, 0, 0, 0, 0, 0};
    InstrumentPlan split_open{0x11, {region(8), region(9)}};
    split_open.bounds = {40, 80, 0, 0, 0, 0, 0, 0};
    InstrumentPlan split_gaps{0x11, {region(10), region(11)}};
    split_gaps.bounds = {0, 30, 0, 90, 0, 0, 0, 0};  // no 127: the nonzero bounds count
    InstrumentPlan split_none{0x11, {}};
    const std::vector<InstrumentPlan> plans = {InstrumentPlan{0, {}},
                                               InstrumentPlan{3, {region(12)}},
                                               drums,
                                               reversed,
                                               split,
                                               split_open,
                                               InstrumentPlan{9, {}},
                                               split_gaps,
                                               split_none};
    const auto bank = parse_bank(test::build_sbnk(plans));
    ASSERT_TRUE(bank.has_value()) << bank.error().text;
    ASSERT_EQ(bank->instruments.size(), plans.size());

    EXPECT_TRUE(std::holds_alternative<EmptyInstrument>(bank->instruments[0]));
    const auto& single = std::get<SingleInstrument>(bank->instruments[1]).region;
    EXPECT_EQ(single, (Region{12, 0, 3, 52, 127, 127, 127, 127, 64}));
    EXPECT_EQ(std::get<DrumSet>(bank->instruments[2]).regions.size(), 3u);
    EXPECT_EQ(std::get<DrumSet>(bank->instruments[3]).regions.size(), 1u);
    EXPECT_EQ(std::get<KeySplit>(bank->instruments[4]).bounds, (std::vector<u8>{40, 80, 127}));
    EXPECT_EQ(std::get<KeySplit>(bank->instruments[5]).bounds, (std::vector<u8>{40, 80}));
    EXPECT_EQ(std::get<OtherInstrument>(bank->instruments[6]).type, 9);
    EXPECT_EQ(std::get<KeySplit>(bank->instruments[7]).bounds, (std::vector<u8>{0, 30}));
    EXPECT_TRUE(std::get<KeySplit>(bank->instruments[8]).regions.empty());

    struct Lookup {
        u32 program;
        u8 key;
        std::optional<u16> wave;  // the region's wave index, or nothing
        u8 kind = 0;
    };
    // In a key split, a key goes to the first region whose bound it does not exceed. For example,
    // program 4 sends 40 to wave 5, 41 to wave 6 and 81 to wave 7. A key above the last kept bound
    // gets no region. The single instrument reports its type, 3, as the kind, while each drum
    // region reports its own kind.
    const Lookup lookups[] = {
        {0, 60, std::nullopt}, {1, 0, 12, 3},         {1, 127, 12, 3},       {2, 35, std::nullopt},
        {2, 36, 1, 2},         {2, 37, 2, 3},         {2, 38, 3, 1},         {2, 39, std::nullopt},
        {3, 40, std::nullopt}, {3, 45, std::nullopt}, {3, 50, std::nullopt}, {4, 0, 5, 1},
        {4, 40, 5, 1},         {4, 41, 6, 1},         {4, 80, 6, 1},         {4, 81, 7, 1},
        {4, 127, 7, 1},        {5, 80, 9, 1},         {5, 81, std::nullopt}, {6, 60, std::nullopt},
        {7, 0, 10, 1},         {7, 31, std::nullopt}, {8, 0, std::nullopt},  {9, 60, std::nullopt},
    };
    for (const auto& l : lookups) {
        const auto found = find_region(*bank, l.program, l.key);
        ASSERT_EQ(found.has_value(), l.wave.has_value()) << l.program << " key " << int{l.key};
        if (!found) continue;
        EXPECT_EQ(found->wave_index, *l.wave) << l.program << " key " << int{l.key};
        EXPECT_EQ(found->kind, l.kind) << l.program << " key " << int{l.key};
    }
}

TEST(ImaAdpcm, DecodesLowNibbleFirstAndKeepsTheState) {
    i32 predictor = 0, index = 0;
    // Nibble 1 at step 7 adds 1, and nibble 4 adds 7, giving 1 and then 8. Nibble 4 raises the
    // step index by two. Nibbles 8 and 0 then take away one and add one (7, then 8), each lowering
    // the index by one, so it ends at 0.
    EXPECT_EQ(decode_ima_adpcm(Data{0x41, 0x08}, predictor, index), (std::vector<i16>{1, 8, 7, 8}));
    EXPECT_EQ(predictor, 8);
    EXPECT_EQ(index, 0);

    // Clamping of the predictor at both ends, and of the step index at 88.
    predictor = 32760;
    index = 88;
    // Nibble 7 would go past 32,767, so both samples stop there. The step index stays at its
    // ceiling of 88.
    EXPECT_EQ(decode_ima_adpcm(Data{0x77}, predictor, index), (std::vector<i16>{32767, 32767}));
    EXPECT_EQ(index, 88);
    predictor = -32760;
    EXPECT_EQ(decode_ima_adpcm(Data{0xFF}, predictor, index), (std::vector<i16>{-32768, -32768}));
    EXPECT_EQ(predictor, -32768);
}

TEST(ImaAdpcm, HeaderStepIndexAbove88CountsAs88) {
    const Data nibbles{0x12, 0x34, 0x9A, 0xBC};
    // The first four bytes are the header: the predictor 0x0010, then the step index 200. The
    // header produces no samples.
    Data header200{0x10, 0x00, 200, 0};
    header200.insert(header200.end(), nibbles.begin(), nibbles.end());
    Data header88 = header200;
    header88[2] = 88;
    EXPECT_EQ(decode_adpcm_wave(header200), decode_adpcm_wave(header88));
    EXPECT_EQ(decode_adpcm_wave(header200).size(), 8u);
    // Three bytes cannot hold the four-byte header, so nothing is decoded.
    EXPECT_TRUE(decode_adpcm_wave(Data{1, 2, 3}).empty());
}

TEST(Wave, FormatsAndLoopPoints) {
    struct Case {
        const char* name;
        u8 format;
        u16 loop_start;
        u32 loop_length;
        std::size_t data_bytes;
        std::size_t samples;
        u64 start, end;
    };
    // Loop points are in words, converted to samples. For PCM8, loop start 2 is sample 8, and 3
    // more words end the loop at 20. For ADPCM, the start is (loop start − 1) × 8 nibbles, floored
    // at 0, and the end adds length × 8. So loop start 5 with length 1 gives 32 and 40. PCM8 data
    // past the loop end is cut. A loop longer than the data is kept as given.
    const Case cases[] = {
        {"pcm8", 0, 2, 3, 20, 20, 8, 20},
        {"pcm8 data past the loop is cut", 0, 1, 1, 20, 8, 4, 8},
        {"pcm16 with an odd byte", 1, 0, 0, 9, 4, 0, 0},
        {"pcm16", 1, 1, 2, 12, 6, 2, 6},
        {"adpcm loop start 0", 2, 0, 4, 16, 24, 0, 32},
        {"adpcm loop start 1", 2, 1, 3, 16, 24, 0, 24},
        {"adpcm loop start 5", 2, 5, 1, 24, 40, 32, 40},
        {"format 3 decodes as adpcm", 3, 1, 1, 8, 8, 0, 8},
        {"loop too long for the data", 0, 10, 10, 6, 6, 40, 80},
    };
    for (const auto& c : cases) {
        Data data(c.data_bytes);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 37 + 5);
        const Data record =
            test::build_swav(c.format, true, 22050, c.loop_start, c.loop_length, data);
        const auto wave = parse_wave(record, 0, record.size());
        ASSERT_TRUE(wave.has_value()) << c.name;
        EXPECT_EQ(wave->samples.size(), c.samples) << c.name;
        EXPECT_EQ(wave->loop_start, c.start) << c.name;
        EXPECT_EQ(wave->loop_end, c.end) << c.name;
        EXPECT_EQ(wave->format, c.format) << c.name;
        EXPECT_EQ(wave->rate, 22050u) << c.name;
        EXPECT_TRUE(wave->looped) << c.name;
    }

    const auto pcm8 =
        parse_wave(test::build_swav(0, false, 8000, 0, 0, Data{0x80, 0x7F, 0x00, 0xFF}), 0, 16);
    // PCM8 bytes are signed and multiplied by 256, so 0x80 gives −32,768 and 0xFF gives −256.
    EXPECT_EQ(pcm8->samples, (std::vector<i16>{-32768, 32512, 0, -256}));
    EXPECT_FALSE(pcm8->looped);
    const auto pcm16 = parse_wave(
        test::build_swav(1, false, 8000, 0, 0, Data{0x34, 0x12, 0x00, 0x80, 0x77}), 0, 17);
    // PCM16 samples are little-endian, and the trailing odd byte is ignored.
    EXPECT_EQ(pcm16->samples, (std::vector<i16>{0x1234, -32768}));
}

TEST(Wave, RefusesWavesThatDoNotFit) {
    Data bytes(4, 0xEE);
    const Data record = test::build_swav(0, false, 8000, 0, 0, Data(8, 1));
    bytes.insert(bytes.end(), record.begin(), record.end());
    ASSERT_TRUE(parse_wave(bytes, 4, 20).has_value());
    EXPECT_EQ(parse_wave(bytes, 4, 20)->samples.size(), 8u);
    // A size of 12 covers only the record's header, which parses as a wave with no samples.
    EXPECT_EQ(parse_wave(bytes, 4, 12)->samples.size(), 0u);

    constexpr u64 max = std::numeric_limits<u64>::max();
    struct Case {
        u64 position, size;
    };
    // The refused cases are sizes below those 12 bytes, ranges that do not line up with the record
    // or run past the buffer, and positions and sizes near the u64 maximum whose sum would wrap.
    const Case cases[] = {
        {4, 11}, {4, 0}, {4, 21}, {5, 20}, {24, 12}, {13, 12}, {max, 12}, {4, max}, {max - 3, 16},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_wave(bytes, c.position, c.size).has_value())
            << c.position << " " << c.size;
}

}  // namespace
}  // namespace km
