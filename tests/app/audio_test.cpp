/*
 * Checks the audio side of the app: turning a reserve in milliseconds into a count of sample
 * values, an output callback that waits for that reserve, trims an overfull queue, reports running
 * dry, applies the volume and spreads stereo frames over the device's channels, and the choice of
 * output device. It also covers the sound stream and microphone opened through SDL drivers picked
 * by environment variables, a microphone callback that folds frames to mono, and the developer
 * tool's tone and mic commands run as a separate program. The callback tests drive it by hand
 * through an Output, whose clock and printing the test controls.
 */
#include "app/audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_audio.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"

namespace km::app {
namespace {

using std::chrono::milliseconds;

// Counts are values, two per frame, from whole frames: 150 ms at 32,768 Hz is 4,915.2 frames,
// floored to 4,915, so 9,830 values. The reserve stops at 250 ms, so 400 ms gives the same 24,000
// as 250 ms, and the largest inputs give 1,073,741,823 frames times two in the u64 result.
TEST(AudioTarget, ReserveInValues) {
    struct Case {
        u32 ms;
        u32 rate;
        u64 target;
    };
    for (const Case& c : {Case{150, 48000, 14400}, Case{150, 32768, 9830}, Case{0, 48000, 0},
                          Case{250, 48000, 24000},
                          // Beyond what the sound emulation keeps queued: it would never play.
                          Case{400, 48000, 24000}, Case{0xFFFFFFFF, 0xFFFFFFFF, 2147483646}})
        EXPECT_EQ(audio_target(c.ms, c.rate), c.target) << c.ms << " ms at " << c.rate;
}

// An output callback over a queue of its own, with a clock the test moves and the lines it
// printed.
struct Output {
    // Shared with the callback through the state: the test fills and reads it while the callback
    // takes from it.
    std::shared_ptr<AudioQueue> queue = std::make_shared<AudioQueue>();
    std::shared_ptr<SharedVolume> volume = std::make_shared<SharedVolume>(100);
    // What the callback reads as now; it starts at the clock's zero and moves only when a test
    // adds to it.
    AudioClock::time_point clock{};
    std::vector<std::string> lines;
    AudioOutputState state;

    // The lambdas capture this, so an Output must stay where it was built; a copy or move would
    // leave the state reading another object's clock and lines. The start is set to the same zero
    // as the clock, so adding 1,500 ms makes a report read 1.500 s.
    Output(u64 target, u32 channels) {
        state = new_audio_output_state(queue, volume, target, channels);
        state.now = [this] { return clock; };
        state.start = clock;
        state.print = [this](std::string_view line) { lines.emplace_back(line); };
    }

