// The sequencer: one sequence of an SDAT archive played on player 0 and written as a stereo
// 32-bit float WAV file.

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/sdat.hpp"
#include "sound/seq.hpp"

namespace {

int run_seq_render(const kmdev::Args& args);

const kmdev::Command seq_render_command{"seq-render", "SDAT SEQUENCE SECONDS OUT.wav [--rate HZ]",
                                        run_seq_render};

void put_u16(km::Bytes& out, km::u16 value) {
    out.push_back(static_cast<km::u8>(value));
    out.push_back(static_cast<km::u8>(value >> 8));
}

void put_u32(km::Bytes& out, km::u32 value) {
    put_u16(out, static_cast<km::u16>(value));
    put_u16(out, static_cast<km::u16>(value >> 16));
}

void put_tag(km::Bytes& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

// A RIFF WAVE file of IEEE floats (format 3), interleaved stereo.
km::Bytes float_wav(const std::vector<float>& samples, km::u32 rate) {
    const auto frames = static_cast<km::u32>(samples.size() / 2);
    const km::u32 data_size = frames * 8;
    km::Bytes out;
    out.reserve(58 + std::size_t{data_size});
    put_tag(out, "RIFF");
    put_u32(out, 50 + data_size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 18);
    put_u16(out, 3);  // IEEE float
    put_u16(out, 2);  // channels
    put_u32(out, rate);
    put_u32(out, rate * 8);  // bytes a second
    put_u16(out, 8);         // bytes a frame
    put_u16(out, 32);        // bits a sample
    put_u16(out, 0);         // no extension
    put_tag(out, "fact");
    put_u32(out, 4);
    put_u32(out, frames);
    put_tag(out, "data");
    put_u32(out, data_size);
    for (const float sample : samples) put_u32(out, std::bit_cast<km::u32>(sample));
    return out;
}

int run_seq_render(const kmdev::Args& args) {
    std::vector<std::string> positional;
    km::u32 rate = 32768;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--rate") {
            positional.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) return kmdev::usage(seq_render_command);
        if (!kmdev::parse_u32(args[++i], rate) || rate < 1000 || rate > 192000)
            return kmdev::fail("HZ must be 1000 to 192000");
    }
    if (positional.size() != 4) return kmdev::usage(seq_render_command);
    km::u32 number = 0;
    if (!kmdev::parse_u32(positional[1], number)) return kmdev::fail("SEQUENCE must be a number");
    float seconds = 0;
    if (!kmdev::parse_float(positional[2], seconds) || !std::isfinite(seconds) || seconds < 0)
        return kmdev::fail("SECONDS must be a number of seconds");
    const double frames = std::floor(static_cast<double>(seconds) * rate);
    // The WAV file's sizes are 32-bit.
    if (frames * 8 > 0xFFFFFFFF - 50) return kmdev::fail("SECONDS is too long for a WAV file");

    auto bytes = km::read_file(positional[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto parsed = km::parse_sdat(std::move(*bytes));
    if (!parsed) return kmdev::fail(parsed.error().text);
    const auto archive = std::make_shared<const km::SdatArchive>(std::move(*parsed));
    const auto sequence = km::sdat_sequence(*archive, number);
    if (!sequence) return kmdev::fail(fmt::format("no sequence {} in the archive", number));

    km::Sequencer sequencer = km::new_sequencer(archive, rate);
    if (!km::start_sequence(sequencer, 0, sequence->bytes, sequence->start, sequence->bank, false))
        return kmdev::fail(
            fmt::format("bank {} of sequence {} could not be read", sequence->bank, number));
    std::vector<float> samples(2 * static_cast<std::size_t>(frames));
    km::mix_sequencer(sequencer, samples);

    if (auto written = km::write_file_whole(positional[3], float_wav(samples, rate)); !written)
        return kmdev::fail(written.error().text);
    return 0;
}

const kmdev::Register registered{seq_render_command};

}  // namespace
