/*
 * Checks parse_sdat and the lookups on the archive it returns, using one archive that the test
 * helpers build from sample_spec. The tests cover header and truncation errors, the record tables
 * and their names, sequences read directly and from a sequence archive, and the bank and wave
 * caches. Each test parses its own fresh build, so a cache filled or a byte patched in one test
 * never reaches another.
 */
#include <gtest/gtest.h>

#include "sound/sdat.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;

// Builds an 8-bit PCM wave whose count bytes rise from first, wrapping at 256 through the u8 cast.
// The bank test later expects each byte scaled by 256, so byte 10 plays as sample 2560.
Data pcm8_wave(u8 first, std::size_t count) {
    Data data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<u8>(first + i);
    return test::build_swav(0, false, 8000, 0, 0, data);
}

// Files: 0 SSEQ, 1 SSEQ without "DATA", 2 SBNK, 3 SWAR with two waves, 4 SSAR, 5 a broken bank,
// 6 SWAR whose second wave starts before the first.
test::SdatPlan sample_spec() {
    test::RegionPlan region;
    region.wave = 1;
    test::SdatPlan plan;
    plan.files.push_back(test::build_sseq(Data{0x90, 0x01, 0xFF}));
    Data no_data = test::build_sseq(Data{0xFF});
    // Byte 16 is overwritten so this file lacks its "DATA" tag. Sequence record 2 points at it, so
    // sdat_sequence(…, 2) yields nothing.
    no_data[16] = 'X';
    plan.files.push_back(no_data);
    plan.files.push_back(test::build_sbnk({test::InstrumentPlan{1, {region}}}));
    plan.files.push_back(test::build_swar({pcm8_wave(10, 4), pcm8_wave(50, 6)}));
    // The Sequences test reads the second entry back as start 5, bank 7, volume 80 and player 6.
    // Both entries share the eight command bytes.
    plan.files.push_back(test::build_ssar({{0, 2, 90, 1, 2, 3}, {5, 7, 80, 4, 5, 6}},
                                          Data{1, 2, 3, 4, 5, 6, 7, 0xFF}));
    // File 5 is 60 bytes of 0xFF, which bank record 0 points at. It fails to parse as a bank until
    // the test writes zero at its offset 0x38.
    plan.files.push_back(Data(0x3C, 0xFF));
    Data backwards = test::build_swar({pcm8_wave(1, 4), pcm8_wave(2, 4)});
    // Writing 0x20 at 0x40 of this SWAR puts the second wave's start before the first. wave(3, 0)
    // then fails, while wave(3, 1) still works.
    test::put_u32(backwards, 0x40, 0x20);
    plan.files.push_back(backwards);

    test::SdatSequencePlan seq0;
    // RecordsAndNames expects file id 0 from this word, so the high byte does not become part of
    // the id.
    seq0.file_word = 0x01000000;
    seq0.bank = 3;
    seq0.volume = 101;
    seq0.channel_priority = 11;
    seq0.player_priority = 12;
    seq0.player = 2;
    test::SdatSequencePlan seq2 = seq0;
    seq2.file_word = 1;
    seq2.bank = 0;
    // Record 1 is absent. Record 2 differs from record 0 only in using file 1, which has no
    // "DATA", and bank 0.
    plan.sequences = {seq0, std::nullopt, seq2};
    // The single byte 0xE9 in the third name is expected back as the two bytes C3 A9.
    plan.sequence_names = {"BGM_TITLE", std::nullopt, std::string("SE_\xE9")};
    plan.sequence_archives = {std::nullopt, 4};
    // Bank 0 uses the broken file 5 with no wave archives, since 0xFFFF comes back as nullopt.
    // Bank 2's file word 0xAA000002 yields file id 2. Bank 3 keeps wave archive keys 3 and 0.
    plan.banks = {test::SdatBankPlan{5, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}, std::nullopt,
                  test::SdatBankPlan{0xAA000002, {2, 0xFFFF, 0xFFFF, 0xFFFF}},
                  test::SdatBankPlan{2, {3, 0xFFFF, 0, 0xFFFF}}};
    // Wave archive 0 is absent, archive 1 names file 9, which does not exist, archive 2 is the
    // two-wave SWAR and archive 3 is the backwards one.
    plan.wave_archives = {std::nullopt, 9, 3, 6};
    plan.players = {test::SdatPlayerPlan{2, 0x0FF0}, std::nullopt};
    return plan;
}

