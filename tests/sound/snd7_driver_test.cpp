// The sound driver's command lists, its cache of guest sound data, the driver information, the
// alarms and the shared sound-status block, on a bare guest core.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "guest/machine.hpp"
#include "guest/runner.hpp"
#include "sound/seq.hpp"
#include "sound/snd7.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;

// One command as these tests describe it: an id and four argument words, which write_list stores
// in full whether or not the command reads them.
struct Cmd {
    u32 id = 0;
    std::array<u32, 4> args{};
};

// Command ids.
constexpr u32 start_seq = 0, stop_seq = 1, prepare_seq = 2, start_prepared_seq = 3, pause_seq = 4,
              player_param = 6, track_param = 7, mute_track = 8, allocatable_channel = 9,
              player_local_var = 10, player_global_var = 11, start_timer = 12, stop_timer = 13,
              setup_channel_pcm = 14, setup_alarm = 18, channel_timer = 19, channel_volume = 20,
              channel_pan = 21, master_volume = 23, lock_channel = 26, unlock_channel = 27,
              shared_work = 29, invalidate_seq = 30, invalidate_bank = 31, invalidate_wave = 32,
              read_driver_info = 33;

// Where the fixtures put things in main RAM.
constexpr u32 lists_at = 0x2001000;
// The sound files of put_sound_set lie 64 KiB apart in main RAM, so the small files built here do
// not overlap, and lists_at and work_at stay clear of them.
constexpr u32 sseq_at = 0x2100000;
constexpr u32 sbnk_at = 0x2110000;
constexpr u32 swar_at = 0x2120000;
constexpr u32 work_at = 0x2300000;

// A bare guest core paired with a freshly made driver state. Tests write guest memory through put,
// build command lists with write_list and hand them over with run, then inspect snd directly.
struct Driver {
    GuestCore core;
    Snd7State snd = new_snd7_state();
    // Bump pointer for write_list, so every list goes to fresh memory and earlier lists stay
    // intact; tests may move it to place a list at a chosen address.
    u32 next_list = lists_at;

    Driver() {
        // The bus is replaced here, before any test writes, so all guest memory starts from a bare
        // bus.
        core.bus = new_bare_bus();
        snd.audio_queue = std::make_shared<AudioQueue>();
    }

    void put(u32 at, const Data& bytes) { bus_write_bytes(core.bus, at, bytes); }
    u32 word(u32 at) const { return bus_read_u32(core.bus, at); }

    // Writes the commands as one chained list and gives its address.
    u32 write_list(const std::vector<Cmd>& commands) {
        // Each record is 24 bytes: the link to the next record at +0, the id at +4 and the four
        // arguments from +8 to +23. The last link is 0, which ends the list. Two commands at
        // 0x2001000 give a record at 0x2001000 linking to 0x2001018, and one at 0x2001018 linking
        // to 0.
        const u32 at = next_list;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const u32 record = at + 24 * static_cast<u32>(i);
            bus_write_u32(core.bus, record, i + 1 < commands.size() ? record + 24 : 0);
            bus_write_u32(core.bus, record + 4, commands[i].id);
            for (u32 k = 0; k < 4; ++k)
                bus_write_u32(core.bus, record + 8 + 4 * k, commands[i].args[k]);
        }
        // Moves past the records plus 8 more bytes, so even an empty list advances the pointer.
        // After two commands at 0x2001000 the next list starts at 0x2001038.
        next_list += 24 * static_cast<u32>(commands.size()) + 8;
        return at;
    }

    // Writes a fresh list and submits its address at once, so the commands have taken effect when
    // run returns.
    void run(const std::vector<Cmd>& commands) {
        submit_command_list(core, snd, write_list(commands));
    }

    Sequencer& sequencer() { return sequencer_of(snd); }
};

// A note of the given key, velocity 127, 96 steps, then the end of the track.
Data one_note(u8 key = 60) {
    return Data{key, 0x7F, 0x60, 0xFF};
}

// An SBNK whose program 0 plays wave 0 of its first wave archive; its links as given.
Data sbnk_linking(std::array<u32, 4> links) {
    Data bank = test::build_sbnk({test::InstrumentPlan{1, {test::RegionPlan{}}}});
    // The four link words sit 8 bytes apart from offset 24, at 24, 32, 40 and 48; a link of 0
    // leaves that slot empty.
    for (u32 m = 0; m < 4; ++m) test::put_u32(bank, 24 + 8 * m, links[m]);
    return bank;
}

// An SSEQ at sseq_at, an SBNK at sbnk_at linking the SWAR at swar_at in slot 0.
void put_sound_set(Driver& d, const Data& commands = one_note()) {
    // start's default sequence address is sseq_at + 28, the first byte after the SSEQ's 28-byte
    // header, as the "SSEQ" case of StartSeqFindsTheSequenceLength measures it.
    d.put(sseq_at, test::build_sseq(commands));
    d.put(sbnk_at, sbnk_linking({swar_at, 0, 0, 0}));
    d.put(swar_at, test::build_swar({test::build_sine_swav()}));
}

// The argument order is player, sequence, offset, bank: the bank goes in the fourth word, after
// the offset.
Cmd start(u32 player, u32 sequence = sseq_at + 28, u32 bank = sbnk_at, u32 offset = 0) {
    return {start_seq, {player, sequence, offset, bank}};
}

TEST(SndCommands, ListsRunToTheirEndOnceEach) {
    Driver d;
    // The first record ends the list; the one after it in memory never runs.
    const u32 first = d.write_list({{shared_work, {work_at}}, {master_volume, {0}}});
    // Clearing the first record's link ends the list there, so its master_volume record is written
    // but never runs, and master_gain keeps its starting 1.0.
    bus_write_u32(d.core.bus, first, 0);
    d.put(work_at, Data(4, 0));
    submit_command_list(d.core, d.snd, first);
    EXPECT_EQ(d.snd.shared_work, work_at);
    EXPECT_EQ(d.snd.master_gain, 1.0f);
    // The word at the start of the shared-work block counts finished lists; the list that set the
    // block is already counted, giving 1.
    EXPECT_EQ(d.word(work_at), 1u);

    // Every list counts, also one of unknown ids; a word of 0 runs what is pending.
    const u32 unknown = d.write_list({{40, {}}});
    // Two pending copies of the same list each run and each count, taking the counter from 1 to 3;
    // submitting address 0 only drains the pending queue.
    d.snd.pending_lists = {unknown, unknown};
    submit_command_list(d.core, d.snd, 0);
    EXPECT_TRUE(d.snd.pending_lists.empty());
    EXPECT_EQ(d.word(work_at), 3u);

    // A list that links to itself stops after 4,096 commands.
    const u32 endless = d.write_list({{5, {}}});
    // The single record links to itself, so only the 4,096-command limit ends the list. The
    // summary shows id 5 under SKIP_SEQ and the two id-40 commands under "?".
    bus_write_u32(d.core.bus, endless, endless);
    submit_command_list(d.core, d.snd, endless);
    EXPECT_EQ(d.word(work_at), 4u);
    EXPECT_EQ(command_count_summary(d.snd), "SKIP_SEQ 4096, SHARED_WORK 1, ? 2");

    // Even the largest id takes one counting place.
    d.run({{0xFFFFFFFF, {}}});
    // The 35 counting places hold ids 0 to 33 plus one place shared by every unknown id, so
    // 0xFFFFFFFF adds to "?" (now 3) instead of growing the table.
    EXPECT_EQ(d.snd.command_counts.size(), 35u);
    EXPECT_EQ(command_count_summary(d.snd), "SKIP_SEQ 4096, SHARED_WORK 1, ? 3");
}

