// Sound formats: one wave decoded to samples, an SDAT archive's contents, and a voice clip
// decoded with the table pack.

#include <algorithm>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/sdat.hpp"
#include "sound/siren.hpp"
#include "sound/snd.hpp"

namespace {

int run_wave(const kmdev::Args& args);
int run_sdat_info(const kmdev::Args& args);
int run_siren(const kmdev::Args& args);

const kmdev::Command wave_command{"wave", "FILE OUT.raw", run_wave};
const kmdev::Command sdat_info_command{"sdat-info", "FILE", run_sdat_info};
const kmdev::Command siren_command{"siren", "PACK BITRATE BANDWIDTH IN OUT", run_siren};

// Each sample becomes two bytes, low byte first. For example, -2 (0xFFFE) is written as FE FF.
km::Bytes samples_le(const std::vector<km::i16>& samples) {
    km::Bytes out;
    out.reserve(samples.size() * 2);
    for (const km::i16 sample : samples) {
        out.push_back(static_cast<km::u8>(sample));
        // The cast to u16 makes the shift act on the unsigned bit pattern.
        out.push_back(static_cast<km::u8>(static_cast<km::u16>(sample) >> 8));
    }
    return out;
}

// FILE holds one wave record (12-byte header and its sample data); OUT.raw receives its samples
// as signed 16-bit little-endian values.
int run_wave(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(wave_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    // The whole file is parsed as one wave starting at offset 0.
    const auto wave = km::parse_wave(*bytes, 0, bytes->size());
    if (!wave) return kmdev::fail("not a wave");
    if (auto written = km::write_file_whole(args[1], samples_le(wave->samples)); !written)
        return kmdev::fail(written.error().text);
    return 0;
}

int run_sdat_info(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(sdat_info_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto archive = km::parse_sdat(std::move(*bytes));
    if (!archive) return kmdev::fail(archive.error().text);
    // The archive's lists hold optional entries; this counts the ones that are present.
    const auto present = [](const auto& list) {
        return std::count_if(list.begin(), list.end(), [](const auto& e) { return e.has_value(); });
    };
    // Files are counted in full, not by presence like the lists below.
    fmt::print("files: {}\n", archive->files.size());
    fmt::print("sequences: {}\n", present(archive->sequences));
    fmt::print("sequence archives: {}\n", present(archive->sequence_archives));
    fmt::print("banks: {}\n", present(archive->banks));
    fmt::print("wave archives: {}\n", present(archive->wave_archives));
    fmt::print("players: {}\n", present(archive->players));
    for (std::size_t i = 0; i < archive->sequences.size(); ++i) {
        if (!archive->sequences[i]) continue;
        // The name list may be shorter than the sequence list; a sequence without a name prints
        // "-".
        const auto& name =
            i < archive->sequence_names.size() ? archive->sequence_names[i] : std::nullopt;
        fmt::print("sequence {}: {} bank {}\n", i, name.value_or("-"), archive->sequences[i]->bank);
    }
    return 0;
}

// IN holds the clip's frames as the game stores them; OUT receives signed 16-bit little-endian
// samples. Prints the number of frames that came out in error.
int run_siren(const kmdev::Args& args) {
    if (args.size() != 5) return kmdev::usage(siren_command);
    std::uint64_t bit_rate = 0, bandwidth = 0;
    // The bit rate is checked against 400 to 51200, and the bandwidth must be exactly 7000 or
    // 14000, before any file is read.
    if (!kmdev::parse_number(args[1], bit_rate) || bit_rate < 400 || bit_rate > 51200)
        return kmdev::fail("BITRATE must be 400 to 51200");
    if (!kmdev::parse_number(args[2], bandwidth) || (bandwidth != 7000 && bandwidth != 14000))
        return kmdev::fail("BANDWIDTH must be 7000 or 14000");
    auto pack_bytes = km::read_file(args[0]);
    if (!pack_bytes) return kmdev::fail(pack_bytes.error().text);
    auto pack = km::parse_table_pack(*pack_bytes);
    if (!pack) return kmdev::fail(pack.error().text);
    auto clip_bytes = km::read_file(args[3]);
    if (!clip_bytes) return kmdev::fail(clip_bytes.error().text);
    // The parsed pack is moved into a shared pointer for the decoder.
    const auto clip =
        km::decode_siren_clip(std::make_shared<const km::TablePack>(std::move(*pack)), *clip_bytes,
                              static_cast<km::u32>(bit_rate), static_cast<km::u32>(bandwidth));
    if (auto written = km::write_file_whole(args[4], samples_le(clip.samples)); !written)
        return kmdev::fail(written.error().text);
    // The count of frames that came out in error is printed only after OUT has been written.
    fmt::print("{}\n", clip.error_frames);
    return 0;
}

const kmdev::Register registered_sound[] = {kmdev::Register(wave_command),
                                            kmdev::Register(sdat_info_command),
                                            kmdev::Register(siren_command)};

}  // namespace
