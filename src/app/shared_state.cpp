/*
 * Implements the shared state, the frame channel and the clock offset. Each locked member of
 * SharedState is reached through its Locked wrapper's with, which runs the lambda under that
 * member's lock. The channel is a ring of frame_channel_capacity slots plus a list of spare
 * messages. The game thread sends messages and takes spares; the main thread receives them, gives
 * them back and closes the channel.
 */
#include "app/shared_state.hpp"

#include <iterator>
#include <limits>

#include "natives/rtc.hpp"

namespace km::app {

PassStats SharedState::take_pass_stats() {
    return stats_.with([](PassStats& s) { return std::exchange(s, PassStats{}); });
}

void SharedState::add_pass(std::chrono::nanoseconds wall) {
    stats_.with([&](PassStats& s) {
        s.total += wall;
        ++s.passes;
    });
}

void SharedState::post_crash(std::string text) {
    // exchange lets only the first caller store its text; crashed_ is set before the text is
    // stored, so crashed() can be true just before take_crash has anything to return.
    if (crashed_.exchange(true)) return;
    crash_.with([&](std::optional<std::string>& c) { c = std::move(text); });
}

void SharedState::post_notice(std::string text) {
    notice_.with([&](std::optional<std::string>& n) { n = std::move(text); });
}

std::optional<std::string> SharedState::take_crash() {
    return crash_.with([](std::optional<std::string>& c) { return std::exchange(c, std::nullopt); });
}

std::optional<std::string> SharedState::take_notice() {
    return notice_.with(
        [](std::optional<std::string>& n) { return std::exchange(n, std::nullopt); });
}

InputState SharedState::copy_input() const {
    return input_.with([](const InputState& i) { return i; });
}

// --- The frame channel

FrameSender::~FrameSender() {
    // A moved-from sender holds no channel and has nothing to mark.
    if (!channel_) return;
    std::scoped_lock lock(channel_->mutex);
    channel_->sender_open = false;
}

bool FrameSender::send(FrameMessage message) {
    detail::FrameChannel& c = *channel_;
    std::unique_lock lock(c.mutex);
    // Wakes when a message is taken or the channel is closed; once closed, send returns false
    // without waiting for space.
    c.space.wait(lock, [&] { return !c.receiver_open || c.count < frame_channel_capacity; });
    if (!c.receiver_open) return false;
    // The tail slot follows head by count: head 6 with count 3 writes slot 1.
    c.ring[(c.head + c.count) % frame_channel_capacity] = std::move(message);
    ++c.count;
    return true;
}

FrameMessage FrameSender::spare() {
    detail::FrameChannel& c = *channel_;
    std::scoped_lock lock(c.mutex);
    if (c.spares.empty()) return FrameMessage{};
    FrameMessage message = std::move(c.spares.back());
    c.spares.pop_back();
    return message;
}

std::optional<FrameMessage> FrameReceiver::try_receive() {
    detail::FrameChannel& c = *channel_;
    std::optional<FrameMessage> message;
    {
        std::scoped_lock lock(c.mutex);
        if (c.count == 0) return std::nullopt;
        message.emplace(std::move(c.ring[c.head]));
        c.head = (c.head + 1) % frame_channel_capacity;
        --c.count;
    }
    // Notified after the lock is let go, so the woken sender can take the lock at once.
    c.space.notify_one();
    return message;
}

void FrameReceiver::give_back(FrameMessage message) {
    detail::FrameChannel& c = *channel_;
    std::scoped_lock lock(c.mutex);
    // The sender needs at most one at a time; a few more cover a burst of frames.
    if (c.receiver_open && c.spares.size() < frame_channel_capacity)
        c.spares.push_back(std::move(message));
}

void FrameReceiver::close() {
    if (!channel_) return;
    std::vector<FrameMessage> dropped;  // freed after the lock is let go
    {
        std::scoped_lock lock(channel_->mutex);
        channel_->receiver_open = false;
        // Queued messages are taken out in order, leaving count at 0, so a later try_receive finds
        // nothing.
        for (; channel_->count > 0; --channel_->count) {
            dropped.push_back(std::move(channel_->ring[channel_->head]));
            channel_->head = (channel_->head + 1) % frame_channel_capacity;
        }
        dropped.insert(dropped.end(), std::make_move_iterator(channel_->spares.begin()),
                       std::make_move_iterator(channel_->spares.end()));
        channel_->spares.clear();
    }
    // Every waiter is woken, so a blocked send sees receiver_open false and returns.
    channel_->space.notify_all();
}

bool FrameReceiver::sender_open() const {
    std::scoped_lock lock(channel_->mutex);
    return channel_->sender_open;
}

FrameChannelEnds frame_channel() {
    auto channel = std::make_shared<detail::FrameChannel>();
    return FrameChannelEnds{FrameSender(channel), FrameReceiver(channel)};
}

// --- Clock

std::atomic<i64> clock_offset{0};

i64 emulated_clock_secs(i64 local_secs, i64 offset) {
    i64 sum = 0;
    // On overflow the sum has passed the end of the range in the direction of the offset's sign:
    // local time near the maximum plus 10 gives the maximum.
    if (!__builtin_add_overflow(local_secs, offset, &sum)) return sum;
    return offset > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
}

i64 emulated_clock_secs() {
    return emulated_clock_secs(local_time_secs(), clock_offset.load(std::memory_order_relaxed));
}

}  // namespace km::app
