#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "sound/siren.hpp"
#include "support/siren_tables.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;
using test::PackPiece;

std::shared_ptr<const TablePack> pack_of(const std::vector<PackPiece>& pieces) {
    auto pack = parse_table_pack(test::build_table_pack(pieces));
    EXPECT_TRUE(pack.has_value()) << pack.error().text;
    return std::make_shared<const TablePack>(std::move(*pack));
}

// A frame's words: the given bits ('0' and '1') and then `fill` up to `total` bits.
std::vector<u16> frame_words(const std::string& bits, int total, int fill = 1) {
    std::vector<u16> words((total + 15) / 16, 0);
    for (int i = 0; i < total; ++i) {
        const int bit = i < static_cast<int>(bits.size()) ? bits[i] - '0' : fill;
        if (bit) words[i / 16] |= static_cast<u16>(0x8000 >> (i % 16));
    }
    return words;
}

// Power index 3 for region 0, 13 steps that keep it, rate control 0; the vectors then read the
// ones that fill the frame, and the bits left over are all ones.
const std::string good_head = "01010" + std::string(13, '0') + "0000";

TEST(TablePack, RefusesBadFiles) {
    Data short_piece = test::build_table_pack(test::zero_pieces());
    short_piece.pop_back();
    Data bad_magic = test::build_table_pack(test::zero_pieces());
    bad_magic[0] = 'X';
    struct Case {
        const char* name;
        Data bytes;
        const char* error;
    };
    const Case cases[] = {
        {"three bytes", Data{'K', 'M', 'T'}, "not a KMTB table pack"},
        {"another magic", bad_magic, "not a KMTB table pack"},
        {"no entry count", Data{'K', 'M', 'T', 'B', 1}, "truncated pack"},
        {"no entries", Data{'K', 'M', 'T', 'B', 0, 0, 0, 0}, "empty pack"},
        {"entry table past the end", Data{'K', 'M', 'T', 'B', 2, 0, 0, 0, 0, 0, 0, 2, 4, 0, 0, 0},
         "truncated pack"},
        {"a huge entry count", Data{'K', 'M', 'T', 'B', 0xFF, 0xFF, 0xFF, 0xFF}, "truncated pack"},
        {"second piece one byte short", short_piece, "truncated pack"},
        {"piece below main RAM", test::build_table_pack({{0x01FFFFF0, Data(0x20)}}),
         "truncated pack"},
        {"piece past main RAM", test::build_table_pack({{0x023FFFF0, Data(0x20)}}),
         "truncated pack"},
        {"piece at the top of the address space", test::build_table_pack({{0xFFFFFFF0, Data(4)}}),
         "truncated pack"},
    };
    for (const auto& c : cases) {
        const auto pack = parse_table_pack(c.bytes);
        ASSERT_FALSE(pack.has_value()) << c.name;
        EXPECT_EQ(pack.error().text, c.error) << c.name;
    }
}

TEST(TablePack, ImageAndReads) {
    const auto store = parse_table_pack(test::build_table_pack(test::zero_pieces()));
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->image.size(), 0x116410u);

    const auto pack = parse_table_pack(test::build_table_pack(
        {{0x02000000, Data{0x34, 0x12, 0xFF, 0xFF}}, {0x02000100, Data{0x78, 0x56, 0x34, 0x12}}}));
    ASSERT_TRUE(pack.has_value());
    EXPECT_EQ(pack->image.size(), 0x114u);
    EXPECT_EQ(pack->i16_at(0x02000000), 0x1234);
    EXPECT_EQ(pack->i16_at(0x02000002), -1);
    EXPECT_EQ(pack->u32_at(0x02000100), 0x12345678u);
    EXPECT_EQ(pack->i16_at(0x02000101), 0x3456);
    // Reads that do not lie wholly inside the image give 0.
    EXPECT_EQ(pack->i16_at(0x01FFFFFF), 0);
    EXPECT_EQ(pack->u32_at(0x01FFFFFE), 0u);
    EXPECT_EQ(pack->u32_at(0x02000112), 0u);
    EXPECT_EQ(pack->i16_at(0xFFFFFFFF), 0);
}