    void push(std::vector<float> values) {
        queue->with_values(
            [&](std::deque<float>& q) { q.insert(q.end(), values.begin(), values.end()); });
    }
    std::vector<float> queued() {
        return queue->with_values(
            [](const std::deque<float>& q) { return std::vector<float>(q.begin(), q.end()); });
    }
    // One buffer of `values` sample values, filled with a mark the callback must overwrite.
    std::vector<float> play(std::size_t values) {
        // Any 99 left after the call would show a place the callback did not write.
        std::vector<float> buffer(values, 99.0f);
        audio_output_callback(state, buffer);
        return buffer;
    }
};

// Sample values k / 2^17, which every step of the callback keeps exact.
constexpr float unit = 1.0f / 131072;
// Values start at one unit, so none is zero and none can be mistaken for silence; with the default
// first of 1, ramp(4) gives units 1 to 4.
std::vector<float> ramp(std::size_t count, float first = 1) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = (first + static_cast<float>(i)) * unit;
    return values;
}
// Turns whole multiples into the same exact values ramp makes, for spelling out expected buffers.
std::vector<float> units(std::vector<float> multiples) {
    for (float& v : multiples) v *= unit;
    return multiples;
}

TEST(AudioOutputCallback, SilentUntilTheReserveIsQueued) {
    // With a reserve of 6 values, 4 queued keep the callback silent and untouched; once 2 more
    // make 6 it is primed and plays from the oldest, leaving 2. Filling the reserve is not counted
    // as running dry, so nothing is printed.
    Output out(6, 2);
    out.push({0.1f, 0.2f, 0.3f, 0.4f});
    EXPECT_EQ(out.play(4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(out.queued().size(), 4u);  // nothing taken while priming
    EXPECT_FALSE(out.state.primed);

    out.push({0.5f, 0.6f});
    EXPECT_EQ(out.play(4), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_TRUE(out.state.primed);
    EXPECT_TRUE(out.lines.empty());
}

TEST(AudioOutputCallback, TrimsToFourTimesTheReserve) {
    // 48 kHz and 150 ms: 14,400 values in reserve, at most 57,600 queued.
    Output out(audio_target(150, 48000), 2);
    EXPECT_EQ(out.state.target, 14400u);
    // 70,000 values against a cap of 57,600: the oldest 12,400 are dropped, so the first value
    // played is number 12,401, and four are taken from what is left.
    out.push(ramp(70000));
    const std::vector<float> played = out.play(4);
    // Whole frames from the oldest end went; playing takes on from the first one left.
    EXPECT_EQ(played, ramp(4, 70000 - 57600 + 1));
    EXPECT_EQ(out.queued().size(), 57600u - 4);

    // An odd excess still removes whole frames.
    Output odd(2, 2);
    // A reserve of 2 caps the queue at 8; 11 values exceed it by 3, but only whole frames go, so 4
    // are dropped, playing starts at the fifth, and the seventh to eleventh remain.
    odd.push(ramp(11));
    EXPECT_EQ(odd.play(2), units({5, 6}));
    EXPECT_EQ(odd.queued(), units({7, 8, 9, 10, 11}));
}

TEST(AudioOutputCallback, UnderrunsAreReportedAndWaitForTheReserve) {
    Output out(2, 2);
    out.clock += milliseconds(1500);
    // Three values meet the reserve of 2, so the callback is primed, but a buffer of 6 asks for
    // three frames and the queue holds one and a half.
    out.push({0.5f, 0.25f, 0.125f});
    // The second frame finds one value: dry. It stays, and the rest of the buffer is silent.
    EXPECT_EQ(out.play(6), (std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0}));
    EXPECT_EQ(out.queued(), std::vector<float>{0.125f});
    EXPECT_EQ(out.lines, std::vector<std::string>{"audio ran dry at 1.500 s"});
    EXPECT_FALSE(out.state.primed);

    // Silent, without a new line, until the reserve is back.
    out.clock += milliseconds(100);
    // One value is below the reserve of 2, so the callback stays unprimed and silent; waiting for
    // the reserve is not reported as a new underrun.
    EXPECT_EQ(out.play(2), std::vector<float>(2, 0.0f));
    EXPECT_EQ(out.lines.size(), 1u);

    out.push({0.75f});
    out.clock += milliseconds(650);
    // The pushed value brings the queue to 2 and primes it again; the next frame runs dry, and the
    // report gives both the time since the start, 2.250 s, and since the last report, 2.250 −
    // 1.500 = 0.750 s.
    EXPECT_EQ(out.play(4), (std::vector<float>{0.125f, 0.75f, 0, 0}));
    EXPECT_EQ(out.lines.back(), "audio ran dry at 2.250 s (0.750 s after the last time)");
}

TEST(AudioOutputCallback, VolumeAndClamp) {
    Output out(2, 2);
    out.push({0.5f, -0.5f, 3.0f, -3.0f});
    out.volume->set(50);
    // Volume 50 halves each value; at 100 the second pair, 3.0 and −3.0, comes out clamped to 1
    // and −1.
    EXPECT_EQ(out.play(2), (std::vector<float>{0.25f, -0.25f}));
    out.volume->set(100);
    EXPECT_EQ(out.play(2), (std::vector<float>{1.0f, -1.0f}));

    // Volume 0 still drains the queue.
    out.push(ramp(8));
    out.volume->set(0);
    // The eight values still leave the queue though all that plays is silence.
    EXPECT_EQ(out.play(8), std::vector<float>(8, 0.0f));
    EXPECT_TRUE(out.queued().empty());
}

TEST(AudioOutputCallback, DeviceChannels) {
    struct Case {
        u32 channels;
        std::size_t values;
        std::vector<float> expect;
    };
    // Left and right go to the first two channels; a mono device hears the left one; the last
    // frame of a buffer may be cut short.
    for (const Case& c : {Case{4, 12, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}}, Case{1, 3, {1, 3, 5}},
                          Case{2, 5, {1, 2, 3, 4, 5}}, Case{3, 7, {1, 2, 0, 3, 4, 0, 5}}}) {
        // Six ramp values are three stereo frames. On four channels each frame fills the first two
        // and zeros the rest; mono hears one value per frame, its left. Five values on two
        // channels and seven on three cut the third frame after its left value, yet its right
        // value is taken too, since the queue ends empty.
        Output out(2, c.channels);
        out.push(ramp(6));
        EXPECT_EQ(out.play(c.values), units(c.expect)) << c.channels << " channels";
        EXPECT_TRUE(out.queued().empty()) << c.channels << " channels";
    }
}

TEST(OutputDevice, Choice) {
    const std::vector<std::string> devices{"Speakers", "Headphones", "Headphones"};
    std::optional<std::string> missing = "stale";
    // A request of none keeps the default and clears a message left from before; a listed name is
    // returned as given, duplicates in the list not mattering, while a name found nowhere returns
    // none and sets the message to print.
    EXPECT_EQ(choose_output_device(std::nullopt, devices, missing), std::nullopt);
    EXPECT_EQ(missing, std::nullopt);
    EXPECT_EQ(choose_output_device("Headphones", devices, missing), "Headphones");
    EXPECT_EQ(missing, std::nullopt);
    // Names match exactly.
    EXPECT_EQ(choose_output_device("headphones", devices, missing), std::nullopt);
    EXPECT_EQ(missing, "the output device headphones is not there: the default plays");
}

// --- The stream on SDL's disk driver

std::vector<std::string> program(std::vector<std::string> args) {
    // Puts a program name first, as in a real argument list, so options start at the second word.
    args.insert(args.begin(), "game");
    return args;
}

TEST(SoundOutput, MuteTouchesNothing) {
    // The driver named does not exist, so opening any device would fail; with --mute none is
    // tried, and the bad --audio-ms value is not even refused.
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    const auto sound = start_sound_output(program({"--audio-ms", "x", "--mute"}), "Speakers",
                                          std::make_shared<SharedVolume>(100));
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->queue, nullptr);
    EXPECT_FALSE(sound->stream);
    EXPECT_FALSE(sound->error);
}

TEST(SoundOutput, Failures) {
    const auto volume = std::make_shared<SharedVolume>(100);
    // A value that is no number is refused with exit code 1 before any device is tried.
    const auto bad = start_sound_output(program({"--audio-ms", "-1"}), std::nullopt, volume);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (CliExit{1, "--audio-ms needs a number"}));

