#include "platform/audio_output.hpp"

#include <cstring>
#include <utility>

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

namespace km {

struct AudioOutput::State {
    SDL_AudioDeviceID device = 0;
    AudioConfig config;
    Fill fill;
    ErrorHandler on_error;
    bool watching = false;

    static void SDLCALL pump(void* user, Uint8* stream, int length) {
        auto* state = static_cast<State*>(user);
        const std::span samples(reinterpret_cast<float*>(stream),
                                static_cast<std::size_t>(length) / sizeof(float));
        if (state->fill) {
            state->fill(samples, state->config.channels);
        } else {
            std::memset(stream, 0, static_cast<std::size_t>(length));
        }
    }

    // SDL tells of a lost device only through its event queue; the watch sees the event as it
    // is posted, on the audio thread.
    static int SDLCALL watch(void* user, SDL_Event* event) {
        const auto* state = static_cast<const State*>(user);
        if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
            event->adevice.which == state->device && state->on_error)
            state->on_error("the output device was removed");
        return 1;
    }

    ~State() {
        if (watching) SDL_DelEventWatch(watch, this);
        if (device != 0) SDL_CloseAudioDevice(device);
    }
};

namespace {

// Holds SDL's audio and event subsystems while a stream exists.
struct Subsystems {
    bool audio = false;
    bool events = false;

    Subsystems() = default;
    Subsystems(const Subsystems&) = delete;
    Subsystems& operator=(const Subsystems&) = delete;
    ~Subsystems() {
        if (audio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        if (events) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    }
};

}  // namespace

Result<AudioOutput> AudioOutput::open_default() {
    auto subsystems = std::make_unique<Subsystems>();
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return fail_text(SDL_GetError());
    subsystems->events = true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail("no audio output device");
    subsystems->audio = true;

    SDL_AudioSpec wanted{};
    SDL_AudioSpec preferred{};
    if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0) {
        wanted.freq = preferred.freq;
        wanted.channels = preferred.channels;
    } else if (SDL_GetNumAudioDevices(0) <= 0) {
        return fail("no audio output device");
    } else {
        wanted.freq = 48000;
        wanted.channels = 2;
    }
    wanted.format = AUDIO_F32SYS;
    wanted.samples = 0;  // SDL's default buffer
    wanted.callback = State::pump;

    auto state = std::make_unique<State>();
    wanted.userdata = state.get();
    SDL_AudioSpec granted{};
    state->device =
        SDL_OpenAudioDevice(nullptr, 0, &wanted, &granted,
                            SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (state->device == 0) return fail_text(SDL_GetError());
    state->config = {static_cast<std::uint32_t>(granted.freq), granted.channels, granted.samples};
    // The subsystems now stay up until the stream closes.
    subsystems->audio = false;
    subsystems->events = false;
    return AudioOutput(std::move(state));
}

AudioOutput::AudioOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
    if (this != &other) {
        const AudioOutput closed(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

AudioOutput::~AudioOutput() {
    if (!state_) return;
    state_.reset();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

const AudioConfig& AudioOutput::config() const {
    return state_->config;
}

void AudioOutput::start(Fill fill, ErrorHandler on_error) {
    SDL_LockAudioDevice(state_->device);
    state_->fill = std::move(fill);
    state_->on_error = std::move(on_error);
    SDL_UnlockAudioDevice(state_->device);
    if (!state_->watching) {
        SDL_AddEventWatch(State::watch, state_.get());
        state_->watching = true;
    }
    SDL_PauseAudioDevice(state_->device, 0);
}

}  // namespace km
