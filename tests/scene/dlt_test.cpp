// The recogniser run on the stand-in overlay 6, whose recognition routine writes its five
// argument addresses and the header's stroke count into the output: every expected value here is
// worked out from the layout rules alone (blocks at the heap pointer rounded up to 32, in their
// order, from the dictionary's end and then from the heap mark).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "scene/dlt.hpp"
#include "support/machine_fixture.hpp"
#include "support/recogniser_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

// Rounds up to a multiple of 32 in 64 bits, so sums near 2^32 cannot wrap: 100 becomes 128, and 32
// stays 32.
u32 round32(u64 v) {
    return static_cast<u32>((v + 31) & ~u64{31});
}

// Addresses of the blocks that build_recogniser places after the dictionary, in the order it
// places them.
struct BuildLayout {
    u32 parameters, work, scratch, settings, mark;
};
// Blocks of 16, work_size, 500 and 28 bytes follow the dictionary, each rounded up to 32. With the
// dictionary at 0x2280000 and 100 bytes long: parameters 0x2280080, work 0x22800A0, scratch
// 0x22800E0, settings 0x2280300, and mark 0x228031C.
BuildLayout build_layout(u32 dictionary_size, u32 work_size) {
    BuildLayout l{};
    l.parameters = round32(kDictionaryAddress + dictionary_size);
    l.work = round32(l.parameters + 16);
    l.scratch = round32(l.work + work_size);
    l.settings = round32(l.scratch + 500);
    l.mark = l.settings + 28;
    return l;
}

struct RequestLayout {
    u32 points, table, header, output, work;
};
// Points take 4 bytes each and strokes 8 bytes each, with at least one slot, so an empty request
// still gets a 4-byte and an 8-byte block; header, output and work follow, each rounded up to 32.
RequestLayout request_layout(u32 mark, u32 point_count, u32 stroke_count) {
    RequestLayout l{};
    l.points = round32(mark);
    l.table = round32(l.points + std::max(4 * point_count, 4u));
    l.header = round32(l.table + std::max(8 * stroke_count, 8u));
    l.output = round32(l.header + 8);
    l.work = round32(l.output + 24);
    return l;
}

// What the stand-in writes: the five arguments and the stroke count, low halves first.
Recognised stub_output(const BuildLayout& b, const RequestLayout& r, u32 stroke_count) {
    Recognised out{};
    const u32 words[] = {b.parameters, b.settings, r.header, r.output, r.work, stroke_count};
    // Each 32-bit word is split into two u16 values, low half first, so the six words fill twelve
    // values and the stroke count lands at indexes 10 and 11.
    for (std::size_t i = 0; i < 6; ++i) {
        out[2 * i] = static_cast<u16>(words[i]);
        out[2 * i + 1] = static_cast<u16>(words[i] >> 16);
    }
    return out;
}

// On failure this records a test failure and returns empty bytes, which makes RecogniserTest skip.
Bytes stand_in_overlay() {
    auto overlay = test::recogniser_overlay();
    if (!overlay) ADD_FAILURE() << overlay.error().text;
    return overlay.value_or(Bytes{});
}

// A code image with the stand-in as overlay 6, one of whose answer words a test may set.
struct Image {
    StaticImage image;

    // The 0xAB filler lets a test read 0xABABABAB at the image base to confirm the image was
    // copied.
    Image() {
        image.base = 0x2000000;
        image.bytes.assign(0x100, 0xAB);
        image.overlays[6] = {test::recogniser_overlay_base, stand_in_overlay()};
    }
    // Writes value little-endian at an address inside the overlay; at() throws if the address
    // falls outside it. Returning *this lets the failure cases build an Image in one expression.
    Image& answer(u32 word_address, u32 value) {
        Bytes& bytes = image.overlays[6].bytes;
        const u32 at = word_address - test::recogniser_overlay_base;
        for (u32 i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<u8>(value >> (8 * i));
        return *this;
    }
};

// A varying byte pattern, so a shifted or truncated copy does not compare equal.
Bytes dictionary(std::size_t size) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<u8>(i * 13 + 5);
    return d;
}

class RecogniserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (stand_in_overlay().empty()) GTEST_SKIP() << "the stand-in overlay was not built";
    }
};

