/*
 * Opens SDL audio devices for playback and for capture, each behind a heap-held State that owns
 * its SDL subsystem holds, the open device, the granted configuration and the caller's callback.
 * The open functions read the device's preferred spec and ask SDL to convert to it, or fall back
 * to 48000 Hz with rate and channel changes allowed. They then record what SDL granted and hand
 * the State to the public object with the device still paused. Calling start installs the callback
 * under the device lock, adds a removal watch and unpauses. Destroying a State closes the device
 * before its members go.
 */
#include "platform/audio_output.hpp"

#include <cstring>
#include <utility>

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

namespace km {

// What the output's and the input's states hold of SDL. Not in the anonymous namespace: the
// states (AudioOutput::State, AudioInput::State) are classes the whole program may name.
namespace sdl_audio {

// Holds SDL's audio and event subsystems while it lives (SDL counts the holders).
class Subsystems {
  public:
    Subsystems() = default;
    Subsystems(const Subsystems&) = delete;
    Subsystems& operator=(const Subsystems&) = delete;
    // Only the subsystems whose start succeeded are quit, so each successful SDL_InitSubSystem is
    // matched by one SDL_QuitSubSystem.
    ~Subsystems() {
        if (audio_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        if (events_) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    }

    // The flag records whether SDL_InitSubSystem returned 0, which is also what the call returns.
    bool start_events() { return events_ = SDL_InitSubSystem(SDL_INIT_EVENTS) == 0; }
    bool start_audio() { return audio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

  private:
    bool audio_ = false;
    bool events_ = false;
};

// An open SDL device and the watch that tells of its removal.
struct Device {
    // 0 means no device is open: SDL_OpenAudioDevice returns 0 on failure, and close skips that
    // case.
    SDL_AudioDeviceID id = 0;
    // Compared with the event's iscapture flag, so that only removals in this device's direction
    // are reported.
    bool capture = false;
    // Written under the device lock in start and read by the watch.
    AudioOutput::ErrorHandler on_error;
    // Lets a repeated start add the watch only once, and tells close whether there is a watch to
    // remove.
    bool watching = false;

    // SDL tells of a lost device only through its event queue; the watch sees the event as it
    // is posted, on the audio thread.
    static int SDLCALL watch(void* user, SDL_Event* event) {
        const auto* device = static_cast<const Device*>(user);
        // The handler is called only when all of these match: a removal event, the same direction,
        // the same id and a handler that has been set.
        if (event->type == SDL_AUDIODEVICEREMOVED &&
            (event->adevice.iscapture != 0) == device->capture &&
            event->adevice.which == device->id && device->on_error)
            device->on_error(device->capture ? "the input device was removed"
                                             : "the output device was removed");
        return 1;
    }

    // Sets the error handler and starts the device; `set` installs the callback's own
    // function under the device's lock.
    template <class F>
    void start(AudioOutput::ErrorHandler handler, F&& set) {
        // The lock keeps a running callback from seeing the callback function or the handler
        // half-assigned when start is called again on a playing device.
        SDL_LockAudioDevice(id);
        std::forward<F>(set)();
        on_error = std::move(handler);
        SDL_UnlockAudioDevice(id);
        if (!watching) {
            SDL_AddEventWatch(watch, this);
            watching = true;
        }
        // Unpausing comes last, so the first buffer already finds its callback and the removal
        // watch in place.
        SDL_PauseAudioDevice(id, 0);
    }

    // Stops the watch and closes the device, waiting for a callback in progress.
    void close() {
        // The watch holds `this`, so it is removed before the device goes.
        if (watching) SDL_DelEventWatch(watch, this);
        watching = false;
        if (id != 0) SDL_CloseAudioDevice(id);
        id = 0;
    }
};

}  // namespace sdl_audio

namespace {

// Turns SDL's int counts into unsigned values, with anything not positive becoming 0: 44100 gives
// 44100, and -1 gives 0.
std::uint32_t count_of(int value) {
    return value > 0 ? static_cast<std::uint32_t>(value) : 0;
}

// A configuration the driver told: SDL's lists carry an empty one for drivers that only have a
// default device.
bool told(const SDL_AudioSpec& spec) {
    // A zeroed spec has freq 0, so it counts as not told.
    return spec.freq > 0 && spec.channels > 0;
}

}  // namespace

// --- Output

struct AudioOutput::State {
    sdl_audio::Subsystems subsystems;  // first, so that it goes last
    sdl_audio::Device device;
    AudioConfig config;
    Fill fill;

    // `length` is in bytes, so with AUDIO_F32SYS a 1024-frame stereo buffer is 8192 bytes, which
    // gives 2048 floats. Without a fill the buffer is zeroed, and all-zero bytes are 0.0f, which
    // is silence.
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

