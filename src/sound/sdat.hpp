#pragma once
// The SDAT sound archive: its file table, information records and sequence names, read once;
// sequences, sequence-archive entries, banks and waves served from its bytes on demand and
// cached. It is also a SoundSource, so a sequencer can play straight from it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"
#include "sound/snd.hpp"
#include "sound/source.hpp"

namespace km {

struct SdatFile {
    u32 offset = 0;  // from the archive's start
    u32 size = 0;
};

struct SdatSequenceInfo {
    u32 file_id = 0;
    u16 bank = 0;
    u8 volume = 0;
    u8 channel_priority = 0;
    u8 player_priority = 0;
    u8 player = 0;
};

struct SdatBankInfo {
    u32 file_id = 0;
    WaveArchiveKeys wave_archives;  // 0xFFFF in the record: none
};

// A sequence ready to play: its commands start at `start` within `bytes`.
struct SdatSequence {
    std::shared_ptr<const Bytes> bytes;
    u32 start = 0;
    u16 bank = 0;
    u8 volume = 0;
    u8 channel_priority = 0;
    u8 player_priority = 0;
    u8 player = 0;
};

class SdatArchive final : public SoundSource {
  public:
    Bytes bytes;
    std::vector<SdatFile> files;
    std::vector<std::optional<SdatSequenceInfo>> sequences;
    std::vector<std::optional<u32>> sequence_archives;  // file ids
    std::vector<std::optional<SdatBankInfo>> banks;
    std::vector<std::optional<u32>> wave_archives;  // file ids
    std::vector<std::optional<PlayerLimits>> players;
    std::vector<std::optional<std::string>> sequence_names;  // Latin-1 names, held as UTF-8

    SdatArchive();
    ~SdatArchive() override;
    SdatArchive(SdatArchive&&) noexcept;
    SdatArchive& operator=(SdatArchive&&) noexcept;

    std::shared_ptr<const Bank> bank(u32 bank_number) const override;
    WaveArchiveKeys bank_wave_archives(u32 bank_number) const override;
    std::shared_ptr<const Wave> wave(u32 wave_archive, u32 index) const override;
    std::optional<PlayerLimits> player_info(u32 player) const override;

    // The bytes of file id `file_id`, or nothing when the id or its extent is unusable.
    std::optional<ByteSpan> file_bytes(u32 file_id) const;
    // The cached copy of a file (empty for an unusable id).
    std::shared_ptr<const Bytes> cached_file(u32 file_id) const;

  private:
    struct Caches;
    std::unique_ptr<Caches> caches_;
};

// "not an SDAT" without the magic; otherwise "read past end at {:#x}" at the first read that
// does not fit.
Result<SdatArchive> parse_sdat(Bytes bytes);

std::optional<SdatSequence> sdat_sequence(const SdatArchive& archive, u32 sequence);
std::optional<SdatSequence> sdat_archive_sequence(const SdatArchive& archive, u32 sequence_archive,
                                                  u32 index);
std::optional<u32> sdat_archive_sequence_count(const SdatArchive& archive, u32 sequence_archive);

}  // namespace km