TEST_F(RecogniserTest, BuildPlacesCodeDictionaryAndBlocks) {
    const Image image;
    const Bytes dict = dictionary(100);
    auto r = build_recogniser(image.image, dict);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const BuildLayout l = build_layout(100, 64);
    EXPECT_EQ(r->parameters, l.parameters);
    EXPECT_EQ(r->settings, l.settings);
    // Right after the build, the heap pointer sits at the heap mark, where requests begin.
    EXPECT_EQ(r->heap_mark, l.mark);
    EXPECT_EQ(r->heap, l.mark);

    const StandaloneArm& arm = r->arm;
    EXPECT_EQ(arm_read32(arm, 0x2000000), 0xABABABABu);
    EXPECT_EQ(arm_read16(arm, 0x216AA38), 0x4801u);  // the stand-in's first instruction
    EXPECT_TRUE(std::equal(dict.begin(), dict.end(), arm.ram.begin() + 0x280000));
    EXPECT_EQ(arm_read32(arm, l.parameters), kDictionaryAddress);
    EXPECT_EQ(arm_read32(arm, l.parameters + 4), l.work);
    EXPECT_EQ(arm_read32(arm, l.parameters + 8), l.scratch);
    // The fourth parameter word is the scratch size, the 500 used by build_layout.
    EXPECT_EQ(arm_read32(arm, l.parameters + 12), 500u);
    const u8 settings[28] = {28,  0, 0, 0, 0x2F, 0x30, 0x0F, 0, 9, 0, 129, 0, 116, 0,
                             236, 0, 0, 0, 12,   0,    1,    0, 0, 0, 0,   0, 0,   0};
    // Settings are compared byte for byte in RAM, at the settings address less kArmRamBase.
    EXPECT_TRUE(std::equal(std::begin(settings), std::end(settings),
                           arm.ram.begin() + (l.settings - kArmRamBase)));
}

TEST_F(RecogniserTest, RequestsPlaceStrokesByTheLayout) {
    const Image image;
    auto r = build_recogniser(image.image, dictionary(100));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const BuildLayout b = build_layout(100, 64);

    // Two strokes of 2 and 1 points: 3 points and 2 strokes for request_layout.
    const Strokes strokes = {{{1, 2}, {3, 4}}, {{5, 6}}};
    const auto first = recognise(*r, strokes);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    const RequestLayout l = request_layout(b.mark, 3, 2);
    EXPECT_EQ(*first, stub_output(b, l, 2));
    const StandaloneArm& arm = r->arm;
    const u16 points[] = {1, 2, 3, 4, 5, 6};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(arm_read16(arm, l.points + 2 * i), points[i]);
    // Each table entry is a point count and a pointer; the second stroke starts 2 points x 4 bytes
    // = 8 bytes into the point buffer.
    EXPECT_EQ(arm_read32(arm, l.table), 2u);
    EXPECT_EQ(arm_read32(arm, l.table + 4), l.points);
    EXPECT_EQ(arm_read32(arm, l.table + 8), 1u);
    EXPECT_EQ(arm_read32(arm, l.table + 12), l.points + 8);
    EXPECT_EQ(arm_read32(arm, l.header + 4), l.table);

    // The same strokes again land at the same addresses.
    EXPECT_EQ(recognise(*r, strokes), first);

    // No strokes: a 4-byte point buffer and an 8-byte stroke table, zero-filled although the
    // request before left words there, and a count of 0.
    const auto none = recognise(*r, {});
    // Every request lays out from the heap mark again, so the empty request reuses the earlier
    // addresses.
    ASSERT_TRUE(none.has_value()) << none.error().text;
    const RequestLayout e = request_layout(b.mark, 0, 0);
    EXPECT_EQ(*none, stub_output(b, e, 0));
    EXPECT_EQ(arm_read32(arm, e.points), 0u);
    EXPECT_EQ(arm_read32(arm, e.table), 0u);
    EXPECT_EQ(arm_read32(arm, e.table + 4), 0u);
}

// Dictionaries of 1 and 32 bytes both end within the first 32 bytes, so both round to 0x2280020.
TEST_F(RecogniserTest, BlocksStartOnMultiplesOf32) {
    const Image image;
    auto r = build_recogniser(image.image, dictionary(1));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->parameters, 0x2280020u);
    auto full = build_recogniser(image.image, dictionary(32));
    ASSERT_TRUE(full.has_value()) << full.error().text;
    EXPECT_EQ(full->parameters, 0x2280020u);
}