TEST(SndCommands, TheNextLinkIsReadAfterTheCommand) {
    // READ_DRIVER_INFO into its own record writes channel 0's number (0) over the low byte of
    // the record's link, which then leads to 0x2200100 instead of 0x2200118.
    Driver d;
    const u32 list = d.write_list({{read_driver_info, {}}});
    // The link points to 0x2200118, and the next line makes the command's address argument the
    // record itself, so the info is written over this very record.
    bus_write_u32(d.core.bus, list, 0x2200118);
    bus_write_u32(d.core.bus, list + 8, list);
    d.next_list = 0x2200100;
    // Two candidate next lists: reaching 0x2200100 sets gain 0, while reaching 0x2200118 would set
    // 64/127. A gain of 0 proves the link was read after the command wrote 0x00 over the link's
    // low byte 0x18.
    d.write_list({{master_volume, {0}}});
    d.next_list = 0x2200118;
    d.write_list({{master_volume, {64}}});
    submit_command_list(d.core, d.snd, list);
    EXPECT_EQ(d.snd.master_gain, 0.0f);
}

TEST(SndCommands, StartSeqFindsTheSequenceLength) {
    const Data commands = one_note();
    struct Case {
        const char* name;
        u32 header_at;  // where the header goes
        Data header;
        u32 sequence;                       // the START_SEQ address
        std::optional<std::size_t> length;  // of the sequence block; nothing: not started
    };
    const Data sseq = test::build_sseq(commands);
    Data ssar = test::build_ssar({}, commands);  // data at 0x20
    Data far_ssar = ssar;
    // Grows the archive's size word to 0x20000 and puts 0xFFF8 in its word at 24, matching a
    // sequence that starts 0xFFF8 bytes after the header. The driver looks back that far and
    // measures 0x20000 - 0xFFF8 = 0x10008 bytes.
    test::put_u32(far_ssar, 8, 0x20000);
    test::put_u32(far_ssar, 24, 0xFFF8);
    Data too_far_ssar = far_ssar;
    // At 0xFFFC bytes back the header is not found, and the length falls back to 0x10000, the same
    // as with no header at all.
    test::put_u32(too_far_ssar, 24, 0xFFFC);
    Data short_sseq = sseq;
    test::put_u32(short_sseq, 8, 20);  // ends before its data
    Data wrapping_sseq = sseq;
    test::put_u32(wrapping_sseq, 8, 0xFFFFFFF0);
    // The case starting at 0x23F8000 would, with the default 0x10000 length, run to 0x2408000. The
    // last four cases start no player and record no source.
    const Case cases[] = {
        {"SSEQ", 0x2100000, sseq, 0x2100000 + 28, sseq.size() - 28},
        {"inside an SSAR", 0x2100000, ssar, 0x2100020, ssar.size() - 0x20},
        {"an SSAR 0xFFF8 bytes back", 0x2100000, far_ssar, 0x2100000 + 0xFFF8, 0x20000 - 0xFFF8},
        {"an SSAR 0xFFFC bytes back", 0x2100000, too_far_ssar, 0x2100000 + 0xFFFC, 0x10000},
        {"no header", 0x2100000, {}, 0x2100000, 0x10000},
        {"an SSEQ ending before its data", 0x2100000, short_sseq, 0x2100000 + 28, std::nullopt},
        {"an SSEQ whose end wraps", 0x2100000, wrapping_sseq, 0x2100000 + 28, std::nullopt},
        {"64 KiB past main RAM", 0x2100000, {}, 0x23F8000, std::nullopt},
        {"below main RAM", 0x2100000, {}, 0x1FF0000, std::nullopt},
    };
    for (const Case& c : cases) {
        Driver d;
        put_sound_set(d);
        // Zeroes the space at sseq_at first, so the header put_sound_set wrote is gone and the
        // cases with an empty header see only zeros.
        d.put(sseq_at, Data(0x40, 0));
        d.put(c.header_at, c.header);
        d.run({start(3, c.sequence)});
        const auto& player = d.sequencer().players[3];
        // A player exists exactly when a length is expected, and the source record's valid flag
        // agrees.
        ASSERT_EQ(player.has_value(), c.length.has_value()) << c.name;
        EXPECT_EQ(d.snd.player_sources[3].valid, c.length.has_value()) << c.name;
        if (!player) continue;
        EXPECT_EQ(player->sequence->size(), *c.length) << c.name;
        // The source keeps the START_SEQ sequence address, not the header address, together with
        // the bank.
        EXPECT_EQ(d.snd.player_sources[3], (PlayerSource{true, c.sequence, sbnk_at})) << c.name;
    }
}