TEST(Sdat, HeaderErrors) {
    EXPECT_EQ(parse_sdat(Data{'S', 'D', 'A'}).error().text, "not an SDAT");
    EXPECT_EQ(parse_sdat(Data{'S', 'D', 'A', 'X', 0, 0, 0, 0}).error().text, "not an SDAT");
    Data twenty(20, 0);
    std::copy_n("SDAT", 4, twenty.begin());
    // Twenty bytes that start with "SDAT" pass the magic check, but reading the header then runs
    // past the end at 0x18.
    EXPECT_EQ(parse_sdat(twenty).error().text, "read past end at 0x18");

    // Every cut of a whole archive either parses or fails with a bounded read's message.
    const Data full = test::build_sdat(sample_spec());
    ASSERT_TRUE(parse_sdat(full).has_value());
    // The cut lengths are 4, 11, 18 and so on. A cut may parse, but if it fails it must fail with
    // a bounded read's message.
    for (std::size_t length = 4; length < full.size(); length += 7) {
        const auto cut =
            parse_sdat(Data(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
        if (!cut) {
            EXPECT_TRUE(cut.error().text.starts_with("read past end at 0x")) << length;
        }
    }
}

TEST(Sdat, RecordsAndNames) {
    auto archive = parse_sdat(test::build_sdat(sample_spec()));
    ASSERT_TRUE(archive.has_value()) << archive.error().text;
    EXPECT_EQ(archive->files.size(), 7u);
    ASSERT_EQ(archive->sequences.size(), 3u);
    EXPECT_EQ(archive->sequences[0]->file_id, 0u);  // 0x01000000: the high byte is not the id
    EXPECT_FALSE(archive->sequences[1].has_value());
    EXPECT_EQ(archive->sequences[2]->file_id, 1u);
    EXPECT_EQ(archive->sequence_names,
              (std::vector<std::optional<std::string>>{"BGM_TITLE", std::nullopt, "SE_\xC3\xA9"}));
    EXPECT_EQ(archive->sequence_archives, (std::vector<std::optional<u32>>{std::nullopt, 4}));
    // Of bank 3's keys, 0xFFFF becomes nullopt while a key of 0 is kept as 0.
    EXPECT_EQ(archive->bank_wave_archives(3), (WaveArchiveKeys{3, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(archive->bank_wave_archives(2),
              (WaveArchiveKeys{2, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(archive->banks[2]->file_id, 2u);
    // An absent record and an index past the table both give an all-empty key set.
    EXPECT_EQ(archive->bank_wave_archives(1), WaveArchiveKeys{});
    EXPECT_EQ(archive->bank_wave_archives(40), WaveArchiveKeys{});
    EXPECT_EQ(archive->player_info(0), (PlayerLimits{2, 0x0FF0}));
    EXPECT_EQ(archive->player_info(1), std::nullopt);
    // Index 2 lies past the two-entry player table.
    EXPECT_EQ(archive->player_info(2), std::nullopt);
}

TEST(Sdat, Sequences) {
    auto archive = parse_sdat(test::build_sdat(sample_spec()));
    ASSERT_TRUE(archive.has_value());
    const auto seq = sdat_sequence(*archive, 0);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(*seq->bytes, (Data{0x90, 0x01, 0xFF}));
    EXPECT_EQ(seq->start, 0u);
    EXPECT_EQ(seq->bank, 3);
    EXPECT_EQ(seq->volume, 101);
    EXPECT_EQ(seq->channel_priority, 11);
    EXPECT_EQ(seq->player_priority, 12);
    EXPECT_EQ(seq->player, 2);
    EXPECT_FALSE(sdat_sequence(*archive, 1).has_value());  // absent record
    EXPECT_FALSE(sdat_sequence(*archive, 2).has_value());  // no "DATA"
    // Index 3 lies past the three sequence records.
    EXPECT_FALSE(sdat_sequence(*archive, 3).has_value());

    // Sequence archive record 1 names file 4, the SSAR with two entries. Record 0 is absent, so
    // its count is nullopt.
    EXPECT_EQ(sdat_archive_sequence_count(*archive, 1), 2u);
    EXPECT_EQ(sdat_archive_sequence_count(*archive, 0), std::nullopt);
    const auto second = sdat_archive_sequence(*archive, 1, 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second->bytes, (Data{1, 2, 3, 4, 5, 6, 7, 0xFF}));
    EXPECT_EQ(second->start, 5u);
    EXPECT_EQ(second->bank, 7);
    EXPECT_EQ(second->volume, 80);
    EXPECT_EQ(second->player, 6);
    // Index 2 lies past that archive's two entries, and archive record 0 is absent.
    EXPECT_FALSE(sdat_archive_sequence(*archive, 1, 2).has_value());
    EXPECT_FALSE(sdat_archive_sequence(*archive, 0, 0).has_value());
}

TEST(Sdat, BanksAndWavesWithTheirCaches) {
    auto archive = parse_sdat(test::build_sdat(sample_spec()));
    ASSERT_TRUE(archive.has_value());
    const auto bank = archive->bank(2);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->instruments.size(), 1u);
    EXPECT_EQ(archive->bank(2), bank);  // served from the cache
    EXPECT_EQ(archive->bank(1), nullptr);
    EXPECT_EQ(archive->bank(9), nullptr);

    // A bank whose file fails to parse is tried again on the next request.
    EXPECT_EQ(archive->bank(0), nullptr);
    const u32 broken = archive->files[5].offset;
    // Writing zero at 0x38 of file 5 lets the next request parse it as a bank with no instruments.
    test::put_u32(archive->bytes, broken + 0x38, 0);
    ASSERT_NE(archive->bank(0), nullptr);
    EXPECT_TRUE(archive->bank(0)->instruments.empty());

    const auto first = archive->wave(2, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->samples, (std::vector<i16>{10 * 256, 11 * 256, 12 * 256, 13 * 256}));
    const auto last = archive->wave(2, 1);  // runs to the end of the archive's file
    ASSERT_NE(last, nullptr);
    // Wave 1 has no following wave, so it runs to the end of the file and keeps all six samples.
    EXPECT_EQ(last->samples.size(), 6u);
    EXPECT_EQ(archive->wave(2, 0), first);
    EXPECT_EQ(archive->wave(2, 2), nullptr);
    EXPECT_EQ(archive->wave(0, 0), nullptr);  // absent record
    EXPECT_EQ(archive->wave(1, 0), nullptr);  // file id 9 does not exist
    EXPECT_EQ(archive->wave(3, 0), nullptr);  // the next wave starts before this one
    EXPECT_NE(archive->wave(3, 1), nullptr);

    // An absence is remembered: mending the archive afterwards changes nothing, though a fresh
    // reading of the mended bytes finds the wave.
    test::put_u32(archive->bytes, archive->files[6].offset + 0x40, 0x58);
    EXPECT_EQ(archive->wave(3, 0), nullptr);
    EXPECT_NE(parse_sdat(archive->bytes)->wave(3, 0), nullptr);
}

}  // namespace
}  // namespace km
