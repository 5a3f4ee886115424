#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "app/game_thread.hpp"
#include "fixture_game.hpp"
#include "game_thread_harness.hpp"
#include "platform/files.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"

namespace km::app {
namespace {

using namespace std::chrono_literals;
using test::GameThreadHarness;

// A double quotient, not a whole number; frames() below turns a count of frames into wall time
// with it.
constexpr double frames_per_second = ticks_per_second / ticks_per_vblank;  // 59.8261

// n frames in seconds, truncated to whole nanoseconds; frames(60) is about 1.0029 s.
std::chrono::nanoseconds frames(double n) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(n / frames_per_second));
}

// 1 s owes 523,655 ticks and 2 s owes 1,047,311, one more than twice that, so the product is
// floored from the exact rate rather than summed per second. Zero, negative and NaN give nothing;
// values past u64 saturate.
TEST(GameThread, OwedTicksSaturate) {
    EXPECT_EQ(owed_ticks(0), 0u);
    EXPECT_EQ(owed_ticks(-1), 0u);
    EXPECT_EQ(owed_ticks(std::nan("")), 0u);
    EXPECT_EQ(owed_ticks(1), 523'655u);
    EXPECT_EQ(owed_ticks(2.0), 1'047'311u);
    EXPECT_EQ(owed_ticks(1e300), std::numeric_limits<u64>::max());
    EXPECT_EQ(owed_ticks(std::numeric_limits<double>::infinity()), std::numeric_limits<u64>::max());
}

// With nothing in the way, pass k runs within the millisecond after k frames of wall time.
TEST(GameThread, SteadyFramesFollowTheClock) {
    GameThreadHarness h;
    h.quit_at = 10s;
    const GameThreadEnd end = h.run();
    EXPECT_NEAR(static_cast<double>(h.passes.size()), 10 * frames_per_second, 1.0);
    for (std::size_t k = 0; k < h.passes.size(); ++k) {
        // How far pass k ran after its frame came due; never negative, so no pass runs early.
        const auto late = h.passes[k].at - frames(static_cast<double>(k));
        ASSERT_GE(late, 0ns) << k;
        ASSERT_LE(late, 1ms + 10us) << k;  // the owed ticks are whole ticks
    }
    EXPECT_EQ(end.passes, h.passes.size());
    EXPECT_EQ(end.ticks, h.passes.size() * ticks_per_vblank);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.shared->take_pass_stats().passes, h.passes.size());
    EXPECT_EQ(h.frames_received + 1, h.passes.size());  // the last frame was never taken
}

// The clock jumps ahead 1 ms after the start: the next iteration owes that much.
struct CatchUpCase {
    // Names the case in the test's name and in failure output through PrintTo.
    const char* name;
    // Added to the clock 1 ms after the start, as one step.
    std::chrono::nanoseconds jump;
    // Passes expected at the one instant right after the jump.
    std::size_t burst;
    // Whether the "fell 8 passes behind" line must be printed.
    bool behind_line;
    // From the burst to the pass after it: a reset reference owes a pass after 1 ms again.
    std::chrono::nanoseconds next_pass_after;

    friend void PrintTo(const CatchUpCase& c, std::ostream* os) { *os << c.name; }
};

class GameThreadCatchUp : public ::testing::TestWithParam<CatchUpCase> {};

TEST_P(GameThreadCatchUp, RunsAtMostEightPassesAndForgivesTheRest) {
    const CatchUpCase& c = GetParam();
    GameThreadHarness h;
    h.quit_at = 1500ms;
    // Fires inside the clock's callback, so the clock moves again before the thread sees the 1 ms.
    h.at_time(1ms, [&] { h.clock.advance(c.jump); });
    h.run();
    ASSERT_GT(h.passes.size(), c.burst + 1);
    EXPECT_EQ(h.burst_at(0), c.burst);
    // Nothing is owed at 0, so the first pass comes only after the jump, and the whole burst
    // shares its instant.
    EXPECT_EQ(h.passes[0].at, 1ms + c.jump);
    EXPECT_EQ(h.passes[c.burst].at - h.passes[0].at, c.next_pass_after);
    EXPECT_EQ(h.lines_with("fell 8 passes behind the wall clock: carrying on from here\n"),
              c.behind_line ? 1u : 0u);
    // No second burst: the debt beyond 8 passes is never run.
    for (std::size_t k = c.burst; k < h.passes.size(); ++k) ASSERT_EQ(h.burst_at(k), 1u) << k;
}

