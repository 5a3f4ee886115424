// Sound formats: one wave decoded to samples, and an SDAT archive's contents.

#include <algorithm>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/sdat.hpp"
#include "sound/snd.hpp"

namespace {

int run_wave(const kmdev::Args& args);
int run_sdat_info(const kmdev::Args& args);

const kmdev::Command wave_command{"wave", "FILE OUT.raw", run_wave};
const kmdev::Command sdat_info_command{"sdat-info", "FILE", run_sdat_info};

// FILE holds one wave record (12-byte header and its sample data); OUT.raw receives its samples
// as signed 16-bit little-endian values.
int run_wave(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(wave_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    const auto wave = km::parse_wave(*bytes, 0, bytes->size());
    if (!wave) return kmdev::fail("not a wave");
    km::Bytes out;
    out.reserve(wave->samples.size() * 2);
    for (const km::i16 sample : wave->samples) {
        out.push_back(static_cast<km::u8>(sample));
        out.push_back(static_cast<km::u8>(static_cast<km::u16>(sample) >> 8));
    }
    if (auto written = km::write_file_whole(args[1], out); !written)
        return kmdev::fail(written.error().text);
    return 0;
}

int run_sdat_info(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(sdat_info_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto archive = km::parse_sdat(std::move(*bytes));
    if (!archive) return kmdev::fail(archive.error().text);
    const auto present = [](const auto& list) {
        return std::count_if(list.begin(), list.end(), [](const auto& e) { return e.has_value(); });
    };
    fmt::print("files: {}\n", archive->files.size());
    fmt::print("sequences: {}\n", present(archive->sequences));
    fmt::print("sequence archives: {}\n", present(archive->sequence_archives));
    fmt::print("banks: {}\n", present(archive->banks));
    fmt::print("wave archives: {}\n", present(archive->wave_archives));
    fmt::print("players: {}\n", present(archive->players));
    for (std::size_t i = 0; i < archive->sequences.size(); ++i) {
        if (!archive->sequences[i]) continue;
        const auto& name =
            i < archive->sequence_names.size() ? archive->sequence_names[i] : std::nullopt;
        fmt::print("sequence {}: {} bank {}\n", i, name.value_or("-"), archive->sequences[i]->bank);
    }
    return 0;
}

const kmdev::Register registered[] = {kmdev::Register(wave_command),
                                      kmdev::Register(sdat_info_command)};

}  // namespace
