// The microphone service: host samples into guest samples, the sample types, auto-sampling into
// the game's buffer and the commands, sent as the game sends them, word by word on its channel.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "natives/mic.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;

constexpr u32 send_word = 0x02022BBC;
constexpr u32 set_callback = 0x02022B4C;
constexpr u32 callback = 0x02100000;
constexpr u32 buffer = 0x02200000;

// Command words: the command in bits 8-14, the parameter (here the flags) in the low byte.
constexpr u32 one_shot = 0x4000, start = 0x4100, stop = 0x4200, change_period = 0x4300;
constexpr u32 type_16bit = 1, loop = 0x10;

struct Microphone : ::testing::Test {
    GuestMachine m = new_bare_guest_machine();
    DecliningHost host;

    // Sends a command on the microphone's channel, a start bit on its first word and an end bit
    // on its last.
    void send(std::vector<u32> words) {
        words.front() |= 0x2000000;
        words.back() |= 0x1000000;
        for (const u32 word : words) call_native(m, send_word, {9, word, 0});
    }
    void start_sampling(u32 flags, u32 size, u32 period) {
        send({start | flags, buffer >> 16, buffer & 0xFFFF, size >> 16, size & 0xFFFF, period >> 16,
              period & 0xFFFF});
    }
    void register_callback() {
        test::put_logging_stub(m.bus, callback, 0);
        call_native(m, set_callback, {9, callback});
    }
    // The replies the game's callback received: (tag, data, 0) each.
    std::vector<std::array<u32, 3>> replies() const {
        std::vector<std::array<u32, 3>> out;
        for (const test::StubCall& call : test::stub_calls(m.bus))
            out.push_back({call.r[0], call.r[1], call.r[2]});
        return out;
    }
    // A host microphone holding `samples`.
    void host_microphone(u32 rate, const std::vector<float>& samples) {
        m.mic.mic_buffer = std::make_shared<AudioQueue>();
        m.mic.host_rate = rate;
        m.mic.mic_buffer->append(samples, mic_buffer_cap(rate));
    }
    void advance_to(u64 ticks) {
        m.ticks = ticks;
        step_microphone(m, host);
    }
    u32 last_written() const { return bus_read_u32(m.bus, mic_last_sample_address); }
};

TEST(MicSampleTypes, Conversion) {
    struct Case {
        u16 sample;
        std::array<u16, 4> by_type;
    };
    const Case cases[] = {
        {0x0000, {0x80, 0x8000, 0x00, 0x0000}}, {0x7FFF, {0xFF, 0xFFF0, 0x7F, 0x7FF0}},
        {0x8000, {0x00, 0x0000, 0x80, 0x8000}}, {0xFFFF, {0x7F, 0x7FF0, 0xFF, 0xFFF0}},
        {0x123F, {0x92, 0x9230, 0x12, 0x1230}},
    };
    for (const Case& c : cases)
        for (u32 type = 0; type < 4; ++type)
            EXPECT_EQ(convert_mic_sample(c.sample, type), c.by_type[type])
                << std::hex << c.sample << " type " << type;
}

TEST(MicSample, HostSamplesIntoGuestSamples) {
    MicState mic;
    EXPECT_EQ(mic_sample(mic, 8000), 0);  // no host microphone

    // 48,000 Hz into 8,000 Hz: each sample the mean of six, six removed.
    mic.mic_buffer = std::make_shared<AudioQueue>();
    mic.host_rate = 48000;
    std::vector<float> host(12, 0.5f);
    for (std::size_t i = 6; i < 12; ++i) host[i] = i % 2 == 0 ? -0.25f : -0.5f;
    mic.mic_buffer->append(host, mic_buffer_cap(48000));
    EXPECT_EQ(mic_sample(mic, 8000), 16383);  // 0.5 x 32767, truncated
    EXPECT_EQ(mic.mic_buffer->size(), 6u);
    EXPECT_EQ(mic_sample(mic, 8000), static_cast<u16>(-12287));  // -0.375 x 32767, toward zero
    EXPECT_EQ(mic.mic_buffer->size(), 0u);
    // Too few host samples: 0, nothing removed, the carry kept.
    mic.mic_buffer->append(std::vector<float>(5, 1.0f), mic_buffer_cap(48000));
    EXPECT_EQ(mic_sample(mic, 8000), 0);
    EXPECT_EQ(mic.mic_buffer->size(), 5u);
    EXPECT_EQ(mic.mic_log, (std::vector<u16>{0, 16383, static_cast<u16>(-12287), 0}));
    EXPECT_EQ(mic.last_sample, 0);

    // Values past full scale clamp; the queue keeps only its newest half second.
    mic.mic_buffer->append(std::vector<float>(30000, -3.0f), mic_buffer_cap(48000));
    mic.mic_buffer->append(std::vector<float>(6, 2.0f), mic_buffer_cap(48000));
    EXPECT_EQ(mic_sample(mic, 8000), static_cast<u16>(-32767));
    EXPECT_EQ(mic.mic_buffer->size(), 24000u - 6);
}