    const test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    testing::internal::CaptureStderr();
    // Without a device the start still succeeds: the result carries the error and no queue or
    // stream, and the reason is printed once to the error stream.
    const auto none = start_sound_output(program({}), std::nullopt, volume);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no sound: no output device\n");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->error, "no output device");
    EXPECT_EQ(none->queue, nullptr);
    EXPECT_FALSE(none->stream);
}

TEST(SoundOutput, PlaysTheQueueOnTheDefaultDevice) {
    const test::DiskAudio disk;
    const auto volume = std::make_shared<SharedVolume>(50);
    testing::internal::CaptureStderr();
    // The named device is absent, so a line says the default plays and the stream still opens on
    // it.
    auto sound = start_sound_output(program({"--audio-ms", "10"}), "No Such Device", volume);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        err.starts_with("the output device No Such Device is not there: the default "
                        "plays\n"))
        << err;
    ASSERT_TRUE(sound);
    ASSERT_TRUE(sound->stream) << *sound->error;
    EXPECT_EQ(sound->rate, 48000u);
    ASSERT_NE(sound->queue, nullptr);

    // 10 ms at 48 kHz: a reserve of 960 values, which 2,000 exceed.
    std::vector<float> values(2000);
    // Values k/4096 stay exact when volume 50 halves them. 10 ms at 48 kHz is 480 frames, a
    // reserve of 960 values, so the 2,000 appended at once prime the callback and play without a
    // gap.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1) / 4096;
    sound->queue->append(values, audio_queue_cap(sound->rate));
    test::wait_until([&] { return sound->queue->size() == 0; });
    sound->stream.reset();

    const std::vector<float> written = disk.samples();
    // Silence comes first while the reserve fills; since every queued value is above zero, the
    // first nonzero one marks where the queue starts.
    const auto first = std::find_if(written.begin(), written.end(), [](float v) { return v != 0; });
    ASSERT_GE(written.end() - first, 2000);
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(first[static_cast<std::ptrdiff_t>(i)], values[i] / 2) << i;
}

// --- Microphone

