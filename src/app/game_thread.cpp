/*
 * Runs the game on its own thread, paced against a clock. Each turn of the loop copies the shared
 * input, serves the microphone, reckons the ticks owed since a reference instant, and runs passes
 * until the machine's tick count catches up. After each pass it forwards messages and faults to
 * the shared state, feeds the recorder and sends a frame. The clock and pass runner are injected,
 * so a SimulatedClock can drive it. On quit it writes any pending save and releases its parts in
 * order.
 */
#include "app/game_thread.hpp"

#include <pthread.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/save_file.hpp"
#include "guest/profile.hpp"
#include "natives/rtc.hpp"
#include "platform/numbers.hpp"

namespace km::app {

using namespace std::chrono_literals;

// Saturates rather than wrapping when a huge or infinite elapsed time multiplies out past u64.
u64 owed_ticks(double elapsed_secs) {
    return saturating_cast<u64>(elapsed_secs * ticks_per_second);
}

i64 WallClock::local_secs() {
    return local_time_secs();
}

// Elapsed time is truncated to whole seconds before being added to the start.
i64 SimulatedClock::local_secs() {
    return local_start_ + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
}

void SimulatedClock::advance(std::chrono::nanoseconds span) {
    elapsed_ += span;
    if (on_advance_) on_advance_(elapsed_);
}

// Fills a spare message with a snapshot of the bus and the capture registers, and returns whatever
// send reports.
bool send_frame(const GuestMachine& m, FrameSender& frames) {
    FrameMessage message = frames.spare();
    snapshot_bus_into(m.bus, message.snapshot);
    message.capture_flag = m.capture_flag;
    message.capture_control = m.capture_control;
    return frames.send(std::move(message));
}

namespace {

// Seconds between two instants as whole seconds plus nanoseconds.
double seconds_between(GameClock::time_point from, GameClock::time_point to) {
    // Splitting into whole seconds and the remainder keeps the nanoseconds exact when the span is
    // long.
    const std::chrono::nanoseconds span = to - from;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    return static_cast<double>(whole.count()) +
           static_cast<double>((span - whole).count()) / 1'000'000'000.0;
}

class GameLoop {
  public:
    GameLoop(GameThreadParts& parts, GameClock& clock, const PassRunner& pass)
        : parts_(parts),
          clock_(clock),
          pass_(pass),
          game_(*parts.game),
          m_(parts.game->machine),
          reference_(clock.now()),
          reference_ticks_(m_.ticks),
          save_check_(reference_) {}

    GameThreadEnd run() {
        InputState input;
        for (;;) {
            input = parts_.shared->copy_input();
            serve_microphone(input);
            // While the game sleeps with the lid closed, the loop only polls input every 10 ms. On
            // wake it moves the reference to now, so the idle time is not owed as catch-up passes.
            if (asleep_idle_) {
                if (input.lid_closed && !input.quit) {
                    clock_.sleep_for(10ms);
                    continue;
                }
                reset_reference();
            }
            if (input.quit) break;

            // Compares the ticks owed by wall time since the reference with the ticks actually
            // run. Being behind runs passes; otherwise the loop sleeps 1 ms.
            const u64 owed = owed_ticks(seconds_between(reference_, clock_.now()));
            const u64 done = m_.ticks - reference_ticks_;
            const bool behind = done < owed;
            if (behind) {
                run_passes(input, owed);
            } else {
                asleep_idle_ = false;
            }
            if (save_check_.due(m_.save_dirty, clock_.now())) write_save();
            if (!behind) clock_.sleep_for(1ms);
        }
        return finish(input);
    }

  private:
    void reset_reference() {
        reference_ = clock_.now();
        reference_ticks_ = m_.ticks;
    }

    void serve_microphone(const InputState& input) {
        // Withdrawn permission drops the stream and detaches its buffer and rate from the machine.
        if (!input.mic_allowed) {
            if (microphone_) {
                microphone_.reset();
                m_.mic.mic_buffer.reset();
                m_.mic.host_rate = 0;
            }
            return;
        }
        // Opens the stream only once the game wants the microphone, and remembers a failed open so
        // it is not retried every turn.
        if (m_.mic.mic_wanted == 0 || microphone_ || microphone_failed_) return;
        auto opened = parts_.open_microphone
                          ? parts_.open_microphone()
                          : Result<std::unique_ptr<MicrophoneStream>>(fail_text("no input device"));
        if (!opened || !*opened) {
            fmt::print(stderr, "no microphone: {}\n",
                       opened ? std::string("no input device") : opened.error().text);
            microphone_failed_ = true;
            return;
        }
        microphone_ = std::move(*opened);
        fmt::print(stderr, "microphone: {} Hz\n", microphone_->rate());
        m_.mic.mic_buffer = microphone_->buffer();
        m_.mic.host_rate = microphone_->rate();
    }