TEST(SndCommands, StartSeqCachesTheBankAndItsWaves) {
    Driver d;
    put_sound_set(d);
    // Slot 1 links an SWAR by address, slot 2 nothing, slot 3 memory that is no SWAR.
    d.put(sbnk_at, sbnk_linking({swar_at, 0x2130000, 0, 0x2140000}));
    Data second = test::build_swar({test::build_sine_swav(), test::build_sine_swav()});
    // Reads the offset of wave 0 from entry 0 of the second archive's table (byte 60) and turns it
    // into an absolute address for entry 1 (byte 64); entry 0 is then cleared.
    const u32 absolute = 0x2130000 + load_u32(second.data() + 60);
    test::put_u32(second, 60, 0);         // an empty entry
    test::put_u32(second, 64, absolute);  // an address already made absolute
    d.put(0x2130000, second);
    d.run({start(0)});

    ASSERT_TRUE(d.sequencer().players[0]);
    const auto banks = list_cached_banks(*d.snd.cache);
    ASSERT_EQ(banks.size(), 1u);
    EXPECT_EQ(banks[0].key, sbnk_at);
    // A bank's cached end is its address plus the size word at its byte 8.
    EXPECT_EQ(banks[0].end, sbnk_at + load_u32(sbnk_linking({}).data() + 8));
    // The empty slot 2 stays empty, and slot 3 is listed even though no archive was cached for it.
    EXPECT_EQ(banks[0].wave_archives,
              (WaveArchiveKeys{swar_at, 0x2130000, std::nullopt, 0x2140000}));
    const u32 first_wave = swar_at + 64;  // one record after the 60 + 4 bytes of the table
    d.snd.cache->wave_archives.with([&](const SoundCache::WaveArchiveMap& m) {
        EXPECT_EQ(m.size(), 2u);  // not the one that is no SWAR
        EXPECT_EQ(m.at(swar_at), std::vector<u32>{first_wave});
        // An entry of 0 stays 0, and an entry that is already absolute is kept unchanged.
        EXPECT_EQ(m.at(0x2130000), (std::vector<u32>{0, absolute}));
    });
    const auto wave = d.snd.cache->wave(swar_at, 0);
    ASSERT_TRUE(wave);
    // The sine wave gives 64 samples from its 128 data bytes.
    EXPECT_EQ(wave->samples.size(), 64u);
    d.snd.cache->waves.with([&](const SoundCache::WaveMap& m) {
        EXPECT_EQ(m.at(first_wave).end, first_wave + 12 + 128);
    });

    // A second bank listing the same wave: the cached wave stays, though memory changed.
    d.put(first_wave + 12, Data(128, 0x11));
    d.put(0x2150000, sbnk_linking({swar_at, 0, 0, 0}));
    d.run({start(1, sseq_at + 28, 0x2150000)});
    ASSERT_TRUE(d.sequencer().players[1]);
    EXPECT_EQ(d.snd.cache->wave(swar_at, 0), wave);
    EXPECT_EQ(list_cached_banks(*d.snd.cache).size(), 2u);

    // A wave record whose size wraps in 32 bits (to 16 bytes) is not read.
    Driver w;
    put_sound_set(w);
    w.put(swar_at,
          test::build_swar({test::build_swav(1, true, 16744, 1, 0x40000000, Data(16, 0))}));
    w.run({start(0)});
    // The record is skipped, yet its archive is still entered in the cache.
    EXPECT_FALSE(w.snd.cache->wave(swar_at, 0));
    EXPECT_TRUE(w.snd.cache->wave_archives.with(
        [](const SoundCache::WaveArchiveMap& m) { return m.contains(swar_at); }));
}

// Waves that overlap, each claiming 1.5 MiB of memory: the waves cached together span at most
// main RAM's 4 MiB, so the third is neither decoded nor cached, and a wave listed twice is
// decoded once.
TEST(SndCommands, CachedWavesSpanNoMoreThanMainRam) {
    Driver d;
    put_sound_set(d);
    // 0x60000 words is 1.5 MiB; taking off 3 words leaves room for the 12 header bytes within that
    // 1.5 MiB.
    constexpr u32 words = 0x60000 - 3;  // 12 header bytes + 1.5 MiB - 12 data bytes
    Data swar = test::build_swar({test::build_sine_swav()});
    // Keeps 60 bytes of archive header, with the entry count at 56 set to 4. The table of four
    // 4-byte entries follows at 60, so the first wave record starts at 60 + 16.
    swar.resize(60);
    test::put_u32(swar, 56, 4);
    const u32 first = swar_at + 60 + 16;
    // The entries are first, first + 12, first again and first + 24: 12-byte headers lying back to
    // back, each claiming 1.5 MiB that overlaps the next.
    for (const u32 wave : {first, first + 12, first, first + 24}) {
        swar.resize(swar.size() + 4);
        test::put_u32(swar, swar.size() - 4, wave - swar_at);
    }
    // Only the 12-byte headers are stored; no sample data follows them.
    for (u32 k = 0; k < 3; ++k) {
        Data header = test::build_swav(1, false, 16000, 0, words, {});
        header.resize(12);
        swar.insert(swar.end(), header.begin(), header.end());
    }
    d.put(swar_at, swar);
    d.run({start(0)});
    ASSERT_TRUE(d.sequencer().players[0]);
    EXPECT_TRUE(d.snd.cache->wave(swar_at, 0));
    EXPECT_TRUE(d.snd.cache->wave(swar_at, 1));
    // Entry 2 repeats entry 0's address and gets the same cached wave, decoded once.
    EXPECT_EQ(d.snd.cache->wave(swar_at, 2), d.snd.cache->wave(swar_at, 0));
    // Two waves of 1.5 MiB make 3 MiB. A third would make 4.5 MiB, above the 4 MiB limit, so entry
    // 3 is not cached.
    EXPECT_FALSE(d.snd.cache->wave(swar_at, 3));
    EXPECT_EQ(d.snd.cache->waves.with([](const SoundCache::WaveMap& m) { return m.size(); }), 2u);
}

TEST(SndCommands, StartSeqRefusals) {
    struct Case {
        const char* name;
        Cmd command;
        u32 bank_size;  // the SBNK's size field; 0 keeps it
    };
    // A size of 0x400000 from 0x2110000 runs past main RAM, 0xFFFFFFF0 wraps the end, and 0x3C
    // stays inside memory but is too short to parse.
    const Case cases[] = {
        {"player 16", start(16), 0},
        {"no SBNK at the bank address", start(0, sseq_at + 28, sbnk_at + 4), 0},
        {"a bank past main RAM", start(0), 0x400000},
        {"a bank whose end wraps", start(0), 0xFFFFFFF0},
        {"a bank that does not parse", start(0), 0x3C},
    };
    for (const Case& c : cases) {
        Driver d;
        put_sound_set(d);
        // The SBNK's size word is at byte 8.
        if (c.bank_size != 0) bus_write_u32(d.core.bus, sbnk_at + 8, c.bank_size);
        d.run({c.command});
        EXPECT_TRUE(list_cached_banks(*d.snd.cache).empty()) << c.name;
        d.snd.cache->wave_archives.with(
            [&](const SoundCache::WaveArchiveMap& m) { EXPECT_TRUE(m.empty()) << c.name; });
        // A refusal leaves nothing behind: no cached bank or archive, no source for player 0 and
        // no active player.
        EXPECT_EQ(d.snd.player_sources[0], PlayerSource{}) << c.name;
        EXPECT_TRUE(list_active_players(d.snd).empty()) << c.name;
    }
}

