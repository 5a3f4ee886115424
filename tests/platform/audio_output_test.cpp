// The output stream runs on SDL's disk driver, which writes every buffer to a file.

#include "platform/audio_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include "support/disk_audio.hpp"

namespace km {
namespace {

TEST(AudioOutput, DiskDriverGetsFortyEightKilohertzStereo) {
    test::DiskAudio disk;
    std::vector<float> written;
    {
        auto output = AudioOutput::open_default();
        ASSERT_TRUE(output) << output.error().text;
        const AudioConfig config = output->config();
        EXPECT_EQ(config.rate, 48000u);
        EXPECT_EQ(config.channels, 2u);
        ASSERT_GT(config.buffer_frames, 0u);

        // Every buffer counts on from the last one; the fill sees whole buffers of the
        // granted size.
        std::atomic<bool> whole{true};
        float next = 1;
        output->start(
            [&](std::span<float> samples, std::uint32_t channels) {
                if (channels != 2 || samples.size() != 2 * std::size_t{config.buffer_frames})
                    whole = false;
                for (float& v : samples) v = next++;
            },
            [](std::string_view) {});
        std::this_thread::sleep_for(
            std::chrono::duration<double>(3.0 * config.buffer_frames / 48000));
        setenv("SDL_DISKAUDIOFILE", (disk.folder() / "second.raw").c_str(), 1);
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
    for (auto it = first; it != samples.end() && expected < 65536; ++it) {
        ASSERT_EQ(*it, expected);
        ++expected;
    }
}

TEST(AudioOutput, NoDriverNoDevice) {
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
    event.adevice.which = 0x7FFF;
    SDL_PushEvent(&event);
    EXPECT_TRUE(errors.empty());
    SDL_AudioDeviceID device = 0;
    for (SDL_AudioDeviceID id = 1; id < 64 && device == 0; ++id) {
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED) device = id;
    }
    ASSERT_NE(device, 0u);
    event.adevice.which = device;
    SDL_PushEvent(&event);
    EXPECT_EQ(errors, std::vector<std::string>{"the output device was removed"});
}

}  // namespace
}  // namespace km
