#pragma once
// What the main thread and the thread "game" share: the pass statistics, the crash and notice
// texts and the input state, each under its own lock, with the atomic `crashed` beside them;
// the bounded channel that carries one frame message after every pass; the output volume; and
// the player's clock offset.
//
// No code path holds two of these locks at once, and none is held across a guest call, a file
// write, a dialog or a wait on the channel: every operation below takes one lock to copy or
// store values and lets it go.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "platform/locked.hpp"

namespace km::app {

// The wall time spent in passes, and their number, since the statistics were last taken.
struct PassStats {
    std::chrono::nanoseconds total{0};
    u32 passes = 0;

    friend bool operator==(const PassStats&, const PassStats&) = default;
};

// The player's input as the main thread last set it.
struct InputState {
    std::optional<TouchPoint> touch;  // the stylus in DS pixels, none when lifted
    u16 keys = 0;                     // bit i while binding i is held (bits 12-15 never)
    bool quit = false;
    bool discard_save = false;
    bool lid_closed = false;
    bool mic_allowed = false;

    friend bool operator==(const InputState&, const InputState&) = default;
};

class SharedState {
  public:
    // Main thread: the statistics since the last call, set back to zero.
    PassStats take_pass_stats();
    // Game thread: one pass that took `wall`.
    void add_pass(std::chrono::nanoseconds wall);

    // Game thread, at every fault: only the first fault of the run is kept for the crash box.
    void post_crash(std::string text);
    // Game thread: a text for the player, replacing one not yet shown.
    void post_notice(std::string text);
    // Main thread: the texts, taken out.
    std::optional<std::string> take_crash();
    std::optional<std::string> take_notice();

    // Whether a fault happened in this run; read without a lock.
    bool crashed() const { return crashed_.load(); }

    // Game thread: a copy of the whole input state.
    InputState copy_input() const;
    // Main thread: changes members of the input state under its lock.
    template <class F>
    void update_input(F&& f) {
        input_.with(std::forward<F>(f));
    }

  private:
    Locked<PassStats> stats_;
    Locked<std::optional<std::string>> crash_;
    Locked<std::optional<std::string>> notice_;
    Locked<InputState> input_;
    std::atomic<bool> crashed_{false};
};

// --- The frame channel

inline constexpr std::size_t frame_channel_capacity = 8;

namespace detail {
struct FrameChannel {
    FrameChannel() { spares.reserve(frame_channel_capacity); }

    std::mutex mutex;
    std::condition_variable space;  // a message was taken, or the receiving end went
    // The queue: `count` messages from `head` on, in a ring (nothing is allocated per message).
    std::array<FrameMessage, frame_channel_capacity> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    std::vector<FrameMessage> spares;  // messages handed back for their buffers
    bool receiver_open = true;
    bool sender_open = true;
};
}  // namespace detail

// The game thread's end: one sender.
class FrameSender {
  public:
    explicit FrameSender(std::shared_ptr<detail::FrameChannel> channel)
        : channel_(std::move(channel)) {}
    FrameSender(FrameSender&&) = default;
    FrameSender& operator=(FrameSender&&) = delete;
    ~FrameSender();

    // Queues the message, waiting while `frame_channel_capacity` are queued. False once the
    // receiving end is closed or gone: the message is dropped.
    bool send(FrameMessage message);

    // A message handed back by the receiving end, whose buffers the next snapshot reuses; an
    // empty one when none is there.
    FrameMessage spare();

  private:
    std::shared_ptr<detail::FrameChannel> channel_;
};

// The main thread's end.
class FrameReceiver {
  public:
    explicit FrameReceiver(std::shared_ptr<detail::FrameChannel> channel)
        : channel_(std::move(channel)) {}
    FrameReceiver(FrameReceiver&&) = default;
    FrameReceiver& operator=(FrameReceiver&&) = delete;
    ~FrameReceiver() { close(); }

    // The oldest queued message, without waiting; none when the queue is empty (also once the
    // sender is gone).
    std::optional<FrameMessage> try_receive();

    // Hands a message that is no longer needed back to the sender for its buffers.
    void give_back(FrameMessage message);

    // Refuses every further message and wakes a waiting send; queued messages are dropped.
    void close();

    // Whether the game thread's end still exists.
    bool sender_open() const;

  private:
    std::shared_ptr<detail::FrameChannel> channel_;
};

struct FrameChannelEnds {
    FrameSender sender;
    FrameReceiver receiver;
};
FrameChannelEnds frame_channel();

// --- Volume and clock

// The output volume in percent (0 to 100), read by the audio callback at every buffer.
class SharedVolume {
  public:
    explicit SharedVolume(u32 percent) : percent_(percent) {}
    u32 get() const { return percent_.load(std::memory_order_relaxed); }
    void set(u32 percent) { percent_.store(percent, std::memory_order_relaxed); }

  private:
    std::atomic<u32> percent_;
};

// Seconds added to the host's local time for the emulated clock (clock_hours x 3,600); written
// by the main thread, read by the game thread before every pass.
extern std::atomic<i64> clock_offset;

// The emulated clock in seconds since 1970: local time plus the offset, saturating at the ends
// of the range instead of wrapping.
i64 emulated_clock_secs(i64 local_secs, i64 offset);
i64 emulated_clock_secs();

}  // namespace km::app