TEST(SndCommands, PreparedSequencesWaitAndPlayersTakeParameters) {
    Driver d;
    // Tracks 0 and 1 (a multi-track header), track 1 opened at the note.
    Data commands{0xFE, 0x03, 0x00, 0x93, 0x01, 0x08, 0x00, 0x00};
    // The header FE 03 00 and the opening command 93 01 08 00 00 take 8 bytes, so the 08 in the
    // latter points at the note appended next.
    const Data note = one_note();
    commands.insert(commands.end(), note.begin(), note.end());
    commands.push_back(0xFF);
    put_sound_set(d, commands);
    // PREPARE_SEQ takes START_SEQ's argument layout; the player is built but stays marked prepared
    // until START_PREPARED_SEQ.
    d.run({{prepare_seq, {2, sseq_at + 28, 0, sbnk_at}}});
    SeqPlayer* player = &*d.sequencer().players[2];
    EXPECT_TRUE(player->prepared);
    // PLAYER_PARAM's fourth argument is the width in bytes. 0x1FF written as 1 byte leaves
    // priority 0xFF, 0x10096 written as 2 bytes leaves tempo 0x96, and 0xFFFF8000 written as 2
    // bytes reads as fader -32768. Variables take 16 bits: 0xFFFF1234 stores 0x1234, and 0x8001
    // stores -32767.
    d.run({{start_prepared_seq, {2}},
           {pause_seq, {2, 1}},
           {player_param, {2, 4, 0x1FF, 1}},
           {player_param, {2, 5, 0x150, 1}},
           {player_param, {2, 6, 0xFFFF8000, 2}},
           {player_param, {2, 24, 0x10096, 2}},
           {player_param, {2, 26, 0x180, 2}},
           {player_param, {2, 7, 99, 1}},
           {player_local_var, {2, 15, 0xFFFF1234}},
           {player_local_var, {2, 16, 7}},
           {player_global_var, {3, 0x8001}},
           {player_global_var, {16, 7}}});
    // The player is looked up again after the list rather than reached through the earlier
    // pointer.
    player = &*d.sequencer().players[2];
    EXPECT_FALSE(player->prepared);
    EXPECT_TRUE(player->paused);
    EXPECT_EQ(player->priority, 0xFF);
    EXPECT_EQ(player->volume, 0x50);
    EXPECT_EQ(player->fader, -32768);
    EXPECT_EQ(player->tempo, 0x96);
    EXPECT_EQ(player->tempo_ratio, 0x180);
    EXPECT_EQ(player->local_vars[15], 0x1234);
    EXPECT_EQ(d.sequencer().global_vars[3], static_cast<i16>(0x8001));
    // A global variable that was never set reads -1.
    EXPECT_EQ(d.sequencer().global_vars[0], -1);

    // Track parameters go to the tracks of the mask that exist: here track 1 only.
    d.run({{track_param, {0xFF000002, 0x8002, 4, 0x155}},
           {track_param, {2, 2, 5, 90}},
           {track_param, {2, 2, 6, 0xF0}},
           {track_param, {2, 2, 7, 12}},
           {track_param, {2, 2, 8, 0xC0}},
           {track_param, {2, 2, 9, 20}},
           {track_param, {2, 2, 10, 0xFFFFFF00}},
           {track_param, {2, 2, 12, 0x7FFF}},
           {track_param, {2, 2, 11, 1}},
           {mute_track, {2, 2, 5}},
           {allocatable_channel, {2, 2, 0x10FF0}}});
    // In the track commands above, the high byte of 0xFF000002 is ignored, so it still means
    // player 2, and the mask 0x8002 names tracks 1 and 15. Values are cut to each field: 0x155
    // leaves volume 0x55, 0xF0 and 0xC0 read as the signed bytes -16 and -64, 0xFFFFFF00 reads as
    // the 16-bit -256, and the channel mask 0x10FF0 becomes 0x0FF0.
    player = &*d.sequencer().players[2];
    const SeqTrack& track = *player->tracks[1];
    EXPECT_EQ(track.volume, 0x55);
    EXPECT_EQ(track.expression, 90);
    EXPECT_EQ(track.pitch_bend, -16);
    EXPECT_EQ(track.bend_range, 12);
    EXPECT_EQ(track.pan, -64);
    EXPECT_EQ(track.extra_pan, 20);
    EXPECT_EQ(track.extra_volume, -256);
    EXPECT_EQ(track.extra_pitch, 0x7FFF);
    EXPECT_TRUE(track.mute);
    EXPECT_EQ(track.channel_mask, 0x0FF0);
    EXPECT_EQ(player->tracks[0]->volume, 127);  // not in the mask
    EXPECT_FALSE(player->tracks[15]);           // in the mask, but no track

    // Stopping removes the player; STOP_SEQ for player 16 is ignored.
    d.run({{stop_seq, {2}}, {stop_seq, {16}}});
    EXPECT_FALSE(d.sequencer().players[2]);
}

TEST(SndCommands, SequencerCommandsCreateTheSequencerFirst) {
    const Cmd creating[] = {{stop_seq, {16}},
                            {start_prepared_seq, {16}},
                            {pause_seq, {16}},
                            {player_param, {16}},
                            {track_param, {16}},
                            {mute_track, {16}},
                            {allocatable_channel, {16}},
                            {player_local_var, {16}},
                            {player_global_var, {16}},
                            {lock_channel, {}},
                            {unlock_channel, {}},
                            {read_driver_info, {0x2200000}}};
    // Each of these creates the sequencer, even with the out-of-range player number 16.
    for (const Cmd& c : creating) {
        Driver d;
        d.run({c});
        EXPECT_TRUE(d.snd.sequencer) << c.id;
    }
    // These leave the sequencer absent; READ_DRIVER_INFO creates it only for a nonzero address.
    const Cmd not_creating[] = {{start_seq, {16}},          {setup_channel_pcm, {}},
                                {start_timer, {1}},         {master_volume, {3}},
                                {invalidate_seq, {0, ~0u}}, {invalidate_wave, {0, ~0u}},
                                {read_driver_info, {0}},    {shared_work, {0}}};
    for (const Cmd& c : not_creating) {
        Driver d;
        d.run({c});
        EXPECT_FALSE(d.snd.sequencer) << c.id;
    }
    Driver d;
    // Masks take 16 bits: locking 0x1F00F locks 0xF00F, and unlocking 0x10003 frees 0x0003,
    // leaving 0xF00C.
    d.run({{lock_channel, {0x1F00F}}, {unlock_channel, {0x10003}}});
    EXPECT_EQ(d.sequencer().locked_channels, 0xF00C);
}

