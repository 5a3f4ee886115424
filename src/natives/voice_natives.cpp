#include "natives/voice_natives.hpp"

#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "platform/files.hpp"
#include "sound/siren.hpp"

namespace km {
namespace {

// The game's decoder object: per channel a sample history (2S bytes), a work buffer (S bytes), a
// state word and four noise seeds; then the frame-fetch routine with its argument, the bits in a
// frame and S, the samples per frame.
constexpr u32 history_offset[2] = {0x000, 0x500};
constexpr u32 work_offset[2] = {0xA00, 0xC80};
constexpr u32 state_word_offset[2] = {0xF00, 0xF04};
constexpr u32 seeds_offset[2] = {0xF20, 0xF30};
constexpr u32 fetch_argument_offset = 0xF80;
constexpr u32 fetch_routine_offset = 0xF90;
constexpr u32 bit_count_offset = 0xFA0;
constexpr u32 frame_samples_offset = 0xFA8;

constexpr u32 narrow_frame_samples = 320;
// What the game's decoder runs for a frame of 640 samples; other sizes in proportion.
constexpr u64 wide_frame_instructions = 171744;

// The voice table pack of the content folder, read and parsed on first use; nothing while it
// cannot be read or does not parse.
std::shared_ptr<const TablePack> voice_tables_of(GuestMachine& m) {
    if (m.voice_tables || !m.static_image) return m.voice_tables;
    const auto bytes = read_file(m.static_image->content_dir / "engine" / "g7221.pack");
    if (!bytes) return nullptr;
    auto pack = parse_table_pack(*bytes);
    if (!pack) return nullptr;
    m.voice_tables = std::make_shared<const TablePack>(std::move(*pack));
    return m.voice_tables;
}

}  // namespace

u32 g7221_decode_frame(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 p = arg_value(args, 0);
    const u32 output = arg_value(args, 1);
    const u32 channel = arg_value(args, 2);
    const u32 fetch = bus_read_u32(m.bus, p + fetch_routine_offset);
    const u32 fetch_argument = bus_read_u32(m.bus, p + fetch_argument_offset);
    const auto bit_count = static_cast<u16>(bus_read_u32(m.bus, p + bit_count_offset));
    const u32 frame_samples = bus_read_u32(m.bus, p + frame_samples_offset);

    const u32 argument[] = {fetch_argument};
    const u32 frame = call_guest_known(m, host, fetch, argument);
    const u32 halfwords = (u32{bit_count} + 15) / 16;
    const Bytes bytes = bus_read_bytes(m.bus, frame, 2 * u64{halfwords});
    std::vector<u16> words(halfwords);
    for (u32 i = 0; i < halfwords; ++i) words[i] = load_u16(bytes.data() + 2 * i);

    auto tables = voice_tables_of(m);
    if (!tables) return frame_samples;
    const auto key = std::pair{p, channel};
    auto decoder = m.siren_decoders.find(key);
    if (decoder == m.siren_decoders.end())
        decoder = m.siren_decoders
                      .try_emplace(key, std::move(tables), frame_samples != narrow_frame_samples)
                      .first;
    const SirenFrame decoded = decode_siren_frame(decoder->second, words, bit_count);
    charge_instructions(m, u64{frame_samples} * wide_frame_instructions / 640);

    Bytes samples(2 * decoded.samples.size());
    for (std::size_t i = 0; i < decoded.samples.size(); ++i) {
        const auto sample = static_cast<u16>(decoded.samples[i]);
        samples[2 * i] = static_cast<u8>(sample);
        samples[2 * i + 1] = static_cast<u8>(sample >> 8);
    }
    bus_write_bytes(m.bus, output, samples);
    return frame_samples;
}

u32 g7221_reset_decoder_buffers(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 p = arg_value(args, 0);
    const u64 frame_samples = bus_read_u32(m.bus, p + frame_samples_offset);
    for (u32 channel = 0; channel < 2; ++channel) {
        bus_fill(m.bus, p + history_offset[channel], 0, 2 * frame_samples);
        bus_fill(m.bus, p + work_offset[channel], 0, frame_samples);
        for (u32 k = 0; k < 4; ++k) bus_write_u32(m.bus, p + seeds_offset[channel] + 4 * k, 1);
        bus_write_u32(m.bus, p + state_word_offset[channel], 0);
        m.siren_decoders.erase({p, channel});
    }
    return 0;
}

}  // namespace km
