#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km {
namespace {

fs::path scratch(const char* name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(Files, WholeWritesLeaveNoStagingFile) {
    const fs::path dir = scratch("whole");
    ASSERT_TRUE(write_file_whole(dir / "a.txt", "first"));
    ASSERT_TRUE(write_file_whole(dir / "a.txt", "second"));
    EXPECT_EQ(read_text_file(dir / "a.txt").value(), "second");
    EXPECT_FALSE(fs::exists(dir / "a.txt.partial"));
    // A folder in the way of the file: the write fails and the folder stays.
    fs::create_directories(dir / "b.txt");
    EXPECT_FALSE(write_file_whole(dir / "b.txt", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "b.txt"));
    EXPECT_FALSE(read_file(dir / "missing").has_value());
}

TEST(Files, ReplaceFolderKeepsOneWholeFolder) {
    const fs::path dir = scratch("replace");
    const fs::path target = dir / "content";
    fs::create_directories(target);
    ASSERT_TRUE(write_file_whole(target / "old", "old"));
    const fs::path staged = staging_path(target);
    fs::create_directories(staged);
    ASSERT_TRUE(write_file_whole(staged / "new", "new"));
    ASSERT_TRUE(replace_folder(staged, target));
    EXPECT_TRUE(fs::exists(target / "new"));
    EXPECT_FALSE(fs::exists(target / "old"));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(dir / "content.old"));
    // Nothing staged: the old folder stays where it is.
    EXPECT_FALSE(replace_folder(staged, target));
    EXPECT_TRUE(fs::exists(target / "new"));
    // A folder of the player's beside it is never taken for the set-aside copy.
    fs::create_directories(dir / "content.old");
    ASSERT_TRUE(write_file_whole(dir / "content.old" / "backup", "mine"));
    fs::create_directories(staged);
    ASSERT_TRUE(replace_folder(staged, target));
    EXPECT_EQ(read_text_file(dir / "content.old" / "backup").value(), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(Files, StagingFolders) {
    const fs::path dir = scratch("staging");
    const fs::path target = dir / "out";
    {
        // Dropped before it is committed: removed, with what was written into it.
        auto staged = StagingFolder::create(target);
        ASSERT_TRUE(staged) << staged.error().text;
        EXPECT_EQ(staged->path().parent_path(), dir);
        auto other = StagingFolder::create(target / "");
        ASSERT_TRUE(other);
        EXPECT_NE(other->path(), staged->path());
        EXPECT_EQ(other->target(), target);
        ASSERT_TRUE(write_file_whole(staged->path() / "a", "a"));
    }
    EXPECT_TRUE(fs::is_empty(dir));
    for (const char* text : {"first", "second"}) {
        auto staged = StagingFolder::create(target);
        ASSERT_TRUE(staged);
        ASSERT_TRUE(write_file_whole(staged->path() / "a", text));
        ASSERT_TRUE(staged->commit());
        EXPECT_EQ(read_text_file(target / "a").value(), text);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
    for (const fs::path& bad : {fs::path("/"), fs::path("."), fs::path("..")})
        EXPECT_FALSE(StagingFolder::create(bad)) << bad;
}

TEST(Json, SortedKeysAndStyles) {
    Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "x"}}}};
    EXPECT_EQ(json_text(value, JsonStyle::Compact), R"({"alpha":{"a":"x","b":true},"zeta":1})");
    EXPECT_EQ(json_text(value, JsonStyle::Indented),
              "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
    // Text that is not UTF-8 is written with a replacement character instead of failing.
    EXPECT_EQ(json_text(Json(std::string("\xE9")), JsonStyle::Compact), "\"\xEF\xBF\xBD\"");
    EXPECT_EQ(parse_json("[1]").value(), Json::array({1}));
}

TEST(Json, ErrorsNameThePlaceAndTheReason) {
    const std::string deep =
        std::string(json_depth_limit, '[') + std::string(json_depth_limit, ']');
    ASSERT_TRUE(parse_json(deep));
    const std::pair<std::string, std::string> cases[] = {
        {"{\n  \"a\": ,\n}", "line 2, column 8: unexpected ','; expected '[', '{', or a literal"},
        {"", "line 1, column 1: unexpected end of input; expected '[', '{', or a literal"},
        {"{} {", "line 1, column 4: unexpected '{'; expected end of input"},
        {"[1e999]", "line 1, column 6: number overflow parsing '1e999'"},
        {"[\"x\"] [" + deep, "line 1, column 7: unexpected '['; expected end of input"},
        // A million levels would overflow the stack of whatever copies or writes the value.
        {"{\"a\": " + std::string(1000000, '['), "line 1, column " +
                                                     std::to_string(6 + json_depth_limit) +
                                                     ": nested more than 256 levels deep"},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = parse_json(text);
        ASSERT_FALSE(parsed) << text.substr(0, 20);
        EXPECT_EQ(parsed.error().text, error) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace km

#include "platform/text.hpp"
#include "support/run.hpp"

namespace km {
namespace {

TEST(Text, Utf8LossyAndLatin1) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut short
        {"\xE3\x81", "\xEF\xBF\xBD"},                              // cut short at the end
        {"\xE3\x81x", "\xEF\xBF\xBDx"},                            // broken off by a letter
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD is valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << c.in;
    }
    EXPECT_EQ(latin1_to_utf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
}

// Python's decoder replaces each maximal invalid part with one U+FFFD, the rule utf8_lossy
// follows; it judges a set of damaged texts independently.
TEST(Text, Utf8LossyAgreesWithPython) {
    const std::string inputs[] = {
        "\xF0\x9F\x98",
        "\xF0\x9F\x98\x80\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80",
        "\xE0\x80\x80",
        "\xE0\xA0",
        "\xED\x9F\xBF",
        "\xED\xA0",
        "\xC1\xBF",
        "\xC2",
        "\x80\xBF\xC2\x80",
        "a\xF1\x80\x80"
        "b",
        "\xF0\x90\x80\xE3",
        "\xFE\xFF",
        "\xEF\xBF\xBD\xE3\x81\x82",
    };
    std::string hex_lines;
    for (const std::string& input : inputs) {
        for (unsigned char c : input) hex_lines += fmt::format("{:02x}", c);
        hex_lines += ' ';
    }
    const auto python = test::run_program(
        "/usr/bin/python3",
        {"-c",
         "import sys\n"
         "for h in sys.argv[1].split():\n"
         "    print(bytes.fromhex(h).decode('utf-8', 'replace').encode('utf-8').hex())",
         hex_lines});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    std::string ours;
    for (const std::string& input : inputs) {
        for (unsigned char c : utf8_lossy(input)) ours += fmt::format("{:02x}", c);
        ours += '\n';
    }
    EXPECT_EQ(ours, python.out);
}

// The font's text drawing reads code points by the same rule.
TEST(Text, NextCodePointSkipsAMaximalPart) {
    const std::string text = "\xE3\x81\xE3\x81\x82\xF0";
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(text, i), 0xFFFDu);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(next_code_point(text, i), 0x3042u);
    EXPECT_EQ(i, 5u);
    EXPECT_EQ(next_code_point(text, i), 0xFFFDu);
    EXPECT_EQ(i, 6u);
}

}  // namespace
}  // namespace km