TEST(SndCommands, ChannelSetUpStartAndStop) {
    Driver d;
    d.put(0x2200000, Data{0x34, 0x12, 0x63, 0x00});  // predictor 0x1234, step index 99
    // The first argument carries the channel in its low bits and the timer in its top 16 bits.
    const u32 c5 = 5 | 0x1234 << 16;
    // The third word packs volume from bit 24, shift from bit 22 and the loop length below them.
    // The fourth packs repeat from bit 26, format from bit 24, pan from bit 16 and the loop start
    // below. The second command names channel 16, which is out of range.
    d.run({{setup_channel_pcm,
            {c5, 0x2200000, 100u << 24 | 2u << 22 | 0x123456, 3u << 26 | 2u << 24 | 90u << 16 | 7}},
           {setup_channel_pcm, {16, 0x2200000, 0, 0}}});
    HwChannel& c = d.snd.channels[5];
    EXPECT_TRUE(c.set_up);
    EXPECT_FALSE(c.active);
    EXPECT_EQ(c.source, 0x2200000u);
    EXPECT_EQ(c.loop_length, 0x123456u);
    EXPECT_EQ(c.shift, 2);
    EXPECT_EQ(c.volume, 100);
    EXPECT_EQ(c.loop_start, 7u);
    EXPECT_EQ(c.pan, 90);
    EXPECT_EQ(c.format, 2);
    EXPECT_EQ(c.repeat, 3);
    EXPECT_EQ(c.timer, 0x1234);

    // START_TIMER starts the set-up channels of its mask at the command's moment.
    render_sound_until(d.core, d.snd, 0);
    // Sound has been rendered to tick 0 and the command arrives at tick 100, so the start falls
    // partway into a frame; frame_fraction is that part.
    d.core.ticks = 100;
    d.run({{start_timer, {0xFFFF, 0, 0, 0}}});
    const double fraction = d.snd.frame_fraction;
    ASSERT_GT(fraction, 0.0);
    EXPECT_TRUE(c.active);
    EXPECT_EQ(c.predictor, 0x1234);
    // The step index 99 read from memory is held to 88.
    EXPECT_EQ(c.step_index, 88);
    EXPECT_EQ(c.last_sample, 0x1234);
    // The position covers the rest of the frame: with timer 0x1234 it is (1 - fraction) * 16756991
    // / 0x1234 / 32768.
    EXPECT_DOUBLE_EQ(c.position, (1 - fraction) * 16756991.0 / 0x1234 / 32768);
    EXPECT_EQ(d.snd.channels[4], HwChannel{});  // never set up

    // Mask 0x20 selects channel 5. CHANNEL_VOLUME keeps 0xFF of 0x1FF and takes shift 3 from
    // 0x103, and 0x180 leaves pan 0x80.
    d.run({{channel_timer, {0x20, 0}},
           {channel_volume, {0x20, 0x1FF, 0x103}},
           {channel_pan, {0x20, 0x180}}});
    EXPECT_EQ(c.timer, 0);
    EXPECT_EQ(c.volume, 0xFF);
    EXPECT_EQ(c.shift, 3);
    EXPECT_EQ(c.pan, 0x80);
    // Timer 0 plays as timer 1.
    d.run({{start_timer, {0x20, 0, 0, 0}}});
    EXPECT_DOUBLE_EQ(c.position, (1 - d.snd.frame_fraction) * 16756991.0 / 32768);

    d.run({{stop_timer, {0x0020, 0, 0, 0}}});
    EXPECT_FALSE(c.active);
}

TEST(SndCommands, MasterVolume) {
    // Volumes above 127 clamp to full gain; below that the gain is volume / 127, so 64 gives
    // 64/127.
    const std::pair<u32, float> cases[] = {{200, 1.0f}, {127, 1.0f}, {64, 64.0f / 127}, {0, 0.0f}};
    for (const auto& [volume, gain] : cases) {
        Driver d;
        d.run({{master_volume, {volume}}});
        EXPECT_EQ(d.snd.master_gain, gain) << volume;
    }
}

TEST(SndCommands, InvalidationStopsPlayersAndPurgesTheCache) {
    Driver d;
    put_sound_set(d);
    d.put(0x2150000, sbnk_linking({swar_at, 0, 0, 0}));
    // Player 1 uses the second bank at 0x2150000, while players 0 and 2 share the first.
    d.run({start(0), start(1, sseq_at + 28, 0x2150000), start(2)});
    ASSERT_EQ(list_active_players(d.snd).size(), 3u);
    EXPECT_EQ(list_active_players(d.snd)[1].source, (PlayerSource{true, sseq_at + 28, 0x2150000}));

    // By bank: player 1 stops, the bank leaves the cache; the others play on.
    d.run({{invalidate_bank, {0x2150000, 0x2150001}}});
    EXPECT_FALSE(d.sequencer().players[1]);
    EXPECT_FALSE(d.snd.player_sources[1].valid);
    EXPECT_TRUE(d.sequencer().players[0]);
    ASSERT_EQ(list_cached_banks(*d.snd.cache).size(), 1u);
    EXPECT_EQ(list_cached_banks(*d.snd.cache)[0].key, sbnk_at);

    // By sequence: both remaining players, which keep nothing of the cache.
    d.run({{invalidate_seq, {sseq_at, sseq_at + 29}}});
    EXPECT_TRUE(list_active_players(d.snd).empty());
    EXPECT_FALSE(d.snd.player_sources[0].valid);
    EXPECT_EQ(list_cached_banks(*d.snd.cache).size(), 1u);

    // Waves: an archive counts as its first 60 bytes.
    struct Case {
        u32 start, end;
        bool archive_left;
    };
    // [+60, +61) misses the archive's first 60 bytes, [+59, +60) hits their last byte, and [-10,
    // +0) ends just before the archive.
    for (const Case& c :
         {Case{swar_at + 60, swar_at + 61, true}, Case{swar_at + 59, swar_at + 60, false},
          Case{swar_at - 10, swar_at, true}}) {
        Driver w;
        put_sound_set(w);
        w.run({start(0)});
        w.run({{invalidate_wave, {c.start, c.end}}});
        const bool left = w.snd.cache->wave_archives.with(
            [](const SoundCache::WaveArchiveMap& m) { return m.contains(swar_at); });
        EXPECT_EQ(left, c.archive_left) << std::hex << c.start;
        EXPECT_TRUE(w.sequencer().players[0]->bank);  // playing on with what it holds
    }

    // A wave goes when its record overlaps; a bank when its file does.
    Driver w;
    put_sound_set(w);
    w.run({start(0)});
    // The first wave record ends after its 12-byte header and 128 data bytes; clearing its last
    // byte drops the wave but not the bank.
    const u32 wave_end = swar_at + 64 + 12 + 128;
    w.run({{invalidate_wave, {wave_end - 1, wave_end}}});
    EXPECT_FALSE(w.snd.cache->wave(swar_at, 0));
    EXPECT_EQ(list_cached_banks(*w.snd.cache).size(), 1u);
    const u32 bank_end = list_cached_banks(*w.snd.cache)[0].end;
    // A range starting at the bank's end misses it; a range ending there, covering its last byte,
    // drops it.
    w.run({{invalidate_wave, {bank_end, bank_end + 100}}});
    EXPECT_EQ(list_cached_banks(*w.snd.cache).size(), 1u);
    w.run({{invalidate_wave, {bank_end - 1, bank_end}}});
    EXPECT_TRUE(list_cached_banks(*w.snd.cache).empty());
}

