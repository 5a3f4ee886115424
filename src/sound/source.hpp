#pragma once
// Where the sequencer reads its sound data: banks, the wave archives of a bank, waves, and the
// limits of a player number.

#include <array>
#include <memory>
#include <optional>

#include "content/bytes.hpp"
#include "sound/snd.hpp"

namespace km {

struct PlayerLimits {
    u16 max_sequences = 0;  // how many sequences may play at once under the player number
    u16 channel_mask = 0;   // the channels they may take

    friend bool operator==(const PlayerLimits&, const PlayerLimits&) = default;
};

using WaveArchiveKeys = std::array<std::optional<u32>, 4>;

class SoundSource {
  public:
    virtual ~SoundSource() = default;
    virtual std::shared_ptr<const Bank> bank(u32 bank_key) const = 0;
    // The keys of the bank's four wave-archive slots; all absent for an unknown bank.
    virtual WaveArchiveKeys bank_wave_archives(u32 bank_key) const = 0;
    virtual std::shared_ptr<const Wave> wave(u32 wave_archive_key, u32 index) const = 0;
    virtual std::optional<PlayerLimits> player_info(u32 player) const = 0;
};

}  // namespace km
