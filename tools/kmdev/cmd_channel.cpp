// One hardware sound channel: sample data played on channel 0 through the sound driver's
// renderer, written as a stereo 32-bit float WAV file.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "guest/machine.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/snd7.hpp"
#include "wav.hpp"

namespace {

int run_channel_render(const kmdev::Args& args);

const kmdev::Command channel_render_command{
    "channel-render",
    "DATA FORMAT TIMER RATE TICKS OUT.wav [--repeat R] [--loop START,LENGTH] [--volume V] "
    "[--shift S] [--pan P]",
    run_channel_render};

// The sample data is copied to the start of main RAM; the channel's source points there.
constexpr km::u32 data_address = km::main_ram_start;

// "START,LENGTH" with START a 16-bit and LENGTH a 22-bit number of words.
bool parse_loop(const std::string& text, km::u32& start, km::u32& length) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    return kmdev::parse_u32(text.substr(0, comma), start) && start <= 0xFFFF &&
           kmdev::parse_u32(text.substr(comma + 1), length) && length <= 0x3FFFFF;
}

bool parse_at_most(const std::string& text, km::u32 most, km::u32& value) {
    return kmdev::parse_u32(text, value) && value <= most;
}

int run_channel_render(const kmdev::Args& args) {
    std::vector<std::string> positional;
    // Defaults used when the options are absent; the loop's default is set once the data size is
    // known.
    km::u32 repeat = 2, volume = 127, shift = 0, pan = 0;
    std::optional<std::pair<km::u32, km::u32>> loop;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options may be mixed with the positionals, which keep their order.
        if (!arg.starts_with("--")) {
            positional.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) return kmdev::usage(channel_render_command);
        // Whatever argument follows an option is taken as its value.
        const std::string& value = args[++i];
        if (arg == "--repeat") {
            if (!parse_at_most(value, 3, repeat)) return kmdev::fail("R must be 0 to 3");
        } else if (arg == "--loop") {
            km::u32 start = 0, length = 0;
            if (!parse_loop(value, start, length))
                return kmdev::fail(
                    "START,LENGTH must be words: START 0 to 65535, LENGTH 0 to 4194303");
            loop = {start, length};
        } else if (arg == "--volume") {
            if (!parse_at_most(value, 127, volume)) return kmdev::fail("V must be 0 to 127");
        } else if (arg == "--shift") {
            if (!parse_at_most(value, 3, shift)) return kmdev::fail("S must be 0 to 3");
        } else if (arg == "--pan") {
            if (!parse_at_most(value, 127, pan)) return kmdev::fail("P must be 0 to 127");
        } else {
            return kmdev::usage(channel_render_command);
        }
    }
    // The six positionals are DATA, FORMAT, TIMER, RATE, TICKS and OUT, in that order.
    if (positional.size() != 6) return kmdev::usage(channel_render_command);
    km::u32 format = 0, timer = 0, rate = 0;
    std::uint64_t ticks = 0;
    if (!parse_at_most(positional[1], 3, format)) return kmdev::fail("FORMAT must be 0 to 3");
    if (!parse_at_most(positional[2], 0xFFFF, timer))
        return kmdev::fail("TIMER must be 0 to 65535");
    if (!kmdev::parse_u32(positional[3], rate) || rate < 1000 || rate > 192000)
        return kmdev::fail("RATE must be 1000 to 192000");
    if (!kmdev::parse_number(positional[4], ticks))
        return kmdev::fail("TICKS must be a number of ticks");
    // The output length in frames is rate × ticks / ticks_per_second, rounded down. For example,
    // ticks equal to one second at rate 48000 give 48000 frames. The length is checked against the
    // WAV limit before any rendering.
    const double frames =
        std::floor(static_cast<double>(rate) * static_cast<double>(ticks) / km::ticks_per_second);
    if (frames > static_cast<double>(kmdev::max_wav_frames))
        return kmdev::fail("TICKS is too long for a WAV file");

    auto data = km::read_file(positional[0]);
    if (!data) return kmdev::fail(data.error().text);
    // The data must fit in main RAM from its start.
    if (data->size() > km::main_ram_size) return kmdev::fail("DATA does not fit in main RAM");

    km::GuestCore core;
    core.bus = km::new_bare_bus();
    km::bus_write_bytes(core.bus, data_address, *data);
    km::Snd7State snd = km::new_snd7_state();
    snd.output_rate = rate;
    snd.audio_queue = std::make_shared<km::AudioQueue>();
    km::render_sound_until(core, snd, 0);

    // By default the loop spans the whole data: IMA-ADPCM data (formats 2 and 3) begins with
    // its header word.
    const std::size_t sample_bytes =
        format >= 2 ? (data->size() >= 4 ? data->size() - 4 : 0) : data->size();
    // An explicit `--loop` replaces the whole-data default.
    const auto [loop_start, loop_length] =
        loop.value_or(std::pair<km::u32, km::u32>{0, static_cast<km::u32>(sample_bytes / 4)});
    km::HwChannel& channel = snd.channels[0];
    // The narrowing casts keep the values because each was range-checked when parsed.
    km::set_up_channel(channel, {.source = data_address,
                                 .format = static_cast<km::u8>(format),
                                 .repeat = static_cast<km::u8>(repeat),
                                 .volume = static_cast<km::u8>(volume),
                                 .shift = static_cast<km::u8>(shift),
                                 .pan = static_cast<km::u8>(pan),
                                 .loop_start = loop_start,
                                 .loop_length = loop_length,
                                 .timer = static_cast<km::u16>(timer)});
    km::restart_channel(channel, core.bus, 0.0);

    std::vector<float> samples;
    // Two floats per frame, one for each stereo side.
    samples.reserve(2 * static_cast<std::size_t>(frames));
    // Time advances by at most one vblank per step, and the last step stops exactly at `ticks`.
    // For example, 2.5 vblanks of ticks render to 1, 2 and then 2.5 vblanks. The queue is drained
    // after each step.
    for (std::uint64_t time = 0; time < ticks;) {
        time = ticks - time > km::ticks_per_vblank ? time + km::ticks_per_vblank : ticks;
        km::render_sound_until(core, snd, time);
        kmdev::drain_audio_queue(*snd.audio_queue, samples);
    }
    // The WAV is written at the same rate the renderer was given.
    if (auto written = km::write_file_whole(positional[5], kmdev::float_wav(samples, rate));
        !written)
        return kmdev::fail(written.error().text);
    return 0;
}

// Registering at static initialisation adds `channel-render` to kmdev's commands.
const kmdev::Register registered_channel_render{channel_render_command};

}  // namespace
