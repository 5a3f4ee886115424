/*
 * Checks a fresh Snd7State's defaults, SoundCache lookups and the AudioQueue cap. A new state has
 * idle channels and alarms, no queue, no sequencer and a cache of its own. The cache resolves a
 * wave in two steps: from the archive key to an entry address, then from that address to the wave.
 * The queue drops its oldest values once an append would go over the cap.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sound/snd7.hpp"

namespace km {
namespace {

TEST(Snd7State, NewStateIsIdle) {
    const Snd7State s = new_snd7_state();
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.last_render_time, 0u);
    EXPECT_TRUE(s.pending_lists.empty());
    EXPECT_TRUE(s.command_counts.empty());
    for (const HwChannel& c : s.channels) EXPECT_EQ(c, HwChannel{});
    EXPECT_FALSE(s.sequencer);
    for (const PlayerSource& p : s.player_sources) EXPECT_FALSE(p.valid);
    for (const SoundAlarm& a : s.alarms) EXPECT_EQ(a, SoundAlarm{});
    ASSERT_TRUE(s.cache);
    EXPECT_FALSE(s.audio_queue);
    EXPECT_EQ(s.frame_fraction, 0.0);
    EXPECT_EQ(s.shared_work, 0u);
    EXPECT_EQ(s.output_rate, 32768u);
    EXPECT_EQ(s.master_gain, 1.0f);
    // Each state reads its own guest memory, so caches are never shared between two.
    EXPECT_NE(new_snd7_state().cache, s.cache);
}

TEST(SoundCache, AnswersTheSequencerFromItsMaps) {
    SoundCache cache;
    const auto bank = std::make_shared<const Bank>();
    const auto wave = std::make_shared<const Wave>();
    cache.banks.with([&](SoundCache::BankMap& m) {
        // The bank entry holds the bank, a second address and four optional wave-archive keys. Any
        // other address, such as 0x2100004, gets neither a bank nor keys.
        m[0x2100000] = {bank, 0x2100100, {0x2200000, std::nullopt, 0x2300000, std::nullopt}};
    });
    cache.wave_archives.with([](SoundCache::WaveArchiveMap& m) {
        m[0x2200000] = {0x2200100, 0, 0x2200200};  // entry 1 is empty, 0x2200200 not read
    });
    cache.waves.with([&](SoundCache::WaveMap& m) { m[0x2200100] = {0x2200180, wave}; });

    EXPECT_EQ(cache.bank(0x2100000), bank);
    EXPECT_EQ(cache.bank(0x2100004), nullptr);
    const WaveArchiveKeys keys{0x2200000, std::nullopt, 0x2300000, std::nullopt};
    EXPECT_EQ(cache.bank_wave_archives(0x2100000), keys);
    EXPECT_EQ(cache.bank_wave_archives(0x2100004), WaveArchiveKeys{});

    // wave() finds a wave only when all of these hold: the archive is in the archive map, the
    // index is inside its list, the entry there is nonzero, and that entry is a key of the wave
    // map.
    const struct {
        u32 archive;
        u32 index;
        bool found;
    } cases[] = {
        {0x2200000, 0, true},  {0x2200000, 1, false},  // a zero entry
        {0x2200000, 2, false},                         // listed but not in the wave map
        {0x2200000, 3, false},                         // past the list
        {0x2300000, 0, false},                         // an archive never read
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache.wave(c.archive, c.index), c.found ? wave : nullptr)
            << std::hex << c.archive << " " << c.index;
    EXPECT_FALSE(cache.player_info(0).has_value());
}

TEST(AudioQueue, KeepsTheNewestQuarterSecond) {
    // The cap is a quarter second of stereo frames, counted in values. 48000 / 4 gives 12,000
    // frames, or 24,000 values. 44101 / 4 rounds down to 11,025 frames, or 22,050 values. 3 / 4
    // gives zero frames.
    EXPECT_EQ(audio_queue_cap(32768), 16384u);
    EXPECT_EQ(audio_queue_cap(48000), 24000u);
    EXPECT_EQ(audio_queue_cap(44101), 22050u);  // whole frames only
    EXPECT_EQ(audio_queue_cap(3), 0u);

    AudioQueue q;
    const std::vector<float> first{1, 2, 3, 4}, second{5, 6, 7, 8, 9, 10};
    // With a cap of 8, the first four values fit. The next six bring the total to ten, so the two
    // oldest are dropped.
    q.append(first, 8);
    EXPECT_EQ(q.size(), 4u);
    q.append(second, 8);
    const std::vector<float> kept = q.with_values(
        [](const std::deque<float>& values) { return std::vector(values.begin(), values.end()); });
    EXPECT_EQ(kept, (std::vector<float>{3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace km
