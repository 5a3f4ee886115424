// The output stream runs on SDL's disk driver, which writes every buffer to a file.

#include "platform/audio_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include "support/disk_audio.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"

namespace km {
namespace {

TEST(AudioOutput, DiskDriverGetsFortyEightKilohertzStereo) {
    test::DiskAudio disk;
    std::vector<float> written;
    {
        auto output = AudioOutput::open_default();
        ASSERT_TRUE(output) << output.error().text;
        const AudioConfig config = output->config();
        // With no configuration from the disk driver, the stream gets 48 kHz stereo.
        EXPECT_EQ(config.rate, 48000u);
        EXPECT_EQ(config.channels, 2u);
        ASSERT_GT(config.buffer_frames, 0u);

        // Every buffer counts on from the last one; the fill sees whole buffers of the
        // granted size.
        std::atomic<bool> whole{true};
        float next = 1;
        output->start(
            [&](std::span<float> samples, std::uint32_t channels) {
                // Samples are interleaved, so a whole buffer is 2 * buffer_frames floats. Anything
                // else marks a partial buffer.
                if (channels != 2 || samples.size() != 2 * std::size_t{config.buffer_frames})
                    whole = false;
                for (float& v : samples) v = next++;
            },
            [](std::string_view) {});
        // Until a filled buffer has reached the file (see wait_until).
        test::wait_until([&] {
            const std::vector<float> so_far = disk.samples();
            return std::any_of(so_far.begin(), so_far.end(), [](float v) { return v != 0; });
        });
        // The second stream is pointed at another file, so the first file keeps only what the
        // first stream wrote.
        setenv("SDL_DISKAUDIOFILE", (disk.folder() / "second.raw").c_str(), 1);
        // Replacing the stream closes the first one. After that the fill no longer runs, and whole
        // and the file can be read without a race.
        output = AudioOutput::open_default();  // closes the first stream
        ASSERT_TRUE(output);
        EXPECT_TRUE(whole);
    }
    const std::vector<float> samples = disk.samples();
    // Paused, the device played silence; then the fill's numbers follow without a gap.
    const auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return v != 0; });
    ASSERT_NE(first, samples.end());
    EXPECT_TRUE(std::all_of(samples.begin(), first, [](float v) { return v == 0; }));
    float expected = 1;
    // The first 65535 filled values must each be one more than the last, which shows no buffer was
    // dropped or repeated between them.
    for (auto it = first; it != samples.end() && expected < 65536; ++it) {
        ASSERT_EQ(*it, expected);
        ++expected;
    }
}

TEST(AudioOutput, NoDriverNoDevice) {
    // An unknown driver name leaves SDL with no device, so opening fails with this text.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const auto output = AudioOutput::open_default();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text, "no audio output device");
}

TEST(AudioOutput, ALostDeviceIsReported) {
    test::DiskAudio disk;
    auto output = AudioOutput::open_default();
    ASSERT_TRUE(output) << output.error().text;
    std::vector<std::string> errors;
    output->start([](std::span<float> samples,
                     std::uint32_t) { std::fill(samples.begin(), samples.end(), 0.0f); },
                  [&](std::string_view text) { errors.emplace_back(text); });
    // The event SDL posts when the device goes away, for another device and for this one.
    SDL_Event event{};
    event.type = SDL_AUDIODEVICEREMOVED;
    // 0x7FFF is an id this stream did not open, so its removal is ignored.
    event.adevice.which = 0x7FFF;
    SDL_PushEvent(&event);
    EXPECT_TRUE(errors.empty());
    SDL_AudioDeviceID device = 0;
    // The open device is found by probing ids 1 to 63 for the first whose status is not stopped.
    for (SDL_AudioDeviceID id = 1; id < 64 && device == 0; ++id) {
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED) device = id;
    }
    ASSERT_NE(device, 0u);
    event.adevice.which = device;
    // A removal with the capture flag set is ignored even when the id matches.
    event.adevice.iscapture = 1;  // a capture device of the same number
    SDL_PushEvent(&event);
    EXPECT_TRUE(errors.empty());
    event.adevice.iscapture = 0;
    SDL_PushEvent(&event);
    // Only an output removal with this stream's id is reported, and exactly once.
    EXPECT_EQ(errors, std::vector<std::string>{"the output device was removed"});
}

