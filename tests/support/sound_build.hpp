#pragma once
// Test-side writers of the console's sound formats (SBNK, SWAV records, SWAR, SSEQ, SSAR, SDAT)
// and of an IMA-ADPCM WAV file, written from the format descriptions and independent of the
// readers under test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace km::test {

using Data = std::vector<std::uint8_t>;

void put_u16(Data& out, std::size_t at, std::uint16_t value);
void put_u32(Data& out, std::size_t at, std::uint32_t value);
void append_u16(Data& out, std::uint16_t value);
void append_u32(Data& out, std::uint32_t value);

struct RegionPlan {
    std::uint16_t wave = 0;
    std::uint16_t archive = 0;
    std::uint8_t base_key = 60, attack = 127, decay = 127, sustain = 127, release = 127, pan = 64;
    std::uint8_t kind = 1;  // drum-set and key-split entries only
};

// One instrument of a bank. `type` 1-5: one region; 0x10: drum set (low, high, one entry per
// region given); 0x11: key split (eight bounds, one entry per region given); others: no data.
struct InstrumentPlan {
    std::uint8_t type = 0;
    std::vector<RegionPlan> regions;
    std::uint8_t low_key = 0, high_key = 0;
    std::array<std::uint8_t, 8> bounds{};
};

// A whole SBNK file: header, DATA block, instrument table, instrument data.
Data build_sbnk(const std::vector<InstrumentPlan>& instruments);

// One SWAV record: 12-byte header, then `data` as the sample data.
Data build_swav(std::uint8_t format, bool looped, std::uint16_t rate,
                std::uint16_t loop_start_words, std::uint32_t loop_length_words, const Data& data);

// A wave record of one looped cycle of a PCM16 sine, 64 samples at 16,744 Hz: 261.625 Hz, key 60
// (middle C).
Data build_sine_swav();

// A whole SWAR file holding the given wave records back to back.
Data build_swar(const std::vector<Data>& waves);

// A whole SSEQ file whose sequence data is `commands`.
Data build_sseq(const Data& commands);

struct SsarEntry {
    std::uint32_t offset = 0;  // within the sequence data
    std::uint16_t bank = 0;
    std::uint8_t volume = 0, channel_priority = 0, player_priority = 0, player = 0;
};

// A whole SSAR file: the records, then `commands` as the data.
Data build_ssar(const std::vector<SsarEntry>& entries, const Data& commands);

struct SdatSequencePlan {
    std::uint32_t file_word = 0;  // file id in the low 24 bits
    std::uint16_t bank = 0;
    std::uint8_t volume = 100, channel_priority = 64, player_priority = 32, player = 0;
};

struct SdatBankPlan {
    std::uint32_t file_word = 0;
    std::array<std::uint16_t, 4> wave_archives{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
};

struct SdatPlayerPlan {
    std::uint16_t max_sequences = 1;
    std::uint16_t channel_mask = 0xFFFF;
};

// An SDAT archive. Absent records get offset 0 in their lists.
struct SdatPlan {
    std::vector<std::optional<SdatSequencePlan>> sequences;
    std::vector<std::optional<std::uint32_t>> sequence_archives;  // file words
    std::vector<std::optional<SdatBankPlan>> banks;
    std::vector<std::optional<std::uint32_t>> wave_archives;  // file words
    std::vector<std::optional<SdatPlayerPlan>> players;
    std::vector<std::optional<std::string>> sequence_names;
    std::vector<Data> files;
};

Data build_sdat(const SdatPlan& plan);

// A mono IMA-ADPCM RIFF WAVE file (format tag 0x0011) holding one block: the 4-byte block
// header (predictor, step index) followed by `nibbles` (a multiple of 4 bytes).
Data build_ima_wav(std::int16_t predictor, std::uint8_t step_index, const Data& nibbles,
                   std::uint32_t rate);

}  // namespace km::test