TEST(MicSample, SlowHostRepeatsItsFrontSample) {
    // 4,000 Hz into 8,000 Hz: every host sample serves two guest samples.
    MicState mic;
    mic.mic_buffer = std::make_shared<AudioQueue>();
    mic.host_rate = 4000;
    mic.mic_buffer->append(std::vector<float>{0.25f, -0.25f}, mic_buffer_cap(4000));
    const std::vector<u16> expected = {8191, 8191, static_cast<u16>(-8191)};
    for (const u16 sample : expected) EXPECT_EQ(mic_sample(mic, 8000), sample);
    EXPECT_EQ(mic.mic_buffer->size(), 1u);
    EXPECT_DOUBLE_EQ(mic.host_carry, 0.5);
}

TEST(AudioQueueQueue, KeepsItsNewestSamples) {
    AudioQueue queue;
    queue.append(std::vector<float>{1, 2, 3}, 4);
    queue.append(std::vector<float>{4, 5}, 4);
    queue.with_values([](const std::deque<float>& samples) {
        EXPECT_EQ(samples, (std::deque<float>{2, 3, 4, 5}));
    });
}

TEST_F(Microphone, OneShotWithoutHostMicrophone) {
    register_callback();
    const u32 by_type[] = {0x80, 0x8000, 0, 0};
    for (u32 type = 0; type < 4; ++type) {
        bus_write_u16(m.bus, mic_one_shot_address, 0x5555);
        send({one_shot | type});
        EXPECT_EQ(bus_read_u16(m.bus, mic_one_shot_address), by_type[type]) << type;
    }
    EXPECT_EQ(m.mic.mic_wanted, 1);
    EXPECT_EQ(replies().size(), 4u);
    EXPECT_EQ(replies().front(), (std::array<u32, 3>{9, 0xC000, 0}));
}

TEST_F(Microphone, EightBitBufferWithoutLoopFillsAndStops) {
    register_callback();
    start_sampling(0, 4, 64);  // one sample a tick
    EXPECT_TRUE(m.mic.active);
    EXPECT_EQ(m.mic.mic_wanted, 1);
    EXPECT_EQ(last_written(), buffer);
    ASSERT_EQ(replies(), (std::vector<std::array<u32, 3>>{{9, 0xC100, 0}}));

    bus_fill(m.bus, buffer, 0xEE, 8);
    std::vector<u32> written;
    for (u64 t = 1; t <= 6; ++t) {
        advance_to(t);
        written.push_back(last_written() - buffer);
    }
    EXPECT_EQ(written, (std::vector<u32>{0, 1, 2, 3, 3, 3}));
    EXPECT_FALSE(m.mic.active);
    EXPECT_EQ(bus_read_bytes(m.bus, buffer, 5), (Bytes{0x80, 0x80, 0x80, 0x80, 0xEE}));
    EXPECT_EQ(replies().back(), (std::array<u32, 3>{9, 0xD100, 0}));
    EXPECT_EQ(replies().size(), 2u);
    EXPECT_FALSE(m.mic.last_time);  // a step while stopped forgets the time
}

TEST_F(Microphone, LoopedBufferWrapsWithTheRampsMeans) {
    // A guest rate of exactly 53,881 Hz (period 622) from a host six times as fast.
    constexpr u32 period = 622, host_rate = 6 * 53881;
    std::vector<float> ramp(30);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 64;
    host_microphone(host_rate, ramp);
    start_sampling(type_16bit | loop, 8, period);

    std::vector<u32> offsets;
    for (u64 k = 1; k <= 5; ++k) {
        advance_to(10 * k);  // 10 ticks are 1.03 samples
        offsets.push_back(last_written() - buffer);
        // The mean of ramp values 6(k-1) to 6(k-1)+5 is (6(k-1) + 2.5) / 64.
        const double mean = (6.0 * static_cast<double>(k - 1) + 2.5) / 64;
        const auto sample = static_cast<u16>(static_cast<i32>(mean * 32767));
        EXPECT_EQ(bus_read_u16(m.bus, last_written()), (sample & 0xFFF0) ^ 0x8000) << k;
    }
    EXPECT_EQ(offsets, (std::vector<u32>{0, 2, 4, 6, 0}));
    EXPECT_EQ(m.mic.mic_buffer->size(), 0u);
    EXPECT_TRUE(m.mic.active);
}