TEST(MicrophoneCallback, FramesBecomeMonoSamples) {
    struct Case {
        const char* what;
        u32 channels;
        std::function<void(const MicInputState&)> feed;
        std::vector<float> expect;
    };
    // Each output value is the average of a frame's channels: I16 is divided by 32,768, U16 first
    // has 32,768 taken off, so 32,768 gives 0, 0 gives −1 and 65,535 gives 32,767/32,768. I16
    // 1,000 and 3,000 average to 2,000/32,768; F32 1.0, 0.5 and 0.0 to 0.5. A value after the last
    // whole frame is dropped.
    const std::vector<Case> cases{
        {"I16 stereo",
         2,
         [](const MicInputState& s) {
             const std::int16_t v[] = {1000, 3000, -32768, -32768, 7};
             microphone_callback(s, v);  // the odd last value is half a frame
         },
         {2000.0f / 32768, -1.0f}},
        {"U16 mono",
         1,
         [](const MicInputState& s) {
             const std::uint16_t v[] = {32768, 0, 65535};
             microphone_callback(s, v);
         },
         {0.0f, -1.0f, 32767.0f / 32768}},
        {"F32 three channels",
         3,
         [](const MicInputState& s) {
             const float v[] = {0.25f, 0.25f, 0.25f, 1.0f, 0.5f, 0.0f, 1.0f};
             microphone_callback(s, v);
         },
         {0.25f, 0.5f}},
    };
    for (const Case& c : cases) {
        // A cap of 100 is more than any case delivers, so nothing is trimmed.
        const MicInputState state{std::make_shared<AudioQueue>(), 100, c.channels};
        c.feed(state);
        const auto got = state.buffer->with_values(
            [](const std::deque<float>& q) { return std::vector<float>(q.begin(), q.end()); });
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

TEST(MicrophoneCallback, KeepsTheNewestSecond) {
    // The cap for 1,000 Hz holds one second, 1,000 values. The first call adds 700; the second
    // adds 800, making 1,500, so the oldest 500 go, which shows trimming across calls.
    const MicInputState state{std::make_shared<AudioQueue>(), mic_buffer_cap(1000), 1};
    std::vector<float> values(1500);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 2048;
    microphone_callback(state, std::span<const float>(values).first(700));
    microphone_callback(state, std::span<const float>(values).subspan(700));
    const auto got = state.buffer->with_values(
        [](const std::deque<float>& q) { return std::vector<float>(q.begin(), q.end()); });
    EXPECT_EQ(got, std::vector<float>(values.begin() + 500, values.end()));
}

TEST(Microphone, DiskDriverDeliversTheFile) {
    const test::TempFolder folder;
    const auto file = folder / "in.raw";
    std::vector<std::int16_t> recorded(48000);
    // A second of mono 16-bit values at 48 kHz, a ramp from −1,000 to 999 repeating every 2,000
    // samples.
    for (std::size_t i = 0; i < recorded.size(); ++i)
        recorded[i] = static_cast<std::int16_t>(static_cast<int>(i % 2000) - 1000);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(recorded.data()),
               static_cast<std::streamsize>(recorded.size() * sizeof(std::int16_t)));
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    // SDL's disk driver takes its input from the file named in this variable.
    const test::ScopedEnv input("SDL_DISKAUDIOFILEIN", file.string());

    // microphone_opener returns a function that opens the device; calling it gives the stream or
    // an error with text.
    auto opened = microphone_opener()();
    ASSERT_TRUE(opened) << opened.error().text;
    const std::unique_ptr<MicrophoneStream> mic = std::move(*opened);
    EXPECT_EQ(mic->rate(), 48000u);
    const auto buffer = mic->buffer();
    // The driver delivers over time, so this waits up to 10 s for 4,000 values; if fewer come, the
    // size check fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (buffer->size() < 4000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    const auto got = buffer->with_values([](const std::deque<float>& q) {
        return std::vector<float>(q.begin(), q.begin() + std::min<std::size_t>(q.size(), 4000));
    });
    ASSERT_EQ(got.size(), 4000u);
    // Mono 16-bit input arrives unchanged but for the scale of 1/32,768.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<float>(recorded[i]) / 32768) << i;
}

TEST(Microphone, NoInputDevice) {
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    const auto mic = microphone_opener()();
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().text, "no input device");
}

// --- The developer tool

test::RunResult kmdev(const std::vector<std::string>& args) {
    // Runs the developer tool at KMDEV_PATH as its own process and collects its exit code and both
    // streams.
    return test::run_program(KMDEV_PATH, args);
}

