/*
 * Implements the sound cache's lookups for the sequencer, the locked audio queue, and the creation
 * of a fresh sound state and its sequencer. Each cache lookup takes one map's lock at a time. An
 * unknown key gives null or a default value rather than an error.
 */
#include "sound/snd7.hpp"

#include <algorithm>

#include "sound/seq.hpp"

namespace km {

std::shared_ptr<const Bank> SoundCache::bank(u32 bank_key) const {
    return banks.with([&](const BankMap& map) -> std::shared_ptr<const Bank> {
        const auto it = map.find(bank_key);
        return it == map.end() ? nullptr : it->second.bank;
    });
}

WaveArchiveKeys SoundCache::bank_wave_archives(u32 bank_key) const {
    return banks.with([&](const BankMap& map) {
        const auto it = map.find(bank_key);
        return it == map.end() ? WaveArchiveKeys{} : it->second.wave_archives;
    });
}

std::shared_ptr<const Wave> SoundCache::wave(u32 wave_archive_key, u32 index) const {
    // One lock at a time: the archive's list is read and released before the wave map is.
    const std::optional<u32> address =
        wave_archives.with([&](const WaveArchiveMap& map) -> std::optional<u32> {
            const auto it = map.find(wave_archive_key);
            // An unknown archive, or an index past the end of its list, gives no address and so no
            // wave.
            if (it == map.end() || index >= it->second.size()) return std::nullopt;
            return it->second[index];
        });
    if (!address) return nullptr;
    return waves.with([&](const WaveMap& map) -> std::shared_ptr<const Wave> {
        const auto it = map.find(*address);
        return it == map.end() ? nullptr : it->second.wave;
    });
}

std::optional<PlayerLimits> SoundCache::player_info(u32) const {
    return std::nullopt;
}

void AudioQueue::append(std::span<const float> values, std::size_t cap) {
    values_.with([&](std::deque<float>& queue) {
        queue.insert(queue.end(), values.begin(), values.end());
        // Only the newest `cap` values survive. At the default 32,768 Hz the cap is 16,384 values,
        // which is 250 ms of stereo frames, so a reader that falls behind loses the oldest audio
        // first.
        if (queue.size() > cap)
            queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(cap));
    });
}

std::size_t AudioQueue::size() const {
    return values_.with([](const std::deque<float>& queue) { return queue.size(); });
}

Snd7State new_snd7_state() {
    Snd7State state;
    state.cache = std::make_shared<SoundCache>();
    return state;
}

Sequencer& sequencer_of(Snd7State& state) {
    // The sequencer is created on first use, so new_sequencer gets the state's output rate at that
    // moment. A later change to output_rate does not reach an existing sequencer through this
    // function.
    if (!state.sequencer)
        state.sequencer =
            std::make_shared<Sequencer>(new_sequencer(state.cache, state.output_rate));
    return *state.sequencer;
}

}  // namespace km