TEST(Siren, AllZeroPackDecodesDeterministically) {
    const auto pack = pack_of(test::zero_pieces());
    Data clip(250);
    std::mt19937 rng(3);
    for (auto& b : clip) b = static_cast<u8>(rng());
    for (const u32 bandwidth : {7000u, 14000u}) {
        const SirenClip first = decode_siren_clip(pack, clip, 24000, bandwidth);
        const SirenClip second = decode_siren_clip(pack, clip, 24000, bandwidth);
        EXPECT_EQ(first.samples.size(), (bandwidth == 7000 ? 320u : 640u) * 4);
        EXPECT_EQ(first.samples, second.samples);
        EXPECT_EQ(first.error_frames, 4u);  // region powers fall out of range
        EXPECT_EQ(std::count(first.samples.begin(), first.samples.end(), 0),
                  static_cast<long>(first.samples.size()));
    }
}

TEST(Siren, FrameErrorTests) {
    const auto pack = pack_of(test::synthetic_pieces());
    struct Case {
        const char* name;
        std::string bits;
        int total;
        int fill;
        bool wide;
        bool error;
    };
    const Case cases[] = {
        {"good frame", good_head, 320, 1, false, false},
        {"good wide frame", "01010" + std::string(27, '0') + "00000", 640, 1, true, false},
        {"a zero among the bits left", good_head + std::string(200, '1') + "0", 320, 1, false,
         true},
        {"bits run out below the last rate control", good_head, 40, 1, false, true},
        {"bits run out at the last rate control", "01010" + std::string(13, '0') + "1111", 40, 1,
         false, false},
        {"power index 24 is in range", "11111" + std::string(13, '0') + "0000", 320, 1, false,
         false},
        {"power index 25 is not", "11111" + std::string(12, '0') + "1" + "0000", 320, 1, false,
         true},
    };
    for (const auto& c : cases) {
        SirenDecoder decoder(pack, c.wide);
        const auto words = frame_words(c.bits, c.total, c.fill);
        const SirenFrame frame = decode_siren_frame(decoder, words, static_cast<u16>(c.total));
        EXPECT_EQ(frame.error, c.error) << c.name;
        EXPECT_EQ(frame.samples.size(), c.wide ? 640u : 320u) << c.name;
    }
}

TEST(Siren, ErrorFramesRepeatTheLastGoodCoefficientsOnce) {
    const auto pack = pack_of(test::synthetic_pieces());
    const auto good = frame_words(good_head, 320);
    const auto bad = frame_words(good_head + std::string(250, '1'), 320, 0);

    SirenDecoder fresh(pack, false);
    SirenDecoder decoder = fresh;
    const SirenFrame first = decode_siren_frame(decoder, good, 320);
    ASSERT_FALSE(first.error);
    const auto good_coefficients = decoder.previous_coefficients;
    EXPECT_TRUE(std::any_of(good_coefficients.begin(), good_coefficients.begin() + 280,
                            [](i16 c) { return c != 0; }));
    EXPECT_TRUE(std::all_of(good_coefficients.begin() + 280, good_coefficients.end(),
                            [](i16 c) { return c == 0; }));
    EXPECT_TRUE(
        std::any_of(first.samples.begin(), first.samples.end(), [](i16 s) { return s != 0; }));

    // The first error frame plays the good frame's coefficients and magnitude shift again: with
    // the history of a fresh decoder it gives exactly the good frame's samples.
    SirenDecoder replay = decoder;
    replay.previous_samples = fresh.previous_samples;
    const SirenFrame repeated = decode_siren_frame(replay, bad, 320);
    EXPECT_TRUE(repeated.error);
    EXPECT_EQ(repeated.samples, first.samples);

    const SirenFrame concealed = decode_siren_frame(decoder, bad, 320);
    EXPECT_TRUE(concealed.error);
    EXPECT_TRUE(std::all_of(decoder.previous_coefficients.begin(),
                            decoder.previous_coefficients.end(), [](i16 c) { return c == 0; }));
    EXPECT_EQ(decoder.previous_mag_shift, 0);

    // The second one in a row decodes all-zero coefficients, as an error frame does on a fresh
    // decoder with the same history.
    SirenDecoder zeros = fresh;
    zeros.previous_samples = decoder.previous_samples;
    const SirenFrame second = decode_siren_frame(decoder, bad, 320);
    EXPECT_TRUE(second.error);
    EXPECT_EQ(second.samples, decode_siren_frame(zeros, bad, 320).samples);
}