TEST(KmdevTone, ASineAtTheVolume) {
    const test::DiskAudio disk;
    const auto run =
        kmdev({"tone", "--hz", "440", "--amp", "0.5", "--volume", "50", "--seconds", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out, "rate=48000\nchannels=2\n");

    // Both channels alike, 0.25 x sine at 440 Hz. Silent frames are left out: the reserve's
    // before the tone, and any gap a busy machine made the queue run dry for.
    const std::vector<float> written = disk.samples();
    std::vector<float> tone;
    for (std::size_t i = 0; i + 1 < written.size(); i += 2) {
        ASSERT_EQ(written[i], written[i + 1]) << i;
        if (written[i] != 0) tone.push_back(written[i]);
    }
    // 24,000 nonzero frames are half of the second asked for; amplitude 0.5 at volume 50 should
    // play at 0.25.
    ASSERT_GE(tone.size(), 24000u);
    double squares = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        squares += double{tone[i]} * tone[i];
        if (i > 0 && (tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
    }
    const auto frames = static_cast<double>(tone.size());
    // A sine of peak 0.25 has an RMS of 0.25/√2, about 0.177.
    EXPECT_NEAR(std::sqrt(squares / frames), 0.25 / std::sqrt(2.0), 0.005);
    // A sine crosses zero twice a cycle, so half the crossings over the tone's length in seconds
    // is its frequency: 48,000 frames with 880 crossings give 440.
    EXPECT_NEAR(static_cast<double>(crossings) / 2 / (frames / 48000), 440, 10);
}

TEST(KmdevMic, MeasuresWhatArrives) {
    const test::TempFolder folder;
    const auto file = folder / "in.raw";
    // A square wave of +-8192 for longer than the run: mean 0, RMS 0.25.
    std::vector<std::int16_t> recorded(96000);
    for (std::size_t i = 0; i < recorded.size(); ++i)
        recorded[i] = (i / 50) % 2 == 0 ? 8192 : -8192;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(recorded.data()),
               static_cast<std::streamsize>(recorded.size() * sizeof(std::int16_t)));
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    const test::ScopedEnv input("SDL_DISKAUDIOFILEIN", file.string());

    const auto run = kmdev({"mic", "--seconds", "0.5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("microphone: 48000 Hz\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.starts_with("format=I16\nchannels=1\nsamples=")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\nrms=0.250000\n")) << run.out;
}

TEST(KmdevAudio, Refusals) {
    const std::string tone_usage =
        "usage: kmdev tone --hz F --amp A --volume V --seconds S [--audio-ms N]\n";
    // Refused: nothing given, no --seconds, volume above 100, zero seconds, an unknown option, and
    // --hz given twice; for mic, no option, no value, a negative value and an unknown option. Each
    // exits 1 with the usage alone on the error stream.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"tone"},
             {"tone", "--hz", "440", "--amp", "0.5", "--volume", "50"},
             {"tone", "--hz", "440", "--amp", "0.5", "--volume", "101", "--seconds", "1"},
             {"tone", "--hz", "440", "--amp", "0.5", "--volume", "5", "--seconds", "0"},
             {"tone", "--hz", "440", "--amp", "0.5", "--volume", "5", "--seconds", "1", "--x"},
             {"tone", "--hz", "1", "--hz", "2", "--amp", "0.5", "--volume", "5", "--seconds",
              "1"}}) {
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, tone_usage);
    }
    const std::string mic_usage = "usage: kmdev mic --seconds S\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"mic"}, {"mic", "--seconds"}, {"mic", "--seconds", "-1"}, {"mic", "--s", "1"}}) {
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, mic_usage);
    }

    const test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    // A following word that starts with two dashes counts as no value, and this is refused before
    // any device is tried.
    const auto tone = kmdev({"tone", "--hz", "440", "--amp", "0.5", "--volume", "5", "--seconds",
                             "1", "--audio-ms", "--x"});
    EXPECT_EQ(tone.exit_code, 1);
    EXPECT_EQ(tone.err, "--audio-ms needs a value\n");
    // Unlike start_sound_output, which returns a soundless result, the tool exits 1 when no output
    // device opens.
    const auto silent =
        kmdev({"tone", "--hz", "440", "--amp", "0.5", "--volume", "5", "--seconds", "1"});
    EXPECT_EQ(silent.exit_code, 1);
    EXPECT_EQ(silent.err, "no sound: no output device\n");
    const auto deaf = kmdev({"mic", "--seconds", "1"});
    EXPECT_EQ(deaf.exit_code, 1);
    EXPECT_EQ(deaf.err, "no microphone: no input device\n");
}

}  // namespace
}  // namespace km::app