TEST_F(Microphone, StepsFollowGuestTime) {
    start_sampling(loop, 0x10000, 1000);
    EXPECT_EQ(m.mic.last_time, 0u);
    // 100 ticks are 6.4 samples; the fraction carries into the next step.
    advance_to(100);
    EXPECT_EQ(m.mic.offset, 6u);
    EXPECT_NEAR(m.mic.carry, 0.4, 1e-9);
    advance_to(200);
    EXPECT_EQ(m.mic.offset, 12u);
    // A clock behind the last step owes nothing.
    m.mic.last_time = 1000;
    advance_to(300);
    EXPECT_EQ(m.mic.offset, 12u);
    EXPECT_EQ(m.mic.last_time, 300u);

    // At most 65,536 samples a step; the rest are dropped, only the fraction is carried.
    advance_to(300 + 2'000'000);
    EXPECT_EQ(m.mic.offset, (12u + 65536) % 0x10000);
    EXPECT_EQ(m.mic.mic_log.size(), 12u + 65536);
    EXPECT_NEAR(m.mic.carry, 0.8, 1e-6);
}

TEST_F(Microphone, PeriodZeroSamplesWithPeriodOne) {
    start_sampling(loop, 0x100, 0);
    EXPECT_EQ(m.mic.period, 1u);
    advance_to(1);
    EXPECT_EQ(m.mic.offset, 64u);

    send({change_period, 0, 0});
    EXPECT_EQ(m.mic.period, 1u);
    send({change_period, 0x1, 0x10002});  // the halves' high bits are not the period's
    EXPECT_EQ(m.mic.period, 0x10002u);
    send({change_period, 0x1});  // too short
    EXPECT_EQ(m.mic.period, 0x10002u);

    send({stop});
    EXPECT_FALSE(m.mic.active);
    send({change_period, 0, 5});  // only while sampling
    EXPECT_EQ(m.mic.period, 0x10002u);
    send({start, 0, 0, 0, 0, 0});  // a start command needs seven words
    EXPECT_FALSE(m.mic.active);
}

TEST_F(Microphone, OneShotWhileSamplingRepeatsTheLastSample) {
    host_microphone(48000, std::vector<float>(6, 0.5f));
    start_sampling(type_16bit | loop, 8, 4189);
    advance_to(10);  // 0.15 samples: none yet
    EXPECT_TRUE(m.mic.mic_log.empty());
    advance_to(66);  // one sample
    ASSERT_EQ(m.mic.mic_log.size(), 1u);
    const u16 last = m.mic.last_sample;
    EXPECT_EQ(last, 16383);

    m.mic.mic_buffer->append(std::vector<float>(6, -1.0f), mic_buffer_cap(48000));
    const std::size_t queued = m.mic.mic_buffer->size();
    send({one_shot | 3});
    EXPECT_EQ(bus_read_u16(m.bus, mic_one_shot_address), last & 0xFFF0);
    EXPECT_EQ(m.mic.mic_buffer->size(), queued);
    EXPECT_EQ(m.mic.mic_log.size(), 1u);
}

TEST_F(Microphone, WordsAssembleIntoOneCommand) {
    register_callback();
    // Words after a start bit belong to its command; a new start bit drops what was assembled.
    call_native(m, send_word, {9, 0x2000000 | start, 0});
    call_native(m, send_word, {9, 0x0001, 0});
    call_native(m, send_word, {9, 0x2000000 | one_shot, 0});
    EXPECT_EQ(m.mic_words, (std::vector<u32>{0x2000000 | one_shot}));
    EXPECT_TRUE(replies().empty());
    call_native(m, send_word, {9, 0x1000000, 0});
    EXPECT_TRUE(m.mic_words.empty());
    EXPECT_EQ(m.mic.mic_wanted, 1);
    EXPECT_FALSE(m.mic.active);
    // One echo for the one complete command, whatever it was.
    EXPECT_EQ(replies(), (std::vector<std::array<u32, 3>>{{9, 0xC000, 0}}));
    send({0x7F00});
    EXPECT_EQ(replies().back(), (std::array<u32, 3>{9, 0xFF00, 0}));
}

TEST_F(Microphone, CommandsWithoutCallbackCallNothing) {
    send({one_shot});
    EXPECT_EQ(m.mic.mic_wanted, 1);
    EXPECT_EQ(bus_read_u16(m.bus, mic_one_shot_address), 0x80u);
    // A callback registered as 0 is no callback either.
    call_native(m, set_callback, {9, 0});
    start_sampling(0, 1, 64);
    advance_to(1);
    EXPECT_FALSE(m.mic.active);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

}  // namespace
}  // namespace km
