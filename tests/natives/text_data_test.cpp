/*
 * Tests loading proportional glyph widths and speaker name specs from patch/text.json, which sits
 * in the parent of a content folder holding two NFTR fonts, and the kmdev text-widths command that
 * prints those widths. TextFolder writes the JSON and fonts into a temporary folder. PatchOn
 * unsets KM_NO_PATCH, because any value of it, even an empty one, switches both loaders off. The
 * width table holds a first and last inked column for each code from 32 to 126 of font 0 (the LC12
 * file) and then font 1 (the LC10 file). Spec matching and machine construction are checked
 * against the same data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/sha1.hpp"
#include "natives/text_data.hpp"
#include "support/machine_fixture.hpp"
#include "support/nftr_writer.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// Holds an extra "other" key, so the loaders must ignore keys they do not know; Alice's specs are
// a digest prefix and a plain byte string.
constexpr const char* complete_text =
    R"({"proportional": true, "speakers": {"Alice": ["sha1:a9993e36", "abc"]}, "other": 1})";

// Copies the writer's bytes into a std::string one for one, the form write_test_file takes.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// 8 x 8 one-bit glyphs, a row a byte, column 0 in the top bit. Glyph 0 (the default) is blank;
// glyph 1 has ink in columns 1 to 3 and a left offset of 2; glyph 2 has ink in column 0 and a
// left offset of -1. ' ' and 'A' map to glyph 1, 'B' to glyph 2; everything else is unmapped.
test::NftrPlan large_font() {
    test::NftrPlan plan;
    plan.bitmaps.assign(3 * 8, 0);
    // Glyph 1, row 5: 0x70 sets the bits for columns 1 to 3.
    plan.bitmaps[8 + 5] = 0x70;
    // Glyph 2, row 2: 0x80 is column 0 alone.
    plan.bitmaps[16 + 2] = 0x80;
    // One width block for glyphs 0 to 2; each triple begins with the left offset, 0, 2 and -1.
    plan.widths.push_back({0, 2, {0, 8, 8, 2, 8, 8, -1, 8, 8}});
    plan.maps.push_back({' ', ' ', 0, 1, {}, {}});
    // A range map: 'A' gets glyph 1 and 'B' the next glyph, 2.
    plan.maps.push_back({'A', 'B', 0, 1, {}, {}});
    return plan;
}

// Turned a quarter: glyph 1's top row becomes its first column. Glyph 2 is blank but mapped.
test::NftrPlan small_font() {
    test::NftrPlan plan;
    // With the quarter turn, the full top row of glyph 1 below is measured as one inked column,
    // giving the pair (0, 0).
    plan.rotation = 1;
    plan.bitmaps.assign(3 * 8, 0);
    plan.bitmaps[8] = 0xFF;
    // All left offsets are 0 here, so the turned glyph's pair is not shifted.
    plan.widths.push_back({0, 2, {0, 8, 8, 0, 8, 8, 0, 8, 8}});
    plan.maps.push_back({'a', 'b', 0, 1, {}, {}});
    return plan;
}

// A content folder with both fonts and patch/text.json beside it.
struct TextFolder {
    test::TempFolder root;
    // The JSON goes in root/patch, beside content, so the loaders look for it next to the content
    // folder.
    fs::path content = root / "content";

    // Passing false for both_fonts leaves out the LC10 font, which the missing-font cases rely on.
    explicit TextFolder(const std::string& text = complete_text, bool both_fonts = true) {
        fs::create_directories(content);
        test::write_test_file(root / "patch/text.json", text);
        test::write_test_file(content / "assets/test_font/LC12_UTF8_R90.NFTR",
                              bytes_text(test::write_nftr(large_font())));
        if (both_fonts)
            test::write_test_file(content / "assets/test_font/LC10_UTF8_R90.NFTR",
                                  bytes_text(test::write_nftr(small_font())));
    }
};

struct PatchOn {
    // An empty value would still switch the patch off, so the variable is removed for this
    // object's lifetime.
    test::ScopedEnv no_patch{"KM_NO_PATCH", std::nullopt};
};

TEST(TextData, WidthsAreTheInkedColumnsShiftedByTheLeftOffset) {
    PatchOn on;
    TextFolder folder;
    // For 'A' in font 0: inked columns 1 to 3 shifted by the left offset 2 give 3 to 5.
    const auto widths = load_proportional_widths(folder.content);
    ASSERT_TRUE(widths.has_value());
    const struct {
        std::size_t font;
        u32 code;
        InkPair pair;
    } cases[] = {
        {0, ' ', {0, 2}},    // inked, but the space is never measured
        {0, 'A', {3, 5}},    // columns 1 to 3, left 2
        {0, 'B', {-1, -1}},  // left -1 and column 0: 255
        {0, 'C', {0, 2}},    // unmapped: the blank default glyph
        {0, '~', {0, 2}},   {1, ' ', {0, 1}}, {1, 'a', {0, 0}},  // the turned glyph's single column
        {1, 'b', {0, 1}},                                        // blank
        {1, '!', {0, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ink_pair(*widths, c.font, c.code), c.pair) << c.font << " " << c.code;
    // The raw table stores code c of font 0 at (c - 32) * 2, as u8, so the first column -1 of 'B'
    // reads back as 255.
    EXPECT_EQ((*widths)[('B' - 32) * 2], 255);
}

TEST(TextData, SpeakersKeepTheirStringSpecs) {
    PatchOn on;
    TextFolder folder(R"({"speakers": {"a": "a", "b": 5, "c": {}, "d": ["a", 5, "b"], "e": [],
                          "Zoë": ["sha1:"]}})");
    // Only arrays survive, and only their string entries: "d" drops the 5, while the string,
    // number, object and empty array under "a", "b", "c" and "e" are dropped whole. A non-ASCII
    // key and a bare "sha1:" are kept as given.
    const SpeakerMap speakers = load_speaker_map(folder.content);
    const SpeakerMap expected{{"d", {"a", "b"}}, {"Zoë", {"sha1:"}}};
    EXPECT_EQ(speakers, expected);
    // "proportional" is missing: no widths.
    EXPECT_FALSE(load_proportional_widths(folder.content).has_value());
}

TEST(TextData, AnythingAmissGivesNoData) {
    PatchOn on;
    const struct {
        const char* what;
        std::string text;
        bool both_fonts;
        bool speakers;
    } cases[] = {
        {"proportional 1", R"({"proportional": 1, "speakers": {"A": ["x"]}})", true, true},
        {"proportional text", R"({"proportional": "true"})", true, false},
        {"one font missing", complete_text, false, true},
        {"not JSON", "{\"proportional\": true", true, false},
        {"not an object", "[true]", true, false},
        {"speakers not an object", R"({"proportional": false, "speakers": [["x"]]})", true, false},
    };
    // speakers says whether the map comes out non-empty. A non-boolean "proportional" kills the
    // widths but not the speakers, while unparsable JSON or a non-object top level kills both.
    for (const auto& c : cases) {
        TextFolder folder(c.text, c.both_fonts);
        EXPECT_FALSE(load_proportional_widths(folder.content).has_value()) << c.what;
        EXPECT_EQ(load_speaker_map(folder.content).empty(), !c.speakers) << c.what;
    }

    TextFolder damaged;
    // A four-byte file in place of the LC10 font is enough to make the width load fail.
    test::write_test_file(damaged.content / "assets/test_font/LC10_UTF8_R90.NFTR", "RTFN");
    EXPECT_FALSE(load_proportional_widths(damaged.content).has_value());

    TextFolder unread;
    fs::remove(unread.root / "patch/text.json");
    EXPECT_TRUE(load_speaker_map(unread.content).empty());
    EXPECT_FALSE(load_proportional_widths(unread.content).has_value());
    // A content path at the filesystem root gives an empty map rather than an error.
    EXPECT_TRUE(load_speaker_map(fs::path("/")).empty());
}

TEST(TextData, SwitchedOffByNoPatchWhateverItsValue) {
    TextFolder folder;
    // The empty string is checked on purpose: only the variable being present matters.
    for (const char* value : {"1", ""}) {
        test::ScopedEnv off("KM_NO_PATCH", value);
        EXPECT_TRUE(load_speaker_map(folder.content).empty()) << '"' << value << '"';
        EXPECT_FALSE(load_proportional_widths(folder.content).has_value()) << '"' << value << '"';
    }
}

TEST(TextData, InkedColumnsWithinTheRange) {
    // Two rows of four columns; column 2 is inked in row 0 and column 0 in row 1, so the inked
    // columns are 0 and 2.
    GlyphImage image{4, 2, {{0, 0, 3, 0}, {1, 0, 0, 0}}};
    EXPECT_EQ(inked_columns(image, 0, 4), (std::vector<u32>{0, 2}));
    // Starting the range at column 1 leaves out column 0.
    EXPECT_EQ(inked_columns(image, 1, 4), (std::vector<u32>{2}));
    EXPECT_TRUE(inked_columns(GlyphImage{}, 0, 0).empty());
}

// A "sha1:" spec matches when the rest is a lowercase prefix of the bytes' hex digest, so "sha1:"
// alone matches anything, and uppercase or an over-long prefix does not match. Any other spec must
// equal the bytes exactly, which is why "sha1" without the colon fails.
TEST(TextData, NameSpecsMatchBytesOrADigestPrefix) {
    const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";  // SHA-1 of "abc"
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const struct {
        std::string spec;
        bool matches;
    } cases[] = {
        {"sha1:" + digest, true},
        {"sha1:" + upper, false},
        {"sha1:" + digest.substr(0, 8), true},
        {"sha1:" + digest + "0", false},
        {"sha1:", true},
        {"sha1:a9993e37", false},
        {"abc", true},
        {"abcd", false},
        {"ab", false},
        {"sha1", false},
    };
    const std::string abc = "abc";
    // The span covers the three characters only, not the terminator.
    const ByteSpan bytes(reinterpret_cast<const u8*>(abc.data()), abc.size());
    for (const auto& c : cases) EXPECT_EQ(match_name_spec(bytes, c.spec), c.matches) << c.spec;
    EXPECT_EQ(sha1_hex(bytes), digest);
}

TEST(TextData, MachineBuildsWidthsThenSpeakers) {
    PatchOn on;
    test::SyntheticContent content;
    // The patch folder goes in the parent of the synthetic content, just as TextFolder places it.
    const fs::path root = content.path().parent_path();
    test::write_test_file(root / "patch/text.json", complete_text);
    test::write_test_file(content.path() / "assets/test_font/LC12_UTF8_R90.NFTR",
                          bytes_text(test::write_nftr(large_font())));
    test::write_test_file(content.path() / "assets/test_font/LC10_UTF8_R90.NFTR",
                          bytes_text(test::write_nftr(small_font())));
    const GuestMachine m = test::make_machine(content);
    ASSERT_TRUE(m.widths.has_value());
    EXPECT_EQ(ink_pair(*m.widths, 0, 'A'), (InkPair{3, 5}));
    EXPECT_EQ(m.speakers.at("Alice"), (std::vector<std::string>{"sha1:a9993e36", "abc"}));

    // With the variable set, a freshly built machine carries neither widths nor speakers.
    test::ScopedEnv off("KM_NO_PATCH", "1");
    const GuestMachine plain = test::make_machine(content);
    EXPECT_FALSE(plain.widths.has_value());
    EXPECT_TRUE(plain.speakers.empty());
}

TEST(KmdevTextWidths, PrintsEveryPairOrNoWidths) {
    PatchOn on;
    TextFolder folder;
    const auto run = test::run_program(KMDEV_PATH, {"text-widths", folder.content.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // One line per pair: 95 codes times 2 fonts is 190, each printed as "font code first last".
    EXPECT_EQ(std::ranges::count(run.out, '\n'), 190);
    EXPECT_TRUE(run.out.starts_with("0 32 0 2\n0 33 0 2\n")) << run.out.substr(0, 40);
    // 'B' prints as -1 -1: the stored 255 is shown signed.
    for (const char* line : {"\n0 65 3 5\n", "\n0 66 -1 -1\n", "\n0 126 0 2\n", "\n1 32 0 1\n",
                             "\n1 97 0 0\n", "\n1 98 0 1\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    EXPECT_TRUE(run.out.ends_with("\n1 126 0 1\n"));

    TextFolder plain(R"({"proportional": false})");
    const auto none = test::run_program(KMDEV_PATH, {"text-widths", plain.content.string()});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    // Widths not asked for is not an error: exit code 0 and a single line.
    EXPECT_EQ(none.out, "no widths\n");

    // Proportional fonts asked for, one of them missing or damaged: an error naming the file
    // (the machine then goes on without widths).
    TextFolder one_font(complete_text, false);
    const auto missing = test::run_program(KMDEV_PATH, {"text-widths", one_font.content.string()});
    // A missing font gives exit code 1 and a message starting with that font's path and ": ".
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with(
        (one_font.content / "assets/test_font/LC10_UTF8_R90.NFTR").string() + ": "))
        << missing.err;
    TextFolder damaged;
    test::write_test_file(damaged.content / "assets/test_font/LC12_UTF8_R90.NFTR", "RTFN");
    const auto bad = test::run_program(KMDEV_PATH, {"text-widths", damaged.content.string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(bad.err.starts_with(
        (damaged.content / "assets/test_font/LC12_UTF8_R90.NFTR").string() + ": "))
        << bad.err;
    // Nothing is printed to stdout once a font fails.
    EXPECT_EQ(bad.out, "");

    const auto usage = test::run_program(KMDEV_PATH, {"text-widths"});
    EXPECT_EQ(usage.exit_code, 1);
    // Without a CONTENT argument the command prints its usage and exits with 1.
    EXPECT_EQ(usage.err, "usage: kmdev text-widths CONTENT\n");
}

}  // namespace
}  // namespace km
