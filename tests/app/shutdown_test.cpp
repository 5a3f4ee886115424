#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/shutdown.hpp"
#include "platform/files.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateLid, ClosedWhileCheckedOrMinimised) {
    SharedState shared;
    for (const auto& [checked, minimised] : {std::pair{false, false}, std::pair{true, false},
                                             std::pair{false, true}, std::pair{true, true}}) {
        update_lid(shared, checked, minimised);
        EXPECT_EQ(shared.copy_input().lid_closed, checked || minimised);
    }
}

// A game thread that sends a frame after every "pass" until told to quit, and writes its save
// on the way out unless told to discard it.
std::thread fake_game_thread(SharedState& shared, FrameSender sender, fs::path save) {
    return std::thread([&shared, sender = std::move(sender), save]() mutable {
        while (!shared.copy_input().quit)
            if (!sender.send(FrameMessage{})) break;
        // The channel refused the frame because shutdown began; quit is set by then.
        if (!shared.copy_input().discard_save) (void)write_file_whole(save, "save");
    });
}

// The main thread took no frames: the game thread waits in a send on the full channel, and
// shutdown still returns.
TEST(ShutDownGame, ReturnsWithAFullFrameChannel) {
    for (const bool discard : {false, true}) {
        test::TempFolder folder;
        SharedState shared;
        auto [sender, receiver] = frame_channel();
        std::optional<std::thread> thread =
            fake_game_thread(shared, std::move(sender), folder / "kalimora.sav");
        std::this_thread::sleep_for(50ms);  // long enough to fill the channel's 8 places
        int settings_writes = 0;
        const ShutdownParts parts{
            [&] { ++settings_writes; }, shared, receiver, thread, std::nullopt, false};
        shut_down_game(parts, discard);
        EXPECT_FALSE(thread);
        EXPECT_EQ(fs::exists(folder / "kalimora.sav"), !discard);
        // A second shutdown writes the settings again and waits for nothing.
        shut_down_game(parts, discard);
        EXPECT_EQ(settings_writes, 2);
    }
}

TEST(ShutDownGame, RecordingKeptAfterAFaultOrWhenKept) {
    struct Case {
        bool fault, keep, kept;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, true},
                         Case{false, true, true}, Case{true, true, true}}) {
        test::TempFolder folder;
        const fs::path recording = folder / "recordings" / "1700000000";
        test::write_test_file(recording / "events.txt", "rate 32768\n");
        SharedState shared;
        if (c.fault) shared.post_crash("game code stopped");
        auto [sender, receiver] = frame_channel();
        std::optional<std::thread> none;
        shut_down_game({{}, shared, receiver, none, recording, c.keep}, false);
        EXPECT_EQ(fs::exists(recording), c.kept) << c.fault << c.keep;
        EXPECT_TRUE(fs::exists(folder / "recordings"));
    }
}

// The probe restarts itself once with the same arguments. KM_NO_PATCH that the first copy set
// (English off) does not reach the second; one the user set does.
TEST(Restart, SameArgumentsAndOnlyTheUsersNoPatch) {
    struct Case {
        std::optional<std::string> user_no_patch;
        std::vector<std::string> arguments;
        std::string second;
    };
    const Case cases[] = {
        {std::nullopt,
         {"--english-off", "content dir", "--save", "a b.sav"},
         "--english-off|content dir|--save|a b.sav|no KM_NO_PATCH"},
        {"1", {"--english-off", "C"}, "--english-off|C|KM_NO_PATCH=1"},
        {std::nullopt, {}, "no KM_NO_PATCH"},
    };
    for (const Case& c : cases) {
        test::TempFolder folder;
        const fs::path log = folder / "log";
        const test::ScopedEnv log_env("KM_RESTART_PROBE_LOG", log.string());
        const test::ScopedEnv no_patch("KM_NO_PATCH", c.user_no_patch);
        const auto result = test::run_program(RESTART_PROBE_PATH, c.arguments);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string text;
        test::wait_until(
            [&] {
                text = read_text_file(log).value_or("");
                return std::ranges::count(text, '\n') >= 2;
            },
            20ms);
        const auto first_end = text.find('\n');
        ASSERT_NE(first_end, std::string::npos);
        EXPECT_EQ(text.substr(first_end + 1), c.second + "\n");
    }
}

}  // namespace
}  // namespace km::app
