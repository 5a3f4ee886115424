// The sequencer: one sequence of an SDAT archive played on player 0 and written as a stereo
// 32-bit float WAV file.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/sdat.hpp"
#include "sound/seq.hpp"
#include "wav.hpp"

namespace {

int run_seq_render(const kmdev::Args& args);

const kmdev::Command seq_render_command{"seq-render", "SDAT SEQUENCE SECONDS OUT.wav [--rate HZ]",
                                        run_seq_render};

int run_seq_render(const kmdev::Args& args) {
    std::vector<std::string> positional;
    // 32768 Hz is used unless --rate gives a value.
    km::u32 rate = 32768;
    // --rate may appear anywhere; every other argument is positional, in order.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--rate") {
            positional.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) return kmdev::usage(seq_render_command);
        // A rate that does not parse or is out of range fails with the allowed range, not with the
        // usage.
        if (!kmdev::parse_u32(args[++i], rate) || rate < 1000 || rate > 192000)
            return kmdev::fail("HZ must be 1000 to 192000");
    }
    if (positional.size() != 4) return kmdev::usage(seq_render_command);
    km::u32 number = 0;
    if (!kmdev::parse_u32(positional[1], number)) return kmdev::fail("SEQUENCE must be a number");
    float seconds = 0;
    // NaN, infinities and negative durations are rejected before the frame count is derived from
    // them.
    if (!kmdev::parse_float(positional[2], seconds) || !std::isfinite(seconds) || seconds < 0)
        return kmdev::fail("SECONDS must be a number of seconds");
    // Partial frames are dropped. For example, 2.5 seconds at 32768 Hz gives 81920 frames.
    const double frames = std::floor(static_cast<double>(seconds) * rate);
    // The WAV file's sizes are 32-bit.
    if (frames > static_cast<double>(kmdev::max_wav_frames))
        return kmdev::fail("SECONDS is too long for a WAV file");

    auto bytes = km::read_file(positional[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto parsed = km::parse_sdat(std::move(*bytes));
    if (!parsed) return kmdev::fail(parsed.error().text);
    // The archive is shared with the sequencer created below.
    const auto archive = std::make_shared<const km::SdatArchive>(std::move(*parsed));
    const auto sequence = km::sdat_sequence(*archive, number);
    if (!sequence) return kmdev::fail(fmt::format("no sequence {} in the archive", number));

    km::Sequencer sequencer = km::new_sequencer(archive, rate);
    // The sequence is started on player 0 with its own bytes, start and bank; a false result is
    // reported as a bank that could not be read.
    if (!km::start_sequence(sequencer, 0, sequence->bytes, sequence->start, sequence->bank, false))
        return kmdev::fail(
            fmt::format("bank {} of sequence {} could not be read", sequence->bank, number));
    // The buffer holds two interleaved floats, left and right, for each frame.
    std::vector<float> samples(2 * static_cast<std::size_t>(frames));
    km::mix_sequencer(sequencer, samples);

    if (auto written = km::write_file_whole(positional[3], kmdev::float_wav(samples, rate));
        !written)
        return kmdev::fail(written.error().text);
    return 0;
}

const kmdev::Register registered_seq_render{seq_render_command};

}  // namespace
