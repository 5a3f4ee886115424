#pragma once
// The game thread on a simulated clock with a stand-in pass: every pass adds one frame of
// guest time (8,753 ticks) and is logged with the clock and the input it saw; a test may act
// inside chosen passes and schedule changes of the input state at chosen instants. The loop
// runs on the test's thread until the clock reaches `quit_at`; the stand-in pass drains the
// frame channel as the main thread would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/game_thread.hpp"

namespace km::app::test {

using namespace std::chrono_literals;

struct LoggedPass {
    std::chrono::nanoseconds at{0};
    u16 keys = 0;
    std::optional<TouchPoint> touch;
    RtcTime rtc;
};

class GameThreadHarness {
  public:
    // Acts inside pass `index` (counted from 0); answers what the pass answers.
    using During = std::function<u32(GuestMachine&, std::size_t index)>;

    GameThreadHarness() : clock(0, [this](std::chrono::nanoseconds at) { advanced(at); }) {}

    // Runs `change` on the input state once the clock reaches `when`.
    void at(std::chrono::nanoseconds when, std::function<void(InputState&)> change) {
        at_time(when, [this, change = std::move(change)] { shared->update_input(change); });
    }
    // Runs `act` once the clock reaches `when` (on the game thread, between passes); it may
    // move the clock itself.
    void at_time(std::chrono::nanoseconds when, std::function<void()> act) {
        events_.emplace_back(when, std::move(act));
        std::ranges::stable_sort(events_, {}, [](const auto& e) { return e.first; });
    }

    GameThreadEnd run() {
        auto ends = frame_channel();
        FrameReceiver& frames = ends.receiver;
        GameThreadParts parts{
            std::make_unique<GameMachine>(GameMachine{new_bare_guest_machine(), FlowCode{}}),
            std::move(ends.sender),
            shared,
            save_path ? std::optional(SaveFile{*save_path, {}}) : std::nullopt,
            profile_path,
            std::move(recorder),
            open_microphone,
            save_gate};
        recorder.reset();
        const PassRunner pass = [&](GameMachine& game) {
            while (frames.try_receive()) ++frames_received;
            GuestMachine& m = game.machine;
            passes.push_back(LoggedPass{clock.elapsed(), m.keys_in, m.touch_in, m.rtc_now});
            const u32 answer = during ? during(m, passes.size() - 1) : pass_done;
            m.ticks += ticks_per_vblank;
            if (answer == pass_done) ++m.passes;
            return answer;
        };
        fire(0ns);
        ::testing::internal::CaptureStderr();
        const GameThreadEnd end = run_game_thread(std::move(parts), clock, pass);
        err = ::testing::internal::GetCapturedStderr();
        return end;
    }

    // How many passes ran at exactly the instant of pass `index`.
    std::size_t burst_at(std::size_t index) const {
        return static_cast<std::size_t>(std::ranges::count(
            passes, passes.at(index).at, [](const LoggedPass& p) { return p.at; }));
    }

    // Lines of the captured error console containing `text`.
    std::size_t lines_with(std::string_view text) const {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = err.find(text, at)) != std::string::npos; at += text.size())
            ++n;
        return n;
    }

    std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
    SimulatedClock clock;
    std::chrono::nanoseconds quit_at = 1s;
    During during;
    std::optional<std::filesystem::path> save_path;
    std::optional<std::filesystem::path> profile_path;
    std::optional<Recorder> recorder;
    OpenMicrophone open_microphone;
    std::shared_ptr<SaveGate> save_gate;

    std::vector<LoggedPass> passes;
    std::size_t frames_received = 0;
    std::string err;

  private:
    void advanced(std::chrono::nanoseconds at) {
        fire(at);
        if (at >= quit_at) shared->update_input([](InputState& in) { in.quit = true; });
    }

    void fire(std::chrono::nanoseconds at) {
        while (next_ < events_.size() && events_[next_].first <= at) events_[next_++].second();
    }

    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> events_;
    std::size_t next_ = 0;
};

}  // namespace km::app::test