// SevenOwed worked through: 7 passes cover 7 frames, about 117.0 ms of the clock, so with the
// reference kept the next pass is due at 118 ms, 8 ms after the burst at 110 ms. With 8 passes the
// reference restarts at the burst, so one more frame is owed 1 ms later.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameThreadCatchUp,
    ::testing::Values(
        // 110 ms owe 57,602 ticks: 7 passes catch up, the reference stays.
        CatchUpCase{"SevenOwed", 109ms, 7, false, 8ms},
        // 130 ms owe 68,075 ticks: the 8th pass catches up, and the reference is reset.
        CatchUpCase{"ExactlyEightOwed", 129ms, 8, true, 1ms},
        CatchUpCase{"AOneSecondStall", 999ms, 8, true, 1ms}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A stall inside a pass: the iteration ends, the next one catches up with 8 passes.
TEST(GameThread, AStallInsideAPass) {
    GameThreadHarness h;
    h.quit_at = 3s;
    h.during = [&](GuestMachine&, std::size_t index) {
        // The stall happens inside pass 100, so that iteration ends; the debt shows in the next
        // one.
        if (index == 100) h.clock.advance(1s);
        return pass_done;
    };
    h.run();
    EXPECT_EQ(h.burst_at(101), 8u);
    EXPECT_EQ(h.lines_with("fell 8 passes behind"), 1u);
    // 3 s less the forgiven second, plus the 8 catch-up passes.
    EXPECT_NEAR(static_cast<double>(h.passes.size()), 2 * frames_per_second + 8, 2.0);
}

// The game sleeps when the lid closes; nothing runs until it opens, and the sleeping time is
// not caught up.
TEST(GameThread, LidClosedGameAsleep) {
    GameThreadHarness h;
    h.quit_at = 5s;
    h.at(1s, [](InputState& in) { in.lid_closed = true; });
    h.at(3s, [](InputState& in) { in.lid_closed = false; });
    h.during = [](GuestMachine& m, std::size_t) {
        if (m.keys_in & 0x8000) m.asleep = true;
        return pass_done;
    };
    h.run();
    std::size_t lid_passes = 0, after_opening = 0;
    for (const auto& p : h.passes) {
        lid_passes += (p.keys & 0x8000) != 0;
        after_opening += p.at >= 3s;
        // 17 ms is just over one frame, about 16.7 ms: the only pass after closing is the one that
        // saw the lid.
        ASSERT_TRUE(p.at <= 1s + 17ms || p.at >= 3s) << p.at.count();
    }
    EXPECT_EQ(lid_passes, 1u);
    EXPECT_NEAR(static_cast<double>(after_opening), 2 * frames_per_second, 1.0);
    // About 1 s before closing and 2 s after opening run; the 2 s asleep are neither run nor
    // caught up, so no burst follows.
    EXPECT_NEAR(static_cast<double>(h.passes.size()), 3 * frames_per_second, 2.0);
    for (std::size_t k = 0; k < h.passes.size(); ++k) ASSERT_EQ(h.burst_at(k), 1u) << k;
    EXPECT_EQ(h.err, "");
}

// A lid closed without the game sleeping changes nothing but the lid bit.
TEST(GameThread, LidClosedGameAwake) {
    GameThreadHarness h;
    h.quit_at = 2s;
    h.at(1s, [](InputState& in) {
        in.lid_closed = true;
        in.keys = 0x9;
        in.touch = TouchPoint{10, 20};
    });
    h.run();
    EXPECT_NEAR(static_cast<double>(h.passes.size()), 2 * frames_per_second, 1.0);
    // The lid bit is ORed onto the player's keys: 0x9 becomes 0x8009.
    EXPECT_EQ(h.passes.back().keys, 0x8009);
    EXPECT_EQ(h.passes.back().touch, (TouchPoint{10, 20}));
}

TEST(GameThread, FaultsMessagesAndResets) {
    GameThreadHarness h;
    h.quit_at = 200ms;
    // Pass 2 reports two faults and three messages, pass 4 one fault, and pass 5 asks for a reset.
    h.during = [](GuestMachine& m, std::size_t index) {
        if (index == 2) {
            m.faults = {"first\nof two lines", "second"};
            m.messages = {"the wireless link was lost", "Wireless play", "something else"};
        }
        if (index == 4) m.faults = {"third"};
        return index == 5 ? pass_reset : pass_done;
    };
    const GameThreadEnd end = h.run();
    // Only the first message is printed, with ": back to the menu"; the other two are not. Every
    // fault line follows, then the reset line.
    EXPECT_EQ(h.err,
              "the wireless link was lost: back to the menu\n"
              "game code stopped: first\nof two lines\n"
              "game code stopped: second\n"
              "game code stopped: third\n"
              "the game asked for a reset\n");
    EXPECT_TRUE(h.shared->crashed());
    // The shared crash keeps the first fault only, and the notice comes from the lost wireless
    // link.
    EXPECT_EQ(h.shared->take_crash(), "first\nof two lines");
    EXPECT_EQ(h.shared->take_notice(), std::string(wireless_notice));
    EXPECT_EQ(end.passes + 1, h.passes.size());         // the reset pass does not count
    EXPECT_EQ(h.frames_received + 1, h.passes.size());  // a frame after every pass
}

TEST(GameThread, OnlyCapitalWirelessIsDropped) {
    GameThreadHarness h;
    h.quit_at = 100ms;
    h.during = [](GuestMachine& m, std::size_t index) {
        // A message starting with capital "Wireless" prints no line and sets no notice.
        if (index == 1) m.messages = {"Wireless communication"};
        return pass_done;
    };
    h.run();
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.shared->take_notice(), std::nullopt);
}

