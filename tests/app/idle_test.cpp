/*
 * Tests handle_idle, the idle step, against a FakeHost that records each call it receives. Idle
 * holds the state an app keeps between steps and passes it in as IdleParts, and each run is one
 * step. Queued menu events run one at a time, each followed by a save and, when asked for, a
 * restart. Waiting frames are all prepared, the newest is kept and one redraw is requested if a
 * picture area exists; with nothing waiting the step sleeps 1 ms. Posted crashes and notices
 * become message boxes, and touch, keyboard and pad bits are handed to SharedState, where
 * copy_input reads them back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/idle.hpp"
#include "virtual_pad.hpp"

namespace km::app {
namespace {

using testing::VirtualPad;

// One recorded message_box call, stored as owned strings because the string_views passed in may
// not outlive the call.
struct Box {
    BoxLevel level;
    std::string title;
    std::string text;
};

struct FakeHost : IdleHost {
    std::deque<std::function<void()>> menu_events;
    std::vector<std::string> log;  // the menu, settings and restart calls in order
    bool restart_requested = false;
    bool gamepad = true;
    std::vector<Box> boxes;
    std::function<void()> on_box;
    std::optional<PictureArea> area;
    std::vector<u32> prepared;  // the capture control word of each prepared message
    std::chrono::milliseconds prepare_time{0};
    int redraws = 0;
    int sleeps = 0;

    // Runs one queued event and returns false once the queue is empty, which lets the idle step
    // loop until nothing is left.
    bool run_next_menu_event() override {
        if (menu_events.empty()) return false;
        auto event = std::move(menu_events.front());
        menu_events.pop_front();
        event();
        return true;
    }
    void save_settings() override { log.push_back("save"); }
    // The exchange clears the flag on reading, so one request brings exactly one restart.
    bool take_restart_request() override { return std::exchange(restart_requested, false); }
    void restart() override { log.push_back("restart"); }
    bool use_gamepad() const override { return gamepad; }
    void message_box(BoxLevel level, std::string_view title, std::string_view text) override {
        boxes.push_back({level, std::string(title), std::string(text)});
        // Runs while the box is "open", that is, during the call, so a test can look at what the
        // game thread has at that moment.
        if (on_box) on_box();
    }
    std::optional<PictureArea> picture_area() const override { return area; }
    void prepare_frame(const FrameMessage& message) override {
        prepared.push_back(message.capture_control);
        // The sleep gives each preparation a measurable time for the display_time check.
        std::this_thread::sleep_for(prepare_time);
    }
    void request_redraw() override { ++redraws; }
    void sleep(std::chrono::milliseconds duration) override {
        // Any sleep other than 1 ms fails the test.
        EXPECT_EQ(duration, std::chrono::milliseconds(1));
        ++sleeps;
    }
};

// An App's worth of the members the idle handler works on.
struct Idle {
    PlayerInput input;
    // Left empty, this means no gamepad layer, and run passes nullptr.
    std::optional<Gamepads> gamepads;
    SharedState shared;
    // Tests send on the sender end; only the receiver end goes to handle_idle.
    FrameChannelEnds channel = frame_channel();
    std::optional<FrameMessage> newest_frame;
    std::chrono::nanoseconds display_time{0};
    std::optional<std::filesystem::path> recording_folder;
    FakeHost host;

    void run() {
        handle_idle(host,
                    IdleParts{input, gamepads ? &*gamepads : nullptr, shared, channel.receiver,
                              newest_frame, display_time, recording_folder});
    }
    InputState handed_over() const { return shared.copy_input(); }
};

// Only capture_control is set, so it serves as a frame's id.
FrameMessage frame(u32 id) {
    FrameMessage m;
    m.capture_control = id;
    return m;
}

TEST(Idle, MenuEventsEachSaveAndRestartBeforeTheNext) {
    Idle idle;
    idle.host.menu_events.push_back([&] {
        idle.host.log.push_back("command 1");
        idle.host.restart_requested = true;
    });
    idle.host.menu_events.push_back([&] { idle.host.log.push_back("command 2"); });
    idle.run();
    // A save follows every command, and the restart comes only after the command that asked for
    // it, before the next command runs.
    EXPECT_EQ(idle.host.log,
              (std::vector<std::string>{"command 1", "save", "restart", "command 2", "save"}));
}

TEST(Idle, WaitingFramesAreAllPreparedAndTheNewestDrawn) {
    Idle idle;
    // A picture area stands for an existing window, which the redraw needs.
    idle.host.area = PictureArea{0, 0, 768, 512};
    idle.host.prepare_time = std::chrono::milliseconds(2);
    // Both frames wait before the step runs, so one step must prepare both.
    ASSERT_TRUE(idle.channel.sender.send(frame(1)));
    ASSERT_TRUE(idle.channel.sender.send(frame(2)));
    idle.run();
    EXPECT_EQ(idle.host.prepared, (std::vector<u32>{1, 2}));
    EXPECT_EQ(idle.host.redraws, 1);
    EXPECT_EQ(idle.host.sleeps, 0);
    ASSERT_TRUE(idle.newest_frame);
    EXPECT_EQ(idle.newest_frame->capture_control, 2u);
    // Each of the two preparations sleeps 2 ms, so at least 4 ms is added.
    EXPECT_GE(idle.display_time, std::chrono::milliseconds(4));  // both preparations counted

    // Nothing waiting: a short sleep, no redraw, the newest frame kept.
    idle.run();
    EXPECT_EQ(idle.host.sleeps, 1);
    EXPECT_EQ(idle.host.redraws, 1);
    EXPECT_EQ(idle.newest_frame->capture_control, 2u);

    // Before the window exists frames are prepared but no redraw is asked for.
    idle.host.area.reset();
    ASSERT_TRUE(idle.channel.sender.send(frame(3)));
    idle.run();
    EXPECT_EQ(idle.host.prepared, (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(idle.host.redraws, 1);
    EXPECT_EQ(idle.newest_frame->capture_control, 3u);
}

// Only the first crash ever posted is shown. Later posts, whether made before or after the box,
// add nothing. With a recording folder, a paragraph naming its path is added.
TEST(Idle, TheCrashBoxShowsTheFirstFaultOnce) {
    const std::string text =
        "Part of the game stopped working, so the game may not respond as it should. Your save "
        "is kept as of its last write.\n\n(first fault)";
    struct Case {
        std::optional<std::filesystem::path> folder;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, text},
        {"/data/recordings/run 1",
         text + "\n\nA recording of this session was kept in:\n/data/recordings/run 1\nSending it "
                "with a bug report lets the problem be replayed exactly."},
    };
    for (const Case& c : cases) {
        Idle idle;
        idle.recording_folder = c.folder;
        idle.shared.post_crash("first fault");
        idle.shared.post_crash("second fault");
        idle.run();
        idle.shared.post_crash("third fault");
        idle.run();
        // Three posts over two runs give one box.
        ASSERT_EQ(idle.host.boxes.size(), 1u);
        EXPECT_EQ(idle.host.boxes[0].level, BoxLevel::warning);
        EXPECT_EQ(idle.host.boxes[0].title, "Kalimora+ hit a problem");
        EXPECT_EQ(idle.host.boxes[0].text, c.expected);
    }
}

TEST(Idle, TheHeldButtonTouchesUntilANoticeTakesIt) {
    Idle idle;
    // A strip of 20 pixels above a 768 × 512 picture: DS (128, 96) is canvas (288, 127).
    idle.host.area = PictureArea{0, 20, 768, 512};
    // The window is twice the canvas size below the strip, so canvas (288, 127) becomes (576, 20 +
    // 254 = 274).
    idle.input.cursor_position = {288 * 2, 20 + 127 * 2};
    idle.run();
    EXPECT_EQ(idle.handed_over().touch, std::nullopt);  // button up

    idle.input.button_down = true;
    idle.run();
    // A held button touches at the DS point under the cursor.
    EXPECT_EQ(idle.handed_over().touch, (TouchPoint{128, 96}));

    // Before the window exists there is no touch.
    idle.host.area.reset();
    idle.run();
    EXPECT_EQ(idle.handed_over().touch, std::nullopt);
    idle.host.area = PictureArea{0, 20, 768, 512};
    // The window is back, so the touch is set again before the notice.
    idle.run();

    idle.shared.post_notice("The wireless features are not available.");
    idle.host.on_box = [&] {
        // While the box is open the game thread still has the touch of before.
        EXPECT_EQ(idle.handed_over().touch, (TouchPoint{128, 96}));
    };
    idle.run();
    ASSERT_EQ(idle.host.boxes.size(), 1u);
    EXPECT_EQ(idle.host.boxes[0].level, BoxLevel::information);
    EXPECT_EQ(idle.host.boxes[0].title, "Kalimora+");
    EXPECT_EQ(idle.host.boxes[0].text, "The wireless features are not available.");
    // After the box, the touch is gone and button_down is cleared, so a press held while the box
    // was open does not keep touching.
    EXPECT_EQ(idle.handed_over().touch, std::nullopt);
    EXPECT_FALSE(idle.input.button_down);

    idle.run();
    EXPECT_EQ(idle.handed_over().touch, std::nullopt);
    EXPECT_EQ(idle.host.boxes.size(), 1u);
    idle.input.button_down = true;  // pressed again
    idle.run();
    // Only a new press touches again.
    EXPECT_EQ(idle.handed_over().touch, (TouchPoint{128, 96}));
}

TEST(Idle, HandsOverKeyboardAndGamepadBits) {
    Idle idle;
    auto started = Gamepads::start();
    ASSERT_TRUE(started) << started.error().text;
    // A real Gamepads is started because the virtual pad acts through SDL.
    idle.gamepads.emplace(std::move(*started));
    VirtualPad pad;

    // Pad A and keyboard "x" together; the key's release leaves A held.
    pad.button(SDL_CONTROLLER_BUTTON_B, true);
    idle.input.keyboard_keys = 1 << 0;
    idle.run();
    EXPECT_EQ(idle.handed_over().keys, 1 << 0);
    idle.input.keyboard_keys = 0;
    idle.run();
    // The handed-over keys are keyboard OR pad, so releasing "x" leaves A, which the pad still
    // holds.
    EXPECT_EQ(idle.handed_over().keys, 1 << 0);

    // Use Gamepad off: the pad gives nothing and takes nothing from the keyboard.
    idle.host.gamepad = false;
    idle.input.keyboard_keys = 1 << 0 | 1 << 3;
    idle.run();
    // With the gamepad setting off, gamepad_keys is cleared and the pad adds nothing.
    EXPECT_EQ(idle.input.gamepad_keys, 0);
    EXPECT_EQ(idle.handed_over().keys, 1 << 0 | 1 << 3);
    idle.input.keyboard_keys = 1 << 3;
    idle.run();
    EXPECT_EQ(idle.handed_over().keys, 1 << 3);

    idle.host.gamepad = true;
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    idle.run();
    // Turning the gamepad back on brings back the pad's still-held A (bit 0) and adds down (bit 7)
    // to the keyboard's bit 3.
    EXPECT_EQ(idle.handed_over().keys, 1 << 0 | 1 << 3 | 1 << 7);

    // Without a gamepad layer the pad bits keep their value.
    pad.unplug();
    idle.gamepads.reset();
    idle.input.gamepad_keys = 0;
    idle.run();
    // No gamepad layer updates gamepad_keys, so it keeps the 0 the test set and only the
    // keyboard's bit 3 is handed over.
    EXPECT_EQ(idle.handed_over().keys, 1 << 3);
}

}  // namespace
}  // namespace km::app