    // Closing here, before the members are destroyed, stops the callback before `fill` and
    // `config` go away.
    ~State() { device.close(); }
};

// The local holder quits the audio subsystem on return, after each name has been copied into a
// std::string.
std::vector<std::string> output_device_names() {
    sdl_audio::Subsystems subsystems;
    std::vector<std::string> names;
    if (!subsystems.start_audio()) return names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(name);
    }
    return names;
}

Result<AudioOutput> AudioOutput::open_device(const std::optional<std::string>& name,
                                             const Configured& configured, const char* no_device) {
    // The State is on the heap, so the pointer given to SDL as userdata and to the watch stays
    // valid when the AudioOutput is moved.
    auto state = std::make_unique<State>();
    // Events start first because a device's removal is reported only through the event queue.
    if (!state->subsystems.start_events()) return fail_text(SDL_GetError());
    if (!state->subsystems.start_audio()) return fail_text(no_device);

    std::optional<int> index;
    if (name) {
        const int count = SDL_GetNumAudioDevices(0);
        // The `!index` test stops at the first match; with no match `index` stays empty and the
        // default device is opened.
        for (int i = 0; i < count && !index; ++i) {
            const char* listed = SDL_GetAudioDeviceName(i, 0);
            if (listed && *name == listed) index = i;
        }
    }
    SDL_AudioSpec preferred{};
    const bool known = (index ? SDL_GetAudioDeviceSpec(*index, 0, &preferred) == 0
                              : SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0) &&
                       told(preferred);
    // Failure needs both: no preferred spec and no listed device. A known default spec with an
    // empty list still goes on to open.
    if (!known && SDL_GetNumAudioDevices(0) <= 0) return fail_text(no_device);

    SDL_AudioSpec wanted{};
    // The buffer size may always change. Rate and channels may change only when no preferred spec
    // is known.
    int changes = SDL_AUDIO_ALLOW_SAMPLES_CHANGE;
    if (known) {
        // SDL converts to this configuration whatever the device does, so that the rate told
        // before the stream exists stays true.
        wanted.freq = preferred.freq;
        wanted.channels = preferred.channels;
        // For example, a 44100 Hz stereo device reports {44100, 2, 0}. The buffer size is not
        // known until the device opens.
        if (configured) configured({count_of(preferred.freq), preferred.channels, 0});
    } else {
        wanted.freq = 48000;
        wanted.channels = 2;
        changes |= SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    }
    // Matches the float span the pump builds.
    wanted.format = AUDIO_F32SYS;
    wanted.samples = 0;  // SDL's default buffer
    wanted.callback = State::pump;
    wanted.userdata = state.get();
    SDL_AudioSpec granted{};
    state->device.id =
        SDL_OpenAudioDevice(index ? name->c_str() : nullptr, 0, &wanted, &granted, changes);
    // Returning here destroys the State: close skips id 0, and the holder quits the subsystems it
    // started.
    if (state->device.id == 0) return fail_text(SDL_GetError());
    // When the spec was known, the rate and channel changes were not allowed, so SDL converts and
    // the rate and channels here equal those already reported.
    state->config = {count_of(granted.freq), granted.channels, granted.samples};
    // Without a preferred spec, the configuration is first known here, including buffer_frames.
    if (!known && configured) configured(state->config);
    return AudioOutput(std::move(state));
}

Result<AudioOutput> AudioOutput::open_default() {
    return open_device(std::nullopt, {}, "no audio output device");
}

Result<AudioOutput> AudioOutput::open(const std::optional<std::string>& device,
                                      const Configured& configured) {
    return open_device(device, configured, "no output device");
}

AudioOutput::AudioOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
    if (this != &other) {
        // The old State moves into `closed`, whose destructor closes the previous device at the
        // end of the block, after this object has taken the other's State. The self-move test
        // keeps the stream from closing itself.
        const AudioOutput closed(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}
AudioOutput::~AudioOutput() = default;

const AudioConfig& AudioOutput::config() const {
    return state_->config;
}

void AudioOutput::start(Fill fill, ErrorHandler on_error) {
    // The lambda takes `fill` by reference, which is safe because Device::start calls it before
    // returning.
    state_->device.start(std::move(on_error), [&] { state_->fill = std::move(fill); });
}

// --- Input

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::i16:
            return "I16";
        case SampleFormat::u16:
            return "U16";
        case SampleFormat::f32:
            return "F32";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// Endianness is not part of the bit size, so AUDIO_S16MSB and AUDIO_S16LSB both give i16.
// AUDIO_S32 fails as "I32", AUDIO_U8 as "U8" and AUDIO_S8 as "I8".
Result<SampleFormat> capture_format(std::uint16_t sdl_format) {
    const unsigned bits = SDL_AUDIO_BITSIZE(sdl_format);
    if (SDL_AUDIO_ISFLOAT(sdl_format)) {
        if (bits == 32) return SampleFormat::f32;
        return fail("unsupported sample format F{}", bits);
    }
    if (SDL_AUDIO_ISSIGNED(sdl_format)) {
        if (bits == 16) return SampleFormat::i16;
        return fail("unsupported sample format I{}", bits);
    }
    if (bits == 16) return SampleFormat::u16;
    return fail("unsupported sample format U{}", bits);
}

namespace {

SDL_AudioFormat native_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::i16:
            // The SYS variants make SDL deliver samples in machine order, matching the span
            // element types.
            return AUDIO_S16SYS;
        case SampleFormat::u16:
            return AUDIO_U16SYS;
        case SampleFormat::f32:
            return AUDIO_F32SYS;
    }
    return AUDIO_S16SYS;
}

template <class T>
std::span<const T> samples_of(const Uint8* stream, int length) {
    // The element count is the byte length divided by the element size: 960 bytes of int16 are 480
    // samples.
    return {reinterpret_cast<const T*>(stream), static_cast<std::size_t>(length) / sizeof(T)};
}

}  // namespace

struct AudioInput::State {
    sdl_audio::Subsystems subsystems;  // first, so that it goes last
    sdl_audio::Device device{.capture = true};
    AudioInputConfig config;
    Capture capture;