TEST(SndCommands, ReadDriverInfo) {
    Driver d;
    // Twelve tracks, 0-11, each opened (and waiting) before the note of track 0.
    Data commands{0xFE, 0xFF, 0x0F};
    // The note follows the 3-byte header and eleven 5-byte opening commands, at byte 58; each
    // opening command stores this in three bytes.
    const u32 code = 3 + 11 * 5;
    for (u8 t = 1; t < 12; ++t)
        commands.insert(commands.end(), {0x93, t, static_cast<u8>(code), 0, 0});
    const Data note = one_note();
    commands.insert(commands.end(), note.begin(), note.end());
    put_sound_set(d, commands);
    d.run({start(1), start(4), start(9)});
    Sequencer& seq = d.sequencer();
    // Track 0 of player 4 gets a known program and a voice list of channel 7 followed by channel
    // 3.
    seq.players[4]->tracks[0]->program = 0x1234;
    seq.players[4]->tracks[0]->voices.clear();
    seq.players[4]->tracks[0]->voices.push_front(3);
    seq.players[4]->tracks[0]->voices.push_front(7);  // newest first: 7, then 3
    seq.locked_channels = 0xA5;
    constexpr u32 a = 0x2200000;
    // Filling the area with 0xEE shows which bytes the command leaves untouched.
    d.put(a, Data(5000, 0xEE));
    d.run({{read_driver_info, {a}}});

    for (u32 i = 0; i < 16; ++i) {
        // Channel records are 84 bytes each. The word at +80 links to the next voice's record,
        // given as 0x3800000 plus 84 times its channel, so channel 7 links to 3 and every other
        // channel holds 0.
        EXPECT_EQ(bus_read_u8(d.core.bus, a + 84 * i), i);
        EXPECT_EQ(d.word(a + 84 * i + 80), i == 7 ? 0x3800000u + 84 * 3 : 0u) << i;
    }
    std::vector<u32> numbers;
    for (u32 j = 0; j < 16; ++j) {
        // Player records follow the channel records at 1344 = 16 * 84, 36 bytes each: +0 is
        // whether the player is active, +1 its number, and +8 to +23 the numbers of its sixteen
        // tracks.
        const u32 record = a + 1344 + 36 * j;
        const bool used = j == 1 || j == 4 || j == 9;
        EXPECT_EQ(bus_read_u8(d.core.bus, record), used ? 1u : 0u) << j;
        EXPECT_EQ(bus_read_u8(d.core.bus, record + 1), j);
        for (u32 t = 0; t < 16; ++t) numbers.push_back(bus_read_u8(d.core.bus, record + 8 + t));
    }
    // Players 1 and 4 number their twelve tracks 0-23; player 9 gets 24-31 and four 255s.
    for (u32 t = 0; t < 16; ++t) {
        // Track numbers are handed out in player order: players 1 and 4 take 0 to 23, and player 9
        // gets only 24 to 31; every other slot reads 255.
        EXPECT_EQ(numbers[16 * 1 + t], t < 12 ? t : 255u) << t;
        EXPECT_EQ(numbers[16 * 4 + t], t < 12 ? 12 + t : 255u) << t;
        EXPECT_EQ(numbers[16 * 9 + t], t < 8 ? 24 + t : 255u) << t;
        EXPECT_EQ(numbers[16 * 0 + t], 255u) << t;
    }
    // Track records start at 1920 = 1344 + 16 * 36 and are 64 bytes each; track number 12 is
    // player 4's track 0.
    const u32 track = a + 1920 + 64 * 12;  // player 4, track 0
    const SeqTrack& t0 = *seq.players[4]->tracks[0];
    EXPECT_EQ(bus_read_u16(d.core.bus, track + 2), 0x1234u);
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 4), t0.volume);
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 5), t0.expression);
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 6), static_cast<u8>(t0.pitch_bend));
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 7), t0.bend_range);
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 8), static_cast<u8>(t0.pan));
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 19), static_cast<u8>(t0.transpose));
    // The program 0x1234 is stored little-endian, so byte +3 holds 0x12.
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 3), 0x12u);
    EXPECT_EQ(bus_read_u8(d.core.bus, track + 9), 0xEEu);  // bytes not listed stay
    // +60 points at the channel record of the newest voice, channel 7.
    EXPECT_EQ(d.word(track + 60), 0x3800000u + 84 * 7);
    EXPECT_EQ(d.word(a + 1920 + 64 * 13 + 60), 0u);  // a track without voices
    // After the track records, 4544 holds 0x3800000 and 4548 the locked-channel mask; the bytes
    // from 4552 on are left alone.
    EXPECT_EQ(d.word(a + 4544), 0x3800000u);
    EXPECT_EQ(d.word(a + 4548), 0xA5u);
    EXPECT_EQ(bus_read_u8(d.core.bus, a + 4552), 0xEEu);
}

// Captures the error stream while commands run with KM_SND_LOG set to `value`.
std::string logged(const char* value, const std::vector<Cmd>& commands) {
    // The pass and tick counts set here appear as "f12 t34567" in every logged line.
    Driver d;
    d.core.passes = 12;
    d.core.ticks = 34567;
    // The variable is set only while the commands run and is removed afterwards, so other tests
    // log nothing.
    setenv("KM_SND_LOG", value, 1);
    testing::internal::CaptureStderr();
    d.run(commands);
    std::string text = testing::internal::GetCapturedStderr();
    unsetenv("KM_SND_LOG");
    return text;
}

