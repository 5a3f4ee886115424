// The game's voice decoder object decoded natively: frames fetched through the object's own
// routine, one native decoder per object and channel, the table pack of the content folder, and
// the reset of an object.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "platform/files.hpp"
#include "sound/siren.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"
#include "support/siren_tables.hpp"

namespace km {
namespace {

using test::call_native;

constexpr u32 decode_frame = 0x02001A58;
constexpr u32 reset_buffers = 0x020019E4;

constexpr u32 object = 0x02100000;    // the game's decoder object
constexpr u32 fetch = 0x02110000;     // its frame-fetch routine
constexpr u32 frame_at = 0x02120000;  // where that routine says the frame is
constexpr u32 output = 0x02130000;
constexpr u32 fetch_argument = 0x1234;

// 24,000 bit/s: 480 bits, 60 bytes a frame.
constexpr u32 frame_bits = 480, frame_bytes = 60, bit_rate = 24000;

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes bytes(n);
    for (u8& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

std::vector<i16> samples_of(ByteSpan bytes) {
    std::vector<i16> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<i16>(load_u16(bytes.data() + 2 * i));
    return samples;
}

struct VoiceNatives : ::testing::Test {
    test::SyntheticContent content;
    GuestMachine m = test::make_machine(content);
    std::shared_ptr<const TablePack> pack;
    u64 fetch_cost = 0;  // the instructions of the interpreted fetch routine

    void SetUp() override {
        const auto parsed = parse_table_pack(test::build_table_pack(test::synthetic_pieces()));
        ASSERT_TRUE(parsed);
        pack = std::make_shared<const TablePack>(*parsed);
        test::put_logging_stub(m.bus, fetch, frame_at);
        fetch_cost = call_native(m, fetch, {fetch_argument}).cost;
        bus_write_u32(m.bus, test::fixture_stub_log, 0);  // forget that call
        bus_write_u32(m.bus, object + 0xF80, fetch_argument);
        bus_write_u32(m.bus, object + 0xF90, fetch);
        object_with(320, frame_bits);
    }

    void object_with(u32 frame_samples, u32 bits) {
        bus_write_u32(m.bus, object + 0xFA0, 0xABCD0000 | bits);  // only the low half counts
        bus_write_u32(m.bus, object + 0xFA8, frame_samples);
    }
    void write_pack() {
        const auto path = content.path() / "engine" / "g7221.pack";
        ASSERT_TRUE(write_file_whole(path, test::build_table_pack(test::synthetic_pieces())));
    }
    // Decodes `frame` on the channel: its samples, checking the result and the cost.
    std::vector<i16> decode(ByteSpan frame, u32 channel) {
        const u32 frame_samples = bus_read_u32(m.bus, object + 0xFA8);
        bus_write_bytes(m.bus, frame_at, frame);
        const auto call = call_native(m, decode_frame, {object, output, channel});
        EXPECT_EQ(call.r0, frame_samples);
        EXPECT_EQ(call.cost - fetch_cost, u64{frame_samples} * 171744 / 640);
        return samples_of(bus_read_bytes(m.bus, output, 2 * frame_samples));
    }
    // What a fresh decoder makes of the frames one after another.
    std::vector<i16> clip(ByteSpan frames, u32 frame_samples) {
        return decode_siren_clip(pack, frames, bit_rate, frame_samples == 320 ? 7000 : 14000)
            .samples;
    }
};

TEST_F(VoiceNatives, FramesInTurnDecodeAsAClip) {
    write_pack();
    for (const u32 frame_samples : {320u, 640u, 480u}) {  // any size but 320 is the wide decoder
        object_with(frame_samples, frame_bits);
        m.siren_decoders.clear();
        const Bytes frames = random_bytes(4 * frame_bytes, frame_samples);
        std::vector<i16> decoded;
        for (u32 f = 0; f < 4; ++f) {
            const auto samples = decode(ByteSpan(frames).subspan(f * frame_bytes, frame_bytes), 1);
            decoded.insert(decoded.end(), samples.begin(), samples.end());
        }
        const auto expected = clip(frames, frame_samples);
        // The clip decoder's wide frames are 640 samples; the native writes S of them.
        const u32 written = std::min(frame_samples, 640u);
        for (u32 f = 0; f < 4; ++f) {
            const u32 size = frame_samples == 320 ? 320 : 640;
            EXPECT_TRUE(std::equal(decoded.begin() + f * written,
                                   decoded.begin() + (f + 1) * written,
                                   expected.begin() + f * size))
                << frame_samples << " frame " << f;
        }
    }
    // The fetch routine was called with its argument, once a frame.
    const auto calls = test::stub_calls(m.bus);
    EXPECT_EQ(calls.size(), 12u);
    EXPECT_TRUE(std::ranges::all_of(calls, [](const test::StubCall& c) {
        return c.address == fetch && c.r[0] == fetch_argument;
    }));
    // One pack for every decoder.
    for (const auto& [key, decoder] : m.siren_decoders) EXPECT_EQ(decoder.pack, m.voice_tables);
}

TEST_F(VoiceNatives, ChannelsKeepTheirOwnStateUntilAReset) {
    write_pack();
    const Bytes frames = random_bytes(2 * frame_bytes, 7);
    const ByteSpan first = ByteSpan(frames).first(frame_bytes);
    const ByteSpan second = ByteSpan(frames).subspan(frame_bytes);
    const auto fresh = clip(second, 320);
    const auto after_first = clip(frames, 320);
    ASSERT_FALSE(std::equal(fresh.begin(), fresh.end(), after_first.begin() + 320))
        << "the second frame must depend on the first";

    decode(first, 0);
    EXPECT_EQ(decode(second, 1), fresh);
    EXPECT_TRUE(
        std::equal(after_first.begin() + 320, after_first.end(), decode(second, 0).begin()));

    // The reset clears the object for S = 320 and drops both native decoders.
    bus_fill(m.bus, object, 0xEE, 0xF80);
    call_native(m, reset_buffers, {object});
    const auto bytes = bus_read_bytes(m.bus, object, 0xF80);
    const auto zero = [&](u32 at, u32 n) {
        return std::all_of(bytes.begin() + at, bytes.begin() + at + n, [](u8 b) { return b == 0; });
    };
    EXPECT_TRUE(zero(0x000, 640) && zero(0x500, 640) && zero(0xA00, 320) && zero(0xC80, 320));
    EXPECT_EQ(bytes[0x280], 0xEE);
    EXPECT_EQ(bytes[0xB40], 0xEE);
    EXPECT_EQ(bus_read_u32(m.bus, object + 0xF00), 0u);
    EXPECT_EQ(bus_read_u32(m.bus, object + 0xF04), 0u);
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(bus_read_u32(m.bus, object + 0xF20 + 4 * k), 1u);
        EXPECT_EQ(bus_read_u32(m.bus, object + 0xF30 + 4 * k), 1u);
    }
    EXPECT_EQ(bus_read_u32(m.bus, object + 0xF10), 0xEEEEEEEEu);
    EXPECT_TRUE(m.siren_decoders.empty());
    EXPECT_EQ(decode(second, 0), fresh);
}

TEST_F(VoiceNatives, ReadsTheFramesHalfwords) {
    write_pack();
    // A good frame: the envelope's bits, then ones to the end of its 31 halfwords. A decoder
    // given fewer bits than the count sees zeros among the bits left and conceals the frame.
    const std::string head = "01010" + std::string(17, '0');
    std::vector<u16> words(31, 0);
    for (u32 i = 0; i < 16 * words.size(); ++i)
        if (i >= head.size() || head[i] == '1')
            words[i / 16] |= static_cast<u16>(0x8000 >> (i % 16));
    Bytes frame(2 * words.size() + 8, 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
        frame[2 * i] = static_cast<u8>(words[i]);
        frame[2 * i + 1] = static_cast<u8>(words[i] >> 8);
    }
    for (const u32 bits : {0x1E0u, 0x1E5u}) {
        object_with(320, bits);
        m.siren_decoders.clear();
        SirenDecoder decoder(pack, false);
        const SirenFrame expected =
            decode_siren_frame(decoder, std::span(words).first((bits + 15) / 16), bits);
        ASSERT_FALSE(expected.error) << bits;
        EXPECT_EQ(decode(frame, 0), expected.samples) << bits;
    }
}

TEST_F(VoiceNatives, WithoutAUsablePackNothingIsDecoded) {
    const Bytes frame = random_bytes(frame_bytes, 3);
    bus_write_bytes(m.bus, frame_at, frame);
    bus_fill(m.bus, output, 0x5A, 640);
    const auto path = content.path() / "engine" / "g7221.pack";
    for (const bool present : {false, true}) {
        if (present) {
            ASSERT_TRUE(write_file_whole(path, Bytes{'K', 'M', 'T', 'B', 0}));
        }
        const auto call = call_native(m, decode_frame, {object, output, 0});
        EXPECT_EQ(call.r0, 320u);
        EXPECT_EQ(call.cost, fetch_cost);
        EXPECT_EQ(bus_read_bytes(m.bus, output, 640), Bytes(640, 0x5A));
        EXPECT_EQ(m.voice_tables, nullptr);
        EXPECT_TRUE(m.siren_decoders.empty());
    }
    // A pack put in place later is read on the next call.
    write_pack();
    EXPECT_EQ(decode(frame, 0), clip(frame, 320));
    EXPECT_NE(m.voice_tables, nullptr);
}

}  // namespace
}  // namespace km