TEST(AudioOutput, NamedDeviceTellsItsConfigurationFirst) {
    test::DiskAudio disk;
    // The disk driver lists its one device, with no configuration of its own.
    const std::vector<std::string> names = output_device_names();
    ASSERT_EQ(names, std::vector<std::string>{"System audio output device"});
    // The three cases are the default device, the listed name and an unknown name. Each opens, and
    // each reports through the callback exactly one configuration, equal to config().
    for (const std::optional<std::string>& name :
         {std::optional<std::string>{}, std::optional<std::string>{names[0]},
          std::optional<std::string>{"not a device"}}) {
        std::vector<AudioConfig> told;
        auto output = AudioOutput::open(name, [&](const AudioConfig& c) { told.push_back(c); });
        ASSERT_TRUE(output) << output.error().text;
        EXPECT_EQ(told, std::vector<AudioConfig>{output->config()});
        EXPECT_EQ(output->config().rate, 48000u);
        EXPECT_EQ(output->config().channels, 2u);
    }
}

TEST(AudioOutput, NoOutputDevice) {
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    EXPECT_TRUE(output_device_names().empty());
    bool told = false;
    // open reports a different error text from open_default's. When opening fails, the callback is
    // never called.
    const auto output = AudioOutput::open(std::nullopt, [&](const AudioConfig&) { told = true; });
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text, "no output device");
    EXPECT_FALSE(told);
}

TEST(AudioInput, CaptureFormats) {
    struct Case {
        std::uint16_t sdl;
        Result<SampleFormat> expect;
    };
    // 16-bit signed and unsigned samples are accepted in either byte order, and float in either
    // order. 8-bit and 32-bit integer formats are rejected with text naming the format, the same
    // text for both byte orders.
    for (const Case& c : {
             Case{AUDIO_S16LSB, SampleFormat::i16},
             Case{AUDIO_S16MSB, SampleFormat::i16},
             Case{AUDIO_U16LSB, SampleFormat::u16},
             Case{AUDIO_U16MSB, SampleFormat::u16},
             Case{AUDIO_F32LSB, SampleFormat::f32},
             Case{AUDIO_F32MSB, SampleFormat::f32},
             Case{AUDIO_S8, fail("unsupported sample format I8")},
             Case{AUDIO_U8, fail("unsupported sample format U8")},
             Case{AUDIO_S32LSB, fail("unsupported sample format I32")},
             Case{AUDIO_S32MSB, fail("unsupported sample format I32")},
         })
        EXPECT_EQ(capture_format(c.sdl), c.expect) << std::hex << c.sdl;
}

TEST(AudioInput, DiskDriverReadsItsFile) {
    const test::TempFolder folder;
    const auto file = folder / "in.raw";
    std::vector<std::int16_t> recorded(20000);
    // i * 3 exceeds the int16 range partway through, so the stored values wrap.
    for (std::size_t i = 0; i < recorded.size(); ++i)
        recorded[i] = static_cast<std::int16_t>(i * 3);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(recorded.data()),
               static_cast<std::streamsize>(recorded.size() * sizeof(std::int16_t)));
    // ScopedEnv sets the variables for this test only and puts them back at scope end.
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    const test::ScopedEnv input_file("SDL_DISKAUDIOFILEIN", file.string());

    auto input = AudioInput::open_default();
    ASSERT_TRUE(input) << input.error().text;
    // No configuration from the driver: 48 kHz mono signed 16-bit, as asked.
    EXPECT_EQ(input->config(), (AudioInputConfig{48000, 1, SampleFormat::i16}));
    std::mutex mutex;
    std::vector<std::int16_t> captured;
    input->start(
        [&](const AudioInput::Samples& samples) {
            // Only the signed 16-bit alternative of the sample variant is collected. The lock
            // guards captured against the waiting loop, since the callback runs on another thread.
            const auto* values = std::get_if<std::span<const std::int16_t>>(&samples);
            const std::scoped_lock lock(mutex);
            if (values) captured.insert(captured.end(), values->begin(), values->end());
        },
        [](std::string_view) {});
    test::wait_until([&] {
        const std::scoped_lock lock(mutex);
        return captured.size() >= recorded.size();
    });
    // Closing the stream stops the callback, so captured can then be read without the lock.
    input = AudioInput::open_default();  // closes the first stream
    ASSERT_GE(captured.size(), recorded.size());
    // Capture may run longer than the file, so only the leading samples are compared with the
    // recording.
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), captured.begin()));
}

TEST(AudioInput, NoInputDevice) {
    const test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    const auto input = AudioInput::open_default();
    ASSERT_FALSE(input);
    // The input path's error text differs from both output-side messages.
    EXPECT_EQ(input.error().text, "no input device");
}

}  // namespace
}  // namespace km
