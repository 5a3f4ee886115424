#pragma once
// The thread "game": it owns the machine for the rest of the program and keeps it in step with
// the wall clock. It compares the machine's ticks with the ticks the clock says should have run
// since a reference instant and runs passes until the machine has caught up, at most 8 in a
// row; the rest of a larger debt is forgiven. Around every pass it hands the input, the
// emulated clock and the recording in, and takes faults, messages, the sleep flag and a frame
// out. It also opens and drops the microphone, writes the battery save a little after each
// change, at once when the console goes to sleep and at the end, and writes the profile.
//
// The clock and the pass are parameters, so the loop also runs on a simulated clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/microphone.hpp"
#include "app/pass.hpp"
#include "app/recorder.hpp"
#include "app/save_file.hpp"
#include "app/save_gate.hpp"
#include "app/shared_state.hpp"

namespace km::app {

// The most passes one iteration runs to catch up.
inline constexpr u32 catch_up_passes = 8;

inline constexpr std::string_view wireless_notice =
    "Wireless play (talking and card exchange with other systems, save transfer, regional "
    "capsules) needs a second Nintendo DS and isn't available here.";

// Ticks owed for `elapsed` seconds: saturating, with negative and not-a-number as 0.
u64 owed_ticks(double elapsed_secs);

// Where the loop takes its time from.
class GameClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~GameClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds span) = 0;
    // The host's local time in seconds since 1970, before the player's clock offset.
    virtual i64 local_secs() = 0;
};

class WallClock final : public GameClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds span) override { std::this_thread::sleep_for(span); }
    i64 local_secs() override;
};

// Time that moves only when the loop sleeps (or a test advances it): the loop runs at full
// speed and the same input gives the same run. `on_advance` sees the time since the start after
// every move, on the thread that moved it.
class SimulatedClock final : public GameClock {
  public:
    explicit SimulatedClock(i64 local_start_secs,
                            std::function<void(std::chrono::nanoseconds)> on_advance = {})
        : local_start_(local_start_secs), on_advance_(std::move(on_advance)) {}

    time_point now() override { return time_point{} + elapsed_; }
    void sleep_for(std::chrono::nanoseconds span) override { advance(span); }
    i64 local_secs() override;

    void advance(std::chrono::nanoseconds span);
    std::chrono::nanoseconds elapsed() const { return elapsed_; }

  private:
    i64 local_start_;
    std::chrono::nanoseconds elapsed_{0};
    std::function<void(std::chrono::nanoseconds)> on_advance_;
};

// One pass; `run_pass` in the program.
using PassRunner = std::function<u32(GameMachine&)>;

// What the thread is given when it starts.
struct GameThreadParts {
    std::unique_ptr<GameMachine> game;
    FrameSender frames;
    std::shared_ptr<SharedState> shared;
    std::optional<SaveFile> save_file;
    std::optional<std::filesystem::path> profile_path;
    std::optional<Recorder> recorder;
    // Opens the host microphone; none means there is no microphone to open.
    OpenMicrophone open_microphone;
    // Battery-save writes go through it; none means they are never paused.
    std::shared_ptr<SaveGate> save_gate;
};

// The machine's passes and ticks when the thread ended.
struct GameThreadEnd {
    u64 passes = 0;
    u64 ticks = 0;
};

// The thread's body: runs until `quit`, then takes the exit path. An exception escaping it is
// printed as "internal error: {}" and ends the thread.
GameThreadEnd run_game_thread(GameThreadParts parts);
GameThreadEnd run_game_thread(GameThreadParts parts, GameClock& clock, const PassRunner& pass);

// Starts the thread "game" running the body on the wall clock.
std::thread start_game_thread(GameThreadParts parts);

// The host side of a pass's frame: the bus copy, into a message handed back by the main
// thread when there is one, with the capture flag and control word, sent on the channel
// (waiting while it is full). False when the receiving end is gone.
bool send_frame(const GuestMachine& m, FrameSender& frames);

}  // namespace km::app