TEST_F(RecogniserTest, FailuresGiveTheirTexts) {
    const std::string past_ram = "memory access at 0x2400000 outside the memory map (pc 0x0)";
    struct Case {
        const char* what;
        Image image;
        std::size_t dictionary_size;
        std::string expected;
    };
    // Without overlay 6 the build fails before running anything.
    Image no_overlay;
    no_overlay.image.overlays.erase(6);
    // A base below RAM makes the first copy fall outside the memory map.
    Image low_image;
    low_image.image.base = 0x1FFFF00;
    Image swi;
    swi.image.overlays[6].bytes.at(0x38) = 0x07;  // SWI 7 at 0x216AA38
    swi.image.overlays[6].bytes.at(0x39) = 0xDF;
    Image spin;
    spin.image.overlays[6].bytes.at(0x38) = 0xFE;  // b . at 0x216AA38
    spin.image.overlays[6].bytes.at(0x39) = 0xE7;
    // The highest address the blocks may reach; the error texts show it as 0x23ee000.
    const u32 stack_room = kArmStackTop - kRecogniserStackRoom;
    const BuildLayout layout = build_layout(100, 64);
    // A work size of 0x200000 is 2097152 bytes, and the dictionary case leaves 0x23ee000 -
    // 0x2280000 = 1499136 bytes. A dictionary of 0x180001 bytes ends at 0x2400001, one byte past
    // the mapped RAM.
    std::vector<Case> cases = {
        {"init answering -3", Image().answer(test::recogniser_init_word, 0xFFFFFFFD), 100,
         "recogniser init returned -3"},
        // What does not fit below the stack's room is refused by its sizes.
        {"a work size past the RAM", Image().answer(test::recogniser_work_size_word, 0x200000), 100,
         fmt::format("the recogniser's work buffer of 2097152 bytes does not fit below its stack: "
                     "{} bytes are left from {:#x} to 0x23ee000, below the 65536 bytes kept for "
                     "the stack",
                     stack_room - layout.work, layout.work)},
        {"a dictionary into the stack", Image(), kDictionaryLimit - 0x400,
         "the recogniser's dictionary of 1571840 bytes does not fit below its stack: 1499136 "
         "bytes are left from 0x2280000 to 0x23ee000, below the 65536 bytes kept for the stack"},
        {"a dictionary past the RAM", Image(), 0x180001, past_ram},
        // A routine that never returns ends with its own small budget.
        {"a work-size routine that never returns", spin, 100,
         "instruction budget exhausted (pc 0x216aa38)"},
        {"no overlay 6", no_overlay, 100, "overlay 6 not extracted"},
        {"a code image below the RAM", low_image, 100,
         "memory access at 0x1ffff00 outside the memory map (pc 0x0)"},
        {"a routine that stops", swi, 100, "unhandled Thumb instruction 0x7 at 0x7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = build_recogniser(c.image.image, dictionary(c.dictionary_size));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, c.expected);
    }
    // A dictionary that leaves room for the blocks just below the stack's room.
    const u32 fitting = stack_room - kDictionaryAddress - 0x400;
    // 0x400 bytes remain for the blocks, which need about 32 + 64 + 512 + 28 = 636 bytes, so the
    // build must succeed.
    const auto near_end = build_recogniser(Image().image, dictionary(fitting));
    ASSERT_TRUE(near_end.has_value()) << near_end.error().text;
    EXPECT_EQ(near_end->heap_mark, build_layout(fitting, 64).mark);

    // A result word of 5 lets the build succeed but makes every recognise call fail with that
    // number.
    auto r =
        build_recogniser(Image().answer(test::recogniser_result_word, 5).image, dictionary(100));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const auto result = recognise(*r, {{{1, 1}}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "recognise returned 5");
}

TEST(RecognisedChars, ValuesBecomeCharacters) {
    struct Case {
        u16 value;
        std::optional<char32_t> expected;
    };
    // ASCII values 33 to 126 map to their full-width forms (0x41 + 0xFEE0 = 0xFF21). 0 and
    // surrogates give no character, and 32, 127 and the other values pass through unchanged.
    for (const Case& c : {Case{0x41, U'\uFF21'}, Case{0x3042, U'\u3042'}, Case{0, std::nullopt},
                          Case{0xD800, std::nullopt}, Case{0xDFFF, std::nullopt},
                          Case{33, U'\uFF01'}, Case{126, U'\uFF5E'}, Case{32, U' '},
                          Case{127, U'\u007F'}, Case{0xE000, U'\uE000'}, Case{0xD7FF, U'\uD7FF'}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(recognised_char(c.value), c.expected);
    }
}

// recognise_chars converts each of the twelve values with recognised_char, so index 10, the low
// half of a stroke count of 0, has no character.
TEST_F(RecogniserTest, RecogniseCharsConvertsTheTwelveValues) {
    auto r = build_recogniser(Image().image, dictionary(100));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const auto values = recognise(*r, {});
    const auto chars = recognise_chars(*r, {});
    ASSERT_TRUE(values.has_value() && chars.has_value());
    for (std::size_t i = 0; i < kRecognisedCount; ++i)
        EXPECT_EQ((*chars)[i], recognised_char((*values)[i])) << i;
    EXPECT_EQ((*chars)[10], std::nullopt);  // the stroke count, 0
}

// open_recogniser reads the memory map, the overlays and dltjdb.dat from a content folder; each
// missing piece gives its own error text, and the dictionary error is prefixed with the file's
// name.
TEST_F(RecogniserTest, OpenReadsTheContentFolder) {
    test::TempFolder dir;
    ASSERT_TRUE(test::write_recogniser_fixture(dir / "content").has_value());
    auto r = open_recogniser(dir / "content");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->parameters, build_layout(test::recogniser_fixture_dictionary_size, 64).parameters);

    std::filesystem::remove(dir / "content/assets/dltjdb.dat");
    auto missing = open_recogniser(dir / "content");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        missing.error().text,
        "dltjdb.dat: " + error_text(std::make_error_code(std::errc::no_such_file_or_directory)));

    test::SyntheticContent without_overlay(dir / "plain");
    without_overlay.write();
    test::write_test_file(dir / "plain/assets/dltjdb.dat", "x");
    auto plain = open_recogniser(dir / "plain");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text, "overlay 6 not extracted");

    auto nothing = open_recogniser(dir / "nothing");
    ASSERT_FALSE(nothing.has_value());
    EXPECT_TRUE(nothing.error().text.starts_with("memory_map.json: ")) << nothing.error().text;
}

