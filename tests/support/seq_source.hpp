#pragma once
// A SoundSource for sequencer tests and benchmarks: one bank (key 0) whose wave-archive slot 0 is
// archive 7, with these programs:
//   0 PCM: a looped sine of 64 samples at 16,744 Hz (261.625 Hz at base key 60)
//   1 PSG with duty 3    2 noise    3 PCM: a one-shot wave of 64 samples at 8,000 Hz
// Header-only: the sound library is linked by the programs that use it, not by the support
// library.

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <utility>

#include "sound/snd.hpp"
#include "sound/source.hpp"

namespace km::test {

class MapSoundSource final : public SoundSource {
  public:
    std::map<u32, std::shared_ptr<const Bank>> banks;
    std::map<u32, WaveArchiveKeys> archives;
    std::map<std::pair<u32, u32>, std::shared_ptr<const Wave>> waves;
    std::map<u32, PlayerLimits> limits;

    std::shared_ptr<const Bank> bank(u32 key) const override {
        const auto found = banks.find(key);
        return found != banks.end() ? found->second : nullptr;
    }
    WaveArchiveKeys bank_wave_archives(u32 key) const override {
        const auto found = archives.find(key);
        return found != archives.end() ? found->second : WaveArchiveKeys{};
    }
    std::shared_ptr<const Wave> wave(u32 archive, u32 index) const override {
        const auto found = waves.find({archive, index});
        return found != waves.end() ? found->second : nullptr;
    }
    std::optional<PlayerLimits> player_info(u32 player) const override {
        const auto found = limits.find(player);
        return found != limits.end() ? std::optional(found->second) : std::nullopt;
    }
};

inline Region seq_region(u8 kind, u16 wave) {
    Region region;
    region.kind = kind;
    region.wave_index = wave;
    region.base_key = 60;
    region.attack = 127;
    region.decay = 127;
    region.sustain = 127;
    region.release = 127;
    region.pan = 64;
    return region;
}

inline Wave sine_wave(u32 rate, std::size_t period) {
    Wave wave;
    wave.looped = true;
    wave.loop_end = period;
    wave.rate = rate;
    wave.format = 1;
    for (std::size_t i = 0; i < period; ++i) {
        const double x =
            2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(period);
        wave.samples.push_back(static_cast<i16>(std::lround(std::sin(x) * 16384)));
    }
    return wave;
}

inline std::shared_ptr<MapSoundSource> seq_test_source() {
    auto source = std::make_shared<MapSoundSource>();
    auto bank = std::make_shared<Bank>();
    bank->instruments = {SingleInstrument{seq_region(1, 0)}, SingleInstrument{seq_region(2, 3)},
                         SingleInstrument{seq_region(3, 0)}, SingleInstrument{seq_region(1, 1)}};
    source->banks[0] = std::move(bank);
    source->archives[0] = WaveArchiveKeys{7, std::nullopt, std::nullopt, std::nullopt};
    source->waves[{7, 0}] = std::make_shared<const Wave>(sine_wave(16744, 64));
    Wave one_shot = sine_wave(8000, 64);
    one_shot.looped = false;
    source->waves[{7, 1}] = std::make_shared<const Wave>(std::move(one_shot));
    return source;
}

}  // namespace km::test