    void run_passes(const InputState& input, u64 owed) {
        // A closed lid is passed to the game as bit 15 of the keys.
        const u16 keys = static_cast<u16>(input.keys | (input.lid_closed ? 0x8000 : 0));
        u32 count = 0;
        for (;;) {
            m_.keys_in = keys;
            m_.touch_in = input.touch;
            const i64 secs = emulated_clock_secs(clock_.local_secs(),
                                                 clock_offset.load(std::memory_order_relaxed));
            m_.rtc_now = split_rtc_time(secs);
            if (parts_.recorder) parts_.recorder->before_pass(keys, input.touch, secs);

            const auto t0 = clock_.now();
            const u32 answer = pass_(game_);
            if (answer != pass_done) fmt::print(stderr, "the game asked for a reset\n");
            // Reads and clears the sleep flag so each pass reports only its own sleep.
            const bool slept = std::exchange(m_.asleep, false);
            mic_log_.clear();
            // Swapping hands the pass's microphone log to the recorder and gives the machine the
            // cleared vector, so neither reallocates.
            std::swap(mic_log_, m_.mic.mic_log);
            if (parts_.recorder)
                parts_.recorder->after_pass(mic_log_, slept, m_.faults, answer != pass_done);
            parts_.shared->add_pass(clock_.now() - t0);

            for (const std::string& message : m_.messages) {
                // Only messages mentioning "wireless" raise a notice; all are dropped after the
                // loop.
                if (message.find("wireless") == std::string::npos) continue;
                fmt::print(stderr, "{}: back to the menu\n", message);
                parts_.shared->post_notice(std::string(wireless_notice));
            }
            m_.messages.clear();
            for (std::string& fault : m_.faults) {
                fmt::print(stderr, "game code stopped: {}\n", fault);
                parts_.shared->post_crash(std::move(fault));
            }
            m_.faults.clear();

            send_frame(m_, parts_.frames);

            ++count;
            // Sleeping with the lid closed ends the batch at once, saving first because the idle
            // loop writes nothing.
            if (slept && input.lid_closed) {
                asleep_idle_ = true;
                if (m_.save_dirty) write_save();
                break;
            }
            if (m_.ticks - reference_ticks_ >= owed || count >= catch_up_passes) break;
        }
        // Hitting the pass cap discards the remaining debt by moving the reference, so the game
        // does not race to catch up.
        if (count == catch_up_passes) {
            fmt::print(stderr, "fell 8 passes behind the wall clock: carrying on from here\n");
            reset_reference();
        }
    }

    void write_save() {
        if (!parts_.save_file) return;
        auto write = [this] { flush_battery_save(parts_.save_file, m_.save_data, m_.save_dirty); };
        if (parts_.save_gate) {
            parts_.save_gate->write_unless_paused(write);
        } else {
            write();
        }
    }

    GameThreadEnd finish(const InputState& input) {
        // A quit that asks to discard the save skips the final write.
        if (m_.save_dirty && !input.discard_save) write_save();
        if (parts_.profile_path) {
            close_profile_segment(m_);
            const std::filesystem::path labels =
                m_.static_image ? m_.static_image->content_dir / "../fid/labels_all.csv"
                                : std::filesystem::path("../fid/labels_all.csv");
            if (auto written = write_profile(m_.profile_segments, labels, *parts_.profile_path);
                !written)
                fmt::print(stderr, "{}\n", written.error().text);
        }
        // Pass and tick counts are read before the game is released.
        const GameThreadEnd end{m_.passes, m_.ticks};
        microphone_.reset();
        parts_.recorder.reset();
        parts_.profile_path.reset();
        { FrameSender gone = std::move(parts_.frames); }
        parts_.shared.reset();
        parts_.save_file.reset();
        parts_.game.reset();
        return end;
    }

    GameThreadParts& parts_;
    GameClock& clock_;
    const PassRunner& pass_;
    GameMachine& game_;
    GuestMachine& m_;

    GameClock::time_point reference_;
    u64 reference_ticks_;
    SaveDebounce save_check_;
    std::unique_ptr<MicrophoneStream> microphone_;
    bool microphone_failed_ = false;
    bool asleep_idle_ = false;
    std::vector<u16> mic_log_;
};

}  // namespace

// Any exception is printed and turns into a default-constructed end.
GameThreadEnd run_game_thread(GameThreadParts parts, GameClock& clock, const PassRunner& pass) {
    try {
        return GameLoop(parts, clock, pass).run();
    } catch (const std::exception& e) {
        fmt::print(stderr, "internal error: {}\n", e.what());
    } catch (...) {
        fmt::print(stderr, "internal error: unknown exception\n");
    }
    return {};
}

GameThreadEnd run_game_thread(GameThreadParts parts) {
    WallClock clock;
    const PassRunner pass = [](GameMachine& game) { return run_pass(game); };
    return run_game_thread(std::move(parts), clock, pass);
}

// The lambda is mutable so that parts can be moved out of its capture; the thread is named "game".
std::thread start_game_thread(GameThreadParts parts) {
    return std::thread([parts = std::move(parts)]() mutable {
        pthread_setname_np(pthread_self(), "game");
        run_game_thread(std::move(parts));
    });
}

}  // namespace km::app
