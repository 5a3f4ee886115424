/*
 * Parses an SDAT sound archive and serves its sequences, banks and waves. parse_sdat reads the
 * SYMB, INFO and FAT block offsets from the header, the file table, the INFO record lists for
 * sequences, sequence archives, banks, wave archives and players, and the sequence names from
 * SYMB, then keeps the whole input. Later lookups slice files out of those bytes by FAT entry.
 * Banks, waves and copied files are parsed on request and kept in Caches, each cache behind its
 * own mutex. sdat_sequence and sdat_archive_sequence turn a record into an SdatSequence whose
 * commands are a copy of the file's data section.
 */
#include "sound/sdat.hpp"

#include "content/text.hpp"

#include <algorithm>
#include <cstring>

namespace km {

// Held behind a unique_ptr so that SdatArchive can still be moved even though a mutex cannot.
struct SdatArchive::Caches {
    std::mutex bank_lock;
    std::map<u32, std::shared_ptr<const Bank>> banks;
    std::mutex wave_lock;
    std::map<std::pair<u32, u32>, std::shared_ptr<const Wave>> waves;  // null: no wave there
    std::mutex file_lock;
    std::map<u32, std::shared_ptr<const Bytes>> files;
};

// Every constructed archive gets its caches, which the cache lookups dereference.
SdatArchive::SdatArchive() : caches_(std::make_unique<Caches>()) {}
SdatArchive::~SdatArchive() = default;
SdatArchive::SdatArchive(SdatArchive&&) noexcept = default;
SdatArchive& SdatArchive::operator=(SdatArchive&&) noexcept = default;

namespace {

// Record offsets of one information list: absent records are 0. Offsets are relative to INFO.
Result<std::vector<u32>> read_record_list(ByteSpan bytes, u64 info, u32 list_offset) {
    // A list is a u32 count followed by that many u32 record offsets. Any word that cannot be read
    // fails the whole parse.
    const u64 base = info + list_offset;
    const auto count = KM_TRY(read_u32_at(bytes, base));
    std::vector<u32> records;
    for (u32 j = 0; j < count; ++j) {
        const auto record = KM_TRY(read_u32_at(bytes, base + 4 + 4 * u64{j}));
        records.push_back(record);
    }
    return records;
}

// Only the four characters are compared; the terminator in the array is ignored.
bool has_magic(ByteSpan bytes, u64 at, const char (&magic)[5]) {
    return fits(bytes.size(), at, 4) && std::memcmp(bytes.data() + at, magic, 4) == 0;
}

}  // namespace

Result<SdatArchive> parse_sdat(Bytes input) {
    const ByteSpan bytes = input;
    if (!has_magic(bytes, 0, "SDAT")) return fail_text("not an SDAT");
    SdatArchive archive;

    // The SYMB, INFO and FAT offsets sit at 0x10, 0x18 and 0x20 of the header.
    const auto symb = KM_TRY(read_u32_at(bytes, 0x10));
    const auto info = KM_TRY(read_u32_at(bytes, 0x18));
    const auto fat = KM_TRY(read_u32_at(bytes, 0x20));

    // The FAT holds a count at +8, then 16-byte entries from +12, each starting with an offset and
    // a size.
    const auto file_count = KM_TRY(read_u32_at(bytes, u64{fat} + 8));
    for (u32 j = 0; j < file_count; ++j) {
        const u64 entry = u64{fat} + 12 + 16 * u64{j};
        const auto offset = KM_TRY(read_u32_at(bytes, entry));
        const auto size = KM_TRY(read_u32_at(bytes, entry + 4));
        archive.files.push_back({offset, size});
    }

    // Each block lists eight list offsets from +8. Five INFO lists and one SYMB list are used
    // below.
    u32 info_lists[8];
    for (u32 k = 0; k < 8; ++k) {
        const auto offset = KM_TRY(read_u32_at(bytes, u64{info} + 8 + 4 * k));
        info_lists[k] = offset;
    }
    u32 symbol_lists[8];
    for (u32 k = 0; k < 8; ++k) {
        const auto offset = KM_TRY(read_u32_at(bytes, u64{symb} + 8 + 4 * k));
        symbol_lists[k] = offset;
    }

    const auto sequence_records = KM_TRY(read_record_list(bytes, info, info_lists[0]));
    for (const u32 r : sequence_records) {
        // An absent record stays as an empty entry, so positions keep matching sequence numbers.
        if (r == 0) {
            archive.sequences.emplace_back();
            continue;
        }
        const u64 at = u64{info} + r;
        const auto id = KM_TRY(read_u32_at(bytes, at));
        const auto bank = KM_TRY(read_u16_at(bytes, at + 4));
        const auto volume = KM_TRY(read_u8_at(bytes, at + 6));
        const auto channel_priority = KM_TRY(read_u8_at(bytes, at + 7));
        const auto player_priority = KM_TRY(read_u8_at(bytes, at + 8));
        const auto player = KM_TRY(read_u8_at(bytes, at + 9));
        // The file id is the low 24 bits of the record's first word. The record then holds a u16
        // bank and four bytes: volume, channel priority, player priority and player.
        archive.sequences.push_back(SdatSequenceInfo{id & 0xFFFFFF, bank, volume, channel_priority,
                                                     player_priority, player});
    }

    // A sequence- or wave-archive record whose word cannot be read stands for file 0.
    const auto read_file_ids = [&](u32 list) -> Result<std::vector<std::optional<u32>>> {
        const auto records = KM_TRY(read_record_list(bytes, info, list));
        std::vector<std::optional<u32>> ids;
        for (const u32 r : records) {
            if (r == 0) {
                ids.emplace_back();
            } else {
                // Unlike the other records, an unreadable word here does not fail the parse.
                ids.push_back(read_u32_at(bytes, u64{info} + r).value_or(0) & 0xFFFFFF);
            }
        }
        return ids;
    };
    const auto sequence_archives = KM_TRY(read_file_ids(info_lists[1]));
    archive.sequence_archives = sequence_archives;

    const auto bank_records = KM_TRY(read_record_list(bytes, info, info_lists[2]));
    for (const u32 r : bank_records) {
        if (r == 0) {
            archive.banks.emplace_back();
            continue;
        }
        const u64 at = u64{info} + r;
        const auto id = KM_TRY(read_u32_at(bytes, at));
        SdatBankInfo bank{id & 0xFFFFFF, {}};
        for (u32 slot = 0; slot < 4; ++slot) {
            const auto number = KM_TRY(read_u16_at(bytes, at + 4 + 2 * slot));
            // Four u16 wave-archive numbers follow the id; 0xFFFF leaves that slot empty.
            if (number != 0xFFFF) bank.wave_archives[slot] = number;
        }
        archive.banks.push_back(bank);
    }

    const auto wave_archives = KM_TRY(read_file_ids(info_lists[3]));
    archive.wave_archives = wave_archives;

    const auto player_records = KM_TRY(read_record_list(bytes, info, info_lists[4]));
    for (const u32 r : player_records) {
        if (r == 0) {
            archive.players.emplace_back();
            continue;
        }
        const u64 at = u64{info} + r;
        const auto max_sequences = KM_TRY(read_u16_at(bytes, at));
        const auto channel_mask = KM_TRY(read_u16_at(bytes, at + 2));
        archive.players.push_back(PlayerLimits{max_sequences, channel_mask});
    }

    const auto name_records = KM_TRY(read_record_list(bytes, symb, symbol_lists[0]));
    for (const u32 r : name_records) {
        const u64 at = u64{symb} + r;
        // A missing record, a position past the end, or a name with no terminating zero each give
        // an empty name; the rest are read as Latin-1.
        if (r == 0 || at >= bytes.size()) {
            archive.sequence_names.emplace_back();
            continue;
        }
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = std::find(begin, bytes.end(), u8{0});
        if (end == bytes.end()) {
            archive.sequence_names.emplace_back();
        } else {
            archive.sequence_names.push_back(latin1_text(ByteSpan(begin, end)));
        }
    }

    // The input is kept whole, because file_bytes slices every file out of these bytes.
    archive.bytes = std::move(input);
    return archive;
}

// An unknown id or an entry that runs past the data gives nothing. The result is a view into the
// archive's bytes.
std::optional<ByteSpan> SdatArchive::file_bytes(u32 file_id) const {
    if (file_id >= files.size()) return std::nullopt;
    const SdatFile& file = files[file_id];
    if (!fits(bytes.size(), file.offset, file.size)) return std::nullopt;
    return ByteSpan(bytes).subspan(file.offset, file.size);
}

// A file that cannot be found is cached as empty bytes, so the result is never null and the lookup
// is not repeated.
std::shared_ptr<const Bytes> SdatArchive::cached_file(u32 file_id) const {
    const std::lock_guard lock(caches_->file_lock);
    auto& slot = caches_->files[file_id];
    if (!slot) {
        const auto file = file_bytes(file_id);
        slot = std::make_shared<const Bytes>(file ? Bytes(file->begin(), file->end()) : Bytes{});
    }
    return slot;
}

std::shared_ptr<const Bank> SdatArchive::bank(u32 bank_number) const {
    {
        const std::lock_guard lock(caches_->bank_lock);
        const auto hit = caches_->banks.find(bank_number);
        if (hit != caches_->banks.end()) return hit->second;
    }
    // The lock is not held while parsing, so two threads can parse the same bank; the last one to
    // store wins.
    if (bank_number >= banks.size() || !banks[bank_number]) return nullptr;
    const auto file = file_bytes(banks[bank_number]->file_id);
    if (!file) return nullptr;
    auto parsed = parse_bank(*file);
    if (!parsed) return nullptr;  // not remembered: the next request parses again
    auto shared = std::make_shared<const Bank>(std::move(*parsed));
    const std::lock_guard lock(caches_->bank_lock);
    caches_->banks[bank_number] = shared;
    return shared;
}

WaveArchiveKeys SdatArchive::bank_wave_archives(u32 bank_number) const {
    // An absent bank gives default-constructed keys.
    if (bank_number >= banks.size() || !banks[bank_number]) return {};
    return banks[bank_number]->wave_archives;
}

// Unlike banks, a wave that cannot be found is cached as null, so the search is not repeated.
std::shared_ptr<const Wave> SdatArchive::wave(u32 wave_archive, u32 index) const {
    const std::pair key{wave_archive, index};
    {
        const std::lock_guard lock(caches_->wave_lock);
        const auto hit = caches_->waves.find(key);
        if (hit != caches_->waves.end()) return hit->second;
    }
    std::shared_ptr<const Wave> found;
    const auto file = wave_archive < wave_archives.size() && wave_archives[wave_archive]
                          ? file_bytes(*wave_archives[wave_archive])
                          : std::nullopt;
    if (file) {
        // The wave count sits at 0x38 and the offset table at 0x3C. Wave k ends where wave k + 1
        // starts, and the last one ends at the file's end; example: with a count of 3, index 2
        // ends at the file size.
        const auto count = read_u32_at(*file, 0x38);
        if (count && index < *count) {
            const auto offset = read_u32_at(*file, 0x3C + 4 * u64{index});
            const auto end = index + 1 == *count ? Result<u32>(static_cast<u32>(file->size()))
                                                 : read_u32_at(*file, 0x40 + 4 * u64{index});
            // A next wave that starts before this one leaves this one no bytes.
            if (offset && end && *end >= *offset) {
                if (auto parsed = parse_wave(*file, *offset, u64{*end} - *offset))
                    found = std::make_shared<const Wave>(std::move(*parsed));
            }
        }
    }
    const std::lock_guard lock(caches_->wave_lock);
    caches_->waves[key] = found;
    return found;
}

std::optional<PlayerLimits> SdatArchive::player_info(u32 player) const {
    if (player >= players.size()) return std::nullopt;
    return players[player];
}

std::optional<SdatSequence> sdat_sequence(const SdatArchive& archive, u32 sequence) {
    if (sequence >= archive.sequences.size() || !archive.sequences[sequence]) return std::nullopt;
    const SdatSequenceInfo& info = *archive.sequences[sequence];
    const auto file = archive.cached_file(info.file_id);
    // The 20-byte check covers both magics before they are compared.
    if (file->size() < 20 || !has_magic(*file, 0, "SSEQ") || !has_magic(*file, 16, "DATA"))
        return std::nullopt;
    const auto data = read_u32_at(*file, 24);
    if (!data || *data > file->size()) return std::nullopt;
    // Commands run from the data offset to the end of the file, and playback starts at offset 0 in
    // them.
    auto commands = std::make_shared<const Bytes>(file->begin() + *data, file->end());
    return SdatSequence{
        std::move(commands),  0,          info.bank, info.volume, info.channel_priority,
        info.player_priority, info.player};
}

std::optional<SdatSequence> sdat_archive_sequence(const SdatArchive& archive, u32 sequence_archive,
                                                  u32 index) {
    if (sequence_archive >= archive.sequence_archives.size() ||
        !archive.sequence_archives[sequence_archive])
        return std::nullopt;
    const auto file = archive.file_bytes(*archive.sequence_archives[sequence_archive]);
    if (!file || !has_magic(*file, 0, "SSAR")) return std::nullopt;
    // The data offset sits at 24, the count at 28, and 12-byte records start at 32. Example: index
    // 2 reads its record at 56.
    const auto data = read_u32_at(*file, 24);
    const auto count = read_u32_at(*file, 28);
    if (!data || !count || index >= *count) return std::nullopt;
    const u64 at = 32 + 12 * u64{index};
    const auto offset = read_u32_at(*file, at);
    const auto bank = read_u16_at(*file, at + 4);
    const auto volume = read_u8_at(*file, at + 6);
    const auto channel_priority = read_u8_at(*file, at + 7);
    const auto player_priority = read_u8_at(*file, at + 8);
    const auto player = read_u8_at(*file, at + 9);
    if (!offset || !bank || !volume || !channel_priority || !player_priority || !player ||
        *data > file->size())
        return std::nullopt;
    // All records share one command block, and each record's offset is its start within that
    // block.
    auto commands = std::make_shared<const Bytes>(file->begin() + *data, file->end());
    return SdatSequence{std::move(commands), *offset,          *bank,  *volume,
                        *channel_priority,   *player_priority, *player};
}

std::optional<u32> sdat_archive_sequence_count(const SdatArchive& archive, u32 sequence_archive) {
    if (sequence_archive >= archive.sequence_archives.size() ||
        !archive.sequence_archives[sequence_archive])
        return std::nullopt;
    const auto file = archive.file_bytes(*archive.sequence_archives[sequence_archive]);
    // The 32-byte check makes the four bytes at 28 readable without a bounds-checked read.
    if (!file || file->size() < 32) return std::nullopt;
    return load_u32(file->data() + 28);
}

}  // namespace km