TEST(Siren, ClipFraming) {
    const auto pack = pack_of(test::synthetic_pieces());
    Data clip(100);
    std::mt19937 rng(5);
    for (auto& b : clip) b = static_cast<u8>(rng());
    for (const u32 bandwidth : {7000u, 14000u}) {
        const SirenClip one = decode_siren_clip(pack, clip, 24000, bandwidth);
        ASSERT_EQ(one.samples.size(), bandwidth == 7000 ? 320u : 640u);
        // The same frame by hand: 60 bytes as little-endian words, 480 bits.
        std::vector<u16> words(64, 0);
        for (int i = 0; i < 60; ++i) words[i / 2] |= static_cast<u16>(clip[i] << (i % 2 * 8));
        SirenDecoder decoder(pack, bandwidth != 7000);
        const SirenFrame frame = decode_siren_frame(decoder, words, 480);
        EXPECT_EQ(one.samples, frame.samples);
        EXPECT_EQ(one.error_frames, frame.error ? 1u : 0u);
    }
    EXPECT_EQ(decode_siren_clip(pack, Data(120), 24000, 7000).samples.size(), 640u);
    EXPECT_EQ(decode_siren_clip(pack, Data(5), 400, 7000).samples.size(), 5 * 320u);
    EXPECT_EQ(decode_siren_clip(pack, Data(257), 51200, 14000).samples.size(), 2 * 640u);
    // Bit rates outside 400 to 51,200 decode nothing.
    EXPECT_TRUE(decode_siren_clip(pack, Data(100), 399, 7000).samples.empty());
    EXPECT_TRUE(decode_siren_clip(pack, Data(1000), 51201, 7000).samples.empty());
    EXPECT_TRUE(decode_siren_clip(pack, Data(1000), 0, 7000).samples.empty());
}

TEST(Siren, MissingTablesReadAsZeros) {
    // A pack that stops before the standard deviations decodes as if they and everything after
    // them were zero.
    auto cut = test::synthetic_pieces();
    auto zeroed = cut;
    const std::size_t keep = 0x02115B60 - cut[1].address;
    cut[1].bytes.resize(keep);
    std::fill(zeroed[1].bytes.begin() + static_cast<std::ptrdiff_t>(keep), zeroed[1].bytes.end(),
              u8{0});
    Data clip(300);
    std::mt19937 rng(9);
    for (auto& b : clip) b = static_cast<u8>(rng());
    const SirenClip a = decode_siren_clip(pack_of(cut), clip, 16000, 7000);
    const SirenClip b = decode_siren_clip(pack_of(zeroed), clip, 16000, 7000);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.error_frames, b.error_frames);
}

// The lapped transform whose inverse the decoder's synthesis is, in double precision: frame f
// takes the 2N samples from f * N on under the sine window of 2N points (the shape of the
// synthetic pack's window), folds them to N values and returns their type IV DCT.
std::vector<double> forward_lapped(const std::vector<double>& signal, std::size_t frame, int n) {
    const int h = n / 2;
    const auto z = [&](int t) {
        return std::sin(std::numbers::pi * (t + 0.5) / (2 * n)) * signal[frame * n + t];
    };
    std::vector<double> folded(n), coefficients(n);
    for (int j = 0; j < h; ++j) folded[j] = z(h - 1 - j) + z(h + j);
    for (int j = h; j < n; ++j) folded[j] = z(j + h) - z(2 * n + h - 1 - j);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            coefficients[k] += folded[j] * std::cos(std::numbers::pi / n * (j + 0.5) * (k + 0.5));
    return coefficients;
}

