/*
 * Turns SBNK bank bytes and SWAV wave records into Bank and Wave values, and picks the region a
 * key plays. parse_bank reads each instrument record through read_instrument, which builds the
 * variant from read_region and read_entries. One read past the end fails the whole bank.
 * parse_wave decodes wave data by its format, with compressed data going through decode_adpcm_wave
 * and decode_ima_adpcm.
 */
#include "sound/snd.hpp"

#include <algorithm>
#include <array>

namespace km {
namespace {

// A 10-byte region record at `at`.
Result<Region> read_region(ByteSpan bytes, u64 at, u8 kind) {
    // All ten fields are read before any is stored, so a record that runs past the end fails as a
    // whole. Offsets: wave index 0, archive 2, base key 4, then attack to pan one byte each at 5
    // to 9.
    Region region;
    region.kind = kind;
    const auto wave_index = KM_TRY(read_u16_at(bytes, at));
    const auto wave_archive = KM_TRY(read_u16_at(bytes, at + 2));
    const auto base_key = KM_TRY(read_u8_at(bytes, at + 4));
    const auto attack = KM_TRY(read_u8_at(bytes, at + 5));
    const auto decay = KM_TRY(read_u8_at(bytes, at + 6));
    const auto sustain = KM_TRY(read_u8_at(bytes, at + 7));
    const auto release = KM_TRY(read_u8_at(bytes, at + 8));
    const auto pan = KM_TRY(read_u8_at(bytes, at + 9));
    region.wave_index = wave_index;
    region.wave_archive = wave_archive;
    region.base_key = base_key;
    region.attack = attack;
    region.decay = decay;
    region.sustain = sustain;
    region.release = release;
    region.pan = pan;
    return region;
}

// `count` 12-byte entries from `at`: an entry word whose low byte is the region's kind, then a
// region record.
Result<std::vector<Region>> read_entries(ByteSpan bytes, u64 at, u32 count) {
    std::vector<Region> regions;
    for (u32 i = 0; i < count; ++i) {
        // Entries are 12 bytes apart: the 2-byte word, then the 10-byte region record at entry +
        // 2.
        const u64 entry = at + 12 * u64{i};
        const auto word = KM_TRY(read_u16_at(bytes, entry));
        const auto region = KM_TRY(read_region(bytes, entry + 2, static_cast<u8>(word & 0xFF)));
        regions.push_back(region);
    }
    return regions;
}

Result<Instrument> read_instrument(ByteSpan bytes, u8 type, u64 at) {
    if (type >= 1 && type <= 5) {
        const auto region = KM_TRY(read_region(bytes, at, type));
        return SingleInstrument{region};
    }
    if (type == 0x10) {
        const auto low = KM_TRY(read_u8_at(bytes, at));
        const auto high = KM_TRY(read_u8_at(bytes, at + 1));
        // There is one entry per key from low to high inclusive, and a single entry when high is
        // below low. Low 36 and high 40 read five entries from at + 2.
        const u32 count = high >= low ? u32{high} - low + 1 : 1;
        const auto regions = KM_TRY(read_entries(bytes, at + 2, count));
        return DrumSet{low, high, regions};
    }
    if (type == 0x11) {
        std::array<u8, 8> bounds{};
        for (u32 i = 0; i < 8; ++i) {
            const auto bound = KM_TRY(read_u8_at(bytes, at + i));
            bounds[i] = bound;
        }
        // A 127 bound ends the list and is counted itself. Without one, the count is the number of
        // nonzero bounds. Bounds {40, 60, 127, 0, ...} keep three bounds and read three regions
        // from at + 8.
        const auto end = std::find(bounds.begin(), bounds.end(), u8{127});
        const u32 count = end != bounds.end()
                              ? static_cast<u32>(end - bounds.begin()) + 1
                              : static_cast<u32>(std::count_if(bounds.begin(), bounds.end(),
                                                               [](u8 b) { return b != 0; }));
        const auto regions = KM_TRY(read_entries(bytes, at + 8, count));
        return KeySplit{std::vector<u8>(bounds.begin(), bounds.begin() + count), regions};
    }
    if (type == 0) return EmptyInstrument{};
    return OtherInstrument{type};
}

}  // namespace

Result<Bank> parse_bank(ByteSpan bytes) {
    // The count is at 0x38 and the 4-byte records follow at 0x3C. Each record has the type in its
    // low byte and the instrument's file offset above it, so 0x00012301 is type 1 at 0x123.
    const auto count = KM_TRY(read_u32_at(bytes, 0x38));
    Bank bank;
    for (u32 i = 0; i < count; ++i) {
        const auto record = KM_TRY(read_u32_at(bytes, 0x3C + 4 * u64{i}));
        const auto instrument =
            KM_TRY(read_instrument(bytes, static_cast<u8>(record & 0xFF), record >> 8));
        bank.instruments.push_back(instrument);
    }
    return bank;
}

std::vector<i16> decode_ima_adpcm(ByteSpan bytes, i32& predictor, i32& step_index) {
    std::vector<i16> out;
    out.reserve(bytes.size() * 2);
    // The state is written back at the end, so a later call with the same variables continues the
    // stream. Empty input returns nothing and leaves the state unchanged.
    i32 value = predictor, index = step_index;
    for (const u8 byte : bytes) {
        for (const u32 nibble : {u32{byte} & 0xF, u32{byte} >> 4}) {
            ima_adpcm_step(value, index, nibble, -32768);
            out.push_back(static_cast<i16>(value));
        }
    }
    predictor = value;
    step_index = index;
    return out;
}

std::vector<i16> decode_adpcm_wave(ByteSpan bytes) {
    if (bytes.size() < 4) return {};
    i32 predictor = static_cast<i16>(load_u16(bytes.data()));
    // The step index is clamped to 88, the last entry of ima_steps, before it indexes that table.
    i32 index = std::min<i32>(load_u16(bytes.data() + 2), 88);
    return decode_ima_adpcm(bytes.subspan(4), predictor, index);
}

std::optional<Wave> parse_wave(ByteSpan bytes, u64 position, u64 size) {
    const u64 length = bytes.size();
    // Sizes are compared in 64 bits, so no sum below can wrap.
    if (size < 12 || !fits(length, position, 2) || !fits(length, position, 12)) return std::nullopt;
    // The record must lie inside the buffer, which keeps the data subspan below in range, since
    // data_size is at most size - 12.
    if (size > length || position > length - size) return std::nullopt;
    const u8* header = bytes.data() + position;
    Wave wave;
    wave.format = header[0];
    wave.looped = header[1] != 0;
    wave.rate = load_u16(header + 2);
    const u64 loop_start_words = load_u16(header + 6);
    const u64 loop_length_words = load_u32(header + 8);

    const u64 words = loop_start_words + loop_length_words;
    // The data covers loop start plus loop length words when that is nonzero and fits in the
    // record, else everything after the header. Start 2 and length 10 take 48 bytes.
    const u64 data_size = words != 0 && words * 4 <= size - 12 ? words * 4 : size - 12;
    const ByteSpan data = bytes.subspan(position + 12, data_size);

    switch (wave.format) {
        case 0:
            wave.samples.reserve(data.size());
            // PCM8 bytes are signed and scaled by 256 to 16 bits. A 4-byte word holds four
            // samples, hence the loop points times 4.
            for (const u8 b : data)
                wave.samples.push_back(static_cast<i16>(static_cast<std::int8_t>(b) * 256));
            wave.loop_start = loop_start_words * 4;
            wave.loop_end = wave.loop_start + loop_length_words * 4;
            break;
        case 1:
            wave.samples.reserve(data.size() / 2);
            for (u64 i = 0; i + 1 < data.size(); i += 2)
                wave.samples.push_back(static_cast<i16>(load_u16(data.data() + i)));
            wave.loop_start = loop_start_words * 2;
            wave.loop_end = wave.loop_start + loop_length_words * 2;
            break;
        default:
            wave.samples = decode_adpcm_wave(data);
            // The first word of the data is the ADPCM header, which the loop start counts.
            wave.loop_start = loop_start_words >= 1 ? (loop_start_words - 1) * 8 : 0;
            wave.loop_end = wave.loop_start + loop_length_words * 8;
            break;
    }
    return wave;
}

std::optional<Region> find_region(const Bank& bank, u32 program, u8 key) {
    if (program >= bank.instruments.size()) return std::nullopt;
    const Instrument& instrument = bank.instruments[program];
    if (const auto* single = std::get_if<SingleInstrument>(&instrument)) return single->region;
    if (const auto* drums = std::get_if<DrumSet>(&instrument)) {
        // Keys outside low to high, or past the regions read, play nothing. Key 38 with low key 36
        // plays regions[2].
        if (key < drums->low_key || key > drums->high_key) return std::nullopt;
        const std::size_t i = key - drums->low_key;
        if (i >= drums->regions.size()) return std::nullopt;
        return drums->regions[i];
    }
    if (const auto* split = std::get_if<KeySplit>(&instrument)) {
        // The first bound at or above the key picks the region. With bounds {40, 60, 127}, key 50
        // plays regions[1]; a key above every bound plays nothing.
        const auto bound = std::find_if(split->bounds.begin(), split->bounds.end(),
                                        [key](u8 b) { return b >= key; });
        const auto i = static_cast<std::size_t>(bound - split->bounds.begin());
        if (bound == split->bounds.end() || i >= split->regions.size()) return std::nullopt;
        return split->regions[i];
    }
    return std::nullopt;
}

}  // namespace km