TEST(SndCommands, SoundLog) {
    const std::vector<Cmd> commands = {{read_driver_info, {0x2200000}},
                                       {master_volume, {0x7F, 0, 0x2001000, 0xABCDEF}},
                                       {99, {1, 2, 3, 4}}};
    // "all" logs each command with its four arguments in lowercase hex without padding; an unknown
    // id prints as "?".
    EXPECT_EQ(logged("all", commands),
              "snd f12 t34567 READ_DRIVER_INFO [2200000, 0, 0, 0]\n"
              "snd f12 t34567 MASTER_VOLUME [7f, 0, 2001000, abcdef]\n"
              "snd f12 t34567 ? [1, 2, 3, 4]\n");
    // With "1" the READ_DRIVER_INFO line is left out and the others remain.
    EXPECT_EQ(logged("1", commands),
              "snd f12 t34567 MASTER_VOLUME [7f, 0, 2001000, abcdef]\n"
              "snd f12 t34567 ? [1, 2, 3, 4]\n");
    EXPECT_EQ(logged("\xff", commands), "");  // not text
    // Without the variable, nothing is logged.
    Driver d;
    testing::internal::CaptureStderr();
    d.run(commands);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// --- Alarms ----------------------------------------------------------------------------------

constexpr u32 callback_at = 0x2000100;

// The game's callback: records each call with the time sound had been rendered to, and may run
// a command list.
struct CallbackProbe {
    // One call: the callback's first three arguments and snd.last_render_time at the moment of the
    // call.
    struct Call {
        std::array<u32, 3> args;
        u64 rendered;
    };
    Driver* driver = nullptr;
    std::vector<Call> calls;
    std::vector<Cmd> reply;  // sent with each call while not empty
};
// sound_callback is a plain function reached through the native directory and carries no pointer
// to its probe, so it finds the probe here; AlarmRig sets and clears it.
CallbackProbe* probe = nullptr;

// Records the call, then may submit its reply as a new list from inside the callback, which lets a
// test change alarms while they are firing.
u32 sound_callback(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    probe->calls.push_back({{arg_value(args, 0), arg_value(args, 1), arg_value(args, 2)},
                            probe->driver->snd.last_render_time});
    if (!probe->reply.empty()) {
        const u32 list = probe->driver->write_list(probe->reply);
        submit_command_list(core, probe->driver->snd, list);
    }
    return 0;
}

class CallbackDirectory final : public NativeDirectory {
  public:
    // Only callback_at resolves, to sound_callback; every other address gives an empty entry.
    NativeEntry lookup_native(u32 address) const override {
        if (address != callback_at) return {};
        return {
            NativeEntry::Kind::Handler, sound_callback, {}, "SoundCallback", ResultClass::Value};
    }
    std::optional<NativeEntry> lookup_sdk_native(u32) const override { return std::nullopt; }
    std::span<const OverlayNative> overlay_natives() const override { return {}; }
};

struct AlarmRig : Driver {
    CallbackDirectory directory;
    CallbackProbe calls;
    DecliningHost host;

    // Callback slot 7 holds callback_at, matching the 7 that comes first in each call's arguments.
    // Rendering to 0 starts the render clock at tick 0.
    explicit AlarmRig(bool callback = true) {
        core.natives = &directory;
        if (callback) core.pxi_callbacks[7] = callback_at;
        calls.driver = this;
        probe = &calls;
        render_sound_until(core, snd, 0);
    }
    // Clears the global so no later test reaches a destroyed rig.
    ~AlarmRig() { probe = nullptr; }

    // Sets the time, then fires every alarm due by then.
    void step(u64 now) {
        core.ticks = now;
        run_sound_alarms(core, snd, host);
    }
};

TEST(SoundAlarms, DueAlarmsFireInOrderEachAfterARender) {
    AlarmRig rig;
    rig.core.ticks = 1000;
    // SETUP_ALARM takes alarm, delay, period and message, and START_TIMER's third word is the
    // alarm mask: 0x326 is bits 1, 2, 5, 8 and 9. Due times count from the current tick, so 1000 +
    // 500 = 1500.
    rig.run({{setup_alarm, {5, 500, 0, 0x1AB}},
             {setup_alarm, {2, 500, 0, 0x22}},
             {setup_alarm, {1, 700, 0, 0x11}},
             {setup_alarm, {9, 1, 0, 0}},
             {start_timer, {0, 0, 0x326, 0}}});  // alarms 1, 2, 5 (and 8, 9, which do not exist)
    EXPECT_EQ(rig.snd.alarms[5].due, 1500u);
    rig.step(1400);
    EXPECT_TRUE(rig.calls.calls.empty());
    rig.step(2000);
    ASSERT_EQ(rig.calls.calls.size(), 3u);
    // Each call gets 7, then the alarm number with the message's low byte above it (0x1AB gives
    // 0xAB), then 0. Alarms 2 and 5, both due at 1500, fire in number order, and sound is rendered
    // up to each alarm's due time before its call.
    EXPECT_EQ(rig.calls.calls[0].args, (std::array<u32, 3>{7, 2 | 0x22 << 8, 0}));
    EXPECT_EQ(rig.calls.calls[0].rendered, 1500u);
    EXPECT_EQ(rig.calls.calls[1].args, (std::array<u32, 3>{7, 5 | 0xAB << 8, 0}));
    EXPECT_EQ(rig.calls.calls[1].rendered, 1500u);
    EXPECT_EQ(rig.calls.calls[2].args, (std::array<u32, 3>{7, 1 | 0x11 << 8, 0}));
    EXPECT_EQ(rig.calls.calls[2].rendered, 1700u);
    EXPECT_EQ(rig.snd.last_render_time, 2000u);
    // With a period of 0 each alarm fires once and is then disabled.
    for (const SoundAlarm& alarm : rig.snd.alarms) EXPECT_FALSE(alarm.enabled);  // one-shots
}

TEST(SoundAlarms, DelaysAndPeriods) {
    AlarmRig rig;
    rig.core.ticks = 5000;
    rig.run({{setup_alarm, {0, 0, 0, 1}},
             {setup_alarm, {3, 50, 100, 3}},
             {start_timer, {0, 0, 0x09, 0}}});
    EXPECT_EQ(rig.snd.alarms[0].due, 5001u);  // a delay of 0 counts as 1
    EXPECT_EQ(rig.snd.alarms[3].due, 5050u);
    // 350 ticks late: the periodic alarm fires for 5050, 5150, 5250 and 5350.
    rig.step(5400);
    // Mask 0x09 enables alarms 0 and 3, and they fire in time order: alarm 0 once at 5001, alarm 3
    // four times 100 ticks apart. Alarm 3's next due time is 5450 and it stays enabled.
    std::vector<u32> messages;
    std::vector<u64> rendered;
    for (const auto& call : rig.calls.calls) {
        messages.push_back(call.args[1]);
        rendered.push_back(call.rendered);
    }
    EXPECT_EQ(messages,
              (std::vector<u32>{0 | 1 << 8, 3 | 3 << 8, 3 | 3 << 8, 3 | 3 << 8, 3 | 3 << 8}));
    EXPECT_EQ(rendered, (std::vector<u64>{5001, 5050, 5150, 5250, 5350}));
    EXPECT_EQ(rig.snd.alarms[3].due, 5450u);
    EXPECT_TRUE(rig.snd.alarms[3].enabled);

    // SETUP_ALARM disables and resets; STOP_TIMER disables.
    rig.run({{setup_alarm, {3, 7, 8, 9}}});
    EXPECT_EQ(rig.snd.alarms[3], (SoundAlarm{0, 7, 8, 9, false}));
    // Mask 0x08 is alarm 3; starting and stopping it in the same list leaves it disabled.
    rig.run({{start_timer, {0, 0, 0x08, 0}}, {stop_timer, {0, 0, 0x08, 0}}});
    EXPECT_FALSE(rig.snd.alarms[3].enabled);
}

TEST(SoundAlarms, TheCallbackMayStopItsAlarm) {
    AlarmRig rig;
    // Alarm 4 (mask 0x10), due every 10 ticks, would fire many times by tick 1000, but the reply
    // stops it from inside the first call.
    rig.run({{setup_alarm, {4, 10, 10, 0}}, {start_timer, {0, 0, 0x10, 0}}});
    rig.calls.reply = {{stop_timer, {0, 0, 0x10, 0}}};
    rig.step(1000);
    EXPECT_EQ(rig.calls.calls.size(), 1u);
    EXPECT_FALSE(rig.snd.alarms[4].enabled);
}

TEST(SoundAlarms, WithoutACallbackDueTimesAdvance) {
    for (const bool zero_callback : {false, true}) {
        AlarmRig rig(false);
        if (zero_callback) rig.core.pxi_callbacks[7] = 0;  // stored, but no routine
        // Without a callback the alarm still advances: its due time of 100 passes by 1050, and the
        // next due time is 1100, with no call made.
        rig.run({{setup_alarm, {0, 100, 100, 0}}, {start_timer, {0, 0, 1, 0}}});
        rig.step(1050);
        EXPECT_TRUE(rig.calls.calls.empty());
        EXPECT_EQ(rig.snd.alarms[0].due, 1100u);
        EXPECT_TRUE(rig.snd.alarms[0].enabled);
    }
}

TEST(SharedWork, FollowsThePlayers) {
    AlarmRig rig;
    put_sound_set(rig);
    // Filling the block with 0xCC shows which bytes are written.
    rig.put(work_at, Data(700, 0xCC));
    rig.run({{shared_work, {work_at}}, start(2), start(5)});
    EXPECT_EQ(rig.word(work_at), 0xCCCCCCCDu);  // the list counter
    // +4 holds the mask of active players, bits 2 and 5.
    EXPECT_EQ(rig.word(work_at + 4), (1u << 2) | (1u << 5));
    EXPECT_EQ(bus_read_u16(rig.core.bus, work_at + 10), 0u);
    EXPECT_EQ(bus_read_u16(rig.core.bus, work_at + 12), 0xCCCCu);  // never written

    Sequencer& seq = rig.sequencer();
    seq.players[5]->local_vars[3] = 0x1234;
    seq.players[5]->tick_count = 0x100000007;
    seq.global_vars[15] = -2;
    rig.snd.channels[9].active = true;
    rig.step(20000);  // plays: the note sounds on a voice
    const u32 voices = [&] {
        u32 bits = 0;
        for (u32 i = 0; i < 16; ++i) bits |= u32{seq.voices[i].active} << i;
        return bits;
    }();
    EXPECT_NE(voices, 0u);
    // The 16-bit word at +8 holds the active sequencer voices together with the active hardware
    // channels, here channel 9.
    EXPECT_EQ(bus_read_u16(rig.core.bus, work_at + 8), voices | 1u << 9);
    // Player records start at +32 and are 36 bytes each: 16-bit local variables from +0, so
    // variable 3 sits at +6, and the low 32 bits of the tick count at +32.
    const u32 player5 = work_at + 32 + 36 * 5;
    EXPECT_EQ(bus_read_u16(rig.core.bus, player5 + 6), 0x1234u);
    EXPECT_EQ(bus_read_u16(rig.core.bus, player5), 0xFFFFu);  // unset variables read -1
    const u64 ticks5 = seq.players[5]->tick_count;
    EXPECT_EQ(rig.word(player5 + 32), static_cast<u32>(ticks5));
    // Global variables follow at 608 = 32 + 16 * 36; variable 15, at +30, holds -2 as 0xFFFE.
    EXPECT_EQ(bus_read_u16(rig.core.bus, work_at + 608 + 30), 0xFFFEu);
    EXPECT_EQ(rig.word(work_at + 32 + 36 * 4), 0xCCCCCCCCu);  // player 4 never played

    // A player that ended keeps its last variables and tick count; its bit goes.
    stop_player(seq, 5, true);
    // After player 5 is stopped, the next step clears its bit but leaves its record as it was.
    rig.step(30000);
    EXPECT_EQ(rig.word(work_at + 4), 1u << 2);
    EXPECT_EQ(bus_read_u16(rig.core.bus, player5 + 6), 0x1234u);
    EXPECT_EQ(rig.word(player5 + 32), static_cast<u32>(ticks5));
}

TEST(SharedWork, NoBlockNoWrites) {
    AlarmRig rig;
    put_sound_set(rig);
    rig.run({start(0), {setup_alarm, {0, 10, 10, 0}}, {start_timer, {0, 0, 1, 0}}});
    // Main RAM is copied before stepping so it can be compared byte for byte.
    const Bytes before = rig.core.bus.main_ram;
    rig.step(50000);
    write_shared_work(rig.core, rig.snd);
    // A period of 10 from tick 0 gives 5000 due times by 50000. No shared-work block was set, so
    // neither the alarm steps nor write_shared_work change main RAM.
    EXPECT_EQ(rig.calls.calls.size(), 5000u);  // at 10, 20, ..., 50,000
    EXPECT_TRUE(rig.core.bus.main_ram == before);
}

}  // namespace
}  // namespace km
