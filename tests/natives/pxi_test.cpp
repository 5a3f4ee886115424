// The inter-processor FIFO: the sound driver's words, the receive callbacks and the words of other
// channels, reached from game code and called directly.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "natives/mic.hpp"
#include "sound/snd7.hpp"
#include "support/arm_assemble.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;

constexpr u32 set_callback = 0x02022B4C;
constexpr u32 callback_ready = 0x02022B98;
constexpr u32 send_word = 0x02022BBC;

constexpr u32 one_shot_word = 0x3004000;  // a whole one-shot command, its start and end bits set

struct Pxi : ::testing::Test {
    GuestMachine m = new_bare_guest_machine();
};

// The game's code sends a command list that sets channel 3 up for a looped run of PCM8 samples
// of 0x40 (pan left, full volume) and starts it; as guest time passes, a word of 0 renders it.
TEST_F(Pxi, GameCodeStartsAPcmChannel) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    constexpr u32 program = 0x02120000, samples = 0x02130000;
    auto code = test::assemble_arm(fmt::format(R"(
        push {{r4, lr}}
        mov r0, #7
        adr r1, set_up
        mov r2, #0
        ldr r12, ={:#x}
        blx r12
        pop {{r4, pc}}
    set_up:
        .word start, 14, 3 | (0x200 << 16), {:#x}, (127 << 24) | 4, (1 << 26) | (0 << 24) | 0
    start:
        .word 0, 12, 1 << 3, 0, 0, 0
        .pool
    )",
                                               send_word, samples),
                                   program);
    ASSERT_TRUE(code) << code.error().text;
    bus_write_bytes(m.bus, program, *code);
    bus_fill(m.bus, samples, 0x40, 16);
    m.snd.audio_queue = std::make_shared<AudioQueue>();

    DecliningHost host;
    EXPECT_EQ(call_guest_known(m, host, program, {}), 0u);
    ASSERT_TRUE(m.faults.empty()) << m.faults.front();
    EXPECT_TRUE(m.snd.channels[3].active);
    EXPECT_TRUE(m.snd.pending_lists.empty());

    m.ticks += 1000;
    call_native(m, send_word, {7, 0, 0});
    EXPECT_EQ(m.snd.last_render_time, m.ticks);
    m.snd.audio_queue->with_values([](const std::deque<float>& values) {
        // 1000 ticks of 32,768 Hz stereo frames.
        ASSERT_EQ(values.size(), 2u * 62);
        for (std::size_t i = 0; i < values.size(); i += 2) {
            EXPECT_FLOAT_EQ(values[i], 0.5f) << i;
            EXPECT_EQ(values[i + 1], 0.0f) << i;
        }
    });
}

TEST_F(Pxi, SoundWordZeroRunsWhatIsPending) {
    constexpr u32 list = 0x02100000;
    // MASTER_VOLUME 64, queued but not yet run.
    const u32 record[] = {0, 23, 64, 0, 0, 0};
    for (u32 i = 0; i < 6; ++i) bus_write_u32(m.bus, list + 4 * i, record[i]);
    m.snd.pending_lists.push_back(list);
    render_sound_until(m, m.snd, 0);
    m.ticks = 500;
    call_native(m, send_word, {7, 0, 0});
    EXPECT_TRUE(m.snd.pending_lists.empty());
    EXPECT_FLOAT_EQ(m.snd.master_gain, 64.0f / 127);
    EXPECT_EQ(m.snd.last_render_time, 500u);
}

TEST_F(Pxi, CallbackReadiness) {
    const std::pair<u32, u32> cases[] = {{10, 0}, {15, 0}, {7, 1}, {9, 1}, {0, 1}, {31, 1}};
    for (const auto& [tag, ready] : cases)
        EXPECT_EQ(call_native(m, callback_ready, {tag, 1}).r0, ready) << tag;
}

TEST_F(Pxi, CallbacksAreStoredAsGivenAndCalledInTheirState) {
    call_native(m, set_callback, {9, 0x02100000});
    call_native(m, set_callback, {9, 0});
    EXPECT_EQ(m.pxi_callbacks.at(9), 0u);

    // A Thumb callback (bit 0 set) that stores its second argument at 0x02100100.
    constexpr u32 thumb = 0x02100000, stored = 0x02100100;
    const u16 code[] = {0x4B01, 0x6019, 0x4770, 0x46C0};  // ldr r3, =stored; str r1, [r3]; bx lr
    for (u32 i = 0; i < 4; ++i) bus_write_u16(m.bus, thumb + 2 * i, code[i]);
    bus_write_u32(m.bus, thumb + 8, stored);
    call_native(m, set_callback, {9, thumb | 1});
    call_native(m, send_word, {9, one_shot_word, 0});
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
    EXPECT_EQ(bus_read_u32(m.bus, stored), 0xC000u);
}

TEST_F(Pxi, OtherChannelsAndEmptyCallsChangeNothing) {
    call_native(m, send_word, {9, 0x2004100, 0});  // a start command being assembled
    call_native(m, send_word, {5, one_shot_word, 0});
    call_native(m, send_word, {});
    EXPECT_EQ(m.mic_words, (std::vector<u32>{0x2004100}));
    EXPECT_EQ(m.mic.mic_wanted, 0);
    EXPECT_TRUE(m.snd.pending_lists.empty());
    EXPECT_FALSE(m.snd.started);
}

}  // namespace
}  // namespace km