TEST(Siren, SynthesisGivesTheSignalBack) {
    // The coefficients of a known signal, quantised to 16 bits, go through the decoder's inverse
    // transform and overlap-add. From the second frame on, where both overlapping blocks are
    // there, the time-domain aliasing cancels and the signal comes back up to one gain.
    const auto pack = pack_of(test::synthetic_pieces());
    for (const bool wide : {false, true}) {
        const int n = wide ? 640 : 320;
        constexpr std::size_t frames = 6;
        std::vector<double> signal((frames + 1) * n);
        for (std::size_t t = 0; t < signal.size(); ++t)
            signal[t] = 3000 * std::sin(0.081 * t) + 2000 * std::sin(0.45 * t + 1) +
                        1000 * std::sin(1.2 * t + 2);
        std::vector<std::vector<double>> blocks;
        double peak = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            blocks.push_back(forward_lapped(signal, f, n));
            for (const double c : blocks.back()) peak = std::max(peak, std::abs(c));
        }
        SirenDecoder decoder(pack, wide);
        double cross = 0, energy = 0;
        std::vector<std::pair<double, double>> pairs;  // (decoded, signal) from frame 1 on
        for (std::size_t f = 0; f < frames; ++f) {
            std::vector<i16> coefficients(n);
            for (int k = 0; k < n; ++k)
                coefficients[k] = static_cast<i16>(std::lround(blocks[f][k] * 12000 / peak));
            const std::vector<i16> out = synthesize_siren_frame(decoder, coefficients, 0);
            ASSERT_EQ(out.size(), static_cast<std::size_t>(n));
            if (f == 0) continue;
            for (int i = 0; i < n; ++i) {
                const double x = signal[f * n + i];
                pairs.emplace_back(out[i], x);
                cross += out[i] * x;
                energy += x * x;
            }
        }
        const double gain = cross / energy;
        double worst = 0;
        for (const auto& [decoded, x] : pairs)
            worst = std::max(worst, std::abs(decoded - gain * x));
        // The signal peaks near 6000; what remains is the dither, the bias and 16-bit rounding.
        EXPECT_GT(gain, 0.5) << n;
        EXPECT_LT(worst, 32) << n;
    }
}

TEST(Siren, MagnitudeShiftMinusOneDoublesWithSaturation) {
    // Full-scale coefficients drive the inverse transform to its limits. On a fresh decoder each
    // sample is one window value times one transform output, so doubling the outputs must keep
    // every sample's sign and reach the top of the range where an output passes 16383.
    const auto pack = pack_of(test::synthetic_pieces());
    std::mt19937 rng(17);
    for (const bool wide : {false, true}) {
        std::vector<i16> coefficients(wide ? 640 : 320);
        for (auto& c : coefficients) c = static_cast<i16>(static_cast<int>(rng() % 65535) - 32767);
        SirenDecoder plain(pack, wide), doubled(pack, wide);
        const std::vector<i16> once = synthesize_siren_frame(plain, coefficients, 0);
        const std::vector<i16> twice = synthesize_siren_frame(doubled, coefficients, -1);
        EXPECT_NE(std::ranges::count(twice, i16{32767}), 0) << wide;
        for (std::size_t i = 0; i < once.size(); ++i) {
            ASSERT_GE(i32{once[i]} * twice[i], 0) << wide << " sample " << i;
            ASSERT_GE(std::abs(twice[i]), std::abs(once[i])) << wide << " sample " << i;
        }
    }
}