// A rtc value per pass: local time plus the offset, read afresh.
TEST(GameThread, ClockOffsetIsReadBeforeEveryPass) {
    GameThreadHarness h;
    h.quit_at = 2500ms;
    // clock_offset is global to the process, so it is put back to 0 after the run for the tests
    // that follow.
    clock_offset.store(3600);
    h.at_time(2s, [] { clock_offset.store(-3600); });
    h.run();
    clock_offset.store(0);
    EXPECT_EQ(h.passes.front().rtc, split_rtc_time(3600));
    // Pass 100 runs at 100 frames, about 1.67 s, so one whole second is added to the offset.
    EXPECT_EQ(h.passes[100].rtc, split_rtc_time(3600 + 1));
    // The offset changed at 2 s is read by the next pass; the last pass, near 2.5 s, shows 2 whole
    // seconds.
    EXPECT_EQ(h.passes.back().rtc, split_rtc_time(-3600 + 2));
}

class FakeMicrophone final : public MicrophoneStream {
  public:
    // The flag follows the stream's life, so the test sees whether the thread still holds it.
    explicit FakeMicrophone(bool& open) : open_(open) { open_ = true; }
    ~FakeMicrophone() override { open_ = false; }
    u32 rate() const override { return 16000; }
    std::shared_ptr<AudioQueue> buffer() const override { return buffer_; }

  private:
    bool& open_;
    std::shared_ptr<AudioQueue> buffer_ = std::make_shared<AudioQueue>();
};

TEST(GameThread, AFailingMicrophoneIsTriedOnce) {
    GameThreadHarness h;
    h.quit_at = 1s;
    h.shared->update_input([](InputState& in) { in.mic_allowed = true; });
    int attempts = 0;
    // Opening always fails; only one attempt may be made however many passes ask for the
    // microphone.
    h.open_microphone = [&]() -> Result<std::unique_ptr<MicrophoneStream>> {
        ++attempts;
        return fail_text("no input device");
    };
    h.during = [](GuestMachine& m, std::size_t index) {
        // The game asks for the microphone from pass 10 on.
        m.mic.mic_wanted = index >= 10 ? 1 : 0;
        return pass_done;
    };
    h.run();
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(h.err, "no microphone: no input device\n");
}