    static void SDLCALL pump(void* user, Uint8* stream, int length) {
        auto* state = static_cast<State*>(user);
        // Buffers that arrive with no capture set are dropped.
        if (!state->capture) return;
        // `config.format` is the format that was requested. Format changes are not allowed, so SDL
        // converts and the bytes match the chosen span type.
        switch (state->config.format) {
            case SampleFormat::i16:
                state->capture(samples_of<std::int16_t>(stream, length));
                break;
            case SampleFormat::u16:
                state->capture(samples_of<std::uint16_t>(stream, length));
                break;
            case SampleFormat::f32:
                state->capture(samples_of<float>(stream, length));
                break;
        }
    }

    ~State() { device.close(); }
};

Result<AudioInput> AudioInput::open_default() {
    auto state = std::make_unique<State>();
    if (!state->subsystems.start_events()) return fail_text(SDL_GetError());
    if (!state->subsystems.start_audio()) return fail("no input device");

    SDL_AudioSpec preferred{};
    // The last argument 1 selects capture devices.
    const bool known = SDL_GetDefaultAudioInfo(nullptr, &preferred, 1) == 0 && told(preferred);
    if (!known && SDL_GetNumAudioDevices(1) <= 0) return fail("no input device");

    SDL_AudioSpec wanted{};
    SampleFormat format = SampleFormat::i16;
    int changes = SDL_AUDIO_ALLOW_SAMPLES_CHANGE;
    if (known) {
        // An unsupported preferred format, such as 32-bit signed, ends the open here before any
        // device is opened.
        format = KM_TRY(capture_format(preferred.format));
        wanted.freq = preferred.freq;
        wanted.channels = preferred.channels;
    } else {
        wanted.freq = 48000;
        // The fallback is 48000 Hz mono with the signed 16-bit `format` set above; rate and
        // channels may change.
        wanted.channels = 1;
        changes |= SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    }
    wanted.format = native_format(format);
    wanted.samples = 0;  // SDL's default buffer
    wanted.callback = State::pump;
    wanted.userdata = state.get();
    SDL_AudioSpec granted{};
    // nullptr opens the default capture device.
    state->device.id = SDL_OpenAudioDevice(nullptr, 1, &wanted, &granted, changes);
    if (state->device.id == 0) return fail_text(SDL_GetError());
    state->config = {count_of(granted.freq), granted.channels, format};
    return AudioInput(std::move(state));
}

AudioInput::AudioInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioInput::AudioInput(AudioInput&&) noexcept = default;
AudioInput& AudioInput::operator=(AudioInput&& other) noexcept {
    if (this != &other) {
        // Same as AudioOutput's move assignment: the previous device closes when `closed` leaves
        // the block.
        const AudioInput closed(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}
AudioInput::~AudioInput() = default;

const AudioInputConfig& AudioInput::config() const {
    return state_->config;
}

void AudioInput::start(Capture capture, ErrorHandler on_error) {
    // `capture` is taken by reference; Device::start runs the lambda before returning.
    state_->device.start(std::move(on_error), [&] { state_->capture = std::move(capture); });
}

}  // namespace km
