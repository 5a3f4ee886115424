/*
 * Tests the state the game thread and the main thread share: a crash slot that keeps only the
 * first report and refuses more once it has been taken, a notice slot where the latest notice
 * wins, pass statistics that add up and reset when taken, and input edited in place through a
 * callback. FrameChannel tests show a bounded queue of eight frames: a send waits while the queue
 * is full and fails once the receiver is closed or destroyed, and messages handed back are reused
 * by spare(). The last test shows that the emulated clock sum saturates at the limits of i64.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "app/shared_state.hpp"

namespace km::app {
namespace {

using namespace std::chrono_literals;

TEST(SharedState, OnlyTheFirstFaultReachesTheCrashBox) {
    SharedState shared;
    EXPECT_FALSE(shared.crashed());
    // The second report is dropped while the first is still waiting.
    shared.post_crash("first");
    shared.post_crash("second");
    EXPECT_TRUE(shared.crashed());
    EXPECT_EQ(shared.take_crash(), "first");
    EXPECT_EQ(shared.take_crash(), std::nullopt);
    shared.post_crash("third");
    // Once the crash has been taken, later reports are ignored too.
    EXPECT_EQ(shared.take_crash(), std::nullopt);
}

TEST(SharedState, NoticesReplaceAndStatisticsReset) {
    SharedState shared;
    shared.post_notice("older");
    shared.post_notice("newer");
    EXPECT_EQ(shared.take_notice(), "newer");
    EXPECT_EQ(shared.take_notice(), std::nullopt);

    // Durations add and passes are counted: 3 ms + 2 ms gives 5 ms over 2 passes; taking the stats
    // resets both.
    shared.add_pass(3ms);
    shared.add_pass(2ms);
    EXPECT_EQ(shared.take_pass_stats(), (PassStats{5ms, 2}));
    EXPECT_EQ(shared.take_pass_stats(), (PassStats{0ns, 0}));

    // The callback edits the stored input in place; fields it leaves alone, such as quit, keep
    // their values.
    shared.update_input([](InputState& in) {
        in.keys = 0x8;
        in.touch = TouchPoint{128, 96};
        in.lid_closed = true;
    });
    const InputState copy = shared.copy_input();
    EXPECT_EQ(copy.keys, 0x8);
    EXPECT_EQ(copy.touch, (TouchPoint{128, 96}));
    EXPECT_TRUE(copy.lid_closed);
    EXPECT_FALSE(copy.quit);
}

// Sends until the channel is full from another thread; returns once the ninth send ended.
TEST(FrameChannel, SendWaitsWhileFullAndResumesWhenDrained) {
    auto [sender, receiver] = frame_channel();
    std::atomic<int> sent{0};
    // The sender is moved into the thread, so it is destroyed when the thread ends; the final
    // sender_open check relies on that.
    std::thread game([&, s = std::move(sender)]() mutable {
        for (u32 i = 0; i < 9; ++i) {
            FrameMessage m = s.spare();
            m.capture_control = i;
            if (s.send(std::move(m))) ++sent;
        }
    });
    while (sent.load() < 8) std::this_thread::sleep_for(1ms);
    // Gives the ninth send time to finish if it were not blocked; eight places fill and the ninth
    // must still be waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 8);  // the ninth waits
    // Taking one frame frees a place, so the blocked send completes and join can return.
    std::optional<FrameMessage> first = receiver.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->capture_control, 0u);
    game.join();
    EXPECT_EQ(sent.load(), 9);
    // Frames come out in the order they were sent.
    for (u32 i = 1; i < 9; ++i) {
        std::optional<FrameMessage> m = receiver.try_receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->capture_control, i);
    }
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_FALSE(receiver.sender_open());
}

TEST(FrameChannel, SendFailsOnceTheReceiverIsClosedOrGone) {
    {
        auto [sender, receiver] = frame_channel();
        // Fills all eight places without any receive.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.send(FrameMessage{}));
        std::thread closer([&] {
            std::this_thread::sleep_for(20ms);
            receiver.close();
        });
        // This ninth send waits until the other thread closes the receiver, then returns false.
        EXPECT_FALSE(sender.send(FrameMessage{}));  // waited, then refused
        closer.join();
        // After close, nothing can be received, not even the eight frames already queued.
        EXPECT_FALSE(receiver.try_receive());
    }
    auto ends = frame_channel();
    FrameSender sender = std::move(ends.sender);
    { FrameReceiver gone = std::move(ends.receiver); }
    EXPECT_FALSE(sender.send(FrameMessage{}));
}

TEST(FrameChannel, MessagesHandedBackKeepTheirBuffers) {
    auto [sender, receiver] = frame_channel();
    FrameMessage m;
    m.snapshot.palette.assign(2048, 0);
    const u8* buffer = m.snapshot.palette.data();
    // The given-back message is kept for the sender, and spare() returns it with its 2048-byte
    // buffer intact.
    receiver.give_back(std::move(m));
    FrameMessage reused = sender.spare();
    EXPECT_EQ(reused.snapshot.palette.data(), buffer);
    EXPECT_TRUE(sender.spare().snapshot.palette.empty());  // none left: a fresh one
}

TEST(ClockOffset, SumSaturatesInsteadOfWrapping) {
    constexpr i64 top = std::numeric_limits<i64>::max();
    constexpr i64 bottom = std::numeric_limits<i64>::min();
    // 1,700,000,000 + 3600 = 1,700,003,600; sums past the top or bottom of i64 stop at the limit
    // instead of wrapping.
    EXPECT_EQ(emulated_clock_secs(1'700'000'000, 3600), 1'700'003'600);
    EXPECT_EQ(emulated_clock_secs(1'700'000'000, top - 5), top);
    EXPECT_EQ(emulated_clock_secs(-10, bottom + 5), bottom);
}

}  // namespace
}  // namespace km::app