TEST(GameThread, MicrophoneOpensWhenTheGameSamplesAndGoesWhenForbidden) {
    GameThreadHarness h;
    h.quit_at = 1s;
    h.shared->update_input([](InputState& in) { in.mic_allowed = true; });
    h.at(500ms, [](InputState& in) { in.mic_allowed = false; });
    bool open = false;
    int attempts = 0;
    h.open_microphone = [&]() -> Result<std::unique_ptr<MicrophoneStream>> {
        ++attempts;
        return std::make_unique<FakeMicrophone>(open);
    };
    std::vector<bool> had_buffer;
    h.during = [&](GuestMachine& m, std::size_t index) {
        m.mic.mic_wanted = index >= 10 ? 1 : 0;
        // True when the machine holds the stream's buffer and its rate during this pass.
        had_buffer.push_back(m.mic.mic_buffer != nullptr && m.mic.host_rate == 16000);
        return pass_done;
    };
    h.run();
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(h.err, "microphone: 16000 Hz\n");
    EXPECT_FALSE(open);
    // Pass 10 asks but has no buffer yet; the stream is opened between passes, so pass 11 is the
    // first to have it.
    EXPECT_FALSE(had_buffer[10]);
    EXPECT_TRUE(had_buffer[11]);
    EXPECT_TRUE(had_buffer[20]);
    // After mic_allowed turns false at 500 ms the buffer is taken away, and the stream is
    // destroyed by the end.
    EXPECT_FALSE(had_buffer.back());
}

TEST(GameThread, AnExceptionEndsTheThread) {
    GameThreadHarness h;
    h.quit_at = 10s;
    h.during = [](GuestMachine&, std::size_t index) -> u32 {
        if (index == 3) throw std::runtime_error("out of luck");
        return pass_done;
    };
    h.run();
    // The exception ends the thread in pass 3, long before quit_at; passes 0 to 3 were logged.
    EXPECT_EQ(h.passes.size(), 4u);
    EXPECT_EQ(h.err, "internal error: out of luck\n");
}

TEST(GameThread, ProfileWrittenAtTheEnd) {
    const km::test::TempFolder dir;
    GameThreadHarness h;
    h.quit_at = 100ms;
    h.profile_path = dir / "profile.csv";
    ::testing::internal::CaptureStdout();
    h.run();
    const std::string summary = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::filesystem::exists(*h.profile_path));
    EXPECT_FALSE(summary.empty());
    EXPECT_EQ(h.err, "");
}

// The main thread stalls: the thread waits in its ninth send and resumes when the channel is
// drained; with the receiving end closed it runs on, dropping frames, until `quit`.
TEST(GameThread, FrameChannelStallAndClose) {
    // No harness here: a real thread, a simulated clock with no callback, and a frame channel that
    // holds 8 frames.
    auto shared = std::make_shared<SharedState>();
    auto [sender, receiver] = frame_channel();
    // Atomic because the game thread counts and the test thread reads.
    std::atomic<u64> passes{0};
    GameThreadParts parts{
        std::make_unique<GameMachine>(GameMachine{new_bare_guest_machine(), FlowCode{}}),
        std::move(sender),
        shared,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        {},
        nullptr};
    // The parts are moved into the lambda, which must be mutable to move them again into
    // run_game_thread.
    std::thread game([&, parts = std::move(parts)]() mutable {
        SimulatedClock clock(0);
        const PassRunner pass = [&](GameMachine& g) {
            g.machine.ticks += ticks_per_vblank;
            ++passes;
            return pass_done;
        };
        run_game_thread(std::move(parts), clock, pass);
    });
    auto wait_for = [&](u64 n) {
        km::test::wait_until([&] { return passes.load() >= n; }, 1ms);
        return passes.load();
    };
    EXPECT_EQ(wait_for(9), 9u);
    // Real time for the thread to run on if it could; the count must not move.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(passes.load(), 9u);  // 8 queued, the ninth waits in its send
    // One message taken: the ninth send goes through and the tenth waits.
    EXPECT_TRUE(receiver.try_receive());
    EXPECT_EQ(wait_for(10), 10u);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(passes.load(), 10u);
    // Once closed, sends fail instead of waiting, and the loop keeps running passes.
    receiver.close();
    const u64 at_close = passes.load();
    EXPECT_GE(wait_for(at_close + 50), at_close + 50);  // sends fail, passes go on
    shared->update_input([](InputState& in) { in.quit = true; });
    game.join();
    // The thread has ended and with it the sending end.
    EXPECT_FALSE(receiver.sender_open());
}

