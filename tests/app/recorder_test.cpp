/*
 * Tests the session recorder, which writes an events.txt of changes into a per-session folder. A
 * Recorder comes from create_recording or start_recording. Each pass calls before_pass with keys,
 * touch and clock, then after_pass with mic samples, sleep, faults and reset, and lines are tagged
 * with the pass index. Lines sit in a buffer until it fills or the Recorder is destroyed, so every
 * test drops the Recorder before reading the file. Other tests cover where start_recording puts
 * the folder, when it is skipped or fails, rotation of old folders, removal at the end, and
 * recording from the game thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/recorder.hpp"
#include "game_thread_harness.hpp"
#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using km::test::write_test_file;

// Turns a failed read into the error text in angle brackets, so the equality check prints the
// reason instead of dereferencing an empty result.
std::string events_of(const fs::path& folder) {
    auto text = read_text_file(folder / "events.txt");
    return text ? *text : "<" + text.error().text + ">";
}

// The last argument names the folder, so it is always root/1700000000. The rtc default of 1000
// becomes the header's clock, so a pass reporting 1000 writes no rtc line.
Recorder new_recorder(const fs::path& root, i64 rtc = 1000) {
    auto recorder = create_recording(root, Bytes(16, 0xAB), 32768, rtc, 1'700'000'000);
    EXPECT_TRUE(recorder) << recorder.error().text;
    return std::move(*recorder);
}

// The expected text shows that a pass writes only what changed. Pass 0 matches the header and
// writes nothing. Keys come out in lowercase hex with no padding ("8000", "0"), mic samples as
// four hex digits each, and a newline in a fault becomes a space.
TEST(Recorder, LinesInTheirGrammarAndOrder) {
    const km::test::TempFolder dir;
    const fs::path root = dir / "recordings";
    {
        Recorder r = new_recorder(root);
        const std::vector<std::string> none;
        const TouchPoint point{128, 96};
        // Pass 0: nothing changed.
        r.before_pass(0, std::nullopt, 1000);
        r.after_pass({}, false, none, false);
        // Passes 1-3: the lid closed with no button, the stylus held; the clock moves.
        r.before_pass(0x8000, point, 1000);
        r.after_pass({}, false, none, false);
        r.before_pass(0x8000, point, 1001);
        const u16 mic[] = {0x0001, 0xBEEF, 0x1234};
        r.after_pass(mic, true, none, false);
        r.before_pass(0x8000, point, 1001);
        const std::vector<std::string> faults{"stopped at\n0x2000000", "again"};
        r.after_pass({}, false, faults, true);
        // Pass 4: opened, lifted; a negative clock.
        r.before_pass(0, std::nullopt, -5);
        r.after_pass({}, false, none, false);
        // The pass counter counts after_pass calls, so five pairs leave it at 5.
        EXPECT_EQ(r.pass(), 5u);
    }
    // Reaching here means the scope has closed, and the Recorder's destructor has written out its
    // buffer.
    EXPECT_EQ(events_of(root / "1700000000"),
              "rate 32768\n"
              "rtc 1000\n"
              "1 keys 8000\n"
              "1 touch 128 96\n"
              "2 rtc 1001\n"
              "2 mic 0001beef1234\n"
              "2 sleep\n"
              "3 fault stopped at 0x2000000\n"
              "3 fault again\n"
              "3 reset\n"
              "4 keys 0\n"
              "4 touch -\n"
              "4 rtc -5\n");
}

TEST(Recorder, BufferedUntilFullOrDropped) {
    const km::test::TempFolder dir;
    const fs::path root = dir / "recordings";
    std::optional<Recorder> r = new_recorder(root);
    const fs::path events = r->folder() / "events.txt";
    EXPECT_EQ(fs::file_size(events), 0u);  // the header waits in the buffer
    std::size_t written = 0;
    // Each pass brings a new key value, so each one adds a keys line. The loop stops at the first
    // pass whose line no longer fits, and the bound of 200 ends a loop that never flushes.
    for (u16 keys = 1; fs::file_size(events) == 0; ++keys) {
        r->before_pass(keys, std::nullopt, 1000);
        r->after_pass({}, false, {}, false);
        ASSERT_LT(keys, 200);
        // After the loop, written equals the number of passes run, which is also the index of the
        // next pass.
        written = keys;
    }
    // What has reached the file is just under one buffer's worth: it holds at most
    // events_buffer_size bytes and lacks only the one line that did not fit.
    EXPECT_LE(fs::file_size(events), events_buffer_size);
    EXPECT_GT(fs::file_size(events), events_buffer_size - 20);
    // A mic line longer than the buffer goes out whole, after what was buffered.
    const std::vector<u16> long_mic(400, 0x7fff);
    r->after_pass(long_mic, false, {}, false);
    r.reset();
    const std::string text = events_of(root / "1700000000");
    std::string mic_line = fmt::format("{} mic ", written);
    for (int i = 0; i < 400; ++i) mic_line += "7fff";
    EXPECT_TRUE(text.ends_with(mic_line + "\n"));
    // The newline count is two header lines, one keys line per pass, and the mic line.
    EXPECT_EQ(std::ranges::count(text, '\n'), 2 + static_cast<long>(written) + 1);
}

TEST(Recording, StartWritesTheSaveAndTheHeader) {
    const km::test::TempFolder dir;
    const fs::path settings = dir / "data" / "settings.json";
    const std::vector<std::string> args{"game"};
    const Bytes save(4096, 0x5A);
    ::testing::internal::CaptureStderr();
    // The arguments give rate 48000, clock -3600 and start time 1234. The folder sits in
    // recordings beside the settings file.
    std::optional<Recorder> r = start_recording(args, settings, save, 48000, -3600, 1234);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    const fs::path folder = dir / "data" / "recordings" / "1234";
    EXPECT_EQ(r->folder(), folder);
    EXPECT_EQ(err, fmt::format("recording this session: {}\n", folder.string()));
    EXPECT_EQ(read_file(folder / "start.sav"), save);
    r.reset();
    EXPECT_EQ(events_of(folder), "rate 48000\nrtc -3600\n");

    // A second start in the same second reuses the folder and starts the events again.
    const Bytes other(16, 1);
    ::testing::internal::CaptureStderr();
    // A second start at the same time 1234 goes into the same folder: start.sav is overwritten and
    // events.txt holds only the new header.
    r = start_recording(args, settings, other, 32768, 7, 1234);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    r.reset();
    EXPECT_EQ(read_file(folder / "start.sav"), other);
    EXPECT_EQ(events_of(folder), "rate 32768\nrtc 7\n");

    // Before 1970: folder 0.
    ::testing::internal::CaptureStderr();
    // A start time before the epoch (-20) gives the folder name "0".
    r = start_recording(args, settings, other, 32768, 7, -20);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->folder().filename(), "0");
}

// Recording is skipped without a message in three cases: --no-record among the arguments, no
// settings path, and the root path as settings. In none of them is a recordings folder made.
TEST(Recording, SkippedWithoutAMessage) {
    const km::test::TempFolder dir;
    const Bytes save(16, 0);
    const std::vector<std::string> plain{"game"};
    const std::vector<std::string> no_record{"game", "c", "--no-record"};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(start_recording(no_record, dir / "settings.json", save, 32768, 0, 5));
    EXPECT_FALSE(start_recording(plain, std::nullopt, save, 32768, 0, 5));
    EXPECT_FALSE(start_recording(plain, fs::path("/"), save, 32768, 0, 5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir / "recordings"));
    EXPECT_EQ(recordings_root(fs::path("settings.json")), fs::path("recordings"));
}

// A failure prints "no recording: ", the path that failed and the system's reason to stderr.
TEST(Recording, FailureIsReported) {
    const km::test::TempFolder dir;
    write_test_file(dir / "recordings", "a file where the root should be");
    const std::vector<std::string> args{"game"};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(start_recording(args, dir / "settings.json", Bytes(4, 0), 32768, 0, 5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "no recording: " + (dir / "recordings").string() + ": Not a directory\n");
    // A folder where the run's event log goes.
    fs::remove(dir / "recordings");
    fs::create_directories(dir / "recordings" / "5" / "events.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(start_recording(args, dir / "settings.json", Bytes(4, 0), 32768, 0, 5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "no recording: " + (dir / "recordings" / "5" / "events.txt").string() +
                  ": Is a directory\n");
}

TEST(Recording, RotationKeepsSevenOlderAndThePlayersFolders) {
    const km::test::TempFolder dir;
    const fs::path root = dir / "recordings";
    // Nine recordings, 101 to 109, exist before the new one is made.
    for (int i = 1; i <= 9; ++i) write_test_file(root / fmt::format("10{}", i) / "events.txt", "");
    write_test_file(root / "mine" / "events.txt", "the player's own");
    write_test_file(root / "100" / "other.txt", "no events file: not a recording");
    new_recorder(root);

    std::vector<std::string> names;
    // Only folders holding events.txt are listed. The two lowest-numbered ones are removed, "mine"
    // is kept, and 100 is neither listed nor deleted.
    const auto listed = list_recordings(root);
    ASSERT_TRUE(listed);
    for (const fs::path& p : *listed) names.push_back(p.filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"103", "104", "105", "106", "107", "108", "109",
                                               "1700000000", "mine"}));
    EXPECT_TRUE(fs::exists(root / "100" / "other.txt"));
}

TEST(Recording, RemovedAtTheEndUnlessCrashedOrKept) {
    struct Case {
        bool crashed;
        bool keep;
        bool stays;
    };
    // The folder stays if the session crashed or keeping was asked for; otherwise it is deleted.
    for (const Case c :
         {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
        const km::test::TempFolder dir;
        const fs::path folder = dir / "recordings" / "5";
        write_test_file(folder / "events.txt", "rate 1\n");
        finish_recording(folder, c.crashed, c.keep);
        EXPECT_EQ(fs::exists(folder), c.stays) << c.crashed << c.keep;
    }
    // With no folder there is nothing to do, and the call must not fail.
    finish_recording(std::nullopt, false, false);
}

// The game thread writes the lines around each pass.
TEST(Recording, TheGameThreadRecordsEveryPass) {
    const km::test::TempFolder dir;
    const fs::path root = dir / "recordings";
    test::GameThreadHarness h;
    // A clock of 0 gives the header "rtc 0".
    h.recorder = new_recorder(root, 0);
    h.quit_at = 1500ms;
    h.at(500ms, [](InputState& in) { in.lid_closed = true; });
    h.at(700ms, [](InputState& in) { in.lid_closed = false; });
    h.at(800ms, [](InputState& in) { in.touch = TouchPoint{128, 96}; });
    h.at(850ms, [](InputState& in) { in.touch.reset(); });
    // The lid bit puts the guest to sleep. Pass 3 yields mic samples and a two-line fault, and
    // pass 4 reports a reset.
    h.during = [](GuestMachine& m, std::size_t index) {
        if (m.keys_in & 0x8000) m.asleep = true;
        if (index == 3) {
            m.mic.mic_log = {0x10, 0x20};
            m.faults = {"two\nlines"};
        }
        return index == 4 ? pass_reset : pass_done;
    };
    h.run();
    // Gives the index of the first pass at or after time t.
    auto pass_at = [&](std::chrono::nanoseconds t) {
        return std::ranges::find_if(h.passes, [&](const auto& p) { return p.at >= t; }) -
               h.passes.begin();
    };
    const auto slept = pass_at(500ms);
    // A sleeping guest runs no pass until the lid opens, so the pass after the sleep is already at
    // 700ms or later.
    const auto opened = slept + 1;
    EXPECT_GE(h.passes[opened].at, 700ms);
    // The first second of the run shows up as "rtc 1" at the first pass at or after 1s.
    EXPECT_EQ(events_of(root / "1700000000"),
              fmt::format("rate 32768\nrtc 0\n"
                          "3 mic 00100020\n3 fault two lines\n4 reset\n"
                          "{0} keys 8000\n{0} sleep\n{1} keys 0\n"
                          "{2} touch 128 96\n{3} touch -\n{4} rtc 1\n",
                          slept, opened, pass_at(800ms), pass_at(850ms), pass_at(1s)));
}

}  // namespace
}  // namespace km::app