TEST(Siren, RotationFactorOfMinus32768GivesTheSameSamples) {
    // Random rotation factors drive the rotations to their limits. A factor of -32768 in the
    // sixth table, which 320-sample frames never use, changes how the rotations are computed
    // but must not change a single sample.
    auto pieces = test::synthetic_pieces();
    std::mt19937 rng(13);
    const auto pointer = [&](int stage) {
        const std::size_t at = 0x02112E60 + 4 * stage - pieces[1].address;
        const auto& b = pieces[1].bytes;
        return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
    };
    for (int stage = 0; stage < 5; ++stage)
        for (int i = 0; i < (20 << stage); ++i)
            test::put_u16(pieces[1].bytes, pointer(stage) + 2 * i - pieces[1].address,
                          static_cast<u16>(static_cast<int>(rng() % 65535) - 32767));
    auto marked = pieces;
    test::put_u16(marked[1].bytes, pointer(5) + 6 - marked[1].address, 0x8000);
    // Good frames, whose vectors read the ones that fill them.
    Data clip;
    for (int frame = 0; frame < 20; ++frame)
        for (const u16 word : frame_words(good_head, 480)) {
            clip.push_back(static_cast<u8>(word));
            clip.push_back(static_cast<u8>(word >> 8));
        }
    const SirenClip plain = decode_siren_clip(pack_of(pieces), clip, 24000, 7000);
    const SirenClip other = decode_siren_clip(pack_of(marked), clip, 24000, 7000);
    EXPECT_EQ(plain.error_frames, 0u);
    EXPECT_EQ(plain.samples, other.samples);
    EXPECT_TRUE(
        std::any_of(plain.samples.begin(), plain.samples.end(), [](i16 s) { return s != 0; }));
}

TEST(Siren, HostileTablesStayBounded) {
    const auto words = frame_words(good_head, 320);
    // Vector shapes that do not fit a region are refused: the frame is concealed.
    {
        auto pieces = test::synthetic_pieces();
        test::put_u16(pieces[1].bytes, 0x02115B30 - pieces[1].address,
                      7);  // category 0: dimension 7
        for (int c = 0; c < 7; ++c)
            test::put_u16(pieces[1].bytes, 0x02115B30 + 2 * c - pieces[1].address, 7);
        SirenDecoder decoder(pack_of(pieces), false);
        EXPECT_TRUE(decode_siren_frame(decoder, words, 320).error);
    }
    {
        auto pieces = test::synthetic_pieces();
        for (int c = 0; c < 7; ++c)
            test::put_u16(pieces[1].bytes, 0x02115B20 + 2 * c - pieces[1].address, 11);
        SirenDecoder decoder(pack_of(pieces), false);
        EXPECT_TRUE(decode_siren_frame(decoder, words, 320).error);
    }
    // Power trees that loop on themselves end after 23 nodes.
    {
        auto pieces = test::synthetic_pieces();
        for (int r = 0; r < 28; ++r)
            for (int bit = 0; bit < 2; ++bit)
                test::put_u16(pieces[1].bytes,
                              0x02115110 + 4 * 23 * r + 2 * bit - pieces[1].address, 1 + bit);
        SirenDecoder decoder(pack_of(pieces), true);
        EXPECT_EQ(decode_siren_frame(decoder, frame_words("", 640, 0), 640).samples.size(), 640u);
    }
    // Random tables and random frames.
    std::mt19937 rng(11);
    for (int round = 0; round < 8; ++round) {
        auto pieces = test::zero_pieces();
        for (auto& piece : pieces)
            for (auto& b : piece.bytes) b = static_cast<u8>(rng());
        if (round % 2) pieces[1].bytes.resize(rng() % pieces[1].bytes.size());
        const auto pack = pack_of(pieces);
        Data clip(640);
        for (auto& b : clip) b = static_cast<u8>(rng());
        for (const u32 bandwidth : {7000u, 14000u}) {
            const SirenClip out = decode_siren_clip(pack, clip, 32000, bandwidth);
            EXPECT_EQ(out.samples.size(), (bandwidth == 7000 ? 320u : 640u) * 8) << round;
        }
    }
}

}  // namespace
}  // namespace km