// The program's thread: named "game", running the fixture's passes on the wall clock.
TEST(GameThread, StartedThreadRunsThePasses) {
    km::test::FixtureGame fixture;
    // Skips rather than fails when the fixture content cannot be built.
    if (!fixture.error().empty()) GTEST_SKIP() << fixture.error();
    for (const std::string& fault : boot_machine(fixture.machine())) ADD_FAILURE() << fault;
    auto shared = std::make_shared<SharedState>();
    auto [sender, receiver] = frame_channel();
    std::thread game =
        start_game_thread(GameThreadParts{std::make_unique<GameMachine>(std::move(fixture.game())),
                                          std::move(sender),
                                          shared,
                                          std::nullopt,
                                          std::nullopt,
                                          std::nullopt,
                                          {},
                                          nullptr});
    int frames = 0;
    km::test::wait_until(
        [&] {
            while (receiver.try_receive()) ++frames;
            return frames >= 5;
        },
        1ms);
    EXPECT_GE(frames, 5);
    // Thread names on Linux fit 16 bytes with the terminator.
    char name[16] = {};
    EXPECT_EQ(pthread_getname_np(game.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "game");
    shared->update_input([](InputState& in) { in.quit = true; });
    // The channel is drained until the sender closes, so the thread is not left waiting in a full
    // send when it should see quit and end.
    while (receiver.sender_open()) {
        while (receiver.try_receive()) {
        }
        std::this_thread::sleep_for(1ms);
    }
    game.join();
    EXPECT_FALSE(shared->crashed());
}

// --- Battery-save writes

// A save changed by pass `index` holds `index` in its first byte.
void change_save(GuestMachine& m, std::size_t index) {
    // The first change makes a 16-byte save of 0xFF; after that only the first byte changes.
    if (m.save_data.empty()) m.save_data.assign(16, 0xFF);
    m.save_data[0] = static_cast<u8>(index);
    m.save_dirty = true;
}

TEST(GameThreadSave, WritesAreSpacedByTwoSeconds) {
    const km::test::TempFolder dir;
    GameThreadHarness h;
    h.save_path = dir / "kalimora.sav";
    h.quit_at = 3500ms;
    std::vector<bool> clean;  // before each pass: no change waiting
    h.during = [&](GuestMachine& m, std::size_t index) {
        clean.push_back(!m.save_dirty);
        // The changes at pass 10 and pass 60, about 1 s, must share one write.
        if (index == 10 || index == 60) change_save(m, index);
        return pass_done;
    };
    h.run();
    // One write, at the first check after 2 s: both changes in it.
    const std::size_t first_clean =
        static_cast<std::size_t>(std::find(clean.begin() + 11, clean.end(), true) - clean.begin());
    EXPECT_GT(h.passes[first_clean].at, 2s);
    EXPECT_LT(h.passes[first_clean].at, 2s + 20ms);
    auto saved = read_file(*h.save_path);
    ASSERT_TRUE(saved);
    // The write holds the later change, pass 60.
    EXPECT_EQ(saved->at(0), 60);
    EXPECT_EQ(h.err, "");
}

TEST(GameThreadSave, AMissingFolderFailsAtEveryAttempt) {
    const km::test::TempFolder dir;
    GameThreadHarness h;
    h.save_path = dir / "missing" / "kalimora.sav";
    h.quit_at = 7s;
    h.during = [](GuestMachine& m, std::size_t index) {
        // Every pass dirties the save, so each check after 2 s attempts a write.
        change_save(m, index);
        return pass_done;
    };
    h.run();
    // After 2, 4 and 6 s, and at the end.
    EXPECT_EQ(h.lines_with("could not write the save: "), 4u);
    // The writer does not make missing folders.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(GameThreadSave, LidSleepWritesAtOnce) {
    const km::test::TempFolder dir;
    GameThreadHarness h;
    h.save_path = dir / "kalimora.sav";
    h.quit_at = 1s;
    // The pass after closing dirties the save and sleeps; the write must not wait for the 2 s
    // spacing.
    h.at(300ms, [](InputState& in) { in.lid_closed = true; });
    bool written_while_asleep = false;
    h.at_time(400ms, [&] { written_while_asleep = std::filesystem::exists(*h.save_path); });
    h.during = [](GuestMachine& m, std::size_t index) {
        if (m.keys_in & 0x8000) {
            change_save(m, index);
            m.asleep = true;
        }
        return pass_done;
    };
    h.run();
    EXPECT_TRUE(written_while_asleep);
}

TEST(GameThreadSave, NoSavePathNeverWrites) {
    GameThreadHarness h;
    h.quit_at = 5s;
    bool ever_clean = false;
    h.during = [&](GuestMachine& m, std::size_t index) {
        // Pass 0 starts clean; from pass 1 on a write would show as a clean save before the
        // change.
        if (index > 0) ever_clean = ever_clean || !m.save_dirty;
        change_save(m, index);
        return pass_done;
    };
    h.run();
    EXPECT_FALSE(ever_clean);
    EXPECT_EQ(h.err, "");
}

TEST(GameThreadSave, ExitWritesUnlessDiscarded) {
    for (const bool discard : {false, true}) {
        const km::test::TempFolder dir;
        GameThreadHarness h;
        h.save_path = dir / "kalimora.sav";
        h.quit_at = 1s;
        // At the same instant as quit_at; events fire before the quit flag is set, so the thread
        // sees discard_save before it ends.
        h.at(1s, [&](InputState& in) { in.discard_save = discard; });
        h.during = [](GuestMachine& m, std::size_t index) {
            change_save(m, index);
            return pass_done;
        };
        h.run();
        EXPECT_EQ(std::filesystem::exists(*h.save_path), !discard) << discard;
    }
}

TEST(GameThreadSave, PausedSavesWaitForTheFlagToClear) {
    const km::test::TempFolder dir;
    GameThreadHarness h;
    h.save_path = dir / "kalimora.sav";
    h.save_gate = std::make_shared<SaveGate>();
    // Paused before the run, so the check after 2 s finds the gate closed.
    h.save_gate->pause();
    h.quit_at = 5s;
    bool written_while_paused = true;
    // At 3 s the file must still be missing; then the gate opens.
    h.at_time(3s, [&] {
        written_while_paused = std::filesystem::exists(*h.save_path);
        h.save_gate->resume();
    });
    std::vector<bool> clean;
    h.during = [&](GuestMachine& m, std::size_t index) {
        clean.push_back(!m.save_dirty);
        if (index == 10) change_save(m, index);
        return pass_done;
    };
    h.run();
    EXPECT_FALSE(written_while_paused);
    EXPECT_TRUE(std::filesystem::exists(*h.save_path));
    // The check after 2 s skipped the write; the next one, after 4 s, made it.
    const std::size_t first_clean =
        static_cast<std::size_t>(std::find(clean.begin() + 11, clean.end(), true) - clean.begin());
    EXPECT_GT(h.passes.at(first_clean).at, 4s);
}

// pause must wait for a write already inside the gate: paused is set only after pause returns, so
// the writer must still see it false at the end of its 50 ms.
TEST(GameThreadSave, PauseWaitsForAWriteInProgress) {
    SaveGate gate;
    std::atomic<bool> writing{false}, paused{false};
    std::thread writer([&] {
        gate.write_unless_paused([&] {
            writing = true;
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(paused.load());
        });
    });
    while (!writing) std::this_thread::sleep_for(1ms);
    gate.pause();
    paused = true;
    writer.join();
    // While paused, the write is not run and the call answers false; after resume it runs and
    // answers true.
    EXPECT_FALSE(gate.write_unless_paused([] { ADD_FAILURE() << "written while paused"; }));
    gate.resume();
    EXPECT_TRUE(gate.write_unless_paused([] {}));
}

}  // namespace
}  // namespace km::app