TEST_F(RecogniserTest, KmdevRecognisesOnTheFixtureFolder) {
    test::TempFolder dir;
    const std::string content = (dir / "rc").string();
    ASSERT_EQ(test::run_program(KMDEV_PATH, {"fixture-recogniser", content}).exit_code, 0);
    const auto run =
        test::run_program(KMDEV_PATH, {"recognise", content, "[[[1,2],[3,4]],[[5,6]]]"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const BuildLayout b = build_layout(test::recogniser_fixture_dictionary_size, 64);
    const Recognised expected = stub_output(b, request_layout(b.mark, 3, 2), 2);
    std::string numbers, chars;
    // kmdev prints two lines: the values in hex separated by spaces, then the characters, with "-"
    // where a value has none.
    for (const u16 v : expected) {
        numbers += fmt::format("{}{:#x}", numbers.empty() ? "" : " ", v);
        const auto c = recognised_char(v);
        chars += std::string(chars.empty() ? "" : " ") + (c ? utf8(*c) : "-");
    }
    EXPECT_EQ(run.out, numbers + "\n" + chars + "\n");

    test::SyntheticContent plain(dir / "plain");
    plain.write();
    test::write_test_file(dir / "plain/assets/dltjdb.dat", "x");
    const auto failed =
        test::run_program(KMDEV_PATH, {"recognise", (dir / "plain").string(), "[]"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "overlay 6 not extracted\n");
    // 70000 does not fit a 16-bit point coordinate, and kmdev exits with 1.
    const auto bad = test::run_program(KMDEV_PATH, {"recognise", content, "[[[1,70000]]]"});
    EXPECT_EQ(bad.exit_code, 1);
}

}  // namespace
}  // namespace km::scene
