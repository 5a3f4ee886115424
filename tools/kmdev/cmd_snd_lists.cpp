// The sound driver on its own: command lists in a main-RAM image executed at tick 0, guest time
// advanced a VBlank at a time with the alarm step, the counts of the commands printed and the
// sound written as a stereo 32-bit float WAV file.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest/machine.hpp"
#include "guest/native_entry.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/snd7.hpp"
#include "wav.hpp"

namespace {

int run_snd_lists(const kmdev::Args& args);

const kmdev::Command snd_lists_command{"snd-lists", "RAM.bin LIST... [--ticks N] [--wav OUT.wav]",
                                       run_snd_lists};

// One second and a tick: long enough for a note to be measured.
constexpr std::uint64_t default_ticks = 523656;

int run_snd_lists(const kmdev::Args& args) {
    std::vector<std::string> positional;
    std::uint64_t ticks = default_ticks;
    std::optional<std::string> wav_path;
    // --ticks and --wav may appear anywhere, each followed by its value; everything else is
    // positional.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg != "--ticks" && arg != "--wav") {
            positional.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) return kmdev::usage(snd_lists_command);
        const std::string& value = args[++i];
        if (arg == "--wav")
            wav_path = value;
        else if (!kmdev::parse_number(value, ticks))
            return kmdev::fail("N must be a number of ticks");
    }
    // The RAM image is required, plus at least one command list.
    if (positional.size() < 2) return kmdev::usage(snd_lists_command);
    std::vector<km::u32> lists;
    for (std::size_t i = 1; i < positional.size(); ++i) {
        // Each list address after the image must parse as hexadecimal; any that does not ends the
        // command.
        const auto address = km::parse_hex_switch(positional[i]);
        if (!address) return kmdev::fail("LIST must be a hexadecimal address");
        lists.push_back(*address);
    }

    km::Snd7State snd = km::new_snd7_state();
    snd.audio_queue = std::make_shared<km::AudioQueue>();
    // frames = output_rate × ticks / ticks_per_second. It is only checked against the WAV limit
    // when a WAV file is going to be written.
    const double frames =
        static_cast<double>(snd.output_rate) * static_cast<double>(ticks) / km::ticks_per_second;
    if (wav_path && frames > static_cast<double>(kmdev::max_wav_frames))
        return kmdev::fail("N is too long for a WAV file");
    auto ram = km::read_file(positional[0]);
    if (!ram) return kmdev::fail(ram.error().text);
    // An image larger than main RAM is rejected before anything is written to the bus.
    if (ram->size() > km::main_ram_size) return kmdev::fail("RAM.bin does not fit in main RAM");

    km::GuestCore core;
    core.bus = km::new_bare_bus();
    // The image is copied to the start of main RAM, where the list addresses point.
    km::bus_write_bytes(core.bus, km::main_ram_start, *ram);
    km::DecliningHost host;
    std::vector<float> samples;
    // All lists are submitted while core.ticks is still 0, in the order given. Audio they produce
    // at once is drained before time starts to advance.
    for (const km::u32 list : lists) km::submit_command_list(core, snd, list);
    kmdev::drain_audio_queue(*snd.audio_queue, samples);
    while (core.ticks < ticks) {
        // Time advances by one VBlank per pass, or by whatever is left when that is less, so the
        // run ends exactly at ticks. With ticks 0 the loop never runs.
        core.ticks =
            ticks - core.ticks > km::ticks_per_vblank ? core.ticks + km::ticks_per_vblank : ticks;
        // Sound alarms run after each advance, and their output is drained into samples right
        // after.
        km::run_sound_alarms(core, snd, host);
        kmdev::drain_audio_queue(*snd.audio_queue, samples);
    }

    fmt::print("{}\n", km::command_count_summary(snd));
    if (wav_path) {
        if (auto written =
                km::write_file_whole(*wav_path, kmdev::float_wav(samples, snd.output_rate));
            !written)
            return kmdev::fail(written.error().text);
    }
    return 0;
}

const kmdev::Register registered_snd_lists{snd_lists_command};

}  // namespace
