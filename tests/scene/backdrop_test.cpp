/*
 * Checks the backdrop chooser from its inputs to the drawn image. parse_bg_select and
 * load_bg_select turn the JSON table into records (base, mode, param, flags) and archive names.
 * load_event_backdrops and event_backdrop_number turn an event into a backdrop number.
 * choose_backdrop maps that number, month and period to an archive class, a threshold and, through
 * that class's threshold list, a file index, and render_backdrop draws the chosen file.
 * select_backdrop runs the whole path over a content folder, which the FixtureBackdrops tests
 * build with the scene fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "scene/backdrop.hpp"
#include "support/nitro_writer.hpp"
#include "support/scene_fixture.hpp"
#include "support/scene_resource_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const test::Data& bytes) {
    test::write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// Lays out each value as 4 bytes, least significant first, so 0x0000FFFF becomes FF FF 00 00; the
// event and threshold files below are written this way.
test::Data words(const std::vector<u32>& values) {
    test::Data out;
    for (const u32 v : values)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<u8>(v >> (8 * k)));
    return out;
}

TEST(BgSelect, Records) {
    struct Case {
        std::string element;
        BgRecord record;
    };
    // Absent or mistyped fields take base 0, mode -1, param 0 and flags 0, and the whole i64 range
    // is kept. Only the first three flags count, and a flag keeps its low byte: 258 gives 2 and
    // 18446744073709551615 gives 255, while a negative or real flag gives 0.
    const std::vector<Case> cases{
        {R"({"base": 5, "mode": 4, "param": 3, "flags": [1, 258, 3]})", {5, 4, 3, {1, 2, 3}}},
        {"{}", {0, -1, 0, {0, 0, 0}}},
        {"7", {0, -1, 0, {0, 0, 0}}},
        {R"({"base": -7, "mode": -9223372036854775808, "param": 9223372036854775807})",
         {-7, std::numeric_limits<i64>::min(), std::numeric_limits<i64>::max(), {}}},
        // Unsigned values past the signed range, reals and texts take the default.
        {R"({"base": 18446744073709551615, "mode": 9223372036854775808, "param": 1.0})",
         {0, -1, 0, {}}},
        {R"({"base": "3", "mode": true, "param": null})", {0, -1, 0, {}}},
        {R"({"flags": [-1, 2.0, "x"]})", {0, -1, 0, {0, 0, 0}}},
        {R"({"flags": [7]})", {0, -1, 0, {7, 0, 0}}},
        {R"({"flags": [0, 0, 18446744073709551615, 9]})", {0, -1, 0, {0, 0, 255}}},
        {R"({"flags": {"0": 1}})", {0, -1, 0, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        const auto select = parse_bg_select(fmt::format(R"({{"records": [{}]}})", c.element));
        ASSERT_TRUE(select) << select.error().text;
        ASSERT_EQ(select->records.size(), 1u);
        EXPECT_EQ(select->records[0], c.record) << c.element;
    }

    const auto named = parse_bg_select(R"({"records": [], "archives": ["a", 3, "b"], "x": 1})");
    ASSERT_TRUE(named) << named.error().text;
    // Non-text archive names are skipped rather than kept as gaps, and an unknown key such as x is
    // ignored.
    EXPECT_EQ(named->archives, (std::vector<std::string>{"a", "b"}));
}

TEST(BgSelect, Errors) {
    // A missing or non-array records field, or a document that is not an object, is reported as
    // just records.
    for (const char* text : {R"({"archives": []})", R"({"records": {}})", "[]"})
        EXPECT_EQ(parse_bg_select(text).error().text, "records") << text;
    EXPECT_TRUE(parse_bg_select("{").error().text.starts_with("line 1, column "));

    test::TempFolder dir;
    // load_bg_select reads engine/bg_select.json under the given folder and prefixes its errors
    // with "bg_select.json: ", here followed by the path it could not read.
    const std::string missing = load_bg_select(dir.path()).error().text;
    EXPECT_TRUE(missing.starts_with("bg_select.json: " + (dir / "engine/bg_select.json").string()))
        << missing;
    test::write_test_file(dir / "engine/bg_select.json", R"({"records": 1})");
    EXPECT_EQ(load_bg_select(dir.path()).error().text, "bg_select.json: records");
}

TEST(EventBackdrops, FilesInPathOrder) {
    test::TempFolder dir;
    const fs::path folder = dir / "tmx_bbin.arc";
    // "b.bin" lists event 1 again and claims three entries it does not hold; "a.bin" lists
    // two but counts one. A 3-byte file and a folder add nothing.
    put(folder / "b.bin", words({3, 1, 77, 2, 0x0000FFFF}));
    // Files are read in path order, so a.bin comes first. Its count of 1 takes only the pair (1,
    // 0x0001002A), kept as 42 from the value's low 16 bits. b.bin's event 1 does not replace it,
    // and its count of 3 reads only the two pairs the file holds.
    put(folder / "a.bin", words({1, 1, 0x00010000 | 42, 3, 43}));
    put(folder / "c.bin", test::Data{1, 0, 0});
    fs::create_directories(folder / "d.bin");
    EXPECT_EQ(load_event_backdrops(dir.path()), (EventBackdrops{{1, 42}, {2, 0xFFFF}}));
    // A folder that does not exist gives an empty map, not an error.
    EXPECT_TRUE(load_event_backdrops(dir / "none").empty());
}

TEST(EventBackdrops, BuiltInNumbers) {
    // An event in the map takes its number, so 0xA74E0200 gives 7 here and not a built-in number.
    // The other events fall back to the built-in numbers the cases list, and a change in the low
    // bit, as in 0xA74C3401, loses the match.
    const EventBackdrops map{{0xA74E0200, 7}};
    struct Case {
        u32 event;
        std::optional<u32> number;
    };
    for (const Case& c : std::vector<Case>{{0xA74C3400, 142},
                                           {0xA44C3400, std::nullopt},
                                           {0x5F4E0200, 156},
                                           {0x0F4C3400, 142},
                                           {0x074C3400, 142},
                                           {0xA34C3400, std::nullopt},
                                           {0xA74C3401, std::nullopt},
                                           {0xA74E0200, 7}})
        EXPECT_EQ(event_backdrop_number(map, c.event), c.number) << fmt::format("{:08x}", c.event);
}

// A table of `count` records with default values and the archive names "c1" to "c8".
BgSelect plain_select(std::size_t count) {
    BgSelect select;
    select.records.resize(count);
    // Archive names sit at index class - 1, so class 1 reads c1 and class 8 reads c8.
    for (int c = 1; c <= 8; ++c) select.archives.push_back(fmt::format("c{}", c));
    return select;
}

// Every class has the one threshold 0xFFFFFFFF: the file index is 0 for any threshold.
std::optional<std::vector<u32>> any_threshold(u32) {
    // Thresholds compare as signed 64-bit numbers, so every i32 threshold is at most 0xFFFFFFFF
    // and this list always yields index 0.
    return std::vector<u32>{0xFFFFFFFF};
}

TEST(ChooseBackdrop, ArchiveClasses) {
    const BgSelect select = plain_select(216);
    struct Case {
        u32 number;
        std::optional<u32> archive_class;
    };
    // With records 0 to 215, numbers below 216 take their class from fixed ranges, including 170
    // and 167 to 169. 216, 9999 and 10000 find nothing. From 10001 to 89999 the ten-thousands
    // digit gives the class, so 20001 gives 2 and 65535 gives 6, and 90000 finds nothing.
    const std::vector<Case> cases{
        {0, 1},     {46, 1},    {47, 2},    {71, 2},    {72, 3},     {96, 3},
        {97, 4},    {119, 4},   {170, 4},   {120, 5},   {132, 5},    {133, 6},
        {166, 6},   {167, 1},   {169, 1},   {171, 6},   {175, 6},    {176, 7},
        {212, 7},   {213, 8},   {215, 8},   {216, {}},  {9999, {}},  {10000, {}},
        {10001, 1}, {20001, 2}, {65535, 6}, {89999, 8}, {90000, {}},
    };
    for (const Case& c : cases) {
        u32 asked = 0;
        // The lambda records which class the chooser asked thresholds for, so the test checks both
        // that request and the archive name.
        const auto choice = choose_backdrop(select, c.number, 4, 0, [&](u32 archive_class) {
            asked = archive_class;
            return any_threshold(archive_class);
        });
        if (!c.archive_class) {
            EXPECT_FALSE(choice) << c.number;
            continue;
        }
        ASSERT_TRUE(choice) << c.number;
        EXPECT_EQ(asked, *c.archive_class) << c.number;
        EXPECT_EQ(choice->archive, fmt::format("c{}", *c.archive_class)) << c.number;
        EXPECT_EQ(choice->number, c.number);
    }
}

TEST(ChooseBackdrop, FixedThresholds) {
    // Months: 1 winter (3), 4 spring (0), 7 summer (1), 10 autumn (2), 12 winter again.
    const BgSelect select = plain_select(216);
    struct Case {
        u32 number, month, period;
        i32 threshold;
    };
    // These records are all defaults, so the thresholds do not come from a base. 20001 gives
    // itself, and the others depend on number, month and period: 86 gives 30991 in month 7, period
    // 0, but 31021 in period 1. Month 40 gives 204 the same threshold as month 1, and 205's month
    // 11 matches 204's month 4.
    const std::vector<Case> cases{
        {20001, 4, 0, 20001}, {86, 7, 0, 30991},  {86, 7, 1, 31021},   {86, 4, 0, 31021},
        {132, 4, 0, 51081},   {132, 4, 2, 51112}, {136, 4, 1, 60181},  {136, 4, 2, 60210},
        {146, 7, 2, 60841},   {146, 4, 0, 60871}, {146, 4, 1, 60902},  {146, 10, 2, 60902},
        {168, 4, 0, 13871},   {169, 4, 0, 13961}, {204, 1, 0, 72581},  {205, 12, 1, 72581},
        {204, 40, 0, 72581},  {204, 4, 0, 72551}, {205, 11, 0, 72551},
    };
    for (const Case& c : cases) {
        const auto choice = choose_backdrop(select, c.number, c.month, c.period, any_threshold);
        ASSERT_TRUE(choice) << c.number;
        EXPECT_EQ(choice->threshold, c.threshold)
            << c.number << " month " << c.month << " period " << c.period;
    }
}

TEST(ChooseBackdrop, RecordThresholds) {
    struct Case {
        i64 mode, param;
        std::array<u8, 3> flags;
        u32 month, period;
        i32 threshold;
    };
    // Base 1000; months 4 (season 0), 7 (1), 10 (2), 1 (3).
    const std::vector<Case> cases{
        // No flag: modes 5 to 7 by their season condition (summer, autumn, spring).
        {5, 2, {}, 4, 0, 1030},
        {5, 2, {}, 7, 0, 1000},
        {6, 3, {}, 4, 1, 1060},
        {6, 3, {}, 4, 2, 1060},
        {6, 3, {}, 10, 1, 1000},
        {7, 4, {}, 7, 1, 1090},
        {7, 4, {}, 4, 2, 1030},
        {7, 6, {}, 7, 2, 1150},
        {7, 6, {}, 4, 1, 1030},
        {5, 5, {}, 4, 0, 1000},
        {4, 2, {}, 10, 0, 1000},
        {8, 4, {}, 10, 1, 1000},
        {-1, 0, {}, 4, 2, 1000},
        // The period's flag set: mode 4 too (spring and summer), mode 8 by season, mode -1.
        {4, 2, {1, 0, 0}, 10, 0, 1030},
        {4, 2, {1, 0, 0}, 7, 0, 1000},
        {4, 6, {0, 0, 1}, 1, 5, 1150},
        {8, 4, {0, 1, 0}, 10, 1, 1060},
        {8, 8, {0, 1, 0}, 10, 1, 1150},
        {8, 12, {0, 0, 1}, 7, 2, 1150},
        {8, 5, {0, 0, 1}, 7, 2, 1000},
        {-1, 0, {0, 0, 1}, 4, 2, 1060},
        {-1, 3, {0, 1, 0}, 4, 1, 1030},
        {-1, -4, {0, 1, 0}, 4, 1, 1030},
        {-1, 1, {0, 0, 1}, 4, 2, 1000},
        {-1, 4, {0, 0, 1}, 4, 2, 1000},
        // Another flag set: nothing before the last period, nor without flag 1.
        {5, 2, {0, 1, 0}, 4, 0, 1000},
        {-1, 0, {1, 0, 0}, 4, 2, 1000},
        {5, 2, {0, 1, 0}, 4, 2, 1030},
        {5, 2, {0, 1, 0}, 7, 2, 1000},
        {6, 3, {0, 1, 0}, 4, 2, 1060},
        {4, 4, {1, 1, 0}, 4, 2, 1030},
        {4, 4, {0, 1, 0}, 10, 2, 1090},
        {7, 6, {0, 1, 0}, 4, 2, 1060},
        {7, 6, {0, 1, 0}, 7, 2, 1150},
        {7, 5, {0, 1, 0}, 7, 2, 1000},
        {8, 0, {0, 1, 0}, 10, 2, 1150},
        {-1, 9, {0, 1, 0}, 4, 2, 1030},
        {3, 2, {0, 1, 0}, 4, 2, 1000},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        BgSelect select = plain_select(3);
        // Only record 2 is set: base 1000 with the case's mode, param and flags. Number 2 falls in
        // class 1, and any_threshold keeps the index at 0, so only the threshold is checked; 1000
        // means nothing was added.
        select.records[2] = {1000, c.mode, c.param, c.flags};
        const auto choice = choose_backdrop(select, 2, c.month, c.period, any_threshold);
        ASSERT_TRUE(choice) << "case " << i;
        EXPECT_EQ(choice->threshold, c.threshold) << "case " << i;
    }
}

TEST(ChooseBackdrop, FileIndexAndMissingParts) {
    BgSelect select = plain_select(3);
    select.records[2].base = 40;
    const auto thresholds = [](std::vector<u32> list) {
        return [list](u32) { return std::optional<std::vector<u32>>(list); };
    };
    // BackdropChoice holds archive, file index, number and threshold. Threshold 40 picks the first
    // entry at or above it, index 1 in {10, 40, 70}, and with two equal entries it takes the
    // first.
    EXPECT_EQ(choose_backdrop(select, 2, 4, 0, thresholds({10, 40, 70})),
              (BackdropChoice{"c1", 1, 2, 40}));
    EXPECT_EQ(choose_backdrop(select, 2, 4, 0, thresholds({10, 40, 40})),
              (BackdropChoice{"c1", 1, 2, 40}));
    // With no entry reaching 40, or no entries at all, there is no choice.
    EXPECT_FALSE(choose_backdrop(select, 2, 4, 0, thresholds({10, 39})));
    EXPECT_FALSE(choose_backdrop(select, 2, 4, 0, thresholds({})));

    // Thresholds compare as signed 64-bit numbers: a negative threshold lies below them all.
    select.records[2].base = -5;
    // -5 against 0 picks index 0 and keeps -5 as the choice's threshold.
    EXPECT_EQ(choose_backdrop(select, 2, 4, 0, thresholds({0})), (BackdropChoice{"c1", 0, 2, -5}));

    // No record, no threshold list, no archive name.
    EXPECT_FALSE(choose_backdrop(select, 3, 4, 0, any_threshold));
    EXPECT_FALSE(choose_backdrop(select, 2, 4, 0, [](u32) { return std::nullopt; }));
    select.archives.clear();
    EXPECT_FALSE(choose_backdrop(select, 2, 4, 0, any_threshold));
}

TEST(ChooseBackdrop, ThresholdFiles) {
    test::TempFolder dir;
    // Each file holds a count and then that many words, and is named by its class in two digits.
    // File 03 lists 3 values, and file 04 counts 5 but holds 2 and gives those 2. A 3-byte file
    // gives nothing, and a count of 0 gives an empty list, unlike the missing file 07.
    put(dir / "bg_file_no_03.bin", words({3, 10, 40, 70}));
    put(dir / "bg_file_no_04.bin", words({5, 10, 40}));
    put(dir / "bg_file_no_05.bin", test::Data{9, 0, 0});
    put(dir / "bg_file_no_06.bin", words({0}));
    EXPECT_EQ(read_backdrop_thresholds(dir.path(), 3), (std::vector<u32>{10, 40, 70}));
    EXPECT_EQ(read_backdrop_thresholds(dir.path(), 4), (std::vector<u32>{10, 40}));
    EXPECT_EQ(read_backdrop_thresholds(dir.path(), 5), std::nullopt);
    EXPECT_EQ(read_backdrop_thresholds(dir.path(), 6), std::vector<u32>{});
    EXPECT_EQ(read_backdrop_thresholds(dir.path(), 7), std::nullopt);
}

// Writes the scene fixture into a fresh temp folder for each test; arc is its assets/arc folder.
class FixtureBackdrops : public ::testing::Test {
  protected:
    void SetUp() override { test::write_scene_fixture(content); }

    test::TempFolder dir;
    // Declared after dir and before arc, because members are initialised in declaration order and
    // each path is built from the one before it.
    fs::path content = dir / "scene";
    fs::path arc = content / "assets/arc";
};

// Pixel (x, y) of the image as (red, green, blue, alpha).
std::array<u8, 4> pixel(const RgbaImage& image, u32 x, u32 y) {
    // Four bytes per pixel, row by row: (383, 255) in a 384-wide image starts at (255 * 384 + 383)
    // * 4 = 393212, the last pixel of its 393216 bytes.
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// The fixture's backdrop file i as drawn: colour 1 of its palette, opaque.
std::array<u8, 4> fixture_colour(std::size_t i) {
    const u16 c = test::fixture_backdrop_colours.at(i);
    // The colour holds 5-bit red, green and blue at bits 0, 5 and 10, each scaled to 0-255 by *
    // 255 / 31, so 31 gives 255 and 16 gives 131.
    const auto channel = [&](int shift) { return static_cast<u8>(((c >> shift) & 31) * 255 / 31); };
    return {channel(0), channel(5), channel(10), 255};
}

TEST_F(FixtureBackdrops, RendersTheChosenFiles) {
    for (u64 index = 0; index < test::fixture_backdrop_colours.size(); ++index) {
        // Each fixture file is drawn at 384 by 256 and filled with its colour 1, so both corners
        // are checked against the same colour.
        const auto backdrop = render_backdrop(arc, {"bg_town", index, 142, 0});
        ASSERT_TRUE(backdrop) << backdrop.error().text;
        EXPECT_EQ(backdrop->image.width, 384u);
        EXPECT_EQ(backdrop->image.height, 256u);
        EXPECT_EQ(pixel(backdrop->image, 0, 0), fixture_colour(index));
        EXPECT_EQ(pixel(backdrop->image, 383, 255), fixture_colour(index));
        EXPECT_EQ(backdrop->choice, (BackdropChoice{"bg_town", index, 142, 0}));
    }
    // An archive that does not exist reports the arc/bg_none.bin path with the system's error
    // text.
    EXPECT_EQ(render_backdrop(arc, {"bg_town", 3, 142, 0}).error().text, "bg_town has no entry 9");
    EXPECT_EQ(render_backdrop(arc, {"bg_none", 0, 142, 0}).error().text,
              (arc / "bg_none.bin").string() + ": No such file or directory");

    // A palette that is no NCLR: the reader's text.
    put(arc / "bg_town.bin/0004.nclr", test::Data{'R', 'L', 'C', 'N'});
    const auto broken = render_backdrop(arc, {"bg_town", 1, 142, 0});
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().text.empty());
}

TEST_F(FixtureBackdrops, ArchiveNamesStayInTheArcFolder) {
    // A folder that "../x" would reach, holding a whole backdrop.
    fs::copy(arc / "bg_town.bin", content / "assets/x.bin", fs::copy_options::recursive);
    // assets/x.bin holds a complete backdrop, so each refusal comes from the name check and not
    // from a missing file. Empty names, . and .., and names with a slash, backslash or colon are
    // all refused with the same ending.
    for (const std::string name : {"../x", "", ".", "..", "a/b", "a\\b", "c:x"}) {
        const auto refused = render_backdrop(arc, {name, 0, 142, 0});
        ASSERT_FALSE(refused) << name;
        EXPECT_TRUE(refused.error().text.ends_with(" is not an archive name")) << name;
    }
    // The selection table names it for class 6: no backdrop.
    std::string text = read_text_file(content / "engine/bg_select.json").value();
    // Replaces the last "bg_town" in the table, 9 characters with its quotes, by "../x". Event
    // 0xA74C3400 picks number 142, class 6, so its archive name is now refused.
    const std::size_t at = text.rfind("\"bg_town\"");
    text.replace(at, 9, "\"../x\"");
    ASSERT_TRUE(write_file_whole(content / "engine/bg_select.json", text));
    EXPECT_FALSE(select_backdrop(content, 0xA74C3400, 4, 0));
}

TEST_F(FixtureBackdrops, SelectsByEventSeasonAndPeriod) {
    // Mirrors the chooser: the index of the first threshold at or above t, or the list's size if
    // there is none.
    const auto file_index = [](const auto& thresholds, i64 t) {
        return static_cast<u64>(std::ranges::find_if(thresholds, [&](u32 v) { return v >= t; }) -
                                thresholds.begin());
    };
    // Record 142: mode 5 adds 30 unless it is summer (month 7).
    const i64 spring = test::fixture_record_142_base + 30;
    const i64 summer = test::fixture_record_142_base;
    struct Case {
        u32 event, month;
        std::optional<BackdropChoice> choice;
    };
    // The expected choices are built from the fixture's own numbers, so the cases hold if those
    // numbers change. An event found only in the second event file is still found.
    const std::vector<Case> cases{
        {0xA74C3400, 4,
         BackdropChoice{"bg_town", file_index(test::fixture_class6_thresholds, spring), 142,
                        static_cast<i32>(spring)}},
        {0xA74C3400, 7,
         BackdropChoice{"bg_town", file_index(test::fixture_class6_thresholds, summer), 142,
                        static_cast<i32>(summer)}},
        {test::fixture_event_in_second, 4,
         BackdropChoice{"bg_town", file_index(test::fixture_class6_thresholds, spring), 142,
                        static_cast<i32>(spring)}},
        // The first event file's number wins: 20001, class 2.
        {test::fixture_event_in_both, 4,
         BackdropChoice{"bg_town", file_index(test::fixture_class2_thresholds, 20001), 20001,
                        20001}},
        {0xA44C3400, 4, std::nullopt},
        // 146's thresholds lie above the fixture's list.
        {0xA0000020, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto backdrop = select_backdrop(content, c.event, c.month, 0);
        ASSERT_EQ(backdrop.has_value(), c.choice.has_value()) << fmt::format("{:08x}", c.event);
        if (!backdrop) continue;
        EXPECT_EQ(backdrop->choice, *c.choice) << fmt::format("{:08x}", c.event);
        // The chosen index must also be the file drawn, checked by one inner pixel.
        EXPECT_EQ(pixel(backdrop->image, 100, 100), fixture_colour(c.choice->index));
    }
    // The months and periods the cases use pick different files.
    ASSERT_NE(cases[0].choice->index, cases[1].choice->index);

    // Without bg_select.json no backdrop is chosen, even for an event that had one above.
    fs::remove(content / "engine/bg_select.json");
    EXPECT_FALSE(select_backdrop(content, 0xA74C3400, 4, 0));
}

}  // namespace
}  // namespace km::scene
