/*
 * Builds in-memory byte images of the console's sound containers and of an IMA-ADPCM WAV file,
 * with every number little-endian, for feeding to the readers under test. The put and append
 * helpers write 16- and 32-bit values and grow the buffer when needed. Each container builder
 * starts from the 16-byte common header and leaves its file-size field at zero until finish_file
 * patches it as the last step. Offset tables are first reserved as zeros and then filled in as
 * each record is appended, so each offset is the buffer size at the moment its record begins.
 * build_sdat assembles its SYMB and INFO blocks in separate buffers, then lays them out with FAT
 * and FILE and patches the header's block table.
 */
#include "support/sound_build.hpp"

#include <cmath>
#include <cstring>

namespace km::test {

// Writes low byte first and zero-extends the buffer when at + 2 passes its end, so a value can be
// placed past the current size; for example 0xFEFF at offset 4 gives the bytes FF FE.
void put_u16(Data& out, std::size_t at, std::uint16_t value) {
    if (out.size() < at + 2) out.resize(at + 2);
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Low half first, so 0x12345678 becomes 78 56 34 12.
void put_u32(Data& out, std::size_t at, std::uint32_t value) {
    put_u16(out, at, static_cast<std::uint16_t>(value));
    put_u16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Appending is a put at the current size, which works because put_u16 grows the buffer.
void append_u16(Data& out, std::uint16_t value) {
    put_u16(out, out.size(), value);
}
void append_u32(Data& out, std::uint32_t value) {
    put_u32(out, out.size(), value);
}

namespace {

// Copies the characters without the terminating NUL, so a four-character magic takes exactly four
// bytes.
void append_text(Data& out, const char* text) {
    out.insert(out.end(), text, text + std::strlen(text));
}

// Appends zeros until the size is a multiple of `alignment`, and adds nothing if it already is
// one.
void pad_to(Data& out, std::size_t alignment) {
    while (out.size() % alignment) out.push_back(0);
}

// The common file header of the console's sound files: magic, byte-order mark and version,
// file size, header size, block count.
Data file_header(const char* magic, std::uint16_t blocks) {
    Data out;
    append_text(out, magic);
    append_u16(out, 0xFEFF);
    append_u16(out, 0x0100);
    append_u32(out, 0);  // file size, set by finish_file
    // 0x10 is the length of everything written here when the magic has four characters: 4 + 2 + 2
    // + 4 + 2 + 2.
    append_u16(out, 0x10);
    append_u16(out, blocks);
    return out;
}

void finish_file(Data& out) {
    // The file size sits at offset 8, after the magic, the byte-order mark and the version, so
    // this must run after the last byte is appended.
    put_u32(out, 8, static_cast<std::uint32_t>(out.size()));
}

// A region record is 10 bytes: wave and archive as u16, then six one-byte fields. `kind` is not
// part of it; callers that need it write it first.
void append_region(Data& out, const RegionPlan& r) {
    append_u16(out, r.wave);
    append_u16(out, r.archive);
    out.insert(out.end(), {r.base_key, r.attack, r.decay, r.sustain, r.release, r.pan});
}

}  // namespace

Data build_sbnk(const std::vector<InstrumentPlan>& instruments) {
    Data out = file_header("SBNK", 1);
    // Remembers where DATA starts, so that the block size can be patched at block + 4 once the
    // instruments are written.
    const std::size_t block = out.size();
    append_text(out, "DATA");
    append_u32(out, 0);           // block size
    out.resize(out.size() + 32);  // wave-archive links, unused here
    append_u32(out, static_cast<std::uint32_t>(instruments.size()));
    // One u32 per instrument is reserved here and filled inside the loop. With one instrument the
    // table ends at 0x40: 16 header + 4 magic + 4 size + 32 links + 4 count + 4 table.
    const std::size_t table = out.size();
    out.resize(out.size() + 4 * instruments.size());
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        const InstrumentPlan& instrument = instruments[i];
        const auto offset = static_cast<std::uint32_t>(out.size());
        // The table word holds the type in its low byte and the record's offset from the file's
        // start above it; a single type-1 instrument at 0x40 gives 0x4001.
        put_u32(out, table + 4 * i, instrument.type | (offset << 8));
        if (instrument.type >= 1 && instrument.type <= 5) {
            // at(0) throws std::out_of_range if a type 1-5 instrument is given no region.
            append_region(out, instrument.regions.at(0));
        } else if (instrument.type == 0x10 || instrument.type == 0x11) {
            if (instrument.type == 0x10) {
                out.push_back(instrument.low_key);
                out.push_back(instrument.high_key);
            } else {
                out.insert(out.end(), instrument.bounds.begin(), instrument.bounds.end());
            }
            for (const RegionPlan& region : instrument.regions) {
                // Drum-set and key-split entries are each prefixed by the region's kind as a u16,
                // making each entry 12 bytes.
                append_u16(out, region.kind);
                append_region(out, region);
            }
        }
        // Keeps each record's offset 4-aligned. Types outside 1-5, 0x10 and 0x11 append nothing,
        // so their offset equals the next record's.
        pad_to(out, 4);
    }
    // The block size counts from the DATA magic to the end of the last padded record.
    put_u32(out, block + 4, static_cast<std::uint32_t>(out.size() - block));
    finish_file(out);
    return out;
}

Data build_swav(std::uint8_t format, bool looped, std::uint16_t rate,
                std::uint16_t loop_start_words, std::uint32_t loop_length_words, const Data& data) {
    // The 12-byte header begins with the format byte and the loop flag as 0 or 1.
    Data out{format, static_cast<std::uint8_t>(looped ? 1 : 0)};
    append_u16(out, rate);
    // The timer is 16756991 / rate, truncated: 16744 Hz gives 1000. A zero rate gives 0 instead of
    // dividing by zero.
    append_u16(out, static_cast<std::uint16_t>(rate ? 16756991u / rate : 0));  // timer
    append_u16(out, loop_start_words);
    append_u32(out, loop_length_words);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Data build_sine_swav() {
    Data sine;
    // Produces one full sine cycle over 64 samples with peak 12000. The cast to u16 keeps negative
    // values as two's complement, so sample 48 (sine −1) is stored as 0xD120.
    for (int i = 0; i < 64; ++i) {
        const auto v = static_cast<std::uint16_t>(
            std::lround(std::sin(i * 2 * 3.141592653589793 / 64) * 12000));
        append_u16(sine, v);
    }
    // The 64 PCM16 samples take 128 bytes, which is 32 four-byte words, so the loop runs from word
    // 0 over the whole cycle.
    return build_swav(1, true, 16744, 0, 32, sine);
}

Data build_swar(const std::vector<Data>& waves) {
    Data out = file_header("SWAR", 1);
    const std::size_t block = out.size();
    append_text(out, "DATA");
    append_u32(out, 0);
    out.resize(out.size() + 32);
    append_u32(out, static_cast<std::uint32_t>(waves.size()));
    const std::size_t table = out.size();
    // One absolute offset per wave is reserved. Waves follow one another with no padding, so each
    // offset is the running end of the buffer.
    out.resize(out.size() + 4 * waves.size());
    for (std::size_t i = 0; i < waves.size(); ++i) {
        put_u32(out, table + 4 * i, static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), waves[i].begin(), waves[i].end());
    }
    put_u32(out, block + 4, static_cast<std::uint32_t>(out.size() - block));
    finish_file(out);
    return out;
}

Data build_sseq(const Data& commands) {
    Data out = file_header("SSEQ", 1);
    append_text(out, "DATA");
    // The block size is 12 (magic, size, data offset) plus the commands.
    append_u32(out, static_cast<std::uint32_t>(12 + commands.size()));
    // The commands start right after the 16-byte file header and the 12-byte block header.
    append_u32(out, 0x1C);  // data offset from the file's start
    out.insert(out.end(), commands.begin(), commands.end());
    finish_file(out);
    return out;
}

Data build_ssar(const std::vector<SsarEntry>& entries, const Data& commands) {
    Data out = file_header("SSAR", 1);
    append_text(out, "DATA");
    append_u32(out, 0);
    // The data start is 0x20 (16 header + magic, size, data offset, count) plus 12 bytes per
    // record.
    append_u32(out, static_cast<std::uint32_t>(0x20 + 12 * entries.size()));  // data offset
    append_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (const SsarEntry& e : entries) {
        append_u32(out, e.offset);
        append_u16(out, e.bank);
        // The two zero bytes round each record up to 12 bytes: 4 offset + 2 bank + 6.
        out.insert(out.end(), {e.volume, e.channel_priority, e.player_priority, e.player, 0, 0});
    }
    out.insert(out.end(), commands.begin(), commands.end());
    // The DATA block starts at 0x10, so its size is everything after the file header.
    put_u32(out, 0x14, static_cast<std::uint32_t>(out.size() - 0x10));
    finish_file(out);
    return out;
}

namespace {

// A block of the SDAT's SYMB or INFO kind: magic, size, eight list offsets relative to the
// block, 24 reserved bytes, then the lists and their records.
struct BlockWriter {
    Data data;
    // Zero-fills the block head to 0x40: 8 bytes of magic and size, eight list offsets and 24
    // reserved bytes. All offsets written later are relative to the block, because `data` holds
    // only this block.
    explicit BlockWriter(const char* magic) {
        append_text(data, magic);
        append_u32(data, 0);
        data.resize(0x40);
    }
    // Pads to 4 before reporting the position, so every list and record starts aligned.
    std::size_t here() {
        pad_to(data, 4);
        return data.size();
    }
    // List k's offset lives at 8 + 4k, right after the magic and the size.
    void set_list(int k, std::size_t offset) {
        put_u32(data, 8 + 4 * k, static_cast<std::uint32_t>(offset));
    }
    // Writes a list of `count` offsets at the current position and returns where they start.
    std::size_t list(int k, std::size_t count) {
        const std::size_t at = here();
        set_list(k, at);
        append_u32(data, static_cast<std::uint32_t>(count));
        data.resize(data.size() + 4 * count);
        // Returns the start of the offset slots, past the count word.
        return at + 4;
    }
};

}  // namespace

Data build_sdat(const SdatPlan& plan) {
    BlockWriter symb("SYMB");
    {
        const std::size_t names = symb.list(0, plan.sequence_names.size());
        // Only the sequence-name list has entries; the other seven are written as empty lists,
        // each with a count of 0.
        for (int k = 1; k < 8; ++k) symb.list(k, 0);
        for (std::size_t j = 0; j < plan.sequence_names.size(); ++j) {
            // An absent name leaves its slot at 0.
            if (!plan.sequence_names[j]) continue;
            // The slot gets the string's position within SYMB. Strings are NUL-terminated and not
            // aligned to each other.
            put_u32(symb.data, names + 4 * j, static_cast<std::uint32_t>(symb.data.size()));
            append_text(symb.data, plan.sequence_names[j]->c_str());
            symb.data.push_back(0);
        }
    }

    BlockWriter info("INFO");
    // Reserves list k's table, then for each present record writes its aligned position into the
    // slot before appending it. here() pads first, so the slot and the record's actual start
    // agree.
    const auto records = [&](int k, std::size_t count, auto&& write_record, auto&& present) {
        const std::size_t table = info.list(k, count);
        for (std::size_t j = 0; j < count; ++j) {
            if (!present(j)) continue;
            put_u32(info.data, table + 4 * j, static_cast<std::uint32_t>(info.here()));
            write_record(j);
        }
    };
    records(
        0, plan.sequences.size(),
        [&](std::size_t j) {
            // A sequence record is 12 bytes: file word, bank, four one-byte fields and two zero
            // bytes.
            const auto& s = *plan.sequences[j];
            append_u32(info.data, s.file_word);
            append_u16(info.data, s.bank);
            info.data.insert(info.data.end(),
                             {s.volume, s.channel_priority, s.player_priority, s.player, 0, 0});
        },
        [&](std::size_t j) { return plan.sequences[j].has_value(); });
    records(
        1, plan.sequence_archives.size(),
        [&](std::size_t j) { append_u32(info.data, *plan.sequence_archives[j]); },
        [&](std::size_t j) { return plan.sequence_archives[j].has_value(); });
    records(
        2, plan.banks.size(),
        [&](std::size_t j) {
            append_u32(info.data, plan.banks[j]->file_word);
            // The bank record is its file word and four wave-archive ids; unused ids keep the
            // 0xFFFF default.
            for (const std::uint16_t w : plan.banks[j]->wave_archives) append_u16(info.data, w);
        },
        [&](std::size_t j) { return plan.banks[j].has_value(); });
    records(
        3, plan.wave_archives.size(),
        [&](std::size_t j) {
            append_u32(info.data, *plan.wave_archives[j]);
            // The wave-archive record is the file word followed by a zero word.
            append_u32(info.data, 0);
        },
        [&](std::size_t j) { return plan.wave_archives[j].has_value(); });
    records(
        4, plan.players.size(),
        [&](std::size_t j) {
            append_u16(info.data, plan.players[j]->max_sequences);
            append_u16(info.data, plan.players[j]->channel_mask);
            append_u32(info.data, 0);
        },
        [&](std::size_t j) { return plan.players[j].has_value(); });
    // Lists 5 to 7 stay empty.
    for (int k = 5; k < 8; ++k) info.list(k, 0);

    // Pads both blocks to 4 bytes before their sizes are recorded, so the sizes include the
    // padding and the blocks that follow stay aligned.
    symb.here();
    info.here();
    put_u32(symb.data, 4, static_cast<std::uint32_t>(symb.data.size()));
    put_u32(info.data, 4, static_cast<std::uint32_t>(info.data.size()));

    // Header (0x40 bytes), SYMB, INFO, FAT, FILE.
    Data out = file_header("SDAT", 4);
    // 0x40 covers the 16-byte common header, the four offset and size pairs written at 0x10 below,
    // and zeros after them.
    out.resize(0x40);
    const std::size_t symb_at = out.size();
    out.insert(out.end(), symb.data.begin(), symb.data.end());
    const std::size_t info_at = out.size();
    out.insert(out.end(), info.data.begin(), info.data.end());
    const std::size_t fat_at = out.size();
    append_text(out, "FAT ");
    // The FAT is 12 bytes of magic, size and count, plus 16 bytes per file: offset, size and eight
    // zero bytes.
    append_u32(out, static_cast<std::uint32_t>(12 + 16 * plan.files.size()));
    append_u32(out, static_cast<std::uint32_t>(plan.files.size()));
    const std::size_t entries = out.size();
    out.resize(out.size() + 16 * plan.files.size());
    const std::size_t file_at = out.size();
    append_text(out, "FILE");
    append_u32(out, 0);
    // The FILE head is 16 bytes: magic, size (patched below), file count and a zero word.
    append_u32(out, static_cast<std::uint32_t>(plan.files.size()));
    append_u32(out, 0);
    for (std::size_t j = 0; j < plan.files.size(); ++j) {
        // Each file starts on a 32-byte boundary. Its FAT entry records that absolute offset and
        // the file's unpadded size.
        pad_to(out, 32);
        put_u32(out, entries + 16 * j, static_cast<std::uint32_t>(out.size()));
        put_u32(out, entries + 16 * j + 4, static_cast<std::uint32_t>(plan.files[j].size()));
        out.insert(out.end(), plan.files[j].begin(), plan.files[j].end());
    }
    put_u32(out, file_at + 4, static_cast<std::uint32_t>(out.size() - file_at));
    // The FAT's size is taken as the distance to FILE, so it matches the 12 + 16n written above.
    const std::pair<std::size_t, std::size_t> blocks[] = {{symb_at, symb.data.size()},
                                                          {info_at, info.data.size()},
                                                          {fat_at, file_at - fat_at},
                                                          {file_at, out.size() - file_at}};
    for (std::size_t b = 0; b < 4; ++b) {
        // Each block's offset and size pair is stored at 0x10 + 8b in the header.
        put_u32(out, 0x10 + 8 * b, static_cast<std::uint32_t>(blocks[b].first));
        put_u32(out, 0x14 + 8 * b, static_cast<std::uint32_t>(blocks[b].second));
    }
    finish_file(out);
    return out;
}

Data build_ima_wav(std::int16_t predictor, std::uint8_t step_index, const Data& nibbles,
                   std::uint32_t rate) {
    // A block is the 4-byte header plus the nibbles. Each byte holds two samples and the header's
    // predictor counts as one more, so 4 nibble bytes give an alignment of 8 and 9 samples.
    const auto block_align = static_cast<std::uint32_t>(4 + nibbles.size());
    const auto samples_per_block = static_cast<std::uint16_t>(nibbles.size() * 2 + 1);
    Data out;
    append_text(out, "RIFF");
    append_u32(out, 0);
    append_text(out, "WAVE");
    append_text(out, "fmt ");
    // Twenty bytes: the 16 standard fmt bytes, the extra-size field and the samples-per-block
    // field.
    append_u32(out, 20);
    append_u16(out, 0x0011);  // IMA ADPCM
    append_u16(out, 1);       // mono
    append_u32(out, rate);
    // The average byte rate is rate × block_align / samples_per_block: 22050 Hz with 8-byte blocks
    // of 9 samples gives 19600.
    append_u32(out, rate * block_align / samples_per_block);
    append_u16(out, static_cast<std::uint16_t>(block_align));
    append_u16(out, 4);  // bits per sample
    append_u16(out, 2);  // extra bytes
    append_u16(out, samples_per_block);
    append_text(out, "fact");
    append_u32(out, 4);
    // The fact chunk's total sample count equals one block's samples, because the data is a single
    // block.
    append_u32(out, samples_per_block);
    append_text(out, "data");
    append_u32(out, block_align);
    append_u16(out, static_cast<std::uint16_t>(predictor));
    out.push_back(step_index);
    // The block header's fourth byte is reserved and written as zero.
    out.push_back(0);
    out.insert(out.end(), nibbles.begin(), nibbles.end());
    // The RIFF size counts everything after the "RIFF" magic and the size field itself.
    put_u32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
    return out;
}

}  // namespace km::test
